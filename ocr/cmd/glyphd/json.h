// JSON text: a compact writer with the service's text rules, and a checker
// plus pull reader for decoding small documents (the request options).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace glyphd {

// ---- Writing ---------------------------------------------------------------

// Builds one compact JSON value. Members and elements appear in the order
// they are written; commas and colons are placed by the writer. Strings
// escape '"' and '\\', use \b \f \n \r \t, write every other control
// character and also "<", ">", "&", U+2028, U+2029 as \u00XX / \u2028 forms,
// write each byte that does not begin a valid UTF-8 sequence as \ufffd, and
// keep all other characters as their UTF-8 bytes. Integers are decimal.
// Floats are the shortest text that reads back to the same double: plain for
// 0 and magnitudes in [1e-6, 1e21), otherwise "1e-7" / "1.5e+21" style.
// A NaN or infinity cannot be written: it makes finish() fail.
class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next object member.
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();

  // The text written so far (no trailing line feed), or an error when a
  // non-finite float was written.
  Result<std::string> finish() &&;

 private:
  void separate();
  // A container's opening or closing bracket.
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  bool needComma_ = false;
  std::string unsupported_;  // the first non-finite float written
};

// The escaped, quoted form of `text`, appended to `out`.
void appendJsonString(std::string& out, std::string_view text);

// The text of `value` appended to `out`; false (and nothing appended) when
// the value is not finite.
bool appendJsonNumber(std::string& out, double value);

// ---- Reading ---------------------------------------------------------------

// Succeeds when `text` holds exactly one JSON value with nothing but JSON
// white space (blank, tab, CR, LF) around it. Otherwise the error says where
// the text went wrong: "unexpected end of JSON input", or "invalid character
// 'x' looking for beginning of value" and the like. Nesting deeper than
// 10000 levels is refused.
Result<void> validateJson(std::string_view text);

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// Walks a text that validateJson accepted, one value at a time. Reading a
// value of another kind than the one peek() reports is a caller bug.
//
//   reader.beginObject();
//   std::string key;
//   while (reader.nextMember(key)) { ... read or skip the member's value ... }
class JsonReader {
 public:
  explicit JsonReader(std::string_view validText) : s_(validText) {}

  // The kind of the next value.
  JsonKind peek();

  void skip();
  void readNull();
  bool readBool();
  // The number as written, e.g. "-1.5e3".
  std::string_view readNumber();
  // The string with its escapes decoded; invalid UTF-8 bytes and lone
  // surrogate escapes become U+FFFD.
  std::string readString();

  void beginObject();
  // Reads the next member's key into `key`; false at the end of the object.
  bool nextMember(std::string& key);

  void beginArray();
  // True when another element follows; false at the end of the array.
  bool nextElement();

 private:
  void skipSpace();

  std::string_view s_;
  size_t i_ = 0;
};

// The name of a kind as the error texts use it: "null", "bool", "number",
// "string", "array", "object".
std::string_view jsonKindName(JsonKind kind);

}  // namespace glyphd
