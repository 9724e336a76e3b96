// Files: whole-file reads that tell a missing file apart from other
// failures, existence, and temporary files that leave nothing behind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace glyphd {

using Bytes = std::vector<uint8_t>;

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

// Reads the file at `path` whole: regular files, pipes and the kernel's
// /proc files alike. An error of kind NotFound means that the file, or a
// directory on its path, does not exist (ENOENT, ENOTDIR); every other
// failure has kind Other. Error texts: "open PATH: REASON", "read PATH:
// REASON".
ReadOutcome readFile(const std::string& path);

}  // namespace glyphd
