#pragma once
#include <optional>
#include <string>

// 128 fresh random bits from the system's generator, as 32 lower-case hex digits; nothing when the
// generator fails. For names and tokens that must not be guessed; never logged or stored.
std::optional<std::string> newSecret();
