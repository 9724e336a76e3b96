#include "utils.h"

#include <cstdlib>

#include "numbers.h"
#include "utf8.h"

namespace glyphd {
namespace {

// The trimmed value, or nothing when it is blank; `parse` turns it into the
// setting, and a failed parse gives `def` too.
template <typename T, typename Parse>
T envParsed(const char* name, T def, Parse parse) {
  std::string v = envOr(name, "");
  if (v.empty()) return def;
  return parse(v).value_or(def);
}

}  // namespace

std::string envOr(const char* name, std::string_view def) {
  const char* raw = std::getenv(name);
  std::string_view v = trimSpace(raw ? raw : "");
  return v.empty() ? std::string(def) : std::string(v);
}

int64_t envInt(const char* name, int64_t def) { return envParsed(name, def, scanInt); }

double envDouble(const char* name, double def) { return envParsed(name, def, scanFloat); }

std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds def) {
  return envParsed(name, def, parseDuration);
}

}  // namespace glyphd
