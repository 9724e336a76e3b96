// URL query strings, read as Go's url.ParseQuery reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glyphd {

struct QueryValues {
  std::vector<std::pair<std::string, std::string>> pairs;  // in the query's order

  // The first value given for `key`, or null when there is none.
  const std::string* first(std::string_view key) const;
  // The first value given for `key`, or "" when there is none.
  std::string get(std::string_view key) const;
};

// Splits `rawQuery` (the text after '?') at '&', then each pair at its first
// '='; "+" reads as a blank and %XX as a byte. Pairs that are empty, hold a
// ';' or a malformed % escape are skipped. A key without '=' has the value "".
QueryValues parseQuery(std::string_view rawQuery);

// `s` with each %XX replaced by its byte, and with "+" read as a blank when
// `plusIsBlank`; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsBlank = false);

}  // namespace glyphd
