#include "utils.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "utf8.h"

namespace glyphd {
namespace {

// ---- UTF-8 ------------------------------------------------------------------

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The last character of `s` (not empty): walks back over at most three
// continuation bytes and accepts the sequence only if it ends exactly at the
// end of `s`.
Rune lastRune(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; back++) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) != 0x80) {
      Rune r = decodeRune(s.substr(n - back));
      if (r.cp != kInvalidRune && r.len == back) return r;
      break;
    }
  }
  return {kInvalidRune, 1};
}

// ---- Settings ---------------------------------------------------------------

std::string rawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The digits-and-sign part of an integer that Go's "%d" would take, after
// leading white space; parsed as a signed 64-bit value.
Result<int64_t> scanDecimal(std::string_view text) {
  std::string_view s = text;
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.cp == kInvalidRune || !isWhiteSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  std::string number;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') number += '-';
    s.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') digits++;
  if (digits == 0) return fail("expected integer");
  number.append(s.substr(0, digits));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return fail("integer out of range: " + number);
  }
  return v;
}

// Mirrors a character scanner that takes one character from a set and
// appends it to the token.
struct Scanner {
  std::string_view in;
  std::string tok;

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
  if (s.accept("nN") && s.accept("aA") && s.accept("nN")) return s.tok;
  s.accept("+-");
  if (s.accept("iI") && s.accept("nN") && s.accept("fF")) return s.tok;
  std::string_view digits = "0123456789_";
  std::string_view exponent = "eEpP";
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

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

}  // namespace

// ---- Settings ---------------------------------------------------------------

std::string envOr(const char* name, std::string_view def) {
  std::string raw = rawEnv(name);
  std::string_view v = trimSpace(raw);
  return v.empty() ? std::string(def) : std::string(v);
}

int64_t envInt(const char* name, int64_t def) {
  std::string v = envOr(name, "");
  if (v.empty()) return def;
  return fmtSscanfInt(v).value_or(def);
}

int64_t envInt64(const char* name, int64_t def) {
  std::string v = envOr(name, "");
  if (v.empty()) return def;
  return fmtSscanfInt64(v).value_or(def);
}

double envFloat64(const char* name, double def) {
  std::string v = envOr(name, "");
  if (v.empty()) return def;
  return scanFloat(v).value_or(def);
}

std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds def) {
  std::string v = envOr(name, "");
  if (v.empty()) return def;
  return parseDuration(v).value_or(def);
}

Result<int64_t> fmtSscanfInt(std::string_view text) { return scanDecimal(text); }
Result<int64_t> fmtSscanfInt64(std::string_view text) { return scanDecimal(text); }

Result<double> scanFloat(std::string_view text) {
  std::string tok = floatToken(text);
  std::string_view unsignedTok = tok;
  bool negative = false;
  if (!unsignedTok.empty() && (unsignedTok[0] == '+' || unsignedTok[0] == '-')) {
    negative = unsignedTok[0] == '-';
    unsignedTok.remove_prefix(1);
  }
  if (equalFold(tok, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equalFold(unsignedTok, "inf")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (tok.find('_') != std::string::npos) return fail("invalid float: " + tok);

  size_t p = tok.find_first_of("pP");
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
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(quoted);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(quoted);
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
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
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return fail(quoted);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// ---- UTF-8 text -----------------------------------------------------------

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.cp == kInvalidRune || !isWhiteSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    Rune r = lastRune(s);
    if (r.cp == kInvalidRune || !isWhiteSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

std::string toLowerUnicode(std::string_view s) {
  // glibc's built-in C.UTF-8 locale carries the Unicode simple case mappings.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.cp < 0x80) {
      char c = s[0];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (r.cp == kInvalidRune || !utf8) {
      out.append(s.substr(0, r.len));
    } else {
      appendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.cp), utf8)));
    }
    s.remove_prefix(r.len);
  }
  return out;
}

// ---- Paths and files ------------------------------------------------------

std::string exePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string exeDir() { return dirName(exePath()); }

std::string cleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  return cleanFilePath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanFilePath(name);
  if (name.empty()) return cleanFilePath(dir);
  std::string joined(dir);
  joined += '/';
  joined.append(name);
  return cleanFilePath(joined);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Result<int> unnamedTempFile(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string path = dir + "/" + std::string(prefix) + "-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return fail("create temporary file in " + dir + ": " + std::strerror(errno));
  return fd;
}

ReadOutcome readFile(const std::string& path) {
  auto sysError = [&](const char* op, int err) {
    ErrorKind kind = (err == ENOENT || err == ENOTDIR) ? ErrorKind::NotFound : ErrorKind::Other;
    return Error{std::string(op) + " " + path + ": " + std::strerror(err), kind};
  };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, sysError("open", errno)};
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  ReadOutcome out{Bytes(), std::nullopt};
  struct stat st;
  size_t size = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<size_t>(st.st_size);
  int err = 0;
  bool ok = readToEnd(*out.bytes, size, [&](uint8_t* buf, size_t len) {
    ssize_t n;
    do {
      n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) err = errno;
    return n;
  });
  if (!ok) out.error = sysError("read", err);
  return out;
}

}  // namespace glyphd
