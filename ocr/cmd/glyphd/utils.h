// Settings from the environment. None of these fails: an unset, blank or
// unparsable variable gives `def`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace glyphd {

// The variable's value with surrounding white space (see trimSpace) removed,
// or `def` when nothing is left. Inner white space, letter case and paths
// are kept as given.
std::string envOr(const char* name, std::string_view def);

// The variable scanned as a decimal integer (see scanInt).
int64_t envInt(const char* name, int64_t def);

// The variable scanned as a float (see scanFloat).
double envDouble(const char* name, double def);

// The variable parsed as a duration (see parseDuration).
std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds def);

}  // namespace glyphd
