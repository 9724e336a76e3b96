// The model store: finds the models and dictionaries once, at start-up,
// either in the encrypted model pack "fwdata.bin" or as loose files, and
// hands them to the runner registry as one ResolvedModels record.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "error.h"
#include "files.h"

namespace glyphd {

// The model sizes, in the order in which the store goes through them. A size
// is a plain string, the key of every per-size table.
inline constexpr std::array<std::string_view, 3> kModelSizes = {"ultra", "server", "mobile"};

// Model bytes, shared read-only: a size-less fallback puts one buffer under
// all three sizes. Null means "no bytes".
using SharedBytes = std::shared_ptr<const Bytes>;

// Where one model comes from. When `bytes` is set (even to an empty buffer)
// the runner is built from the bytes and `path` is not used; otherwise from
// the file at `path`. An empty path without bytes is "no model": for an
// optional model that means no runner, for a per-size entry a runner that
// fails to build (and is logged by the runner registry).
struct ModelSource {
  std::string path;
  SharedBytes bytes;

  bool hasBytes() const { return bytes != nullptr; }
  bool empty() const { return !bytes && path.empty(); }
};

// Keyed by model size: "ultra", "server", "mobile".
template <typename T>
using SizeTable = std::map<std::string, T, std::less<>>;

// Everything the store found. A size is a key of det / rec / recLatin exactly
// when a model of that kind was found for it; runners are built for those
// sizes. From the pack every source has bytes and an empty path; from loose
// files only the three optional models may carry bytes (next to their path).
struct ResolvedModels {
  SizeTable<ModelSource> det;       // detection
  SizeTable<ModelSource> rec;       // recognition, "chinese"
  SizeTable<ModelSource> recLatin;  // recognition, "latin"

  // The dictionary of a size's recognition models: keysBySize[size] whenever
  // the size is a key there (even when empty), else Keys. The latin runners
  // use keysLatin. Absent dictionaries reach loadKeys as empty bytes.
  SizeTable<Bytes> keysBySize;
  std::optional<Bytes> keys;
  std::optional<Bytes> keysLatin;

  // Optional models; empty() means there is none.
  ModelSource docOri;
  ModelSource textlineOri;
  ModelSource docUnwarp;

  // The dictionary bytes for the recognition models of `size`, or null when
  // there are none.
  const Bytes* keysFor(std::string_view size) const;
};

// The store's entry point, called once by RunnerRegistry::load. Tries the pack
// in cfg.modelDir; only when that file does not exist (and the executable's
// directory is spelled differently), the pack beside the executable; when no
// pack can be used, the loose files in cfg.modelDir. Pack failures are
// dropped silently; the error is that of the loose-file lookup ("no rec model
// found in DIR", "dict not found: PATH"). Logs nothing; never shows the pack
// password.
Result<ResolvedModels> resolveModels(const Config& cfg);

// The same with the executable's directory given (exeDir() of paths.h).
Result<ResolvedModels> resolveModels(const Config& cfg, const std::string& exeDirectory);

// Reads the pack "fwdata.bin" in `dir` with cfg.packPassword. A failure to
// read the file itself comes back unchanged (kind NotFound when it does not
// exist); every other failure has kind Other: "open fwdata.bin: CAUSE",
// "dict.txt not found in fwdata.bin" (also when "dict.txt" fails to decrypt,
// inflate or pass its check: the CRC-32, or for WinZip AES the
// authentication code, and the CRC-32 too for AE-1 entries).
Result<ResolvedModels> resolveFromPack(const std::string& dir, const Config& cfg);

// Finds the loose files: the files that cfg.recModel / cfg.recKeys and the
// other model settings name when both of those are set (all for
// cfg.modelSize), else a scan of `dir` by file name.
Result<ResolvedModels> resolveFromFiles(const std::string& dir, const Config& cfg);

// `wanted` when it is a key of `table`, else the first of kModelSizes that is,
// else `wanted`.
template <typename Table>
std::string pickSize(const Table& table, std::string_view wanted) {
  if (table.contains(wanted)) return std::string(wanted);
  for (std::string_view size : kModelSizes) {
    if (table.contains(size)) return std::string(size);
  }
  return std::string(wanted);
}

// Parses a dictionary: one token per line (LF), trailing blanks, tabs and CRs
// removed, empty lines dropped, nothing else changed (a byte-order mark stays
// in the first token). Fails with "empty keys data" on zero bytes.
Result<std::vector<std::string>> loadKeys(std::span<const uint8_t> data);

}  // namespace glyphd
