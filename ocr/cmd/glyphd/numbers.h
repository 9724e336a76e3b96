// Numbers and durations read from text, as the settings write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "error.h"

namespace glyphd {

// Scans a decimal integer from the start of `text`: leading white space (see
// trimSpace), at most one sign, then one or more digits 0-9. The first
// non-digit ends the number and the rest is ignored. Fails when there is no
// digit or the number is outside the signed 64-bit range.
Result<int64_t> scanInt(std::string_view text);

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

}  // namespace glyphd
