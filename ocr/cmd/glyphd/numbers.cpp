/*
 * Implements the integer, float and duration parsers declared in numbers.h. scanFloat first cuts
 * the longest prefix a float scan would take (floatToken), then handles nan and inf itself,
 * refuses underscores, and gives decimal or hexadecimal tokens to strtod. A decimal mantissa with
 * a "p" exponent is scaled with ldexp. parseDuration adds up number-unit groups as an unsigned
 * magnitude bounded by 2^63 and applies the sign only at the end.
 */
#include "numbers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "utf8.h"

namespace glyphd {
namespace {

// Mirrors a character scanner that takes one character from a set and
// appends it to the token.
struct Scanner {
  std::string_view in;
  std::string tok;

  // Takes at most one character per call; the digit loops in floatToken call it until it fails.
  bool accept(std::string_view set) {
    if (in.empty() || set.find(in[0]) == std::string_view::npos) return false;
    tok += in[0];
    in.remove_prefix(1);
    return true;
  }
};

// The longest prefix of `text` that a float scan takes in.
std::string floatToken(std::string_view text) {
  Scanner s{text, {}};
  // A partial match keeps the characters already taken, so "no" yields the token "n", which
  // wholeStrtod later refuses.
  if (s.accept("nN") && s.accept("aA") && s.accept("nN")) return s.tok;
  s.accept("+-");
  if (s.accept("iI") && s.accept("nN") && s.accept("fF")) return s.tok;
  std::string_view digits = "0123456789_";
  std::string_view exponent = "eEpP";
  // When "0" is taken but no "x" follows, the "0" stays in the token and is read as a decimal
  // digit.
  if (s.accept("0") && s.accept("xX")) {
    digits = "0123456789aAbBcCdDeEfF_";
    exponent = "pP";
  }
  while (s.accept(digits)) {
  }
  if (s.accept(".")) {
    while (s.accept(digits)) {
    }
  }
  if (s.accept(exponent)) {
    s.accept("+-");
    while (s.accept("0123456789_")) {
    }
  }
  return s.tok;
}

// strtod over the whole of `tok`; fails when it takes less than all of it or
// the value overflows. Underflow gives the rounded (possibly zero) value.
Result<double> wholeStrtod(const std::string& tok) {
  if (tok.empty()) return fail("expected float");
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(tok.c_str(), &end);
  if (end != tok.c_str() + tok.size()) return fail("invalid float: " + tok);
  if (errno == ERANGE && std::isinf(v)) return fail("float out of range: " + tok);
  return v;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The unit of a duration group, in nanoseconds; 0 for an unknown unit.
uint64_t durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 2^63 is the magnitude of the most negative int64, so a negative duration may reach it while a
// positive one must stay one below (see the final check).
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

}  // namespace

Result<int64_t> scanInt(std::string_view text) {
  // The sign and digits that a "%d" scan takes after leading white space.
  std::string_view s = trimLeadingSpace(text);
  std::string number;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') number += '-';
    s.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < s.size() && isDigit(s[digits])) digits++;
  if (digits == 0) return fail("expected integer");
  number.append(s.substr(0, digits));
  int64_t v = 0;
  // from_chars sees the '-' it was given, so "-9223372036854775808" fits while
  // "9223372036854775808" gives result_out_of_range.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return fail("integer out of range: " + number);
  }
  return v;
}

Result<double> scanFloat(std::string_view text) {
  std::string tok = floatToken(text);
  std::string_view unsignedTok = tok;
  bool negative = false;
  if (!unsignedTok.empty() && (unsignedTok[0] == '+' || unsignedTok[0] == '-')) {
    negative = unsignedTok[0] == '-';
    unsignedTok.remove_prefix(1);
  }
  // Compared with the signed token, so only an unsigned "nan" is NaN; floatToken only takes "nan"
  // before any sign anyway.
  if (equalFold(tok, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equalFold(unsignedTok, "inf")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The scanner takes underscores only so that the token covers them; here they always fail the
  // number.
  if (tok.find('_') != std::string::npos) return fail("invalid float: " + tok);

  size_t p = tok.find_first_of("pP");
  // The hex prefix is looked for after the sign, so "-0x1p4" is hexadecimal too; strtod reads it
  // with its "p" exponent.
  bool hex = unsignedTok.size() >= 2 && unsignedTok[0] == '0' && (unsignedTok[1] == 'x' || unsignedTok[1] == 'X');
  if (hex) {
    // A hexadecimal mantissa needs its binary exponent.
    if (p == std::string::npos) return fail("invalid float: " + tok);
    return wholeStrtod(tok);
  }
  if (p == std::string::npos) return wholeStrtod(tok);

  // A decimal mantissa scaled by a power of two.
  auto mantissa = wholeStrtod(tok.substr(0, p));
  if (!mantissa) return mantissa;
  std::string_view exp = std::string_view(tok).substr(p + 1);
  // from_chars refuses a leading '+' but takes a '-'; "1.5p" with an empty exponent fails below.
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  int64_t e = 0;
  auto [end, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), e);
  if (exp.empty() || ec != std::errc() || end != exp.data() + exp.size()) {
    return fail("invalid float: " + tok);
  }
  // ldexp saturates far beyond the double range, so clamping keeps the result.
  e = std::clamp<int64_t>(e, INT_MIN / 2, INT_MAX / 2);
  double v = std::ldexp(*mantissa, static_cast<int>(e));
  if (std::isinf(v)) return fail("float out of range: " + tok);
  return v;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string quoted = "invalid duration \"" + std::string(text) + "\"";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" needs no unit; "0s" goes through the loop like any other group.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(quoted);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(quoted);
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Checked before multiplying so the uint64 never wraps.
      if (whole > kMaxMagnitude / 10) return fail(quoted);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return fail(quoted);
    }
    bool sawWhole = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool sawFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      // Once another digit would pass 2^63, later digits are skipped and scale stops growing, so
      // frac/scale keeps its value. For "1.5h": frac 5, scale 10, giving 3600e9 + 5 * 3600e9 / 10
      // = 5400e9 ns.
      for (i = 0; i < s.size() && isDigit(s[i]); i++) {
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      sawFrac = i > 0;
      s.remove_prefix(i);
    }
    // A group with neither whole nor fraction digits, as in "." or ".5.s" after the first group,
    // fails.
    if (!sawWhole && !sawFrac) return fail(quoted);
    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); i++) {
    }
    uint64_t unit = durationUnit(s.substr(0, i));
    if (unit == 0) return fail(quoted);
    s.remove_prefix(i);

    if (whole > kMaxMagnitude / unit) return fail(quoted);
    whole *= unit;
    if (frac > 0) {
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return fail(quoted);
    }
    total += whole;
    if (total > kMaxMagnitude) return fail(quoted);
  }
  // total is at most 2^63 here; unsigned negation and the cast turn exactly 2^63 into the smallest
  // int64.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return fail(quoted);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace glyphd
