/*
 * Exercises the JSON code from four sides. JsonWriter builds compact text from begin, key, value
 * and end calls and is consumed by finish, which returns either the text or an error.
 * appendJsonString and appendJsonNumber encode single values. validateJson accepts or rejects a
 * whole text with a message that names the parser state. JsonReader pulls values from text that
 * each test first passes through validateJson.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace glyphd {
namespace {

// Wraps appendJsonString so that each case compares the whole quoted output.
std::string encodeString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// Records a failed append but still returns what was written, so a bad case shows both the failure
// and the mismatch.
std::string encodeNumber(double v) {
  std::string out;
  EXPECT_TRUE(appendJsonNumber(out, v)) << v;
  return out;
}

// The writer places commas and colons itself; the expected text has no spaces, empty containers
// come out as [] and {}, and int64 minimum prints in full.
TEST(JsonWriter, WritesCompactNestedValuesInOrder) {
  JsonWriter w;
  w.beginObject();
  w.key("status");
  w.string("ok");
  w.key("meta");
  w.beginObject();
  w.key("boxes");
  w.integer(2);
  w.key("boxesDetail");
  w.beginArray();
  w.beginObject();
  w.key("x0");
  w.integer(-3);
  w.key("score");
  w.number(0.5);
  w.key("chars");
  w.beginArray();
  w.endArray();
  w.endObject();
  w.beginObject();
  w.endObject();
  w.endArray();
  w.key("flags");
  w.beginArray();
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.integer(std::numeric_limits<int64_t>::min());
  w.endArray();
  w.endObject();
  w.endObject();
  // finish consumes the writer through an rvalue and yields a result that must be checked before
  // it is dereferenced.
  auto text = std::move(w).finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"status":"ok","meta":{"boxes":2,"boxesDetail":[{"x0":-3,"score":0.5,"chars":[]},{}],)"
            R"("flags":[true,false,null,-9223372036854775808]}})");
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"\"quoted\" \\ back", R"("\"quoted\" \\ back")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"中文 €", "\"中文 €\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe4\xb8", R"("a\ufffd\ufffd")"},              // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"ok\xe4\xb8\xadx\x80", "\"ok\xe4\xb8\xadx\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeString(c.in), c.want) << c.want;
}

// Shortest round-trip digits. Values print in plain form up to 1e20 (21 digits) and down to 1e-6
// ("0.000001"), and in exponent form outside that range (9.99e-7, "1e+21"). Negative exponents
// carry no plus sign or padding, and -0 keeps its sign.
TEST(JsonWriter, FloatsAreShortestInPlainOrExponentForm) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.2345e21, "-1.2345e+21"},
      {1e100, "1e+100"},
      {-1e-300, "-1e-300"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.7853981633974483, "0.7853981633974483"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeNumber(c.in), c.want) << c.want;
}

// A non-finite value leaves the buffer untouched ("x" stays "x"). Inside a writer it fails the
// whole document at finish, even after valid values, with a message naming NaN, +Inf or -Inf.
TEST(JsonWriter, NonFiniteFloatFailsTheWholeValue) {
  const double bad[] = {std::nan(""), INFINITY, -INFINITY};
  const char* texts[] = {"json: unsupported value: NaN", "json: unsupported value: +Inf",
                         "json: unsupported value: -Inf"};
  for (int i = 0; i < 3; i++) {
    std::string out = "x";
    EXPECT_FALSE(appendJsonNumber(out, bad[i]));
    EXPECT_EQ(out, "x");
    JsonWriter w;
    w.beginArray();
    w.number(1);
    w.number(bad[i]);
    w.endArray();
    auto text = std::move(w).finish();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, texts[i]);
  }
}

// Whitespace is space, tab, CR or LF around the value. The last case shows that validation does
// not check UTF-8 inside strings, unlike the writer.
TEST(JsonValidate, AcceptsOneValueWithWhiteSpace) {
  const char* ok[] = {
      "{}", "[]", " \t\r\n{ } ", "null", "-0", "0.5e-3", "1E+2", R"("\"\\\/\b\f\n\r\t\u00e9")",
      R"({"a":[1,{"b":null}],"c":"x","d":true,"e":false})", "\"\xff\xe4\"",
  };
  for (const char* text : ok) EXPECT_TRUE(validateJson(text)) << text;
}

// Input cut off anywhere, including "fals", gives "unexpected end". Otherwise the message quotes
// the character and the state. "01" fails after the top-level value because a leading zero ends
// the number.
TEST(JsonValidate, SaysWhereTheTextIsMalformed) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a",1})", "invalid character ',' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"fals", "unexpected end of JSON input"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
  };
  for (const auto& c : cases) {
    auto r = validateJson(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// Depth 10000 passes and 10001 fails at the extra '['. A million unclosed braces must be reported
// as an error rather than exhaust the stack.
TEST(JsonValidate, LimitsNestingWithoutDeepRecursion) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(validateJson(ok));
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto r = validateJson(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid character '[' exceeded max depth");
  // Unclosed, far deeper than the stack could take with recursion.
  EXPECT_FALSE(validateJson(std::string(1 << 20, '{')));
}

// peek gives the kind, and nextMember or nextElement returns false at the closing bracket, which
// is consumed. skip passes a whole value, even one holding a string "}]". readNumber returns the
// literal text unchanged.
TEST(JsonReader, WalksObjectsAndSkipsNestedValues) {
  std::string text =
      R"( {"skip" : {"a":[1,{"b":"}]"}],"c":{}} , "n":-1.5e3,"s":"x","b":false,"z":null,"l":["p",[]]} )";
  ASSERT_TRUE(validateJson(text));
  JsonReader in(text);
  ASSERT_EQ(in.peek(), JsonKind::kObject);
  in.beginObject();
  std::string key;
  ASSERT_TRUE(in.nextMember(key));
  EXPECT_EQ(key, "skip");
  in.skip();
  ASSERT_TRUE(in.nextMember(key));
  EXPECT_EQ(key, "n");
  ASSERT_EQ(in.peek(), JsonKind::kNumber);
  EXPECT_EQ(in.readNumber(), "-1.5e3");
  ASSERT_TRUE(in.nextMember(key));
  EXPECT_EQ(in.readString(), "x");
  ASSERT_TRUE(in.nextMember(key));
  ASSERT_EQ(in.peek(), JsonKind::kBool);
  EXPECT_FALSE(in.readBool());
  ASSERT_TRUE(in.nextMember(key));
  ASSERT_EQ(in.peek(), JsonKind::kNull);
  in.readNull();
  ASSERT_TRUE(in.nextMember(key));
  EXPECT_EQ(key, "l");
  ASSERT_EQ(in.peek(), JsonKind::kArray);
  in.beginArray();
  ASSERT_TRUE(in.nextElement());
  EXPECT_EQ(in.readString(), "p");
  ASSERT_TRUE(in.nextElement());
  in.skip();
  // The array ends first, and the outer object's end is then seen through nextMember.
  EXPECT_FALSE(in.nextElement());
  EXPECT_FALSE(in.nextMember(key));
}

TEST(JsonReader, DecodesStrings) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u4E2D")", "é中"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83dx")", "\ufffdx"},              // high surrogate alone
      {R"("\ude00")", "\ufffd"},                // low surrogate alone
      {R"("\ud83d\u0041")", "\ufffdA"},         // high surrogate, then no low one
      {"\"a\xff\xe4\xb8\"", "a\ufffd\ufffd\ufffd"},  // invalid bytes, one U+FFFD each
      {"\"中文\"", "中文"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(validateJson(c.text)) << c.text;
    JsonReader in(c.text);
    EXPECT_EQ(in.readString(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace glyphd
