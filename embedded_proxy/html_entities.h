#pragma once
#include <string_view>

struct NamedCharacterReference {
  std::string_view name;  // without the "&"; with the ";" when it is part of the name
  char32_t first;
  char32_t second;  // 0 for the references that name one character
};

// The reference with exactly this name ("amp;", "copy"), or null.
const NamedCharacterReference* findNamedCharacterReference(std::string_view name);
