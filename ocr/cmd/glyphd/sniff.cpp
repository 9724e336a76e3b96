// Content sniffing after the WHATWG MIME Sniffing rules for a resource of
// unknown type (scriptable types included): the signature tables, the MP4,
// WebM and MP3 frame checks, then text against binary data.
#include "sniff.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace glyphd {
namespace {

using namespace std::string_view_literals;

using Bytes = std::span<const uint8_t>;

// A signature matches when the bytes at the start of the data, after any skipped white space,
// equal `pattern` under `mask`. For an html signature, one more byte must be present after it.
struct Signature {
  std::string_view pattern;
  std::string_view type;
  // Each input byte is ANDed with the mask byte at the same index before the compare, so a zero
  // mask byte lets that position hold anything; a non-empty mask must be as long as the pattern.
  std::string_view mask = {};  // empty: every byte compared whole
  bool skipSpace = false;      // leading white space bytes are ignored
  bool html = false;           // letters compared caselessly; a blank or '>' must follow
};

// Tab, line feed, form feed, carriage return and space.
bool isSpace(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

// Example: kind "<HTML" (html), input "  <html>": i becomes 2 and n is 5, so six bytes are needed
// from i. Lowercase 'h' (0x68) & 0xDF is 0x48, 'H', and the byte after is '>', so it matches.
bool matches(Bytes in, const Signature& s) {
  size_t i = 0;
  if (s.skipSpace)
    while (i < in.size() && isSpace(in[i])) ++i;
  const size_t n = s.pattern.size();
  // The extra byte for html makes in[i + n] below a valid index; the subtraction cannot wrap,
  // since the skip loop stops at in.size().
  if (in.size() - i < n + (s.html ? 1 : 0)) return false;
  for (size_t k = 0; k < n; ++k) {
    const uint8_t p = static_cast<uint8_t>(s.pattern[k]);
    uint8_t m = s.mask.empty() ? 0xFF : static_cast<uint8_t>(s.mask[k]);
    // Clearing bit 0x20 folds an ASCII lowercase letter onto its uppercase form, so only letters
    // are compared caselessly; '<', '!' and digits keep the full mask.
    if (s.html && p >= 'A' && p <= 'Z') m = 0xDF;
    if ((in[i + k] & m) != p) return false;
  }
  if (s.html) return in[i + n] == 0x20 || in[i + n] == 0x3E;
  return true;
}

constexpr std::string_view kHtml = "text/html";
// A mask for twelve-byte patterns; its zero bytes let those positions hold anything.
constexpr auto kRiff = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// Scriptable types, then the text byte order marks and PostScript.
constexpr Signature kMarkup[] = {
    {"<!DOCTYPE HTML", kHtml, {}, true, true},
    {"<HTML", kHtml, {}, true, true},
    {"<HEAD", kHtml, {}, true, true},
    {"<SCRIPT", kHtml, {}, true, true},
    {"<IFRAME", kHtml, {}, true, true},
    {"<H1", kHtml, {}, true, true},
    {"<DIV", kHtml, {}, true, true},
    {"<FONT", kHtml, {}, true, true},
    {"<TABLE", kHtml, {}, true, true},
    {"<A", kHtml, {}, true, true},
    {"<STYLE", kHtml, {}, true, true},
    {"<TITLE", kHtml, {}, true, true},
    {"<B", kHtml, {}, true, true},
    {"<BODY", kHtml, {}, true, true},
    {"<BR", kHtml, {}, true, true},
    {"<P", kHtml, {}, true, true},
    {"<!--", kHtml, {}, true, true},
    {"<?xml", "text/xml", {}, true},
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "text/plain", "\xFF\xFF\x00\x00"sv},
    {"\xFF\xFE\x00\x00"sv, "text/plain", "\xFF\xFF\x00\x00"sv},
    {"\xEF\xBB\xBF\x00"sv, "text/plain", "\xFF\xFF\xFF\x00"sv},
};

constexpr Signature kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
};

constexpr Signature kMedia[] = {
    {".snd", "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff", kRiff},
    {"ID3", "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi", kRiff},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave", kRiff},
};

constexpr Signature kFonts[] = {
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject",
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
};

constexpr Signature kArchives[] = {
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
};

// An empty view means no entry fits; the caller then tries the next table. Within a table, the
// earliest entry wins.
template <size_t N>
std::string_view firstMatch(Bytes in, const Signature (&table)[N]) {
  for (const Signature& s : table)
    if (matches(in, s)) return s.type;
  return {};
}

bool has(Bytes in, size_t at, std::string_view s) {
  // Written as a subtraction so that an offset past the end, or a short tail, fails without
  // overflow.
  if (at > in.size() || in.size() - at < s.size()) return false;
  for (size_t k = 0; k < s.size(); ++k)
    if (in[at + k] != static_cast<uint8_t>(s[k])) return false;
  return true;
}

// An ISO media file whose "ftyp" box names an "mp4" brand.
bool isMp4(Bytes in) {
  if (in.size() < 12) return false;
  // The first box's size, read big-endian. It must lie within the data and be a multiple of 4.
  // Example: 00 00 00 18 gives 24, so brands are checked at 8, then at 16 and 20; offset 12 is
  // skipped.
  const size_t box = (size_t{in[0]} << 24) | (size_t{in[1]} << 16) | (size_t{in[2]} << 8) | in[3];
  if (in.size() < box || box % 4 != 0 || !has(in, 4, "ftyp")) return false;
  if (has(in, 8, "mp4")) return true;
  for (size_t at = 16; at < box; at += 4)
    if (has(in, at, "mp4")) return true;
  return false;
}

// An EBML header whose DocType element (0x42 0x82) says "webm".
bool isWebm(Bytes in) {
  if (!has(in, 0, "\x1A\x45\xDF\xA3")) return false;
  // Only the first 38 bytes are searched for the DocType ID.
  for (size_t at = 4; at + 1 < in.size() && at < 38; ++at) {
    if (in[at] != 0x42 || in[at + 1] != 0x82) continue;
    at += 2;
    if (at >= in.size()) return false;
    // Skip the element size, a variable-length integer of up to 8 bytes.
    size_t size = 1;
    // The leading zero bits of the first size byte give the integer's length, capped at 8.
    // Example: 0x84 gives 1 byte; 0x40 gives 2.
    for (uint8_t mask = 0x80; size < 8 && !(in[at] & mask); mask >>= 1) ++size;
    at += size;
    // At least four bytes must follow the size.
    if (at + 4 > in.size()) return false;
    while (at < in.size() && in[at] == 0) ++at;  // the text may be padded in front
    return has(in, at, "webm");
  }
  return false;
}

// MPEG audio without an ID3 tag: two consecutive valid frame headers.
struct Mp3Frame {
  uint32_t version, bitrate, frequency, padding;
};

std::optional<Mp3Frame> mp3Header(Bytes in, size_t at) {
  if (at > in.size() || in.size() - at < 4) return std::nullopt;
  if (in[at] != 0xFF || (in[at + 1] & 0xE0) != 0xE0) return std::nullopt;
  if (((in[at + 1] & 0x06) >> 1) == 0) return std::nullopt;  // layer
  const uint32_t bitrateIndex = (in[at + 2] & 0xF0) >> 4, rateIndex = (in[at + 2] & 0x0C) >> 2;
  // Rejecting these indices keeps the lookups below within the 15-entry bitrate tables and the
  // 3-entry rate table.
  if (bitrateIndex == 15 || rateIndex == 3) return std::nullopt;
  static constexpr uint32_t kMp3[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                      112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMp25[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                       64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kRates[] = {44100, 48000, 32000};
  // An odd version selects the second bitrate table.
  const uint32_t version = (in[at + 1] & 0x18) >> 3;
  return Mp3Frame{version, (version & 1) ? kMp25[bitrateIndex] : kMp3[bitrateIndex], kRates[rateIndex],
                  (in[at + 2] & 0x02u) >> 1};
}

bool isMp3(Bytes in) {
  const auto first = mp3Header(in, 0);
  if (!first) return false;
  // The frame length, which locates the second header. Example: version 2, bitrate index 9 and
  // rate index 0 give 128000 * 144 / 44100 = 417, then 418 with padding.
  size_t skip = first->bitrate * (first->version == 1 ? 72 : 144) / first->frequency;
  if (first->padding) ++skip;
  // A skip below 4 would overlap the first header; mp3Header checks that four bytes are left at
  // the new offset.
  if (skip < 4 || skip > in.size()) return false;
  return mp3Header(in, skip).has_value();
}

// 0x09, 0x0A, 0x0C, 0x0D and 0x1B stay text; every other control byte below 0x20 marks binary
// data.
bool isBinary(uint8_t b) { return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F); }

}  // namespace

// The checks run in a fixed order: markup, images and media signatures, then the MP4, WebM and MP3
// checks, then fonts and archives, and finally text against binary. Empty data matches no
// signature and holds no binary byte, so it gives "text/plain".
std::string sniffContentType(std::span<const uint8_t> data) {
  // Only the first 512 bytes are looked at; a binary byte beyond them does not change the answer.
  const Bytes in = data.first(std::min<size_t>(data.size(), 512));
  for (auto type : {firstMatch(in, kMarkup), firstMatch(in, kImages), firstMatch(in, kMedia)})
    if (!type.empty()) return std::string(type);
  if (isMp4(in)) return "video/mp4";
  if (isWebm(in)) return "video/webm";
  if (isMp3(in)) return "audio/mpeg";
  for (auto type : {firstMatch(in, kFonts), firstMatch(in, kArchives)})
    if (!type.empty()) return std::string(type);
  for (uint8_t b : in)
    if (isBinary(b)) return "application/octet-stream";
  return "text/plain";
}

}  // namespace glyphd
