// Decoding of every pixel model from small files written at test time with
// the libraries' own writers (and ImageMagick for CMYK JPEG), the error
// texts, and the size limit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include "image_decode.h"
#include "preprocess.h"

namespace glyphd {
namespace {

using Bytes = std::vector<uint8_t>;
using Pixels = std::vector<std::vector<uint8_t>>;  // RGBA per pixel, row by row

// ---- Writers ---------------------------------------------------------------

struct PngFile {
  // Describes one PNG to write. The samples must hold h rows of equal length, because writePng
  // takes the row stride as samples.size() / h.
  uint32_t w, h;
  int colorType, depth;
  Bytes samples = {};  // packed rows as the format stores them
  std::vector<png_color> palette = {};
  Bytes trnsAlpha = {};                 // palette alphas
  // A tRNS colour key for grey or RGB images: a grey file uses the gray field and an RGB file the
  // red, green and blue fields. Pixels that match the key exactly are treated as transparent.
  std::optional<png_color_16> trnsColor = {};
  bool interlace = false;
};

// Builds the whole file in memory: libpng hands each block it emits to the write callback, which
// appends it to out through the io pointer.
Bytes writePng(const PngFile& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The lambda captures nothing, so it converts to the plain function pointer that
  // png_set_write_fn requires.
  auto append = [](png_structp p, png_bytep d, size_t n) {
    auto* to = static_cast<Bytes*>(png_get_io_ptr(p));
    to->insert(to->end(), d, d + n);
  };
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, s.w, s.h, s.depth, s.colorType, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  // Only one of the two tRNS forms is used per case: palette alphas for palette images, or the
  // colour key below.
  if (!s.trnsAlpha.empty()) png_set_tRNS(png, info, s.trnsAlpha.data(), static_cast<int>(s.trnsAlpha.size()), nullptr);
  if (s.trnsColor) png_set_tRNS(png, info, nullptr, 0, &*s.trnsColor);
  png_write_info(png, info);
  // PNG stores 16-bit samples big-endian. png_set_swap, set after the header is written, tells
  // libpng that the input is little-endian, matching le16, so 0x1234 is given as the bytes 34 12.
  if (s.depth == 16) png_set_swap(png);  // samples given little-endian below
  // For example, an 11x9 8-bit RGB image has 297 bytes, giving 33 per row; a 1-bit grey row of 3
  // pixels packs into 1 byte.
  const size_t stride = s.samples.size() / s.h;
  std::vector<png_bytep> rows;
  for (uint32_t y = 0; y < s.h; ++y) rows.push_back(const_cast<uint8_t*>(s.samples.data()) + y * stride);
  // png_write_image runs the Adam7 passes itself when interlacing is set, so full rows are passed
  // either way.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// scans: none for baseline, empty for the library's progressive script,
// else that script.
Bytes writeJpeg(uint32_t w, uint32_t h, int components, J_COLOR_SPACE space, const Bytes& samples,
                const std::vector<jpeg_scan_info>* scans = nullptr) {
  // Compresses into a buffer that jpeg_mem_dest allocates and grows. The buffer is copied into out
  // before it is freed.
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = space;
  // jpeg_set_defaults depends on in_color_space, so that field must be set first.
  jpeg_set_defaults(&c);
  // Quality 100 keeps decoded colours close to the source, so the tests can use tolerances of a
  // few levels.
  jpeg_set_quality(&c, 100, TRUE);
  // scan_info points into the caller's vector, so that vector must outlive jpeg_finish_compress.
  if (scans && scans->empty()) jpeg_simple_progression(&c);
  if (scans && !scans->empty()) {
    c.scan_info = scans->data();
    c.num_scans = static_cast<int>(scans->size());
  }
  jpeg_start_compress(&c, TRUE);
  // next_scanline advances by one per row written. A row starts at next_scanline * w * components,
  // so row 2 of a 24-wide RGB image starts at byte 144.
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<uint8_t*>(samples.data()) + c.next_scanline * w * components;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buf, buf + size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

// One single-frame GIF. The logical screen size comes first, then the frame's offset and size
// inside it. Tests rely on this field order in aggregate initialisation, for example {4, 10, 0, 0,
// 4, 10, global}.
struct GifFile {
  int screenW, screenH;
  int left = 0, top = 0, w, h;
  // globalMap has no default, so every initialiser must supply it. An empty localMap means that
  // the frame uses the global table.
  std::vector<GifColorType> globalMap, localMap = {};
  int transparent = NO_TRANSPARENT_COLOR;
  bool interlace = false;
  Bytes indices = {};  // w * h, rows from the top
};

// Encodes through giflib's output callback, which appends to out via UserData and returns n to
// report that every byte was written.
Bytes writeGif(const GifFile& s) {
  Bytes out;
  int err;
  auto append = [](GifFileType* g, const GifByteType* d, int n) {
    auto* to = static_cast<Bytes*>(g->UserData);
    to->insert(to->end(), d, d + n);
    return n;
  };
  GifFileType* gif = EGifOpen(&out, append, &err);
  // An empty colour list becomes a null map, so no table is written for it.
  auto makeMap = [](const std::vector<GifColorType>& colors) -> ColorMapObject* {
    return colors.empty() ? nullptr : GifMakeMapObject(static_cast<int>(colors.size()), colors.data());
  };
  ColorMapObject* global = makeMap(s.globalMap);
  ColorMapObject* local = makeMap(s.localMap);
  // True selects GIF89a, which the graphic control extension needs; without transparency the
  // header stays GIF87a, and the GIF test checks both.
  EGifSetGifVersion(gif, s.transparent != NO_TRANSPARENT_COLOR);
  EGifPutScreenDesc(gif, s.screenW, s.screenH, 8, 0, global);
  if (s.transparent != NO_TRANSPARENT_COLOR) {
    // The transparent index travels in a graphic control extension written before the image
    // descriptor, where it applies to this frame.
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, s.transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  }
  EGifPutImageDesc(gif, s.left, s.top, s.w, s.h, s.interlace, local);
  std::vector<int> order;
  // EGifPutLine writes rows in the order given, so an interlaced frame must be fed in pass order.
  // The four passes take every 8th row from 0, every 8th from 4, every 4th from 2 and every 2nd
  // from 1. For h = 10 this gives 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  if (s.interlace) {
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
      for (int y = start; y < s.h; y += step) order.push_back(y);
  } else {
    for (int y = 0; y < s.h; ++y) order.push_back(y);
  }
  for (int y : order) EGifPutLine(gif, const_cast<uint8_t*>(s.indices.data()) + y * s.w, s.w);
  // Closing writes the trailer through the callback, so out is only complete after this call.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(global);
  GifFreeMapObject(local);
  return out;
}

// ---- Checks ----------------------------------------------------------------

Pixels pixelsOf(const Image& img) {
  Pixels out;
  // Splits the RGBA buffer into 4-byte pixels in row order, for whole-vector comparisons.
  for (size_t i = 0; i < img.pix.size(); i += 4) out.push_back({img.pix.begin() + i, img.pix.begin() + i + 4});
  return out;
}

// On failure it records the decoder's message and returns an empty Image, so the caller's later
// size checks fail instead of reading a missing value.
Image decodeOk(const Bytes& data, const std::string& format) {
  auto d = decodeImage(data);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message);
  if (!d) return {};
  EXPECT_EQ(d->format, format);
  return std::move(d->image);
}

// Returns an empty string when decoding unexpectedly succeeds, which makes any prefix or equality
// check fail.
std::string decodeError(const Bytes& data) {
  auto d = decodeImage(data);
  EXPECT_FALSE(d.has_value());
  return d ? "" : d.error().message;
}

// The reflected CRC-32 with polynomial 0xEDB88320, as PNG chunks use it. The mask 0 - (c & 1) is
// all ones only when the low bit is set, so the polynomial is XORed in exactly then.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  while (n--) {
    c ^= *p++;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// Low byte first, for example 0x56FF becomes FF 56. This pairs with png_set_swap in writePng.
Bytes le16(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  return out;
}

// ---- PNG -------------------------------------------------------------------

TEST(DecodePng, PixelModels) {
  const std::vector<png_color> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // Each case gives samples as PNG packs them and the RGBA the decoder must return. Colour is
  // premultiplied by alpha, so 200 at alpha 128 gives 100 (200*128/255 ≈ 100.4) and 50 gives 25.
  // 16-bit samples keep their high byte (0x56FF gives 0x56), and a 1-bit grey 1 becomes 255. In
  // 2-bit 0b10000000 the first pixel is index 2 (blue) and the second is index 0 (red). Fully
  // transparent pixels, including tRNS matches, come out all zero.
  struct Case {
    std::string name;
    PngFile file;
    Pixels want;
  } cases[] = {
      {"rgb", {2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 40, 50, 60}}, {{10, 20, 30, 255}, {40, 50, 60, 255}}},
      {"rgba premultiplied",
       {3, 1, PNG_COLOR_TYPE_RGBA, 8, {200, 100, 50, 0, 200, 100, 50, 255, 200, 100, 50, 128}},
       {{0, 0, 0, 0}, {200, 100, 50, 255}, {100, 50, 25, 128}}},
      {"grey", {2, 1, PNG_COLOR_TYPE_GRAY, 8, {77, 0}}, {{77, 77, 77, 255}, {0, 0, 0, 255}}},
      {"grey 1-bit", {3, 1, PNG_COLOR_TYPE_GRAY, 1, {0b10100000}}, {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}}},
      {"grey alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {90, 0, 90, 255}}, {{0, 0, 0, 0}, {90, 90, 90, 255}}},
      {"palette with alpha",
       {3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2}, palette, {0, 255}},
       {{0, 0, 0, 0}, {0, 255, 0, 255}, {0, 0, 255, 255}}},
      {"palette 2-bit", {2, 1, PNG_COLOR_TYPE_PALETTE, 2, {0b10000000}, palette}, {{0, 0, 255, 255}, {255, 0, 0, 255}}},
      {"rgb 16-bit", {1, 1, PNG_COLOR_TYPE_RGB, 16, le16({0x1234, 0x56FF, 0x9A01})}, {{0x12, 0x56, 0x9A, 255}}},
      {"rgba 16-bit", {1, 1, PNG_COLOR_TYPE_RGBA, 16, le16({0xAB00, 0xCD11, 0xEF22, 0xFFFF})}, {{0xAB, 0xCD, 0xEF, 255}}},
      {"grey 16-bit with tRNS",
       {2, 1, PNG_COLOR_TYPE_GRAY, 16, le16({0x4242, 0x4243}), {}, {}, png_color_16{0, 0, 0, 0, 0x4242}},
       {{0, 0, 0, 0}, {0x42, 0x42, 0x42, 255}}},
      {"rgb with tRNS",
       {2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 10, 20, 31}, {}, {}, png_color_16{0, 10, 20, 30, 0}},
       {{0, 0, 0, 0}, {10, 20, 31, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = decodeOk(writePng(c.file), "png");
    EXPECT_EQ(img.width, c.file.w);
    EXPECT_EQ(img.height, c.file.h);
    EXPECT_EQ(pixelsOf(img), c.want);
  }
}

TEST(DecodePng, Interlaced) {
  // Neither 11 nor 9 is a multiple of 8, so every Adam7 pass has partial blocks. Each pixel stores
  // its own x and y, so a pixel placed wrongly shows up at once.
  PngFile file{11, 9, PNG_COLOR_TYPE_RGB, 8, {}};
  for (uint32_t y = 0; y < 9; ++y)
    for (uint32_t x = 0; x < 11; ++x) file.samples.insert(file.samples.end(), {uint8_t(x), uint8_t(y), 7});
  file.interlace = true;
  const Image img = decodeOk(writePng(file), "png");
  ASSERT_EQ(img.width, 11);
  ASSERT_EQ(img.height, 9);
  for (uint32_t y = 0; y < 9; ++y)
    for (uint32_t x = 0; x < 11; ++x)
      EXPECT_EQ(pixelsOf(img)[y * 11 + x], (std::vector<uint8_t>{uint8_t(x), uint8_t(y), 7, 255}));
}

// ---- JPEG ------------------------------------------------------------------

void expectNear(const Image& img, std::vector<int> want, int tolerance) {
  // ASSERT_NEAR ends only this helper at the first mismatch, which keeps a bad image from flooding
  // the log.
  for (const auto& p : pixelsOf(img))
    for (size_t c = 0; c < 4; ++c) ASSERT_NEAR(p[c], want[c], tolerance) << "channel " << c;
}

TEST(DecodeJpeg, GreyRgbAndCmyk) {
  // A flat grey plane must come back within one level of 128, with alpha 255.
  Image img = decodeOk(writeJpeg(16, 8, 1, JCS_GRAYSCALE, Bytes(16 * 8, 128)), "jpeg");
  EXPECT_EQ(img.width, 16);
  EXPECT_EQ(img.height, 8);
  expectNear(img, {128, 128, 128, 255}, 1);

  Bytes rgb;
  for (int i = 0; i < 24 * 16; ++i) rgb.insert(rgb.end(), {200, 40, 90});
  img = decodeOk(writeJpeg(24, 16, 3, JCS_RGB, rgb), "jpeg");
  EXPECT_EQ(img.width, 24);
  // The tolerance is wider than for grey because the colour is converted to YCbCr and back.
  expectNear(img, {200, 40, 90, 255}, 3);

  // CMYK as an image editor writes it: Adobe marker, inverted inks.
  char dir[] = "/tmp/glyphd-jpeg-XXXXXX";
  // mkdtemp fills in the XXXXXX of dir in place, so dir then names the new directory.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/cmyk.jpg";
  // Needs ImageMagick's convert on the PATH; the test stops if the command returns non-zero.
  const std::string cmd = "convert -size 8x8 xc:'rgb(200,40,90)' -colorspace CMYK -quality 100 '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(path, std::ios::binary);
  const Bytes cmyk((std::istreambuf_iterator<char>(in)), {});
  // The directory is removed before decoding, so the checks below work only from the bytes already
  // read.
  std::filesystem::remove_all(dir);
  img = decodeOk(cmyk, "jpeg");
  EXPECT_EQ(img.width, 8);
  // Getting back near the source colour shows that the decoder undoes the inverted inks.
  expectNear(img, {200, 40, 90, 255}, 4);
}

// ---- GIF -------------------------------------------------------------------

TEST(DecodeGif, FirstFrameWithTransparencyAndInterlace) {
  const std::vector<GifColorType> global = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {9, 8, 7}};
  GifFile file{4, 10, 0, 0, 4, 10, global};
  // Row y holds index y % 4 in column 0 and indices 1, 2, 3 in columns 1 to 3, so column 0 runs
  // through all four colours.
  for (int y = 0; y < 10; ++y) file.indices.insert(file.indices.end(), {uint8_t(y % 4), 1, 2, 3});
  for (bool interlace : {false, true}) {
    SCOPED_TRACE(interlace);
    file.interlace = interlace;
    // Only the interlaced run marks index 2 as transparent, so that single file also needs GIF89a.
    file.transparent = interlace ? 2 : NO_TRANSPARENT_COLOR;
    const Bytes gif = writeGif(file);
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), interlace ? "GIF89a" : "GIF87a");
    const Image img = decodeOk(gif, "gif");
    ASSERT_EQ(img.width, 4);
    ASSERT_EQ(img.height, 10);
    const Pixels px = pixelsOf(img);
    for (int y = 0; y < 10; ++y) {
      const GifColorType& c = global[static_cast<size_t>(y % 4)];
      // With index 2 transparent, column 0 is cleared on rows where y % 4 == 2, such as rows 2 and
      // 6, and column 2 is cleared on every row.
      const std::vector<uint8_t> first = (interlace && y % 4 == 2) ? std::vector<uint8_t>{0, 0, 0, 0}
                                                                     : std::vector<uint8_t>{c.Red, c.Green, c.Blue, 255};
      EXPECT_EQ(px[size_t(y) * 4], first) << "row " << y;
      EXPECT_EQ(px[size_t(y) * 4 + 2], (interlace ? std::vector<uint8_t>{0, 0, 0, 0} : std::vector<uint8_t>{0, 255, 0, 255}));
    }
  }
}

TEST(DecodeGif, FrameKeepsItsPositionAndLocalColours) {
  // A 2x1 frame at (5, 7) on a 20x20 screen. Its local table differs from the global one, so the
  // colours show which table was used.
  GifFile file{20, 20, 5, 7, 2, 1, {{1, 1, 1}, {2, 2, 2}}, {{10, 20, 30}, {40, 50, 60}}};
  file.indices = {1, 0};
  const Image img = decodeOk(writeGif(file), "gif");
  // The image keeps the frame's offset and size instead of being expanded to the screen.
  EXPECT_EQ(img.minX, 5);
  EXPECT_EQ(img.minY, 7);
  EXPECT_EQ(img.width, 2);
  EXPECT_EQ(img.height, 1);
  // Index 1 in the local table is {40, 50, 60} and index 0 is {10, 20, 30}.
  EXPECT_EQ(rgbaAt(img, 5, 7).r, 40);
  EXPECT_EQ(rgbaAt(img, 6, 7).b, 30);
  // The operations read it at its absolute position.
  const Image crop = cropImage(img, 6, 7, 7, 8);
  // A crop given absolute coordinates from (6, 7) returns only the frame's second pixel.
  EXPECT_EQ(pixelsOf(crop), (Pixels{{10, 20, 30, 255}}));
}

// ---- Errors and limits -----------------------------------------------------

TEST(DecodeErrors, BrokenFilesGiveTheDecodersError) {
  Bytes png = writePng({64, 64, PNG_COLOR_TYPE_RGB, 8, Bytes(64 * 64 * 3, 99)});
  Bytes rgb;
  // Varied pixels give the JPEG a large entropy-coded body, so cutting it in half lands inside
  // scan data.
  for (int i = 0; i < 64 * 64; ++i) rgb.insert(rgb.end(), {uint8_t(i), uint8_t(i * 7), uint8_t(i * 13)});
  const Bytes jpeg = writeJpeg(64, 64, 3, JCS_RGB, rgb);
  GifFile file{8, 8, 0, 0, 8, 8, {{0, 0, 0}, {1, 1, 1}}};
  file.indices.assign(64, 1);
  const Bytes gif = writeGif(file);
  // Index 3 against a two-colour table: written with a four-colour local
  // table, which is then cut out.
  GifFile bad = file;
  bad.localMap = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  bad.indices[10] = 3;
  Bytes badIndex = writeGif(bad);
  // The GIF header (6 bytes), the screen descriptor (7) and the two-entry global table (6) put the
  // image descriptor at 19 and its packed flags at 28. The four-entry local table's 12 bytes
  // follow at 29.
  badIndex[28] = 0;  // image descriptor flags: no local table
  badIndex.erase(badIndex.begin() + 29, badIndex.begin() + 41);

  Bytes badCrc = png;
  // The signature (8), the length (4), the type (4) and IHDR's 13 data bytes put its CRC at bytes
  // 29 to 32.
  badCrc[30] ^= 0xFF;  // IHDR's checksum
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(png.begin(), png.begin() + png.size() / 2), "png: "},
      {Bytes(png.begin(), png.end() - 12), "png: "},  // no IEND
      {badCrc, "png: "},
      {Bytes(png.begin(), png.begin() + 8), "png: "},
      {{0xFF, 0xD8}, "jpeg: "},
      {{0xFF, 0xD8, 'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, "jpeg: "},
      {Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2), "jpeg: "},
      {Bytes(gif.begin(), gif.begin() + 6), "gif: "},
      {Bytes(gif.begin(), gif.end() - 8), "gif: "},
      {badIndex, "gif: invalid pixel value"},
  };
  // Each failing file must be reported under its format's prefix. A prefix ending in ": " must
  // also be followed by the decoder's own text.
  for (const auto& [data, prefix] : cases) {
    const std::string message = decodeError(data);
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    if (prefix.ends_with(": ")) {
      EXPECT_GT(message.size(), prefix.size()) << "no decoder text";
    }
  }
}

TEST(DecodeErrors, CorruptedFilesFailCleanly) {
  Bytes rgb;
  for (int i = 0; i < 40 * 24; ++i) rgb.insert(rgb.end(), {uint8_t(i), uint8_t(i * 7), uint8_t(i * 13)});
  PngFile png{40, 24, PNG_COLOR_TYPE_RGB, 8, rgb};
  png.interlace = true;
  const std::vector<jpeg_scan_info> progressive;
  GifFile gif{40, 24, 0, 0, 40, 24, {{0, 0, 0}, {9, 9, 9}, {80, 80, 80}, {255, 255, 255}}};
  // Index i * 5 % 4 cycles through all four colours, so the LZW data is not trivially short.
  for (int i = 0; i < 40 * 24; ++i) gif.indices.push_back(uint8_t(i * 5 % 4));
  gif.interlace = true;
  const Bytes files[] = {writePng(png), writeJpeg(40, 24, 3, JCS_RGB, rgb),
                         writeJpeg(40, 24, 3, JCS_RGB, rgb, &progressive), writeGif(gif)};
  // A fixed seed makes each run mutate the files the same way, so a failure can be reproduced.
  std::mt19937 rng(17);
  for (const Bytes& file : files)
    for (int round = 0; round < 300; ++round) {
      Bytes data = file;
      std::uniform_int_distribution<size_t> at(2, data.size() - 1);  // keep the signature's lead
      // Overwrites 1 to 4 random bytes, growing with round % 4.
      for (int k = round % 4; k >= 0; --k) data[at(rng)] = static_cast<uint8_t>(rng());
      // Every third round the file is also cut to a length between 2 and one less than its size.
      if (round % 3 == 0) data.resize(at(rng));
      auto d = decodeImage(data);
      // Either outcome is accepted. A success must have a buffer of exactly width * height * 4
      // bytes, and a failure must carry a message.
      if (d) {
        EXPECT_EQ(d->image.pix.size(), static_cast<size_t>(d->image.width * d->image.height * 4));
      } else {
        EXPECT_FALSE(d.error().message.empty());
      }
    }
}

// The first `count` scans (at least 33) of a valid script of 2112: the DC of
// each of three components, then every AC coefficient in its own scan, each
// refined one bit at a time.
std::vector<jpeg_scan_info> bitByBitScans(size_t count) {
  std::vector<jpeg_scan_info> scans;
  for (int comp = 0; comp < 3; ++comp)
    for (int ah = 10; ah >= 0; --ah) scans.push_back({1, {comp}, 0, 0, ah == 10 ? 0 : ah + 1, ah});
  for (int comp = 0; comp < 3; ++comp)
    for (int k = 1; k < 64; ++k) {
      scans.push_back({1, {comp}, k, k, 0, 10});
      // Each AC coefficient gets a first scan plus ten one-bit refinements. That is 63 × 11 × 3 =
      // 2079 scans, which with the 33 DC scans makes 2112.
      for (int ah = 10; ah > 0; --ah) scans.push_back({1, {comp}, k, k, ah, ah - 1});
    }
  scans.resize(count);
  return scans;
}

// The size a progressive file declares (SOF2), patched: its scans then hold
// the data of far fewer blocks than the decoder would look for.
Bytes declareSize(Bytes jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 2; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {  // length, precision, height, width
      jpeg[i + 5] = h >> 8, jpeg[i + 6] = h & 0xFF, jpeg[i + 7] = w >> 8, jpeg[i + 8] = w & 0xFF;
      return jpeg;
    }
  ADD_FAILURE() << "no SOF2";
  return jpeg;
}

// Scans are counted before decoding starts, against 1000 and against 1.5
// billion scan-pixels. The patched files would fail to decode with a
// "Corrupt JPEG data" error (their first scan ends too soon), so the scan
// error shows that they were refused before any decoding.
TEST(DecodeErrors, ProgressiveScansAreBoundedBeforeDecoding) {
  auto progressive = [](size_t scans) {
    const std::vector<jpeg_scan_info> script = bitByBitScans(scans);
    return writeJpeg(8, 8, 3, JCS_RGB, Bytes(8 * 8 * 3, 100), &script);
  };
  // The expected bounds follow floor(1.5e9 / (w * h)): 8000x8000 is 64e6 pixels, allowing 23
  // scans, and 10000x10000 is 1e8, allowing 15. 1001 scans break the count limit whatever the
  // size.
  const std::pair<Bytes, std::string> refused[] = {
      {progressive(2112), "jpeg: more than 1000 progressive scans"},
      {declareSize(progressive(1001), 1000, 1000), "jpeg: more than 1000 progressive scans"},
      {declareSize(progressive(64), 8000, 8000), "jpeg: more than 23 progressive scans for 8000x8000 pixels"},
      {declareSize(progressive(33), 10000, 10000), "jpeg: more than 15 progressive scans for 10000x10000 pixels"},
  };
  for (const auto& [jpeg, error] : refused) EXPECT_EQ(decodeError(jpeg), error);

  // At the bounds, and with the scans' data as the library writes it.
  EXPECT_EQ(decodeError(declareSize(progressive(1000), 1000, 1000)), "jpeg: Corrupt JPEG data: premature end of data segment");
  const Image img = decodeOk(progressive(1000), "jpeg");
  ASSERT_EQ(img.width, 8);
  EXPECT_NEAR(img.pix[0], 100, 2);
}

// A valid header whose size fields are patched; the body is never reached.
TEST(DecodeErrors, SizeLimitBeforeAllocation) {
  Bytes png = writePng({1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}});
  // Writes width and height big-endian into IHDR's data at 16 and 20, then recomputes the CRC over
  // the 4 type bytes and 13 data bytes starting at 12. The decoder therefore reaches its size
  // check instead of failing on the checksum.
  auto patchPng = [&](uint32_t w, uint32_t h) {
    Bytes p = png;
    for (int i = 0; i < 4; ++i) p[16 + i] = uint8_t(w >> (24 - 8 * i)), p[20 + i] = uint8_t(h >> (24 - 8 * i));
    const uint32_t crc = crc32(p.data() + 12, 17);  // chunk type and data
    for (int i = 0; i < 4; ++i) p[29 + i] = uint8_t(crc >> (24 - 8 * i));
    return p;
  };
  EXPECT_EQ(decodeError(patchPng(60000, 60000)), "image too large: 60000x60000 pixels (limit 100000000)");
  // 70000x1 and 1x2000000 have few pixels but are still refused with this message. 10001x10000 is
  // 100,010,000 pixels, just over the limit.
  EXPECT_EQ(decodeError(patchPng(70000, 1)), "image too large: 70000x1 pixels (limit 100000000)");
  EXPECT_EQ(decodeError(patchPng(1, 2000000)), "image too large: 1x2000000 pixels (limit 100000000)");
  EXPECT_EQ(decodeError(patchPng(10001, 10000)), "image too large: 10001x10000 pixels (limit 100000000)");

  Bytes jpeg = writeJpeg(8, 8, 1, JCS_GRAYSCALE, Bytes(64, 0));
  for (size_t i = 2; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      // Height 20000 and width 30000 total 6e8 pixels. The message gives width first.
      jpeg[i + 5] = 20000 >> 8, jpeg[i + 6] = 20000 & 0xFF, jpeg[i + 7] = 30000 >> 8, jpeg[i + 8] = 30000 & 0xFF;
      break;
    }
  EXPECT_EQ(decodeError(jpeg), "image too large: 30000x20000 pixels (limit 100000000)");

  GifFile file{1, 1, 0, 0, 1, 1, {{0, 0, 0}, {1, 1, 1}}};
  file.indices = {0};
  Bytes gif = writeGif(file);
  // GIF sizes are little-endian: bytes 6 and 8 are the screen's width and height, 24 and 26 the
  // frame's. 0x50 0xC3 is 0xC350, which is 50000 in each.
  for (size_t at : {6, 8, 24, 26}) gif[at] = 0x50, gif[at + 1] = 0xC3;  // screen and frame sizes
  EXPECT_EQ(decodeError(gif), "image too large: 50000x50000 pixels (limit 100000000)");
}

TEST(DecodeErrors, UnsupportedFormatsAreNamedBySniffing) {
  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const std::pair<Bytes, std::string> cases[] = {
      {bytes(std::string_view("RIFF\x24\0\0\0WEBPVP8 ", 16)), "image/webp"},
      {bytes("BM\x36\x00\x00\x00"), "image/bmp"},
      {bytes("%PDF-1.7\n"), "application/pdf"},
      {bytes("  <html><body>hi</body></html>"), "text/html"},
      {bytes("hello, world\n"), "text/plain"},
      {{0x00, 0x01, 0x02, 0x03, 0x7F}, "application/octet-stream"},
      {{0xFF}, "text/plain"},  // too short for the JPEG signature
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(decodeError(data), "unsupported image format: " + type);
  // "GIF8", any byte, "a" selects the GIF decoder; "\xFF\xD8" the JPEG one.
  EXPECT_TRUE(decodeError(bytes("GIF87a")).starts_with("gif: "));
  // A wrong version byte still selects the GIF decoder, so its own error comes back rather than an
  // unsupported-format error.
  EXPECT_TRUE(decodeError(bytes("GIF8xa")).starts_with("gif: "));
}

}  // namespace
}  // namespace glyphd
