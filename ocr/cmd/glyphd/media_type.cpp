/*
 * Parses a header value such as a Content-Type into a lowercased type, with an optional subtype,
 * and a parameter map. The base is checked by checkMediaType, then "; name=value" pairs are peeled
 * off with consumeToken and consumeValue. Names holding a '*' are set aside, grouped by the name
 * before the '*'. After the loop each group is decoded from its charset'language'percent form, or
 * joined from numbered pieces, into mt.params, replacing a plain parameter of the same name.
 */
#include "media_type.h"

#include <optional>

#include "query.h"
#include "utf8.h"

namespace glyphd {

namespace {

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Splits the longest prefix of token characters off `v`.
std::string_view consumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) n++;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string. Inside quotes a backslash escapes only a
// special character; before anything else it stands for itself, as browsers
// send unescaped Windows paths. Fails (nullopt) on an unterminated quote or a
// line break inside one.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  // On the token path consumeToken has already advanced v. A quoted value advances v only when it
  // succeeds.
  if (v[0] != '"') {
    std::string_view token = consumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); i++) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // For example "a\"b" gives a"b, but "C:\temp" keeps its backslash because 't' is not special.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

// charset'language'percent-encoded, for the charsets UTF-8 and US-ASCII.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  // The language between the two quotes is ignored, and the rest goes to percentDecode. Any other
  // charset gives nullopt, and the parameter is then dropped.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = toLowerUnicode(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(q2 + 1), false);
}

Result<void> checkMediaType(std::string_view s) {
  // Accepts a type alone, such as "text", or type/subtype with nothing after it.
  std::string_view type = consumeToken(s);
  if (type.empty()) return fail("mime: no media type");
  if (s.empty()) return {};
  if (s[0] != '/') return fail("mime: expected slash after first token");
  s.remove_prefix(1);
  if (consumeToken(s).empty()) return fail("mime: expected token after slash");
  if (!s.empty()) return fail("mime: unexpected content after media subtype");
  return {};
}

}  // namespace

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !isTSpecial(c);
}

Result<MediaType> parseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  MediaType mt;
  // Lowercased and trimmed before the check, so " Text/HTML " is stored as "text/html".
  mt.type = std::string(trimSpace(toLowerUnicode(base)));
  if (auto ok = checkMediaType(mt.type); !ok) return fail(ok.error());

  // Parameters whose names hold a '*', by the name before the '*'.
  std::map<std::string, std::map<std::string, std::string>> extended;
  v.remove_prefix(base.size());
  for (;;) {
    v = trimSpace(v);  // trailing white space never changes the outcome
    if (v.empty()) break;
    std::string_view rest = v;
    std::optional<std::string> value;
    std::string name;
    if (rest[0] == ';') {
      // Each pass needs ';', a token, '=' and a value. Anything else fails, except a lone ";" at
      // the end.
      rest = trimSpace(rest.substr(1));
      name = toLowerUnicode(consumeToken(rest));
      rest = trimSpace(rest);
      if (!name.empty() && !rest.empty() && rest[0] == '=') {
        rest = trimSpace(rest.substr(1));
        value = consumeValue(rest);
      }
    }
    if (!value) {
      if (v == ";") break;  // a trailing semicolon
      return fail("mime: invalid media parameter");
    }
    // Inside its group a name keeps its '*' form; for example "title*0" is stored under the group
    // "title".
    auto& params = name.find('*') != std::string::npos
                       ? extended[name.substr(0, name.find('*'))]
                       : mt.params;
    auto [it, added] = params.emplace(name, *value);
    // A repeated name is accepted only with the same value.
    if (!added && it->second != *value) return fail("mime: duplicate parameter name");
    v = rest;
  }

  for (auto& [name, pieces] : extended) {
    // A single "name*" wins over numbered pieces. If it cannot be decoded, the parameter is left
    // out.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      if (auto decoded = decodeExtendedValue(single->second)) mt.params[name] = *decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Walks the indexes from 0 and stops at the first one missing. With title*0="ab" and
    // title*1="cd" the result is "abcd", and a title*3 after a missing title*2 is never read. Only
    // piece 0 carries the charset prefix.
    for (int n = 0;; n++) {
      std::string plain = name + "*" + std::to_string(n);
      if (auto p = pieces.find(plain); p != pieces.end()) {
        valid = true;
        joined += p->second;
        continue;
      }
      auto e = pieces.find(plain + "*");
      if (e == pieces.end()) break;
      valid = true;
      auto decoded = n == 0 ? decodeExtendedValue(e->second) : percentDecode(e->second, false);
      // A piece that cannot be decoded is skipped, but joining continues.
      if (decoded) joined += *decoded;
    }
    if (valid) mt.params[name] = joined;
  }
  return mt;
}

}  // namespace glyphd
