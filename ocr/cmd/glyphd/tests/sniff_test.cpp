#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sniff.h"

namespace glyphd {
namespace {

using namespace std::string_literals;

// Through an exactly sized copy, so that a sanitizer sees any read past it.
std::string sniff(const std::string& s) {
  const std::vector<uint8_t> data(s.begin(), s.end());
  return sniffContentType(data);
}

TEST(Sniff, SignatureTables) {
  const std::pair<std::string, std::string> cases[] = {
      // markup, with leading white space and any case; a tag needs a blank or '>' after it
      {"<!DOCTYPE html><p>", "text/html"},
      {"\t\n <HtMl>", "text/html"},
      {"<p class=x>", "text/html"},
      {"<!-- note -->", "text/html"},
      {"<br/>", "text/plain"},
      {"<pre>", "text/plain"},
      {"  <?xml version=\"1.0\"?>", "text/xml"},
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", "text/plain"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain"},
      {"\xFF\xFE\x00\x00"s, "text/plain"},
      {"\xEF\xBB\xBF\x01"s, "text/plain"},
      // images
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"RIFF\x10\x20\x30\x40WEBPVP8L"s, "image/webp"},
      {"RIFF\x10\x20\x30\x40WEBQVP8L"s, "application/octet-stream"},
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      // audio and video
      {".snd", "audio/basic"},
      {"FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00isommp41"s, "video/mp4"},
      {"\x00\x00\x00\x10" "ftypmp42\x00\x00\x00\x00"s, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypisom\x00\x00\x00\x00isom"s, "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "application/octet-stream"},
      // two frame headers, the second where the sniffing rules' frame size puts it
      // (version 3, bit rate index 9 read from the 2.5 table: 80000 * 144 / 44100)
      {"\xFF\xFB\x90\x00"s + std::string(257, '\x00') + "\xFF\xFB\x90\x00"s, "audio/mpeg"},
      {"\xFF\xFB\x90\x00"s + std::string(256, '\x00') + "\xFF\xFB\x90\x00"s, "application/octet-stream"},
      // fonts
      {std::string(34, '\x01') + "LP" + std::string(4, '\x00'), "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x10"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // archives
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      // text or binary
      {"plain words\r\n\x1B[0m escape", "text/plain"},
      {"", "text/plain"},
      {"caf\xC3\xA9 \xFF\xFE", "text/plain"},
      {"tab\tthen\x0B", "application/octet-stream"},
      {"\x7F\x45LF\x02\x01\x01\x00"s, "application/octet-stream"},
  };
  for (const auto& [data, type] : cases) {
    EXPECT_EQ(sniff(data), type) << testing::PrintToString(data);
    for (size_t n = 0; n < data.size(); ++n) sniff(data.substr(0, n));  // every cut stays in bounds
  }
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  EXPECT_EQ(sniff(text + '\x00'), "text/plain");
  text[511] = '\x00';
  EXPECT_EQ(sniff(text), "application/octet-stream");
  // A WebM DocType or MP4 brand beyond the header is not seen either.
  std::string mp4 = "\x00\x00\x02\x10" "ftypisom"s + std::string(520, '\x01');
  mp4.replace(516, 3, "mp4");
  EXPECT_EQ(sniff(mp4), "application/octet-stream");
}

}  // namespace
}  // namespace glyphd
