// Arbitrary option texts through the JSON checker and the options decoder,
// and arbitrary bytes through the JSON string writer.
#include <cstdint>
#include <string>

#include "json.h"
#include "options.h"

using namespace glyphd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = parseOCROptions(text);
  if (validateJson(text)) {
    // Every string the reader gives back must survive the writer and read
    // back unchanged.
    JsonReader in(text);
    if (in.peek() == JsonKind::String) {
      std::string s = in.readString();
      std::string encoded;
      appendJsonString(encoded, s);
      if (!validateJson(encoded)) __builtin_trap();
      if (JsonReader(encoded).readString() != s) __builtin_trap();
    }
  }
  std::string out;
  appendJsonString(out, text);
  if (!validateJson(out)) __builtin_trap();
  return 0;
}
