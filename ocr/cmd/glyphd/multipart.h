// A streaming parser of multipart/form-data request bodies (RFC 7578).
//
// The whole body is read once, each read awaited (body_source.h). Text
// fields stay in memory; file data stays in memory up to a budget and goes
// beyond it into one temporary file that is unlinked from the start, so it
// disappears with the form, or with the process should it die.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "body_source.h"
#include "error.h"
#include "media_type.h"

namespace glyphd {

// The last element of a client-side path, "/" and "\" both separating:
// "C:\scans\page.png" and "scans/page.png" give "page.png". Trailing
// separators are ignored; a name made of separators alone gives "\".
std::string baseName(std::string_view path);

class SpoolFile;

// One uploaded file of a form.
class FormFile {
 public:
  // The client's file name reduced by baseName.
  const std::string& fileName() const { return fileName_; }
  // Bytes kept (see parseMultipartForm's maxFileSize).
  int64_t size() const { return size_; }
  // The first min(size(), maxBytes) bytes.
  Result<std::vector<uint8_t>> read(int64_t maxBytes) const;

 private:
  friend class FormParser;
  std::string fileName_;
  std::vector<uint8_t> memory_;             // when the data is in memory
  std::shared_ptr<const SpoolFile> spool_;  // when it is in the temporary file
  int64_t offset_ = 0;                      // of the data in the temporary file
  int64_t size_ = 0;
};

// A parsed form. Parts without a name are dropped; parts with a file name are
// files, all others text fields. Both lists keep the order of the body.
struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::pair<std::string, FormFile>> files;

  // The first text field / file called `name`, or null.
  const std::string* value(std::string_view name) const;
  const FormFile* file(std::string_view name) const;
};

// What a form may hold in memory beyond the file data: text fields, part
// headers and their bookkeeping.
inline constexpr int64_t kFormMemoryReserve = 10 << 20;

// Reads the whole body as a multipart/form-data form whose boundary is the
// one of `contentType` (the request's Content-Type value as sent).
//  - At most `maxMemory` bytes of file data, over all files, stay in memory;
//    a file that does not fit goes whole to the temporary file.
//  - Text fields and headers may take `maxMemory` plus kFormMemoryReserve
//    (counted as Go's mime/multipart counts them); more gives "multipart:
//    message too large", as do more than 1000 parts or 10000 header lines.
//  - Of each file only the first `maxFileSize` bytes are kept; the rest is
//    read and dropped.
//  - Unless the file is the first one called `stopAfter` (when not empty):
//    once that file has `maxFileSize` bytes, the parse ends and gives the
//    form read so far, that file last, leaving the rest of the body unread.
//    For a caller that refuses such a file whatever follows it.
// Errors: "request Content-Type isn't multipart/form-data", "no multipart
// boundary param in Content-Type", "multipart: NextPart: EOF" (body ended
// before the closing boundary), "unexpected EOF" (body ended inside a part),
// "multipart: ..." texts for malformed bodies, "malformed MIME header ..."
// for bad part headers, and the body reader's own errors as they are.
// `contentType`, `body` and `stopAfter` must stay valid until the parse has
// ended.
asio::awaitable<Result<MultipartForm>> parseMultipartForm(
    std::string_view contentType, const BodyReader& body, int64_t maxMemory,
    int64_t maxFileSize = std::numeric_limits<int64_t>::max(), std::string_view stopAfter = {});

}  // namespace glyphd
