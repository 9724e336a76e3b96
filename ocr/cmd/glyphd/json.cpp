/*
 * Writes compact JSON text, and checks and reads JSON text. On the writing side, appendJsonString
 * escapes strings and appendJsonNumber formats doubles. JsonWriter places commas with a single
 * flag, needComma_, which is set after each value and cleared after an opening bracket or a key.
 * Reading is split in two: validateJson runs a single-pass Checker that rejects malformed text
 * with a located message, and JsonReader then walks the same text assuming it passed. Because of
 * that split, the reader's methods index the text with few bounds or syntax checks, so text must
 * pass validateJson before a JsonReader is built on it.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "escape.h"
#include "utf8.h"

namespace glyphd {

namespace {

// Bounds the size of the Checker's bracket stack. The check runs right after the push, so exactly
// 10000 nested brackets pass and the 10001st fails with "exceeded max depth".
constexpr size_t kMaxDepth = 10000;

// The characters a JSON string writes as a backslash and a letter.
constexpr EscapeTable kShortEscapes = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
};

// The rune must fit in four hex digits. Callers pass only ASCII bytes, U+2028, U+2029 or U+FFFD.
void appendUnicodeEscape(std::string& out, uint32_t r) {
  out += "\\u";
  appendHex(out, r, 4);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The checker of validateJson: one pass, an explicit stack, so that deep
// nesting costs memory and not call depth.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  // Alternates two phases. The first starts a value; if that value opened a non-empty container,
  // the loop goes back for its first element, reading a key first for an object. Otherwise the
  // second phase pops closing brackets and consumes at most one comma before the next value.
  Result<void> run() {
    std::vector<char> stack;
    for (;;) {
      // A value begins.
      skipSpace();
      if (atEnd()) return eof();
      char c = s_[i_];
      bool opened = false;
      if (c == '{' || c == '[') {
        stack.push_back(c);
        // Checked after the push, so the limit counts the bracket just opened.
        if (stack.size() > kMaxDepth) return bad("exceeded max depth");
        i_++;
        skipSpace();
        if (atEnd()) return eof();
        // An empty container such as "[]" or "{ }" is popped at once and then treated like a
        // finished scalar.
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          i_++;
        } else {
          opened = true;
        }
      } else if (c == '"') {
        if (auto r = string(); !r) return r;
      } else if (c == '-' || isDigit(c)) {
        if (auto r = number(); !r) return r;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (auto r = literal(); !r) return r;
      } else {
        return bad("looking for beginning of value");
      }
      if (opened) {
        if (stack.back() == '{') {
          if (auto r = key(); !r) return r;
        }
        continue;
      }
      // A value ended: close containers and find where the next one begins.
      for (;;) {
        skipSpace();
        // An empty stack means the top-level value is complete, so only white space may follow.
        // For example, "1 2" fails at '2' with "after top-level value".
        if (stack.empty()) {
          if (!atEnd()) return bad("after top-level value");
          return {};
        }
        if (atEnd()) return eof();
        char d = s_[i_];
        bool object = stack.back() == '{';
        if (d == ',') {
          i_++;
          // After a comma inside an object, the next member's key and colon must come before its
          // value. A trailing comma such as "[1,]" fails on the next pass with "looking for
          // beginning of value".
          if (object) {
            if (auto r = key(); !r) return r;
          }
          break;
        }
        // A closer of the wrong kind, as in "[1}", falls through to the error below.
        if (d == (object ? '}' : ']')) {
          stack.pop_back();
          i_++;
          continue;
        }
        return bad(object ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[i_])) i_++;
  }
  std::unexpected<Error> eof() const { return fail("unexpected end of JSON input"); }
  // Reads s_[i_], so it is only called while i_ is inside the text; the end of the text goes to
  // eof() instead.
  std::unexpected<Error> bad(std::string_view context) const {
    return fail("invalid character " + quoteByte(static_cast<uint8_t>(s_[i_])) + " " +
                std::string(context));
  }

  // A member key and its colon; the value follows.
  Result<void> key() {
    skipSpace();
    if (atEnd()) return eof();
    if (s_[i_] != '"') return bad("looking for beginning of object key string");
    if (auto r = string(); !r) return r;
    skipSpace();
    if (atEnd()) return eof();
    if (s_[i_] != ':') return bad("after object key");
    i_++;
    return {};
  }

  Result<void> string() {
    i_++;  // opening quote
    for (;;) {
      if (atEnd()) return eof();
      char c = s_[i_];
      if (c == '"') {
        i_++;
        return {};
      }
      // Raw bytes below 0x20 are refused. Bytes of 0x80 and above pass, because UTF-8 validity is
      // not checked here.
      if (static_cast<uint8_t>(c) < 0x20) return bad("in string literal");
      if (c != '\\') {
        i_++;
        continue;
      }
      i_++;
      if (atEnd()) return eof();
      c = s_[i_];
      if (c == 'u') {
        i_++;
        // Exactly four hex digits must follow. Surrogate pairing is not checked here;
        // JsonReader::readString handles it.
        for (int k = 0; k < 4; k++, i_++) {
          if (atEnd()) return eof();
          if (hexDigitValue(s_[i_]) < 0) return bad("in \\u hexadecimal character escape");
        }
        continue;
      }
      // The only other escapes JSON allows; anything else, such as "\x", fails.
      if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
        return bad("in string escape code");
      }
      i_++;
    }
  }

  Result<void> digits(std::string_view context) {
    if (atEnd()) return eof();
    if (!isDigit(s_[i_])) return bad(context);
    while (!atEnd() && isDigit(s_[i_])) i_++;
    return {};
  }

  // A leading '0' consumes only itself. For "01" the number ends after the '0', and run() then
  // rejects the '1' with "after top-level value". Input "-" fails with an eof error, and "1.e5"
  // fails "after decimal point in numeric literal".
  Result<void> number() {
    if (s_[i_] == '-') i_++;
    if (atEnd()) return eof();
    if (s_[i_] == '0') {
      i_++;
    } else if (auto r = digits("in numeric literal"); !r) {
      return r;
    }
    if (!atEnd() && s_[i_] == '.') {
      i_++;
      if (auto r = digits("after decimal point in numeric literal"); !r) return r;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (auto r = digits("in exponent of numeric literal"); !r) return r;
    }
    return {};
  }

  Result<void> literal() {
    // The first letter picks the word, and the loop compares the remaining letters. "nul" ends in
    // eof, and "trux" fails with "in literal true (expecting 'e')".
    std::string_view word = s_[i_] == 't' ? "true" : s_[i_] == 'f' ? "false" : "null";
    i_++;
    for (size_t k = 1; k < word.size(); k++, i_++) {
      if (atEnd()) return eof();
      if (s_[i_] != word[k]) {
        return bad("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// ---- Writing ---------------------------------------------------------------

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Runs of bytes that need no escape are copied in one append when an escape or the end is
  // reached.
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < text.size();) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      i++;
      continue;
    }
    if (c < 0x80) {
      out.append(text, start, i - start);
      if (!kShortEscapes.append(out, static_cast<char>(c))) appendUnicodeEscape(out, c);
      start = ++i;
      continue;
    }
    // Non-ASCII input is decoded as one rune, and valid runes stay as their raw UTF-8 bytes.
    auto [r, n] = decodeRune(text, i);
    if (r != kInvalidRune && r != 0x2028 && r != 0x2029) {
      i += n;
      continue;
    }
    out.append(text, start, i - start);
    appendUnicodeEscape(out, r == kInvalidRune ? 0xFFFD : r);
    i += n;
    start = i;
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

// Takes the shortest round-trip digits and exponent from the scientific form of to_chars, then
// moves the decimal point. For 1234.5 the form is "1.2345e+03", giving digits "12345" and exp 3,
// so the output is "1234.5". For 0.00125 the form is "1.25e-03", so the output is "0." then two
// zeros then "125".
bool appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // The shortest digits that read back to the same double, and their
  // decimal exponent: "d.ddde±XX".
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // Skips a '+' sign, which from_chars does not accept; a '-' and leading zeros parse directly, so
  // "e-07" gives -7.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), end, exp);
  std::string_view mantissa = sci.substr(0, e);
  double a = std::fabs(value);
  // Zero is kept out of the exponent form. Outside [1e-6, 1e21) the mantissa is kept as it is, for
  // example "1.5e+21" or "1e-7".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += mantissa;
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);  // no leading zeros
    return true;
  }
  // The sign is written first so that the digit string holds digits only.
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (value == 0) {
    out += '0';
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return true;
}

// Emits a comma before every value or key except the first in a container and a value right after
// its key.
void JsonWriter::separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

// The container is itself a value and so needs separate(). Clearing the flag afterwards keeps its
// first child from getting a comma.
void JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  needComma_ = false;
}

// Closing never adds a comma; setting the flag makes the next sibling get one.
void JsonWriter::close(char bracket) {
  out_ += bracket;
  needComma_ = true;
}

void JsonWriter::beginObject() { open('{'); }
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() { open('['); }
void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
  // The value after the colon must not get a comma.
  needComma_ = false;
}

void JsonWriter::string(std::string_view text) {
  separate();
  appendJsonString(out_, text);
}

void JsonWriter::integer(int64_t value) {
  separate();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
}

void JsonWriter::number(double value) {
  separate();
  // Only the first non-finite value is kept, and finish() reports it. Nothing is appended for the
  // value, though separate() may already have written a comma.
  if (!appendJsonNumber(out_, value) && unsupported_.empty()) {
    unsupported_ = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
  }
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

// Rvalue-qualified, so the text is moved out and the writer is used up.
Result<std::string> JsonWriter::finish() && {
  if (!unsupported_.empty()) return fail("json: unsupported value: " + unsupported_);
  return std::move(out_);
}

// ---- Reading ---------------------------------------------------------------

Result<void> validateJson(std::string_view text) { return Checker(text).run(); }

std::string_view jsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

void JsonReader::skipSpace() {
  while (i_ < s_.size() && isSpace(s_[i_])) i_++;
}

// Must be called only where a value begins. Any byte that does not start another kind is taken as
// the start of a number ('-' or a digit).
JsonKind JsonReader::peek() {
  skipSpace();
  switch (s_[i_]) {
    case 'n': return JsonKind::kNull;
    case 't':
    case 'f': return JsonKind::kBool;
    case '"': return JsonKind::kString;
    case '[': return JsonKind::kArray;
    case '{': return JsonKind::kObject;
    default: return JsonKind::kNumber;
  }
}

// depth counts the open containers. After each scalar or opening bracket, the inner loop consumes
// closing brackets and at most one ',' or ':'; an object's keys are read as ordinary strings. For
// `[1,{"a":2}]` depth goes 1, 2, then back to 0 at the final ']', where the method returns. A
// scalar at depth 0 returns right after being read.
void JsonReader::skip() {
  // The text is valid, so counting brackets outside strings is enough.
  size_t depth = 0;
  do {
    switch (peek()) {
      case JsonKind::kString: readString(); break;
      case JsonKind::kNull: readNull(); break;
      case JsonKind::kBool: readBool(); break;
      case JsonKind::kNumber: readNumber(); break;
      case JsonKind::kArray:
      case JsonKind::kObject: i_++, depth++; break;
    }
    for (;;) {
      skipSpace();
      if (depth == 0) return;
      char c = s_[i_];
      if (c == ']' || c == '}') {
        i_++, depth--;
      } else if (c == ',' || c == ':') {
        i_++;
        break;
      } else {
        break;
      }
    }
  } while (depth > 0);
}

void JsonReader::readNull() {
  skipSpace();
  // Validation guarantees the literal is spelled out, so skipping a fixed length is enough.
  i_ += 4;
}

bool JsonReader::readBool() {
  skipSpace();
  bool value = s_[i_] == 't';
  // Advances 4 bytes for "true" and 5 for "false".
  i_ += value ? 4 : 5;
  return value;
}

std::string_view JsonReader::readNumber() {
  skipSpace();
  size_t start = i_;
  // Stops at the first byte outside digits and "+-.eE". In validated text that is ',', ']', '}',
  // white space or the end.
  while (i_ < s_.size() && (isDigit(s_[i_]) || std::string_view("+-.eE").find(s_[i_]) !=
                                                    std::string_view::npos)) {
    i_++;
  }
  return s_.substr(start, i_ - start);
}

// Copies unescaped bytes rune by rune, replacing each invalid sequence with U+FFFD, and decodes
// the escapes.
std::string JsonReader::readString() {
  skipSpace();
  i_++;  // opening quote
  std::string out;
  // Reads four bytes with no bounds check; validation guarantees the four hex digits are there.
  auto hex4 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = s_[at + k];
      v = v * 16 + static_cast<uint32_t>(hexDigitValue(c));
    }
    return v;
  };
  for (;;) {
    char c = s_[i_];
    if (c == '"') break;
    if (c != '\\') {
      auto [r, n] = decodeRune(s_, i_);
      if (r == kInvalidRune) {
        appendRune(out, 0xFFFD);
      } else {
        out.append(s_, i_, n);
      }
      i_ += n;
      continue;
    }
    c = s_[i_ + 1];
    i_ += 2;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t r = hex4(i_);
        i_ += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate counts only with a low one right after it.
          if (s_.substr(i_, 2) == "\\u") {
            uint32_t low = hex4(i_ + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              i_ += 6;
            } else {
              // The high surrogate becomes U+FFFD. The next escape is not consumed here and is
              // decoded on its own in the next iteration.
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          // A lone low surrogate also becomes U+FFFD.
          r = 0xFFFD;
        }
        appendRune(out, r);
        break;
      }
      // The remaining escapes stand for themselves.
      default: out += c;  // '"', '\\', '/'
    }
  }
  i_++;  // closing quote
  return out;
}

void JsonReader::beginObject() {
  skipSpace();
  i_++;
}

// Consumes an optional comma, then the key and its colon, leaving the reader at the member's
// value. The caller must read or skip that value before the next call.
bool JsonReader::nextMember(std::string& key) {
  skipSpace();
  if (s_[i_] == '}') {
    i_++;
    return false;
  }
  if (s_[i_] == ',') i_++;
  key = readString();
  skipSpace();
  i_++;  // ':'
  return true;
}

void JsonReader::beginArray() {
  skipSpace();
  i_++;
}

// Like nextMember: consumes an optional comma and leaves the reader at the element, which the
// caller must read or skip before the next call.
bool JsonReader::nextElement() {
  skipSpace();
  if (s_[i_] == ']') {
    i_++;
    return false;
  }
  if (s_[i_] == ',') i_++;
  return true;
}

}  // namespace glyphd
