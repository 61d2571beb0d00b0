#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A reader for comma-separated lines with double-quote quoting (the process list's format).

// The fields of one line (without its line ending): a field in double quotes may hold commas, and a
// doubled quote inside it stands for one quote. Nothing when the line is malformed: an unclosed
// quote, a quote inside an unquoted field, or text after a closing quote. An empty line has no fields.
std::optional<std::vector<std::string>> parseCsvLine(std::string_view line);

// The lines of `text`, split at LF with one CR before it removed. A final line ending adds no line.
std::vector<std::string_view> csvLines(std::string_view text);
