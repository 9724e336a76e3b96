// The profiling pages of the process, served under "/debug/pprof/" on a
// listener of their own (OCR_PPROF_ADDR): an index, a CPU profile of the
// whole process in the format the pprof tool reads, the memory figures, and
// the threads with their states. Only the glyphd executable links the
// profiler library, so only it may use cpuProfile().
#pragma once

#include <chrono>
#include <string>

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

// Samples the CPU of every thread of the process for `duration` (blocking
// the caller that long) and gives the profile file's bytes. One profile at a
// time: a second caller meanwhile fails at once.
Result<std::string> cpuProfile(std::chrono::seconds duration);

// Serves the pages on `addr` until the process ends, without time limits.
// Logs "ocr pprof listening on %s", and "ocr pprof serve: %v" when the
// listener cannot be opened or fails. Returns at once; serving goes on in a
// thread of its own.
void serveProfiling(Logger& logger, const std::string& addr);

}  // namespace glyphd
