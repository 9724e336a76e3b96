// The profiling pages of the process, served under "/debug/pprof/" on a
// listener of their own (OCR_PPROF_ADDR): an index, a CPU profile of the
// whole process in the format the pprof tool reads, the memory figures, and
// the threads with their states. This unit is built into the glyphd
// executable and its own test only, the programs that link the profiler
// library; the daemon's library, the other tests and the benchmarks carry
// neither.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.h"
#include "logger.h"

namespace glyphd {

// The index page (HTML) with links to the other pages.
std::string pprofIndexPage();

// The process's memory figures (the Vm*, Rss* and Threads lines of
// /proc/self/status), as plain text.
Result<std::string> memoryFigures();

// One line per thread: id, name, state letter and its meaning.
Result<std::string> threadList();

inline constexpr std::chrono::seconds kDefaultProfileDuration{30};
inline constexpr std::chrono::seconds kMaxProfileDuration{300};

// The duration a profile's "seconds" parameter asks for: a positive whole
// number, else the default; longer than the maximum gives the maximum.
std::chrono::seconds profileDuration(std::string_view seconds);

// Samples the CPU of every thread of the process for `duration`, or until
// `stop` is requested (then it fails), blocking the caller meanwhile, and
// gives the profile file's bytes. Its file in $TMPDIR has no name, so none
// is ever left behind. One profile at a time: a second caller meanwhile
// fails at once.
Result<std::string> cpuProfile(std::chrono::seconds duration, std::stop_token stop = {});

// Serves the pages on `addr` until the process ends, without time limits.
// Logs "ocr pprof listening on %s", and "ocr pprof serve: %v" when the
// listener cannot be opened or fails. Returns at once; serving goes on in a
// thread of its own.
void serveProfiling(Logger& logger, const std::string& addr);

}  // namespace glyphd
