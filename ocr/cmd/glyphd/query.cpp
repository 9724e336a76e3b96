/*
 * Decodes percent escapes and splits a raw query string into ordered key/value pairs, which
 * QueryValues then looks up by first match. parseQuery cuts the query at '&', decodes each key and
 * value with percentDecode, and keeps a pair only when both halves decode.
 */
#include "query.h"

#include "escape.h"

namespace glyphd {

std::optional<std::string> percentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both hex digits must lie inside `s`: for a trailing "%4", i + 2 reaches the size and the
      // whole decode fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

const std::string* QueryValues::first(std::string_view key) const {
  for (auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string QueryValues::get(std::string_view key) const {
  const std::string* v = first(key);
  return v ? *v : std::string();
}

QueryValues parseQuery(std::string_view rawQuery) {
  QueryValues q;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    // A pair holding ';' is dropped whole rather than split again at the ';'.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A bad escape in either half drops only this pair; the rest of the query is still read.
    if (key && value) q.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

}  // namespace glyphd
