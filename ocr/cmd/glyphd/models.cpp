#include "models.h"

#include <zip.h>

#include <algorithm>
#include <utility>

#include "winzip_aes.h"

namespace glyphd {
namespace {

constexpr std::string_view kPackName = "fwdata.bin";

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }  // a failure to close is of no interest
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// The most allocated up front for one entry, whatever size a damaged
// directory claims; larger entries grow their buffer as they are read.
constexpr uint64_t kMaxPrealloc = uint64_t{64} << 20;

// The model pack opened from its bytes, which it holds for its lifetime
// (moving a Pack moves the vector, whose buffer the archive reads, in place).
class Pack {
 public:
  static Result<Pack> open(Bytes bytes) {
    Pack pack;
    pack.bytes_ = std::move(bytes);
    zip_error_t error;
    zip_error_init(&error);
    ZipSourcePtr source(zip_source_buffer_create(pack.bytes_.data(), pack.bytes_.size(), 0, &error));
    if (source) pack.zip_.reset(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
    if (!pack.zip_) {
      std::string cause = zip_error_strerror(&error);
      zip_error_fini(&error);
      return fail("open " + std::string(kPackName) + ": " + cause);
    }
    source.release();  // owned by the archive now
    zip_error_fini(&error);
    return pack;
  }

  // Reads the first top-level entry named exactly `name`, decrypted with
  // `password`. Bytes are absent when the entry is missing or cannot be
  // opened; otherwise they hold what was read, also when reading failed.
  ReadOutcome readEntry(std::string_view name, const std::string& password) const {
    zip_t* z = zip_.get();
    zip_int64_t count = zip_get_num_entries(z, 0);
    zip_int64_t index = -1;
    for (zip_int64_t i = 0; i < count && index < 0; i++) {
      const char* entry = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (entry && name == entry) index = i;
    }
    if (index < 0) {
      return {std::nullopt, Error{std::string(name) + " not found in " + std::string(kPackName)}};
    }
    auto at = static_cast<zip_uint64_t>(index);
    zip_stat_t st;
    const bool known = zip_stat_index(z, at, 0, &st) == 0;
    if (known && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && aesKeyBits(st.encryption_method)) {
      return readAes(at, st, name, password);
    }
    // libzip leaks the entry's source when it opens one with an encryption
    // method it cannot decrypt; those are refused first, as it would.
    ZipFilePtr file;
    if (known && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE &&
        !zip_encryption_method_supported(st.encryption_method, 0)) {
      zip_error_set(zip_get_error(z), ZIP_ER_ENCRNOTSUPP, 0);
    } else {
      file.reset(zip_fopen_index_encrypted(z, at, 0, password.c_str()));
    }
    if (!file) {
      return {std::nullopt, Error{"decrypt " + std::string(name) + ": " + zip_strerror(z)}};
    }

    ReadOutcome out{Bytes(), std::nullopt};
    uint64_t size = known && (st.valid & ZIP_STAT_SIZE) ? std::min(st.size, kMaxPrealloc) : 0;
    bool ok = readToEnd(*out.bytes, size, [&](uint8_t* buf, size_t len) { return zip_fread(file.get(), buf, len); });
    if (!ok) out.error = Error{zip_file_strerror(file.get())};
    return out;
  }

 private:
  Pack() = default;

  // The key length of a WinZip AES entry, 0 for any other encryption.
  static int aesKeyBits(uint16_t method) {
    switch (method) {
      case ZIP_EM_AES_128: return 128;
      case ZIP_EM_AES_192: return 192;
      case ZIP_EM_AES_256: return 256;
      default: return 0;
    }
  }

  // A WinZip AES entry: authenticated, decrypted and inflated from its
  // stored bytes (see winzip_aes.h for why the library does not do it).
  ReadOutcome readAes(zip_uint64_t at, const zip_stat_t& st, std::string_view name,
                      const std::string& password) const {
    auto cannotOpen = [&](std::string_view cause) {
      return ReadOutcome{std::nullopt, Error{"decrypt " + std::string(name) + ": " + std::string(cause)}};
    };
    std::optional<AesRecord> record = locateAesEntry(bytes_, at, name);
    if (!record || !(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size > bytes_.size() - record->dataOffset) {
      return cannotOpen("Zip archive inconsistent");
    }
    AesEntry entry;
    entry.keyBits = aesKeyBits(st.encryption_method);
    entry.compression = st.valid & ZIP_STAT_COMP_METHOD ? st.comp_method : ZIP_CM_STORE;
    entry.size = st.valid & ZIP_STAT_SIZE ? st.size : 0;
    // Only AE-2 goes without its CRC-32.
    if (record->version != 2) entry.crc = st.valid & ZIP_STAT_CRC ? st.crc : 0;
    std::span<const uint8_t> stored(bytes_.data() + record->dataOffset, st.comp_size);
    ReadOutcome out = readAesEntry(stored, entry, password);
    if (!out.bytes) return cannotOpen(out.error->message);
    return out;
  }

  Bytes bytes_;  // declared first: the archive reads from it until it is gone
  ZipPtr zip_;
};

// A model entry: bytes only when read without error.
SharedBytes modelEntry(const Pack& pack, std::string_view name, const std::string& password) {
  ReadOutcome r = pack.readEntry(name, password);
  if (!r.ok()) return nullptr;
  return std::make_shared<const Bytes>(std::move(*r.bytes));
}

// A dictionary entry: bytes only when read without error. A dictionary that
// fails its checksum or authentication (for example after a wrong password
// that passed the one-byte check) would turn every reading into nonsense, so
// it counts as missing.
std::optional<Bytes> dictEntry(const Pack& pack, std::string_view name, const std::string& password) {
  ReadOutcome r = pack.readEntry(name, password);
  if (!r.ok()) return std::nullopt;
  return std::move(r.bytes);
}

// An optional model entry: as read, its error ignored; bytes cut short make
// the runner built from them fail, which the engine logs.
SharedBytes optionalEntry(const Pack& pack, std::string_view name, const std::string& password) {
  ReadOutcome r = pack.readEntry(name, password);
  if (!r.bytes) return nullptr;
  return std::make_shared<const Bytes>(std::move(*r.bytes));
}

std::string sized(std::string_view prefix, std::string_view size, std::string_view suffix) {
  std::string s(prefix);
  s.append(size);
  s.append(suffix);
  return s;
}

// Enters one size-less model under every size.
void underAllSizes(SizeTable<ModelSource>& table, const ModelSource& source) {
  for (std::string_view size : kModelSizes) table.emplace(size, source);
}

ModelSource fromPath(std::string path) { return ModelSource{std::move(path), nullptr}; }

ResolvedModels explicitPaths(const Config& cfg) {
  ResolvedModels r;
  r.docOri = fromPath(cfg.DocOriModel);
  r.textlineOri = fromPath(cfg.TextlineOriModel);
  r.docUnwarp = fromPath(cfg.DocUnwarpModel);
  r.det.emplace(cfg.ModelSize, fromPath(cfg.DetModel));
  r.rec.emplace(cfg.ModelSize, fromPath(cfg.RecModel));
  if (!cfg.RecModelLatin.empty()) r.recLatin.emplace(cfg.ModelSize, fromPath(cfg.RecModelLatin));
  if (ReadOutcome keys = readFile(cfg.RecKeys); keys.ok()) {
    r.keysBySize.emplace(cfg.ModelSize, std::move(*keys.bytes));
  }
  if (!cfg.RecKeysLatin.empty()) {
    if (ReadOutcome keys = readFile(cfg.RecKeysLatin); keys.ok()) r.keysLatin = std::move(keys.bytes);
  }
  return r;
}

Result<ResolvedModels> directoryScan(const std::string& dir, const Config& cfg) {
  ResolvedModels r;
  auto find = [&](SizeTable<ModelSource>& table, std::string_view size, std::string name) {
    std::string path = joinPath(dir, name);
    if (fileExists(path)) table.emplace(size, fromPath(std::move(path)));
  };
  for (std::string_view size : kModelSizes) {
    find(r.det, size, sized("det_", size, ".onnx"));
    find(r.rec, size, sized("rec_", size, ".onnx"));
    find(r.recLatin, size, sized("rec_latin_", size, ".onnx"));
  }
  if (r.rec.empty()) {
    std::string rec = joinPath(dir, "rec.onnx");
    if (fileExists(rec)) underAllSizes(r.rec, fromPath(rec));
  }
  if (r.rec.empty()) return fail("no rec model found in " + dir);
  std::string dict = joinPath(dir, "dict.txt");
  if (!fileExists(dict)) return fail("dict not found: " + dict);

  for (const auto& [size, source] : r.rec) {
    if (ReadOutcome keys = readFile(joinPath(dir, sized("dict_", size, ".txt"))); keys.ok()) {
      r.keysBySize.emplace(size, std::move(*keys.bytes));
    }
  }
  if (r.det.empty()) {
    std::string det = joinPath(dir, "det.onnx");
    if (fileExists(det)) underAllSizes(r.det, fromPath(det));
  }
  std::string preferred = pickSize(r.rec, pickSize(r.det, cfg.ModelSize));

  // Read errors below are ignored: a file that cannot be opened stays absent,
  // one that fails part way keeps the bytes read until then.
  r.keys = readFile(dict).bytes;
  std::string latinDict = joinPath(dir, "dict_latin.txt");
  if (r.recLatin.contains(preferred) && fileExists(latinDict)) r.keysLatin = readFile(latinDict).bytes;
  auto optional = [](const std::string& setting) {
    ModelSource source;
    if (setting.empty() || !fileExists(setting)) return source;
    source.path = setting;
    if (ReadOutcome data = readFile(setting); data.bytes) {
      source.bytes = std::make_shared<const Bytes>(std::move(*data.bytes));
    }
    return source;
  };
  r.docOri = optional(cfg.DocOriModel);
  r.textlineOri = optional(cfg.TextlineOriModel);
  r.docUnwarp = optional(cfg.DocUnwarpModel);
  return r;
}

}  // namespace

const Bytes* ResolvedModels::keysFor(std::string_view size) const {
  if (auto it = keysBySize.find(size); it != keysBySize.end()) return &it->second;
  return keys ? &*keys : nullptr;
}

Result<ResolvedModels> resolveFromPack(const std::string& dir, const Config& cfg) {
  ReadOutcome file = readFile(joinPath(dir, kPackName));
  if (!file.ok()) return fail(std::move(*file.error));
  auto opened = Pack::open(std::move(*file.bytes));
  if (!opened) return fail(opened.error());
  const Pack& pack = *opened;
  const std::string& pw = cfg.PackPassword;

  ResolvedModels r;
  auto model = [&](SizeTable<ModelSource>& table, std::string_view size, std::string name) {
    if (SharedBytes bytes = modelEntry(pack, name, pw)) table.emplace(size, ModelSource{"", std::move(bytes)});
  };
  for (std::string_view size : kModelSizes) {
    model(r.det, size, sized("det_", size, ".onnx"));
    model(r.rec, size, sized("rec_", size, ".onnx"));
    model(r.recLatin, size, sized("rec_latin_", size, ".onnx"));
  }
  if (r.det.empty()) {
    if (SharedBytes det = modelEntry(pack, "det.onnx", pw)) underAllSizes(r.det, ModelSource{"", det});
  }
  if (r.rec.empty()) {
    if (SharedBytes rec = modelEntry(pack, "rec.onnx", pw)) underAllSizes(r.rec, ModelSource{"", rec});
  }

  r.keys = dictEntry(pack, "dict.txt", pw);
  if (!r.keys) return fail("dict.txt not found in " + std::string(kPackName));
  for (const auto& [size, source] : r.rec) {
    if (auto keys = dictEntry(pack, sized("dict_", size, ".txt"), pw)) r.keysBySize.emplace(size, std::move(*keys));
  }
  r.keysLatin = dictEntry(pack, "dict_latin.txt", pw);
  r.docOri.bytes = optionalEntry(pack, "doc_ori.onnx", pw);
  r.textlineOri.bytes = optionalEntry(pack, "textline_ori.onnx", pw);
  r.docUnwarp.bytes = optionalEntry(pack, "doc_unwarp.onnx", pw);
  return r;
}

Result<ResolvedModels> resolveFromFiles(const std::string& dir, const Config& cfg) {
  if (!cfg.RecModel.empty() && !cfg.RecKeys.empty()) return explicitPaths(cfg);
  return directoryScan(dir, cfg);
}

Result<ResolvedModels> resolveModels(const Config& cfg, const std::string& exeDirectory) {
  auto pack = resolveFromPack(cfg.ModelDir, cfg);
  if (pack) return pack;
  // Only a pack file that is not there sends the lookup beside the executable.
  if (pack.error().notFound() && exeDirectory != cfg.ModelDir) {
    if (auto beside = resolveFromPack(exeDirectory, cfg)) return beside;
  }
  return resolveFromFiles(cfg.ModelDir, cfg);
}

Result<ResolvedModels> resolveModels(const Config& cfg) { return resolveModels(cfg, exeDir()); }

Result<std::vector<std::string>> loadKeys(std::span<const uint8_t> data) {
  if (data.empty()) return fail("empty keys data");
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::vector<std::string> keys;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    size_t end = line.find_last_not_of(" \t\r");
    if (end != std::string_view::npos) keys.emplace_back(line.substr(0, end + 1));
  }
  return keys;
}

}  // namespace glyphd
