/*
 * Splits process-list output into lines, and each line into CSV fields. parseCsvLine scans with a
 * single index: it reads a quoted or bare field, then either stops at the line's end or steps over
 * the comma. csvLines returns views into the caller's text, which must outlive them.
 */
#include "app/launch/csv_reader.h"

std::optional<std::vector<std::string>> parseCsvLine(std::string_view line) {
  std::vector<std::string> fields;
  if (line.empty()) return fields;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) return std::nullopt;  // unclosed quote
        if (line[i] == '"') {
          // A doubled quote stands for one quote and scanning continues, while a single quote
          // closes the field. For "a""b" the field is a"b.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      if (i < line.size() && line[i] != ',') return std::nullopt;  // text after the closing quote
    } else {
      const size_t end = line.find(',', i);
      field = line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      if (field.find('"') != std::string::npos) return std::nullopt;
      i = end == std::string_view::npos ? line.size() : end;
    }
    fields.push_back(std::move(field));
    if (i >= line.size()) return fields;
    ++i;  // the comma; a comma at the very end leaves one more, empty field
    if (i == line.size()) {
      fields.emplace_back();
      return fields;
    }
  }
}

std::vector<std::string_view> csvLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only one trailing CR is removed, so CRLF and LF endings give the same lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}
