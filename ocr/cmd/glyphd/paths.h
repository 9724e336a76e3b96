// File-system paths, cleaned lexically, and where the running executable is.
#pragma once

#include <string>
#include <string_view>

namespace glyphd {

// The running executable's full path (from /proc/self/exe), or "" when the
// system cannot tell it.
std::string exePath();

// The directory of the running executable, cleaned; "." when its path is
// unknown.
std::string exeDir();

// Lexical clean-up of a path: no "." elements, ".." resolved where possible
// (at the root it stays at the root), no doubled or trailing "/". "" cleans
// to ".".
std::string cleanFilePath(std::string_view path);

// All but the last element of `path`, cleaned ("." when there is none).
std::string dirName(std::string_view path);

// `dir` and `name` joined with "/" and cleaned. Empty parts are skipped; two
// empty parts give "".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace glyphd
