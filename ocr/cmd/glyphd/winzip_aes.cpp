/*
 * Reads WinZip AES entries straight from an archive's bytes. locateAesEntry starts at the end
 * record, follows the ZIP64 locator when the 32-bit offset is full, and walks the central
 * directory to record number `index`. It then checks that record's name, reads the AES version
 * from its extra field and follows its local header to where the stored bytes begin. readAesEntry
 * derives keys from the salt with PBKDF2-HMAC-SHA1 and checks the password verifier, then the
 * HMAC-SHA1 code over the encrypted data. Only after both pass does it decrypt in counter mode,
 * inflate Deflate data, and check the length and, when the entry carries one, the CRC-32. Errors
 * that leave nothing read go through cannotOpen, later ones through failedRead with what was read.
 */
#include "winzip_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace glyphd {
namespace {

// These set the layout readAesEntry expects: a 2-byte verifier and a 10-byte code around the data,
// 16-byte AES blocks, and the two compression methods accepted.
constexpr int kPbkdf2Iterations = 1000;
constexpr size_t kVerifierSize = 2;
constexpr size_t kAuthCodeSize = 10;
constexpr size_t kBlock = 16;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflate = 8;

// The most allocated up front, whatever length the directory claims.
constexpr uint64_t kMaxPrealloc = uint64_t{64} << 20;

// Here no bytes are returned, because the entry cannot be opened at all; failedRead instead keeps
// what was read, possibly empty, next to the error.
ReadOutcome cannotOpen(std::string message) { return {std::nullopt, Error{std::move(message)}}; }
ReadOutcome failedRead(Bytes readSoFar, std::string message) {
  return {std::move(readSoFar), Error{std::move(message)}};
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Any width other than 128 or 192 gets AES-256. Only ECB is used, since decryptCtr builds the
// counter mode itself.
const EVP_CIPHER* aesEcb(int keyBits) {
  switch (keyBits) {
    case 128: return EVP_aes_128_ecb();
    case 192: return EVP_aes_192_ecb();
    default: return EVP_aes_256_ecb();
  }
}

// Adds one to a 128-bit little-endian counter.
void increment(uint8_t* counter) {
  // A carry moves into the next byte only when a byte wraps, so {FF,00,...} becomes {00,01,...}.
  for (size_t i = 0; i < kBlock && ++counter[i] == 0; i++) {
  }
}

// WinZip's counter mode: AES of a little-endian block counter starting at 1,
// XORed onto the data. The keystream comes from libcrypto's AES in blocks of
// many counters at a time.
bool decryptCtr(std::span<const uint8_t> key, int keyBits, std::span<const uint8_t> in, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // The encrypt direction is used even to decrypt, because counter mode only ever encrypts the
  // counters. Padding is off so that each 16-byte block in gives exactly one block out.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aesEcb(keyBits), nullptr, key.data(), nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  constexpr size_t kChunk = 4096 * kBlock;
  std::vector<uint8_t> counters(kChunk), stream(kChunk);
  // {1} sets byte 0 and zeroes the rest, which is counter value 1.
  std::array<uint8_t, kBlock> counter{1};
  for (size_t done = 0; done < in.size(); done += kChunk) {
    size_t n = std::min(kChunk, in.size() - done);
    // A partial last block still takes a whole counter: n = 20 gives 2 blocks and 32 keystream
    // bytes, of which 20 are used.
    size_t blocks = (n + kBlock - 1) / kBlock;
    for (size_t b = 0; b < blocks; b++) {
      std::copy(counter.begin(), counter.end(), counters.begin() + static_cast<ptrdiff_t>(b * kBlock));
      increment(counter.data());
    }
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), stream.data(), &len, counters.data(), static_cast<int>(blocks * kBlock)) != 1) {
      return false;
    }
    for (size_t i = 0; i < n; i++) out[done + i] = in[done + i] ^ stream[i];
  }
  return true;
}

// Inflates raw Deflate data, refusing more output than `size`.
ReadOutcome inflateRaw(std::span<const uint8_t> in, uint64_t size) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return failedRead({}, "Compressed data invalid");
  // The extra byte lets output beyond `size` show up without growing the buffer: for size 10, an
  // eleventh byte makes filled 11 > 10 and the loop stops. A claimed size over 64 MiB is only
  // allocated as data actually arrives.
  Bytes out(static_cast<size_t>(std::min(size, kMaxPrealloc)) + 1);
  size_t filled = 0;
  zs.next_in = const_cast<uint8_t*>(in.data());
  int rc = Z_OK;
  while (rc == Z_OK) {
    // The buffer grows by doubling, to at least 64 KiB.
    if (filled == out.size()) out.resize(std::max(out.size() * 2, size_t{1} << 16));
    // zlib counts in 32-bit units: feed and take at most that much per call.
    size_t consumed = static_cast<size_t>(zs.next_in - in.data());
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - consumed, UINT_MAX));
    zs.next_out = out.data() + filled;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - filled, UINT_MAX));
    uInt before = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    filled += before - zs.avail_out;
    if (filled > size) break;
    if (rc == Z_BUF_ERROR && zs.avail_out > 0) break;  // the input ended before the stream did
    // Z_BUF_ERROR with no room left only means the buffer was full, and it is grown on the next
    // pass.
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&zs);
  out.resize(filled);
  if (filled > size) return failedRead(std::move(out), "Zip archive inconsistent");
  if (rc != Z_STREAM_END) return failedRead(std::move(out), "Compressed data invalid");
  return {std::move(out), std::nullopt};
}

// Gives the little-endian value of `bytes` bytes at `at`; every caller has already checked that
// they lie within `s`.
uint64_t le(std::span<const uint8_t> s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | s[at + static_cast<size_t>(i)];
  return v;
}

bool hasSignature(std::span<const uint8_t> s, uint64_t at, size_t length, uint32_t signature) {
  // The first test keeps the subtraction from wrapping when `at` lies past the end.
  return at <= s.size() && s.size() - at >= length && le(s, at, 4) == signature;
}

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22, kZip64LocatorSize = 20, kZip64EndSize = 56, kCentralSize = 46, kLocalSize = 30;

// Where the central directory starts, from the end record (or its ZIP64 form).
std::optional<uint64_t> centralDirectoryOffset(std::span<const uint8_t> zip) {
  if (zip.size() < kEndSize) return std::nullopt;
  // The end record is followed by a comment of at most 65535 bytes.
  size_t last = zip.size() - kEndSize;
  // The scan runs from the last place a whole end record fits back to 65535 bytes before it, so
  // the record nearest the end wins; for a 100-byte file that is positions 78 down to 0.
  size_t first = last > 0xFFFF ? last - 0xFFFF : 0;
  for (size_t end = last + 1; end-- > first;) {
    if (!hasSignature(zip, end, kEndSize, kEndSignature)) continue;
    uint64_t offset = le(zip, end + 16, 4);
    // A full 32-bit offset means ZIP64: the locator must sit just before the end record, its byte
    // 8 gives the ZIP64 end record's position, and that record's byte 48 holds the offset.
    if (offset != 0xFFFFFFFF) return offset;
    if (end < kZip64LocatorSize || !hasSignature(zip, end - kZip64LocatorSize, kZip64LocatorSize,
                                                 kZip64LocatorSignature)) {
      return std::nullopt;
    }
    uint64_t zip64End = le(zip, end - kZip64LocatorSize + 8, 8);
    if (!hasSignature(zip, zip64End, kZip64EndSize, kZip64EndSignature)) return std::nullopt;
    return le(zip, zip64End + 48, 8);
  }
  return std::nullopt;
}

// The offset of the central-directory record after the one at `at`, which
// must be whole.
std::optional<uint64_t> nextRecord(std::span<const uint8_t> zip, uint64_t at) {
  if (!hasSignature(zip, at, kCentralSize, kCentralSignature)) return std::nullopt;
  // The next record starts after the fixed part plus the three variable lengths at bytes 28, 30
  // and 32 (name, extra field, comment).
  uint64_t next = at + kCentralSize + le(zip, at + 28, 2) + le(zip, at + 30, 2) + le(zip, at + 32, 2);
  if (next > zip.size()) return std::nullopt;
  return next;
}

}  // namespace

ReadOutcome readAesEntry(std::span<const uint8_t> raw, const AesEntry& entry, std::string_view password) {
  if (entry.compression != kStored && entry.compression != kDeflate) {
    return cannotOpen("Compression method not supported");
  }
  // With 256 bits the key is 32 bytes and the salt 16, so the shortest accepted entry is 16 + 2 +
  // 10 = 28 bytes.
  const size_t keySize = static_cast<size_t>(entry.keyBits) / 8;
  const size_t saltSize = keySize / 2;
  if (raw.size() < saltSize + kVerifierSize + kAuthCodeSize) return cannotOpen("entry too short");

  // One derivation gives the AES key, the HMAC key and the verifier.
  std::vector<uint8_t> keys(2 * keySize + kVerifierSize);
  // Clears the derived keys on every return below, successful or not.
  struct Wipe {
    std::vector<uint8_t>& keys;
    ~Wipe() { OPENSSL_cleanse(keys.data(), keys.size()); }
  } wipe{keys};
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), raw.data(),
                             static_cast<int>(saltSize), kPbkdf2Iterations, static_cast<int>(keys.size()),
                             keys.data()) != 1) {
    return cannotOpen("key derivation failed");
  }
  std::span<const uint8_t> aesKey(keys.data(), keySize), macKey(keys.data() + keySize, keySize);
  // The two bytes after the salt must match the last two derived bytes, compared in constant time.
  if (CRYPTO_memcmp(keys.data() + 2 * keySize, raw.data() + saltSize, kVerifierSize) != 0) {
    return cannotOpen("Wrong password provided");
  }

  std::span<const uint8_t> encrypted = raw.subspan(saltSize + kVerifierSize,
                                                   raw.size() - saltSize - kVerifierSize - kAuthCodeSize);
  std::span<const uint8_t> authCode = raw.last(kAuthCodeSize);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned macSize = 0;
  // The code covers the encrypted bytes, so it is checked before anything is decrypted; only the
  // first 10 bytes of the SHA-1 HMAC are compared.
  if (!HMAC(EVP_sha1(), macKey.data(), static_cast<int>(macKey.size()), encrypted.data(), encrypted.size(),
            mac.data(), &macSize) ||
      macSize < kAuthCodeSize || CRYPTO_memcmp(mac.data(), authCode.data(), kAuthCodeSize) != 0) {
    return failedRead({}, "authentication failed");
  }

  Bytes plain(encrypted.size());
  if (!decryptCtr(aesKey, entry.keyBits, encrypted, plain.data())) return failedRead({}, "decryption failed");
  ReadOutcome out = entry.compression == kDeflate ? inflateRaw(plain, entry.size)
                                                  : ReadOutcome{std::move(plain), std::nullopt};
  if (!out.ok()) return out;
  // This also applies to stored entries, whose plain length equals the encrypted length.
  if (out.bytes->size() != entry.size) return failedRead(std::move(*out.bytes), "Zip archive inconsistent");
  if (entry.crc) {
    // crc32 takes a uInt length, so the data goes in pieces of at most UINT_MAX bytes.
    uLong crc = crc32(0, nullptr, 0);
    for (size_t done = 0; done < out.bytes->size();) {
      auto n = static_cast<uInt>(std::min<size_t>(out.bytes->size() - done, UINT_MAX));
      crc = crc32(crc, out.bytes->data() + done, n);
      done += n;
    }
    if (crc != *entry.crc) return failedRead(std::move(*out.bytes), "CRC error");
  }
  return out;
}

std::optional<AesRecord> locateAesEntry(std::span<const uint8_t> zip, uint64_t index, std::string_view name) {
  std::optional<uint64_t> at = centralDirectoryOffset(zip);
  if (!at) return std::nullopt;
  // Records vary in length, so reaching number `index` means walking every record before it; each
  // step checks the signature and that the record fits.
  for (uint64_t i = 0; i < index; i++) {
    std::optional<uint64_t> next = nextRecord(zip, *at);
    if (!next) return std::nullopt;
    at = next;
  }
  // The target record itself is checked before its name and offsets are read.
  if (!nextRecord(zip, *at)) return std::nullopt;
  uint64_t nameLen = le(zip, *at + 28, 2), extraLen = le(zip, *at + 30, 2);
  std::string_view recordName(reinterpret_cast<const char*>(zip.data() + *at + kCentralSize), nameLen);
  if (recordName != name) return std::nullopt;

  AesRecord record;
  // 0xFFFFFFFF here means the real offset sits in the ZIP64 block of the extra field.
  uint64_t localHeader = le(zip, *at + 42, 4);
  // The extra field: blocks of id, length and data.
  std::span<const uint8_t> extra = zip.subspan(*at + kCentralSize + nameLen, extraLen);
  // A block whose length runs past the field is cut to what is there, and the loop ends once fewer
  // than 4 bytes remain.
  for (size_t p = 0; p + 4 <= extra.size();) {
    uint64_t id = le(extra, p, 2), len = le(extra, p + 2, 2);
    std::span<const uint8_t> data = extra.subspan(p + 4, std::min<size_t>(len, extra.size() - p - 4));
    if (id == 0x9901 && data.size() >= 7 && data[2] == 'A' && data[3] == 'E') {
      // Vendor version, "AE", key strength, compression method.
      record.version = static_cast<int>(le(data, 0, 2));
    }
    if (id == 0x0001 && localHeader == 0xFFFFFFFF) {
      // ZIP64: the 8-byte values present are those whose 32-bit field is
      // full: plain size, stored size, then the local header's offset.
      size_t skip = 8 * ((le(zip, *at + 24, 4) == 0xFFFFFFFF) + (le(zip, *at + 20, 4) == 0xFFFFFFFF));
      if (data.size() < skip + 8) return std::nullopt;
      localHeader = le(data, skip, 8);
    }
    p += 4 + len;
  }
  if (!hasSignature(zip, localHeader, kLocalSize, kLocalSignature)) return std::nullopt;
  // The local header's own name and extra lengths, at bytes 26 and 28, decide where the data
  // starts, not the directory's.
  record.dataOffset = localHeader + kLocalSize + le(zip, localHeader + 26, 2) + le(zip, localHeader + 28, 2);
  if (record.dataOffset > zip.size()) return std::nullopt;
  return record;
}

}  // namespace glyphd
