// The multipart/form-data parser, with the body handed over in chunks of
// varying size and a memory budget small enough to spool files.
//
// Input: the Content-Type value, a line feed, then the body. The first byte
// of the body picks the chunk size, the budgets and whether the first file
// "image" that fills its cap ends the parse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "multipart.h"
#include "tests/support/body_reader.h"

using namespace glyphd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  std::string contentType(input.substr(0, lf));
  std::string_view rest = input.substr(lf + 1);
  if (rest.empty()) return 0;
  const uint8_t knobs = static_cast<uint8_t>(rest[0]);
  std::string_view body = rest.substr(1);

  const size_t chunk = 1 + (knobs & 15) * 37;          // 1 .. 556 bytes a read
  const int64_t maxMemory = (knobs >> 4) * 64;          // 0 .. 960: small files stay in memory
  const int64_t maxFileSize = (knobs & 0x80) ? 100 : INT64_MAX;
  const std::string_view stopAfter = (knobs & 0x40) ? "image" : "";
  BodyReader reader = testing::bodyReader(std::string(body), chunk);
  auto form = testing::runToEnd(parseMultipartForm(contentType, reader, maxMemory, maxFileSize, stopAfter));
  if (!form) return 0;
  for (const auto& [name, file] : form->files) {
    fuzz::check(file.size() >= 0 && file.size() <= maxFileSize, "size within the cap");
    auto bytes = file.read(INT64_MAX);
    fuzz::check(bytes && static_cast<int64_t>(bytes->size()) == file.size(), "whole file read back");
    auto head = file.read(3);
    fuzz::check(head && static_cast<int64_t>(head->size()) == std::min<int64_t>(3, file.size()), "head read back");
  }
  for (const auto& [name, file] : form->files) (void)form->file(name);
  for (const auto& [name, value] : form->values) (void)form->value(name);
  return 0;
}
