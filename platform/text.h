#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// Text helpers shared by every reader and writer. All texts are UTF-8 unless a name says otherwise.

// True for white space in the Unicode sense (includes U+00A0 and U+3000).
bool isUnicodeSpace(char32_t c);
// Removes Unicode white space at both ends. Invalid UTF-8 bytes are never treated as space.
std::string trimSpace(std::string_view text);
// The pieces of `text` between runs of Unicode white space; none for a blank text.
std::vector<std::string> splitFields(std::string_view text);
// The pieces of `text` between any of the `separators` characters, empty pieces included; an empty
// text gives one empty piece.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separators);
// Unicode simple lower-case mapping of every character; invalid bytes are kept.
std::string toLowerUnicode(std::string_view text);
// ASCII-only lower-casing (header names, host names, scheme names).
std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);
bool isValidUtf8(std::string_view bytes);
// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the bytes are not valid UTF-8
// (overlong forms and surrogates included).
size_t decodeUtf8(std::string_view text, size_t i, char32_t& out);
void appendUtf8(std::string& out, char32_t cp);
std::string trimTrailingSlashes(std::string_view text);

// GBK (code page 936). The encoder refuses characters GBK lacks instead of substituting them.
Result<std::string> encodeGbk(std::string_view utf8);
// Strict decoder: an error on any byte sequence that is no GBK character.
Result<std::string> decodeGbk(std::string_view gbk);
// Lenient decoder: byte sequences that are no GBK character become U+FFFD.
std::string decodeGbkReplacing(std::string_view gbk);

// Every byte but ASCII letters, digits and `allowedPunctuation` as "%" and two uppercase hex digits.
std::string percentEncode(std::string_view text, std::string_view allowedPunctuation);
// Two lowercase hexadecimal digits for every byte.
std::string lowerHex(std::string_view bytes);
// True when every character is 0-9 or a-f (also for an empty text).
bool isLowerHex(std::string_view text);

std::string base64Encode(std::string_view bytes);
// Padded standard Base64 in its one canonical spelling; nothing for any other text.
std::optional<std::string> base64Decode(std::string_view text);
// Windows-path element helpers: both "/" and "\" separate.
std::string lastPathElement(std::string_view path);
