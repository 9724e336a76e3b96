// Small helpers shared by the daemon's units: reading settings from the
// environment, Unicode-aware trimming and lower-casing of UTF-8 text, paths,
// and whole-file reads that tell a missing file apart from other failures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace glyphd {

using Bytes = std::vector<uint8_t>;

// ---- Settings ---------------------------------------------------------------
// None of these fails: an unset, blank or unparsable variable gives `def`.

// The variable's value with surrounding white space removed, or `def` when
// nothing is left. Inner white space, letter case and paths are kept as given.
std::string envOr(const char* name, std::string_view def);

// The variable scanned as a decimal integer (see fmtSscanfInt). envInt is for
// counts and sizes, envInt64 for explicitly 64-bit values; both are 64 bits.
int64_t envInt(const char* name, int64_t def);
int64_t envInt64(const char* name, int64_t def);

// The variable scanned as a float (see scanFloat).
double envFloat64(const char* name, double def);

// The variable parsed as a duration (see parseDuration).
std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds def);

// Scans a decimal integer from the start of `text`: leading white space, at
// most one sign, then one or more digits 0-9. The first non-digit ends the
// number and the rest is ignored. Fails when there is no digit or the number
// is outside the signed 64-bit range.
Result<int64_t> fmtSscanfInt(std::string_view text);
Result<int64_t> fmtSscanfInt64(std::string_view text);

// Scans a float from the start of `text`; trailing text is ignored.
//  - "nan" (any case, no sign) is NaN; an optional sign and "inf" (any case)
//    is an infinity;
//  - otherwise sign, digits, optional "." and digits, optional exponent: "e"
//    or "E" (power of ten) or "p" or "P" (power of two). After "0x" the
//    digits are hexadecimal and only a "p" exponent completes the number.
//  - an exponent letter or "_" among the digits is taken into the number even
//    when it cannot complete it ("1.5e", "2.5eV", "1_000" fail).
// Fails when no number is formed or its magnitude overflows a double.
Result<double> scanFloat(std::string_view text);

// Parses the whole of `text` as a duration: an optional sign, then one or
// more number-unit groups without blanks ("1h30m", "1.5h", "300ms", "-2s";
// units ns, us/µs/μs, ms, s, m, h), or "0" alone (with an optional sign).
// Fails on a missing or unknown unit, any other text, and on totals beyond
// the signed 64-bit nanosecond range.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// ---- UTF-8 text -----------------------------------------------------------

// `s` without leading and trailing Unicode White_Space (blank, tab, LF, VT,
// FF, CR, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). A view into `s`. Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// `s` with every character replaced by its Unicode simple lower-case
// mapping. Bytes that are not valid UTF-8 are copied unchanged.
std::string toLowerUnicode(std::string_view s);

// ---- Paths and files ------------------------------------------------------

// The running executable's full path (from /proc/self/exe), or "" when the
// system cannot tell it.
std::string exePath();

// The directory of the running executable, cleaned; "." when its path is
// unknown.
std::string exeDir();

// Lexical clean-up of a path: no "." elements, ".." resolved where possible,
// no doubled or trailing "/". "" cleans to ".".
std::string cleanFilePath(std::string_view path);

// All but the last element of `path`, cleaned ("." when there is none).
std::string dirName(std::string_view path);

// `dir` and `name` joined with "/" and cleaned. Empty parts are skipped; two
// empty parts give "".
std::string joinPath(std::string_view dir, std::string_view name);

// True when the system can report the status of `path` (a directory counts).
bool fileExists(const std::string& path);

// A new empty file in $TMPDIR (default /tmp), open for reading and writing,
// that has no name, so nothing is left behind however the process ends:
// made unnamed (O_TMPFILE), or where the file system cannot, named
// `prefix`-XXXXXX and unlinked at once. Gives its descriptor, which the
// caller closes. Fails with "create temporary file in DIR: REASON".
Result<int> unnamedTempFile(std::string_view prefix);

// What reading a whole source (a file, a pack entry) gives. `bytes` is absent
// when the source could not be opened; once it was opened the bytes are
// present, possibly empty, and hold what was read before any failure.
// `error` is set on any failure; "not found" errors have kind NotFound.
struct ReadOutcome {
  std::optional<Bytes> bytes;
  std::optional<Error> error;

  bool ok() const { return !error; }
};

// Reads a stream to its end into `out` (which it replaces). `read(buffer,
// size)` gives the count read, 0 at the end, or a negative count on failure;
// `sizeHint` is the expected length (a guess: the buffer grows past it).
// Returns false when a read failed; `out` then holds what came before.
template <typename Read>
bool readToEnd(Bytes& out, size_t sizeHint, Read read) {
  // One byte past the hint, so that the read that meets the end fits.
  out.resize(sizeHint + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(std::max(out.size() * 2, size_t{1} << 16));
    auto n = read(out.data() + filled, out.size() - filled);
    if (n <= 0) {
      out.resize(filled);
      return n == 0;
    }
    filled += static_cast<size_t>(n);
  }
}

// Reads the file at `path` whole. An error of kind NotFound means that the
// file, or a directory on its path, does not exist (ENOENT, ENOTDIR); every
// other failure has kind Other.
ReadOutcome readFile(const std::string& path);

}  // namespace glyphd
