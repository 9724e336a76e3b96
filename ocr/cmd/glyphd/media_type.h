// Media types with their parameters, as in Content-Type or
// Content-Disposition (RFC 2045, with RFC 2231 / 5987 parameter values).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "error.h"

namespace glyphd {

struct MediaType {
  std::string type;                           // lower case: "multipart/form-data"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses "type/subtype; name=value; name=\"quoted\"". Parameter values may be
// quoted; RFC 2231 / 5987 forms (name*=UTF-8''%E2%82%AC, name*0=..., ...)
// are decoded and replace the plain value of the same name. A trailing ";"
// is allowed; a parameter given twice with different values is an error.
Result<MediaType> parseMediaType(std::string_view value);

// Whether `c` may appear in a token: printable ASCII but for the specials
// "()<>@,;:\\\"/[]?=".
bool isTokenChar(char c);

}  // namespace glyphd
