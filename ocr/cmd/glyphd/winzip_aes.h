// WinZip AES entries of a ZIP archive, read from their raw stored bytes.
//
// The ZIP library cannot be trusted with them: it reports every larger AE-2
// entry (the form 7-Zip writes, whose CRC field is 0) as a "CRC error", and a
// failed authentication the same way, so a sound entry and a damaged one look
// alike. Here the authentication code decides, and the CRC-32 is checked only
// where the entry carries one (AE-1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "files.h"

namespace glyphd {

// What the archive's directory says about one AES entry.
struct AesEntry {
  int keyBits = 256;             // 128, 192 or 256
  uint16_t compression = 0;      // of the plain data: 0 stored, 8 Deflate
  uint64_t size = 0;             // the plain data's length
  std::optional<uint32_t> crc;   // checked when set (AE-1); AE-2 has none
};

// Decrypts and, for Deflate, inflates one entry from `raw`, its bytes as
// stored: salt, 2-byte password verifier, encrypted data, 10-byte
// authentication code. Nothing is decrypted before the code checks out.
//
// Bytes absent (the entry cannot be opened): "Compression method not
// supported", "Wrong password provided" (the verifier differs), "entry too
// short". Otherwise the bytes are present and the error, if any, came while
// reading: "authentication failed" (bytes empty: a wrong password that passed
// the verifier, changed data, a cut-short entry or a damaged code),
// "Compressed data invalid", "Zip archive inconsistent" (not the length the
// directory gives), "CRC error".
ReadOutcome readAesEntry(std::span<const uint8_t> raw, const AesEntry& entry, std::string_view password);

// Where one AES entry's stored bytes start in the archive `zip`, and its AE
// vendor version, from central-directory record number `index` (which must be
// named `name`) and the local header it points to. The ZIP library does not
// give these: it hides the AES field and checks a stored entry's raw bytes as
// if they were its plain data.
struct AesRecord {
  int version = 0;  // 1 or 2; 0 when the record has no AES field
  uint64_t dataOffset = 0;
};
std::optional<AesRecord> locateAesEntry(std::span<const uint8_t> zip, uint64_t index, std::string_view name);

}  // namespace glyphd
