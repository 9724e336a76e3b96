// Decoding of uploads: PNG (libpng), JPEG (libjpeg-turbo) and GIF (giflib)
// into one premultiplied RGBA raster.
//
// Nothing from the file is trusted: every decoder reads the dimensions and
// refuses oversized images before allocating the raster, and reads only
// from the given buffer. libpng and libjpeg report errors by longjmp; each
// setjmp below sits in a small function that holds no C++ object, so a jump
// never skips a destructor.
#include "image_decode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <fmt/format.h>

#include "buffers.h"
#include "sniff.h"

namespace glyphd {
namespace {

constexpr uint64_t kMaxPixels = 100'000'000;
constexpr uint64_t kMaxSide = 65535;

// The decoders' shared refusal of images whose raster would be too large.
std::optional<Error> checkSize(uint64_t w, uint64_t h) {
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
    return Error{fmt::format("image too large: {}x{} pixels (limit {})", w, h, kMaxPixels)};
  return std::nullopt;
}

// Turns straight alpha into premultiplied alpha, with 16-bit intermediate
// precision (each 8-bit value widened by 0x101, the high byte kept).
void premultiply(uint8_t* p, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, p += 4) {
    const uint32_t a = p[3] * 0x101u;
    if (a == 0xffff) continue;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * 0x101u * a / 0xffff) >> 8);
  }
}

// ---- PNG -------------------------------------------------------------------

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const uint8_t> data;
  size_t pos = 0;
  char error[256] = "";

  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

void pngRead(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (n > r->data.size() - r->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

[[noreturn]] void pngFail(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(r->error, sizeof r->error, "%s", message);
  png_longjmp(png, 1);
}

void pngWarn(png_structp, png_const_charp) {}

// Reads the header and asks libpng for 8-bit RGBA rows: palettes, low bit
// depths and tRNS expanded, 16-bit samples cut to their high byte, grey
// spread to RGB, opaque alpha added where the file has none.
bool pngStart(PngReader& r, uint32_t& w, uint32_t& h) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_info(r.png, r.info);
  w = png_get_image_width(r.png, r.info);
  h = png_get_image_height(r.png, r.info);
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != static_cast<size_t>(w) * 4) png_error(r.png, "unexpected row layout");
  return true;
}

bool pngRows(PngReader& r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, rows);
  png_read_end(r.png, nullptr);
  return true;
}

Result<Image> decodePng(std::span<const uint8_t> data) {
  PngReader r;
  r.data = data;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, pngFail, pngWarn);
  if (r.png) r.info = png_create_info_struct(r.png);
  if (!r.info) return fail("png: out of memory");
  png_set_read_fn(r.png, &r, pngRead);
  png_set_user_limits(r.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // the size limit below decides

  uint32_t w = 0, h = 0;
  if (!pngStart(r, w, h)) return fail(fmt::format("png: {}", r.error));
  if (auto e = checkSize(w, h)) return fail(*e);
  Image img = newImage(w, h);
  std::vector<png_bytep> rows(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = img.pix.data() + static_cast<size_t>(y) * w * 4;
  if (!pngRows(r, rows.data())) return fail(fmt::format("png: {}", r.error));
  premultiply(img.pix.data(), static_cast<size_t>(w) * h);
  return img;
}

// ---- JPEG ------------------------------------------------------------------

// A progressive file may hold any number of scans, each a pass over the
// whole image that a few bytes can encode (a refinement scan of a whole band
// costs several nanoseconds a pixel); bounds on their number and on scans x
// pixels keep a small file from taking minutes. The second allows 15 scans
// at the largest accepted size (progressive encoders write about 10) and
// 1000 up to 1.5 megapixels.
constexpr uint64_t kMaxJpegScans = 1000;
constexpr uint64_t kMaxJpegScanPixels = 1'500'000'000;

// The most progressive scans decoded for an image of w x h pixels.
uint64_t maxJpegScans(uint64_t w, uint64_t h) {
  return std::min(kMaxJpegScans, kMaxJpegScanPixels / std::max<uint64_t>(w * h, 1));
}

std::string tooManyScans(uint64_t w, uint64_t h) {
  const uint64_t most = maxJpegScans(w, h);
  if (most == kMaxJpegScans) return fmt::format("more than {} progressive scans", most);
  return fmt::format("more than {} progressive scans for {}x{} pixels", most, w, h);
}

// The number of scans (SOS markers) in a JPEG stream, read from its marker
// segments without decoding: entropy-coded data after each SOS runs to the
// next marker other than a restart marker or a stuffed zero. Stops at EOI,
// at the end of the data, or once more than `enough` scans are counted.
uint64_t countJpegScans(std::span<const uint8_t> data, uint64_t enough) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  // The index of the next 0xFF at or after `from`, or n.
  auto nextFF = [&](size_t from) {
    const void* at = from < n ? std::memchr(p + from, 0xFF, n - from) : nullptr;
    return at ? static_cast<size_t>(static_cast<const uint8_t*>(at) - p) : n;
  };
  uint64_t scans = 0;
  size_t pos = 2;  // after SOI
  while (scans <= enough) {
    pos = nextFF(pos);  // data between segments is skipped, as the decoder does
    while (pos < n && p[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) break;
    const uint8_t marker = p[pos++];
    if (marker == 0xD9) break;                                                              // EOI
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (n - pos < 2) break;
    const size_t length = static_cast<size_t>(p[pos]) << 8 | p[pos + 1];
    if (length < 2 || length > n - pos) break;
    pos += length;
    if (marker != 0xDA) continue;
    ++scans;
    for (;;) {  // the scan's entropy-coded data
      pos = nextFF(pos);
      size_t next = pos + 1;
      while (next < n && p[next] == 0xFF) ++next;
      if (next >= n) return scans;
      if (p[next] != 0x00 && (p[next] < 0xD0 || p[next] > 0xD7)) break;  // a marker: pos is at an 0xFF
      pos = next + 1;
    }
  }
  return scans;
}

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump;
  char error[JMSG_LENGTH_MAX] = "";
  bool created = false;

  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

JpegReader& jpegReader(j_common_ptr c) { return *reinterpret_cast<JpegReader*>(c->client_data); }

[[noreturn]] void jpegFail(j_common_ptr c) {
  JpegReader& r = jpegReader(c);
  c->err->format_message(c, r.error);
  std::longjmp(r.jump, 1);
}

// Warnings that mean the image data is cut short or corrupt are errors: the
// library would otherwise fill the missing part with grey and succeed.
void jpegMessage(j_common_ptr c, int level) {
  if (level >= 0) return;
  switch (c->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      jpegFail(c);
    default:
      break;
  }
}

// Scans are counted before decoding; this keeps the bound on the decoder's
// own count as well, checked as each scan starts.
void jpegProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->progressive_mode &&
      static_cast<uint64_t>(d->input_scan_number) > maxJpegScans(d->image_width, d->image_height)) {
    JpegReader& r = jpegReader(c);
    std::snprintf(r.error, sizeof r.error, "%s", tooManyScans(d->image_width, d->image_height).c_str());
    std::longjmp(r.jump, 1);
  }
}

bool jpegStart(JpegReader& r, std::span<const uint8_t> data) {
  if (setjmp(r.jump)) return false;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  r.cinfo.progress = &r.progress;
  jpeg_mem_src(&r.cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&r.cinfo, TRUE);
  const bool cmyk = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
  r.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  return true;
}

bool jpegDecompress(JpegReader& r) {
  if (setjmp(r.jump)) return false;
  jpeg_start_decompress(&r.cinfo);
  return true;
}

// Reads every scanline into the raster (4 bytes per pixel either way: RGBA
// or CMYK), then the rest of the file.
bool jpegRows(JpegReader& r, uint8_t* pix, size_t stride) {
  if (setjmp(r.jump)) return false;
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    JSAMPROW row = pix + r.cinfo.output_scanline * stride;
    jpeg_read_scanlines(&r.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r.cinfo);
  return true;
}

// CMYK to RGB in place. Adobe files store the inks inverted.
void cmykToRgba(uint8_t* p, size_t pixels, bool inverted) {
  for (size_t i = 0; i < pixels; ++i, p += 4) {
    const uint32_t k = inverted ? p[3] : 255u - p[3];  // 255 - ink
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = inverted ? p[c] : 255u - p[c];
      p[c] = static_cast<uint8_t>((v * 0x101u * (k * 0x101u) / 0xffff) >> 8);
    }
    p[3] = 255;
  }
}

Result<Image> decodeJpeg(std::span<const uint8_t> data) {
  JpegReader r;
  r.cinfo.err = jpeg_std_error(&r.err);
  r.cinfo.client_data = &r;  // kept by jpeg_create_decompress
  r.err.error_exit = jpegFail;
  r.err.emit_message = jpegMessage;
  r.progress.progress_monitor = jpegProgress;
  if (!jpegStart(r, data)) return fail(fmt::format("jpeg: {}", r.error));
  const uint64_t w = r.cinfo.image_width, h = r.cinfo.image_height;
  if (auto e = checkSize(w, h)) return fail(*e);
  if (r.cinfo.progressive_mode && countJpegScans(data, maxJpegScans(w, h)) > maxJpegScans(w, h))
    return fail(fmt::format("jpeg: {}", tooManyScans(w, h)));
  if (!jpegDecompress(r)) return fail(fmt::format("jpeg: {}", r.error));
  if (r.cinfo.output_components != 4) return fail("jpeg: unexpected output layout");
  Image img = newImage(r.cinfo.output_width, r.cinfo.output_height);
  if (!jpegRows(r, img.pix.data(), static_cast<size_t>(img.width) * 4)) return fail(fmt::format("jpeg: {}", r.error));
  if (r.cinfo.out_color_space == JCS_CMYK)
    cmykToRgba(img.pix.data(), static_cast<size_t>(img.width * img.height), r.cinfo.saw_Adobe_marker);
  return img;
}

// ---- GIF -------------------------------------------------------------------

struct GifSource {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

int gifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), s->data.size() - s->pos);
  std::memcpy(out, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err;
    DGifCloseFile(gif, &err);
  }
};

std::unexpected<Error> gifError(int code) {
  const char* text = GifErrorString(code);
  return fail(fmt::format("gif: {}", text ? text : "unknown error"));
}

// The first frame, at its own position within the logical screen.
Result<Image> decodeGif(std::span<const uint8_t> data) {
  GifSource src{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, gifRead, &err));
  if (!gif) return gifError(err);
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gifError(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return fail("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return gifError(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext)
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return gifError(gif->Error);
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gifError(gif->Error);
  const GifImageDesc& desc = gif->Image;
  if (auto e = checkSize(static_cast<uint64_t>(desc.Width), static_cast<uint64_t>(desc.Height))) return fail(*e);
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map) return fail("gif: no color table");

  Image img = newImage(desc.Width, desc.Height);
  img.minX = desc.Left;
  img.minY = desc.Top;
  std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
  auto readRow = [&](int y) -> std::optional<Error> {
    if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return gifError(gif->Error).error();
    uint8_t* p = img.pix.data() + static_cast<size_t>(y) * static_cast<size_t>(desc.Width) * 4;
    for (GifPixelType i : line) {
      if (i >= map->ColorCount) return Error{"gif: invalid pixel value"};
      if (i != transparent) {
        const GifColorType& c = map->Colors[i];
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }  // else stays (0, 0, 0, 0)
      p += 4;
    }
    return std::nullopt;
  };
  if (desc.Width > 0) {
    // Interlaced frames store rows in four passes.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass)
      for (int y = desc.Interlace ? kStart[pass] : 0; y < desc.Height; y += desc.Interlace ? kStep[pass] : 1)
        if (auto e = readRow(y)) return fail(*e);
  }
  return img;
}

// ---- Dispatch --------------------------------------------------------------

struct Format {
  std::string_view name;
  std::string_view signature;  // '?' matches any byte
  Result<Image> (*decode)(std::span<const uint8_t>);
};

constexpr Format kFormats[] = {
    {"png", "\x89PNG\r\n\x1a\n", decodePng},
    {"jpeg", "\xff\xd8", decodeJpeg},
    {"gif", "GIF8?a", decodeGif},
};

bool hasSignature(std::span<const uint8_t> data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i)
    if (sig[i] != '?' && data[i] != static_cast<uint8_t>(sig[i])) return false;
  return true;
}

}  // namespace

Result<DecodedImage> decodeImage(std::span<const uint8_t> data) {
  for (const Format& f : kFormats) {
    if (!hasSignature(data, f.signature)) continue;
    auto img = f.decode(data);
    if (!img) return fail(std::move(img.error()));
    return DecodedImage{std::move(*img), std::string(f.name)};
  }
  std::string type = sniffContentType(data);
  return fail("unsupported image format: " + (type.empty() ? std::string("unknown") : type));
}

}  // namespace glyphd
