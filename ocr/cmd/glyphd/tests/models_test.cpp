#include "models.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

#include "support/scratch_dir.h"

namespace glyphd {
namespace {

using testing::ScratchDir;

// ---- Packs made at test time ----------------------------------------------

enum class Cipher { Traditional, Aes };

struct Entry {
  std::string name;
  std::string data;
};

// Writes a pack at `path`: every entry encrypted with `password`, stored or
// compressed with Deflate.
void writePack(const std::string& path, const std::vector<Entry>& entries, const std::string& password,
               Cipher cipher = Cipher::Aes, bool deflate = true) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << "zip_open " << err;
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(z);
    auto at = static_cast<zip_uint64_t>(i);
    ASSERT_EQ(zip_set_file_compression(z, at, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0), 0);
    uint16_t method = cipher == Cipher::Aes ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
    ASSERT_EQ(zip_file_set_encryption(z, at, method, password.c_str()), 0) << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Flips one byte in the middle of the stored (encrypted) data of entry
// `name`, so that it still opens but fails its checksum or authentication.
void damageEntry(const std::string& pack, const std::string& name) {
  std::string zip = slurp(pack);
  for (size_t h = zip.find("PK\x03\x04"); h != std::string::npos; h = zip.find("PK\x03\x04", h + 4)) {
    uint32_t compSize = le(zip, h + 18, 4), nameLen = le(zip, h + 26, 2), extraLen = le(zip, h + 28, 2);
    if (zip.compare(h + 30, nameLen, name) != 0) continue;
    zip[h + 30 + nameLen + extraLen + compSize / 2] ^= 0x5A;
    spit(pack, zip);
    return;
  }
  FAIL() << name << " not in " << pack;
}

// Renames every entry called `from` to `to` (same length) in place: the way
// to make names that the writer refuses, such as duplicates.
void renameEntries(const std::string& pack, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string zip = slurp(pack);
  for (size_t at = zip.find(from); at != std::string::npos; at = zip.find(from, at + 1)) {
    zip.replace(at, to.size(), to);
  }
  spit(pack, zip);
}

// Sets the "strong encryption" flag of entry `name` in its local and central
// headers: an encryption method the library cannot undo.
void markStrongEncryption(const std::string& pack, const std::string& name) {
  std::string zip = slurp(pack);
  int marked = 0;
  for (auto [sig, flags, nameLen, nameAt] : {std::tuple{"PK\x03\x04", 6, 26, 30}, {"PK\x01\x02", 8, 28, 46}}) {
    for (size_t h = zip.find(sig); h != std::string::npos; h = zip.find(sig, h + 4)) {
      if (zip.compare(h + nameAt, le(zip, h + nameLen, 2), name) != 0) continue;
      zip[h + flags] |= 0x40;
      ++marked;
    }
  }
  ASSERT_EQ(marked, 2) << name;
  spit(pack, zip);
}

// ---- A readable picture of a record ---------------------------------------

std::string show(const Bytes& b) { return "'" + std::string(b.begin(), b.end()) + "'"; }

// A source as its bytes in quotes, or its path relative to `dir`.
std::string show(const ModelSource& s, const std::string& dir) {
  if (s.hasBytes()) return show(*s.bytes) + (s.path.empty() ? "" : "@" + s.path.substr(dir.size() + 1));
  if (s.path.starts_with(dir + "/")) return s.path.substr(dir.size() + 1);
  return s.path;
}

// "det[server=...] rec[...] latin[...] dicts[...] keys=... latinKeys=...",
// then the optional models that exist.
std::string summary(const ResolvedModels& r, const std::string& dir = "") {
  std::ostringstream out;
  auto table = [&](const char* label, const SizeTable<ModelSource>& t) {
    out << label << "[";
    for (auto it = t.begin(); it != t.end(); ++it) {
      out << (it == t.begin() ? "" : " ") << it->first << "=" << show(it->second, dir);
    }
    out << "] ";
  };
  table("det", r.det);
  table("rec", r.rec);
  table("latin", r.recLatin);
  out << "dicts[";
  for (auto it = r.keysBySize.begin(); it != r.keysBySize.end(); ++it) {
    out << (it == r.keysBySize.begin() ? "" : " ") << it->first << "=" << show(it->second);
  }
  out << "] keys=" << (r.keys ? show(*r.keys) : "-") << " latinKeys=" << (r.keysLatin ? show(*r.keysLatin) : "-");
  if (!r.docOri.empty()) out << " docOri=" << show(r.docOri, dir);
  if (!r.textlineOri.empty()) out << " textlineOri=" << show(r.textlineOri, dir);
  if (!r.docUnwarp.empty()) out << " docUnwarp=" << show(r.docUnwarp, dir);
  return out.str();
}

std::string summary(const Result<ResolvedModels>& r, const std::string& dir = "") {
  return r ? summary(*r, dir) : "error: " + r.error().message;
}

Config withPassword(const std::string& dir, const std::string& password) {
  Config cfg;
  cfg.ModelDir = dir;
  cfg.PackPassword = password;
  return cfg;
}

const std::vector<Entry> kFullPack = {
    {"det_ultra.onnx", "det-u det-u det-u"},      {"rec_ultra.onnx", "rec-u rec-u rec-u"},
    {"rec_latin_ultra.onnx", "lat-u lat-u"},      {"rec_mobile.onnx", "rec-m"},
    {"dict.txt", "a\nb\nc\na\nb\nc\n"},           {"dict_ultra.txt", "x\ny\n"},
    {"dict_latin.txt", "l\n"},                    {"doc_ori.onnx", "ori"},
    {"textline_ori.onnx", "tl"},                  {"doc_unwarp.onnx", "uw"},
};
const char* kFullSummary =
    "det[ultra='det-u det-u det-u'] rec[mobile='rec-m' ultra='rec-u rec-u rec-u'] "
    "latin[ultra='lat-u lat-u'] dicts[ultra='x\ny\n'] keys='a\nb\nc\na\nb\nc\n' latinKeys='l\n' "
    "docOri='ori' textlineOri='tl' docUnwarp='uw'";

// ---- The pack ---------------------------------------------------------------

TEST(Pack, ReadsEveryCipherAndCompression) {
  for (Cipher cipher : {Cipher::Traditional, Cipher::Aes}) {
    for (bool deflate : {false, true}) {
      ScratchDir dir;
      writePack(dir / "fwdata.bin", kFullPack, "pw", cipher, deflate);
      EXPECT_EQ(summary(resolveFromPack(dir.path(), withPassword(dir.path(), "pw"))), kFullSummary)
          << "aes=" << (cipher == Cipher::Aes) << " deflate=" << deflate;
    }
  }
}

// ---- Packs made by 7-Zip ----------------------------------------------------
//
// 7-Zip writes its AES entries in the AE-2 form: CRC field 0, integrity from
// the authentication code alone.

bool have7z() { return std::system("command -v 7z >/dev/null 2>&1") == 0; }

// Packs `entries` into `dir`/fwdata.bin with 7-Zip: `method` is its -mem
// value (AES128, AES192, AES256, ZipCrypto), `level` 0 stores, 5 deflates.
void write7zPack(const ScratchDir& dir, const std::vector<Entry>& entries, const std::string& password,
                 const std::string& method, int level = 5) {
  std::string src = dir.mkdir("src");
  for (const auto& e : entries) dir.write("src/" + e.name, e.data);
  std::string cmd = "cd '" + src + "' && 7z a -tzip -bd -p'" + password + "' -mem=" + method +
                    " -mx=" + std::to_string(level) + " ../fwdata.bin . >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// kFullPack with entries long enough that 7-Zip deflates them.
const std::string kFiller = [] {
  std::string s;
  for (int i = 0; i < 64; i++) s += "\nline " + std::to_string(i) + " of the filler";
  return s;
}();
const std::vector<Entry> kLongPack = [] {
  std::vector<Entry> entries = kFullPack;
  for (auto& e : entries) e.data += kFiller;
  return entries;
}();
const std::string kLongSummary = [] {
  std::string want = kFullSummary;
  for (const auto& e : kFullPack) {
    std::string quoted = "'" + e.data + "'";
    want.replace(want.find(quoted), quoted.size(), "'" + e.data + kFiller + "'");
  }
  return want;
}();

// Where one entry lies in an archive held as a string.
struct Located {
  size_t central = 0, local = 0;  // its headers
  size_t data = 0, stored = 0;    // its stored bytes
  size_t localAesField = 0, centralAesField = 0;  // its AES extra field, 0 when none
};

Located locate(const std::string& zip, const std::string& name) {
  Located at;
  auto aesField = [&](size_t extra, size_t length) {
    for (size_t p = extra; p + 4 <= extra + length; p += 4 + le(zip, p + 2, 2)) {
      if (le(zip, p, 2) == 0x9901) return p;
    }
    return size_t{0};
  };
  for (size_t h = zip.find("PK\x01\x02"); h != std::string::npos; h = zip.find("PK\x01\x02", h + 4)) {
    size_t nameLen = le(zip, h + 28, 2);
    if (zip.compare(h + 46, nameLen, name) != 0) continue;
    at.central = h;
    at.centralAesField = aesField(h + 46 + nameLen, le(zip, h + 30, 2));
    at.local = le(zip, h + 42, 4);
    at.stored = le(zip, h + 20, 4);
    at.localAesField = aesField(at.local + 30 + le(zip, at.local + 26, 2), le(zip, at.local + 28, 2));
    at.data = at.local + 30 + le(zip, at.local + 26, 2) + le(zip, at.local + 28, 2);
    return at;
  }
  ADD_FAILURE() << name << " not in the archive";
  return at;
}

void putLe(std::string& s, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) s[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// Sets a field of entry `name` in its local and central headers alike:
// `localAt` and `centralAt` are the field's offsets in each header.
void setField(std::string& zip, const Located& at, size_t localAt, size_t centralAt, uint32_t value, int bytes) {
  putLe(zip, at.local + localAt, value, bytes);
  putLe(zip, at.central + centralAt, value, bytes);
}

// The password verifier of an AES-256 entry as `password` derives it from
// the entry's salt: the way to make a wrong password that passes the check.
std::string verifierFor(const std::string& zip, const Located& at, const std::string& password) {
  unsigned char keys[2 * 32 + 2];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(zip.data() + at.data), 16, 1000,
                                   sizeof keys, keys),
            1);
  return std::string(reinterpret_cast<const char*>(keys + 64), 2);
}

TEST(Pack, ReadsPacksMadeBy7z) {
  if (!have7z()) GTEST_SKIP() << "7z not installed";
  for (const char* method : {"AES128", "AES192", "AES256", "ZipCrypto"}) {
    for (int level : {0, 5}) {
      SCOPED_TRACE(std::string(method) + " -mx=" + std::to_string(level));
      ScratchDir dir;
      write7zPack(dir, kLongPack, "pack pw", method, level);
      // What this is about: deflated entries, and AES ones in the AE-2 form.
      std::string zip = slurp(dir / "fwdata.bin");
      Located dict = locate(zip, "dict.txt");
      const uint32_t compression = level == 0 ? 0 : 8;
      if (std::string(method) == "ZipCrypto") {
        EXPECT_EQ(le(zip, dict.central + 10, 2), compression);
      } else {
        EXPECT_EQ(le(zip, dict.central + 10, 2), 99u) << "AES";
        ASSERT_NE(dict.centralAesField, 0u);
        EXPECT_EQ(le(zip, dict.centralAesField + 4, 2), 2u) << "AE-2";
        EXPECT_EQ(le(zip, dict.centralAesField + 9, 2), compression);
        EXPECT_EQ(le(zip, dict.central + 16, 4), 0u) << "no CRC";
      }
      EXPECT_EQ(summary(resolveFromPack(dir.path(), withPassword(dir.path(), "pack pw"))), kLongSummary);
    }
  }
}

// Every way an AES entry can be damaged or wrongly opened is a failed read:
// a dictionary counts as missing, a model is left out, an optional model
// gets no usable bytes. Only the CRC field of an AE-2 entry does not count.
TEST(Pack, DamagedAesEntriesMadeBy7z) {
  if (!have7z()) GTEST_SKIP() << "7z not installed";
  ScratchDir made;
  write7zPack(made, kLongPack, "pw", "AES256");
  const std::string pristine = slurp(made / "fwdata.bin");

  struct {
    std::string damage;
    std::function<void(std::string&, const Located&)> apply;
    bool refused;
  } cases[] = {
      {"a byte of the encrypted data", [](auto& zip, auto& at) { zip[at.data + at.stored / 2] ^= 0x01; }, true},
      {"a byte of the authentication code", [](auto& zip, auto& at) { zip[at.data + at.stored - 1] ^= 0x80; },
       true},
      {"a byte of the salt", [](auto& zip, auto& at) { zip[at.data] ^= 0x01; }, true},
      {"cut short", [](auto& zip, auto& at) { setField(zip, at, 18, 20, uint32_t(at.stored - 16), 4); }, true},
      {"shorter than its header", [](auto& zip, auto& at) { setField(zip, at, 18, 20, 20, 4); }, true},
      {"a plain size one byte short",
       [](auto& zip, auto& at) { setField(zip, at, 22, 24, le(zip, at.central + 24, 4) - 1, 4); }, true},
      {"marked AE-1, so its CRC field 0 counts",
       [](auto& zip, auto& at) {
         putLe(zip, at.localAesField + 4, 1, 2);
         putLe(zip, at.centralAesField + 4, 1, 2);
       },
       true},
      {"AE-2 with a CRC field that is not 0", [](auto& zip, auto& at) { setField(zip, at, 14, 16, 0xDEADBEEF, 4); },
       false},
  };
  for (const auto& c : cases) {
    for (const char* target : {"dict.txt", "rec_ultra.onnx"}) {
      SCOPED_TRACE(c.damage + " in " + target);
      ScratchDir dir;
      std::string zip = pristine;
      c.apply(zip, locate(zip, target));
      spit(dir / "fwdata.bin", zip);
      auto r = resolveFromPack(dir.path(), withPassword(dir.path(), "pw"));
      if (!c.refused) {
        EXPECT_EQ(summary(r), kLongSummary);
      } else if (target == std::string("dict.txt")) {
        EXPECT_EQ(summary(r), "error: dict.txt not found in fwdata.bin");
      } else {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(r->rec.contains("ultra"));
        EXPECT_TRUE(r->rec.contains("mobile"));
      }
    }
  }

  // An optional model whose data fails authentication is handed on empty:
  // the runner built from it fails, and the engine logs that.
  ScratchDir dir;
  std::string zip = pristine;
  Located ori = locate(zip, "doc_ori.onnx");
  zip[ori.data + ori.stored / 2] ^= 0x01;
  spit(dir / "fwdata.bin", zip);
  auto r = resolveFromPack(dir.path(), withPassword(dir.path(), "pw"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->docOri.hasBytes());
  EXPECT_TRUE(r->docOri.bytes->empty());
  EXPECT_EQ(show(*r->textlineOri.bytes), "'tl" + kFiller + "'");
}

// About one wrong password in 65536 passes an AES entry's 2-byte check; the
// authentication code still tells it apart, so the loose files are used.
TEST(Lookup, AesPasswordThatPassesTheVerifierIsRejected) {
  if (!have7z()) GTEST_SKIP() << "7z not installed";
  ScratchDir dir;
  dir.write("rec.onnx", "R");
  dir.write("dict.txt", "loose");
  write7zPack(dir, kLongPack, "right", "AES256");
  std::string zip = slurp(dir / "fwdata.bin");
  Located dict = locate(zip, "dict.txt");
  zip.replace(dict.data + 16, 2, verifierFor(zip, dict, "wrong"));
  spit(dir / "fwdata.bin", zip);

  EXPECT_EQ(summary(resolveFromPack(dir.path(), withPassword(dir.path(), "wrong"))),
            "error: dict.txt not found in fwdata.bin");
  auto r = resolveModels(withPassword(dir.path(), "wrong"), dir.path());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(show(*r->keys), "'loose'");
}

TEST(Pack, FindsEntriesByExactTopLevelNameFirstOneWins) {
  ScratchDir dir;
  std::string pack = dir / "fwdata.bin";
  Config cfg = withPassword(dir.path(), "pw");

  writePack(pack, {{"DICT.TXT", "upper"}, {"sub/dict.txt", "nested"}, {"dict.txt.bak", "bak"}}, "pw");
  EXPECT_EQ(summary(resolveFromPack(dir.path(), cfg)), "error: dict.txt not found in fwdata.bin");

  writePack(pack, {{"dixt.txt", "first"}, {"dict.txt", "second"}, {"dixt.txt2", "-"}}, "pw");
  renameEntries(pack, "dixt.txt", "dict.txt");
  EXPECT_EQ(summary(resolveFromPack(dir.path(), cfg)), "det[] rec[] latin[] dicts[] keys='first' latinKeys=-");
}

TEST(Pack, SizeFallbacksAndPerSizeDictionaries) {
  struct {
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      // Only "dict.txt": accepted without any model.
      {{{"dict.txt", "k"}}, "det[] rec[] latin[] dicts[] keys='k' latinKeys=-"},
      // A sized entry hides the size-less one.
      {{{"det.onnx", "D"}, {"det_server.onnx", "Ds"}, {"rec_server.onnx", "Rs"}, {"rec.onnx", "R"},
        {"dict.txt", "k"}},
       "det[server='Ds'] rec[server='Rs'] latin[] dicts[] keys='k' latinKeys=-"},
      // Size-less models count for all sizes, each with its own dictionary when there is one.
      {{{"det.onnx", "D"}, {"rec.onnx", "R"}, {"dict.txt", "k"}, {"dict_mobile.txt", "m"}},
       "det[mobile='D' server='D' ultra='D'] rec[mobile='R' server='R' ultra='R'] latin[] "
       "dicts[mobile='m'] keys='k' latinKeys=-"},
      // No size-less latin model; a size's dictionary only with its model;
      // an empty entry is still an entry.
      {{{"rec_latin.onnx", "L"}, {"rec_ultra.onnx", "Ru"}, {"det_ultra.onnx", ""}, {"dict.txt", "k"},
        {"dict_mobile.txt", "m"}, {"dict_ultra.txt", ""}},
       "det[ultra=''] rec[ultra='Ru'] latin[] dicts[ultra=''] keys='k' latinKeys=-"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    writePack(dir / "fwdata.bin", c.entries, "pw");
    EXPECT_EQ(summary(resolveFromPack(dir.path(), withPassword(dir.path(), "pw"))), c.want);
  }

  ScratchDir dir;
  writePack(dir / "fwdata.bin", {{"rec.onnx", "R"}, {"dict.txt", "k"}}, "pw");
  auto r = resolveFromPack(dir.path(), withPassword(dir.path(), "pw"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rec.at("ultra").bytes, r->rec.at("mobile").bytes) << "one shared buffer";
}

TEST(Pack, DamagedEntries) {
  struct {
    std::string damaged;
    std::function<bool(const Result<ResolvedModels>&)> holds;
  } cases[] = {
      // A dictionary that fails its checksum or authentication counts as missing.
      {"dict.txt", [](auto& r) { return !r && r.error().message == "dict.txt not found in fwdata.bin"; }},
      {"dict_ultra.txt", [](auto& r) { return r && r->keysBySize.empty() && r->keys; }},
      {"dict_latin.txt", [](auto& r) { return r && !r->keysLatin && r->recLatin.contains("ultra"); }},
      // A model is left out; an optional model keeps what was read.
      {"rec_ultra.onnx", [](auto& r) { return r && !r->rec.contains("ultra") && r->rec.contains("mobile"); }},
      {"det_ultra.onnx", [](auto& r) { return r && r->det.empty(); }},
      {"doc_ori.onnx", [](auto& r) { return r && r->docOri.hasBytes() && r->textlineOri.hasBytes(); }},
  };
  std::vector<Entry> entries = kFullPack;
  for (auto& e : entries) e.data += std::string(64, '.');  // room to damage
  for (Cipher cipher : {Cipher::Traditional, Cipher::Aes}) {
    for (const auto& c : cases) {
      ScratchDir dir;
      // Stored, so that the flipped byte lies in the encrypted data itself.
      writePack(dir / "fwdata.bin", entries, "pw", cipher, false);
      damageEntry(dir / "fwdata.bin", c.damaged);
      auto r = resolveFromPack(dir.path(), withPassword(dir.path(), "pw"));
      EXPECT_TRUE(c.holds(r)) << c.damaged << " aes=" << (cipher == Cipher::Aes) << ": " << summary(r);
    }
  }
}

// The library cannot open such an entry (and, opening it, would leak what
// it set up: the sanitizer build shows it); it counts as missing.
TEST(Pack, EntriesWithAnEncryptionTheLibraryCannotUndo) {
  struct {
    std::string entry, want;
  } cases[] = {
      {"dict.txt", "error: dict.txt not found in fwdata.bin"},
      {"dict_latin.txt", "det[] rec[mobile='R' server='R' ultra='R'] latin[] dicts[] keys='k' latinKeys=-"},
      {"rec.onnx", "det[] rec[] latin[] dicts[] keys='k' latinKeys='l'"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    writePack(dir / "fwdata.bin", {{"rec.onnx", "R"}, {"dict.txt", "k"}, {"dict_latin.txt", "l"}}, "pw",
              Cipher::Traditional);
    markStrongEncryption(dir / "fwdata.bin", c.entry);
    EXPECT_EQ(summary(resolveFromPack(dir.path(), withPassword(dir.path(), "pw"))), c.want) << c.entry;
  }
}

// ---- The lookup order -----------------------------------------------------

// A model directory with loose files and a pack, and a pack beside the
// "executable"; which one answers shows in the dictionary.
TEST(Lookup, PackInModelDirThenBesideExecutableThenLooseFiles) {
  enum Pack { None, Good, NotZip, NoDict, IsDir };
  struct {
    const char* name;
    Pack inModels, besideExe;
    std::string wantKeys;  // "" when the loose files answer
  } cases[] = {
      {"both packs", Good, Good, "models"},
      {"only beside", None, Good, "exe"},
      {"neither", None, None, ""},
      {"not a zip", NotZip, Good, ""},
      {"no dict.txt", NoDict, Good, ""},
      {"pack is a directory", IsDir, Good, ""},
      {"bad pack beside", None, NotZip, ""},
  };
  for (const auto& c : cases) {
    ScratchDir root;
    std::string models = root.mkdir("models"), exe = root.mkdir("bin");
    root.write("models/rec.onnx", "R");
    root.write("models/dict.txt", "loose");
    auto place = [&](Pack p, const std::string& dir, const std::string& keys) {
      if (p == Good) writePack(dir + "/fwdata.bin", {{"dict.txt", keys}}, "pw");
      if (p == NotZip) spit(dir + "/fwdata.bin", "not a zip archive");
      if (p == NoDict) writePack(dir + "/fwdata.bin", {{"rec_ultra.onnx", "R"}}, "pw");
      if (p == IsDir) {
        ASSERT_EQ(mkdir((dir + "/fwdata.bin").c_str(), 0755), 0);
      }
    };
    place(c.inModels, models, "models");
    place(c.besideExe, exe, "exe");
    auto r = resolveModels(withPassword(models, "pw"), exe);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    if (c.wantKeys.empty()) {
      EXPECT_EQ(summary(*r, models),
                "det[] rec[mobile=rec.onnx server=rec.onnx ultra=rec.onnx] latin[] dicts[] keys='loose' latinKeys=-")
          << c.name;
    } else {
      EXPECT_EQ(show(*r->keys), "'" + c.wantKeys + "'") << c.name;
    }
  }
}

TEST(Lookup, MissingMeansAbsentFileOrDirectory) {
  ScratchDir root;
  std::string exe = root.mkdir("bin");
  writePack(exe + "/fwdata.bin", {{"dict.txt", "exe"}}, "pw");
  root.write("file", "x");

  // ENOENT (no such directory) and ENOTDIR (a file on the path) both count as missing.
  for (std::string modelDir : {root / "nowhere", root / "file"}) {
    auto r = resolveModels(withPassword(modelDir, "pw"), exe);
    ASSERT_TRUE(r) << modelDir;
    EXPECT_EQ(show(*r->keys), "'exe'") << modelDir;
  }
  // The same directory is not tried twice; the loose-file error names the model directory.
  auto r = resolveModels(withPassword(root / "nowhere", "pw"), root / "nowhere");
  EXPECT_EQ(summary(r), "error: no rec model found in " + root / "nowhere");
}

TEST(Lookup, WrongPasswordFallsBackToLooseFiles) {
  const std::string looseSummary = "det[] rec[mobile=rec.onnx server=rec.onnx ultra=rec.onnx] latin[] dicts[] "
                                   "keys='loose' latinKeys=-";
  for (Cipher cipher : {Cipher::Traditional, Cipher::Aes}) {
    for (const char* password : {"wrong", ""}) {
      ScratchDir dir;
      dir.write("rec.onnx", "R");
      dir.write("dict.txt", "loose");
      writePack(dir / "fwdata.bin", kFullPack, "secret-pw", cipher);
      auto pack = resolveFromPack(dir.path(), withPassword(dir.path(), password));
      ASSERT_FALSE(pack);
      EXPECT_EQ(pack.error().message.find("secret-pw"), std::string::npos);
      EXPECT_EQ(summary(resolveModels(withPassword(dir.path(), password), dir.path()), dir.path()), looseSummary)
          << "aes=" << (cipher == Cipher::Aes) << " password='" << password << "'";
    }
  }
}

// About one wrong password in 256 passes the traditional cipher's one-byte
// check and decrypts to garbage; the dictionary must not be taken from it.
TEST(Lookup, TraditionalPasswordThatPassesTheCheckByteIsRejected) {
  ScratchDir dir;
  dir.write("rec.onnx", "R");
  dir.write("dict.txt", "loose");
  std::string pack = dir / "fwdata.bin";
  writePack(pack, {{"dict.txt", "a\nb\nc\n"}}, "right", Cipher::Traditional);

  std::string fooled;
  int err = 0;
  zip_t* z = zip_open(pack.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 100000 && fooled.empty(); i++) {
    std::string pw = "wrong" + std::to_string(i);
    if (zip_file_t* f = zip_fopen_encrypted(z, "dict.txt", 0, pw.c_str())) {
      zip_fclose(f);
      fooled = pw;
    }
  }
  zip_discard(z);
  ASSERT_FALSE(fooled.empty());

  EXPECT_EQ(summary(resolveFromPack(dir.path(), withPassword(dir.path(), fooled))),
            "error: dict.txt not found in fwdata.bin");
  auto r = resolveModels(withPassword(dir.path(), fooled), dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r->keys), "'loose'");
}

// ---- Loose files ----------------------------------------------------------

TEST(LooseFiles, DirectoryScan) {
  struct {
    const char* name;
    std::vector<Entry> files;  // a name ending in "/" makes a directory
    std::string want;          // "$" stands for the model directory
  } cases[] = {
      {"nothing", {}, "error: no rec model found in $"},
      {"dict only", {{"dict.txt", "k"}}, "error: no rec model found in $"},
      {"no dict", {{"rec_ultra.onnx", "R"}}, "error: dict not found: $/dict.txt"},
      {"sized rec hides rec.onnx",
       {{"rec.onnx", ""}, {"rec_mobile.onnx", ""}, {"det.onnx", ""}, {"det_server.onnx", ""}, {"dict.txt", "k"}},
       "det[server=det_server.onnx] rec[mobile=rec_mobile.onnx] latin[] dicts[] keys='k' latinKeys=-"},
      {"size-less models for every size",
       {{"rec.onnx", ""}, {"det.onnx", ""}, {"dict.txt", "k"}, {"dict_server.txt", "s"}, {"dict_latin.txt", "l"}},
       "det[mobile=det.onnx server=det.onnx ultra=det.onnx] rec[mobile=rec.onnx server=rec.onnx ultra=rec.onnx] "
       "latin[] dicts[server='s'] keys='k' latinKeys=-"},
      {"latin dictionary only for the preferred size",
       {{"rec_ultra.onnx", ""}, {"rec_mobile.onnx", ""}, {"rec_latin_mobile.onnx", ""}, {"dict.txt", "k"},
        {"dict_latin.txt", "l"}},
       "det[] rec[mobile=rec_mobile.onnx ultra=rec_ultra.onnx] latin[mobile=rec_latin_mobile.onnx] dicts[] "
       "keys='k' latinKeys=-"},
      {"latin for the preferred size",
       {{"rec_ultra.onnx", ""}, {"rec_mobile.onnx", ""}, {"rec_latin_mobile.onnx", ""},
        {"rec_latin_ultra.onnx", ""}, {"dict.txt", "k"}, {"dict_latin.txt", "l"}},
       "det[] rec[mobile=rec_mobile.onnx ultra=rec_ultra.onnx] "
       "latin[mobile=rec_latin_mobile.onnx ultra=rec_latin_ultra.onnx] dicts[] keys='k' latinKeys='l'"},
      {"preferred size moved by detection, then by recognition",
       {{"det_server.onnx", ""}, {"rec_mobile.onnx", ""}, {"rec_latin_mobile.onnx", ""}, {"dict.txt", "k"},
        {"dict_latin.txt", "l"}},
       "det[server=det_server.onnx] rec[mobile=rec_mobile.onnx] latin[mobile=rec_latin_mobile.onnx] dicts[] "
       "keys='k' latinKeys='l'"},
      {"directories count as files; empty per-size dictionary kept",
       {{"rec_ultra.onnx/", ""}, {"dict.txt/", ""}, {"dict_ultra.txt", ""}},
       "det[] rec[ultra=rec_ultra.onnx] latin[] dicts[ultra=''] keys='' latinKeys=-"},
  };
  for (const auto& c : cases) {
    ScratchDir root;
    std::string dir = root / "models";
    for (const auto& f : c.files) {
      if (f.name.ends_with("/")) {
        root.mkdir("models/" + f.name);
      } else {
        root.write("models/" + f.name, f.data);
      }
    }
    std::string want = c.want;
    for (size_t at = want.find('$'); at != std::string::npos; at = want.find('$')) want.replace(at, 1, dir);
    Config cfg;
    cfg.DetModel = "/elsewhere/det.onnx";  // ignored without both RecModel and RecKeys
    cfg.RecModel = "/elsewhere/rec.onnx";
    EXPECT_EQ(summary(resolveFromFiles(dir, cfg), dir), want) << c.name;
  }
}

TEST(LooseFiles, OptionalModelsInDirectoryScan) {
  ScratchDir dir;
  dir.write("rec.onnx", "");
  dir.write("dict.txt", "k");
  Config cfg;
  cfg.DocOriModel = dir.write("elsewhere/ori.onnx", "ORI");
  cfg.TextlineOriModel = dir / "missing.onnx";
  cfg.DocUnwarpModel = dir.mkdir("unwarp.onnx");  // exists, cannot be read
  auto r = resolveFromFiles(dir.path(), cfg);
  ASSERT_TRUE(r);
  EXPECT_EQ(show(r->docOri, dir.path()), "'ORI'@elsewhere/ori.onnx");
  EXPECT_TRUE(r->textlineOri.empty());
  EXPECT_EQ(show(r->docUnwarp, dir.path()), "''@unwarp.onnx");
}

TEST(LooseFiles, ExplicitPaths) {
  ScratchDir dir;
  std::string keys = dir.write("k.txt", "a\nb\n"), latinKeys = dir.write("lk.txt", "l\n");
  struct {
    const char* name;
    std::function<void(Config&)> set;
    std::string want;
  } cases[] = {
      {"models for the start-up size only, nothing tested",
       [&](Config& c) {
         c.DetModel = "/m/det.onnx";
         c.DocOriModel = "/m/missing.onnx";
       },
       "det[ultra=/m/det.onnx] rec[ultra=/m/rec.onnx] latin[] dicts[ultra='a\nb\n'] keys=- latinKeys=- "
       "docOri=/m/missing.onnx"},
      {"no detection model: an empty path", [](Config&) {},
       "det[ultra=] rec[ultra=/m/rec.onnx] latin[] dicts[ultra='a\nb\n'] keys=- latinKeys=-"},
      {"unreadable dictionary", [&](Config& c) { c.RecKeys = dir / "none.txt"; },
       "det[ultra=] rec[ultra=/m/rec.onnx] latin[] dicts[] keys=- latinKeys=-"},
      {"latin model and dictionary",
       [&](Config& c) {
         c.RecModelLatin = "/m/latin.onnx";
         c.RecKeysLatin = latinKeys;
         c.ModelSize = "mobile";
       },
       "det[mobile=] rec[mobile=/m/rec.onnx] latin[mobile=/m/latin.onnx] dicts[mobile='a\nb\n'] keys=- "
       "latinKeys='l\n'"},
      {"latin dictionary unreadable",
       [&](Config& c) {
         c.RecModelLatin = "/m/latin.onnx";
         c.RecKeysLatin = dir.path();
       },
       "det[ultra=] rec[ultra=/m/rec.onnx] latin[ultra=/m/latin.onnx] dicts[ultra='a\nb\n'] keys=- latinKeys=-"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.RecModel = "/m/rec.onnx";
    cfg.RecKeys = keys;
    c.set(cfg);
    EXPECT_EQ(summary(resolveFromFiles(dir / "unused", cfg), dir.path()), c.want) << c.name;
  }
}

TEST(LooseFiles, PickSize) {
  SizeTable<int> serverMobile{{"server", 1}, {"mobile", 2}};
  EXPECT_EQ(pickSize(serverMobile, "mobile"), "mobile");
  EXPECT_EQ(pickSize(serverMobile, "ultra"), "server");
  EXPECT_EQ(pickSize(serverMobile, "huge"), "server");
  EXPECT_EQ(pickSize(SizeTable<int>{}, "huge"), "huge");
}

TEST(LooseFiles, LoadKeys) {
  struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a\r\nb \t\r\n\r\n  c\n", {"a", "b", "  c"}},
      {"\n \t\r\n\r\r\n ", {}},
      {"\xEF\xBB\xBFx\ny\rz\nx", {"\xEF\xBB\xBFx", "y\rz", "x"}},
      {"\xE4\xB8\xAD\n\xE6\x96\x87", {"\xE4\xB8\xAD", "\xE6\x96\x87"}},
  };
  for (const auto& c : cases) {
    auto got = loadKeys(std::span(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()));
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto empty = loadKeys({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty keys data");
}

}  // namespace
}  // namespace glyphd
