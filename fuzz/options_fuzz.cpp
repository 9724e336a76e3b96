// The per-request options decoder and the JSON reader and writer under it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "json.h"
#include "options.h"

using namespace glyphd;

using fuzz::check;

namespace {

// Reads every value of a text validateJson accepted, as a decoder would.
void walk(JsonReader& in, int depth) {
  switch (in.peek()) {
    case JsonKind::kNull: in.readNull(); break;
    case JsonKind::kBool: in.readBool(); break;
    case JsonKind::kNumber: check(!in.readNumber().empty()); break;
    case JsonKind::kString: {
      // A decoded string is valid UTF-8: written back it must be valid JSON.
      std::string s;
      appendJsonString(s, in.readString());
      check(validateJson(s).has_value());
      break;
    }
    case JsonKind::kArray:
      if (depth > 64) return in.skip();
      in.beginArray();
      while (in.nextElement()) walk(in, depth + 1);
      break;
    case JsonKind::kObject: {
      if (depth > 64) return in.skip();
      in.beginObject();
      std::string key;
      while (in.nextMember(key)) walk(in, depth + 1);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto opts = parseOCROptions(text)) {
    Config cfg = applyOptions(Config{}, *opts);
    (void)cfg;
  }

  if (validateJson(text)) {
    JsonReader in(text);
    walk(in, 0);
  }

  // Any bytes, written as a JSON string, read back as one string.
  std::string quoted;
  appendJsonString(quoted, text);
  check(validateJson(quoted).has_value());
  JsonReader in(quoted);
  check(in.peek() == JsonKind::kString);
  std::string back = in.readString();
  (void)back;
  return 0;
}
