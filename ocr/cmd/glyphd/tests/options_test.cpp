/*
 * Tests request intake. parseOCROptions decodes an options JSON text, applyOptions merges it onto
 * a Config, and parseQuery splits a query string. readOCRPayload picks the image bytes, file name
 * and options from a raw or multipart body. The Request helper bundles the Content-Type, options
 * header, query and body into a RequestView and counts the body bytes served, so tests can check
 * how far a body was read. Errors are compared by exact message, and payload errors also carry the
 * file name known when they happened.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <limits>

#include "query.h"
#include "support/body_reader.h"

namespace glyphd {
namespace {

using testing::bodyReader;

OCROptions parsed(std::string_view text) {
  auto o = parseOCROptions(text);
  // A parse error fails the test, and the default options are returned so that the caller's checks
  // still run.
  EXPECT_TRUE(o) << text << ": " << o.error().message;
  return o.value_or(OCROptions{});
}

TEST(Options, BlankAndNullGiveNoOptions) {
  // Whitespace of any kind (Unicode spaces and line or paragraph separators included), a bare null
  // and an empty object all give the default options.
  for (const char* text : {"", " \t\r\n", "\u00a0\u3000", "null", " null\n", "{}", "\u2028{ }\u2029"}) {
    EXPECT_EQ(parsed(text), OCROptions{}) << text;
  }
}

TEST(Options, DecodesEveryKey) {
  // Escapes inside strings are decoded, the int64 minimum is taken exactly, and a float field
  // accepts exponent forms such as 2e0.
  auto o = parsed(R"({"markdownIgnoreLabels":["table","x\u0041"],"modelSize":"server",
      "useDocOrientationClassify":true,"useDocUnwarping":false,"useTextlineOrientation":true,
      "returnBoxes":true,"textDetLimitType":"max","textDetLimitSideLen":-9223372036854775808,
      "textDetThresh":-1,"textDetBoxThresh":0.25,"textDetUnclipRatio":2e0,
      "textRecScoreThresh":1e-400,"parseLanguage":"latin"})");
  EXPECT_EQ(o.markdownIgnoreLabels, (std::vector<std::string>{"table", "xA"}));
  EXPECT_EQ(o.modelSize, "server");
  EXPECT_EQ(o.useDocOrientationClassify, true);
  EXPECT_EQ(o.useDocUnwarping, false);
  EXPECT_EQ(o.useTextlineOrientation, true);
  EXPECT_EQ(o.returnBoxes, true);
  EXPECT_EQ(o.textDetLimitType, "max");
  EXPECT_EQ(o.textDetLimitSideLen, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(o.textDetThresh, -1.0);
  EXPECT_EQ(o.textDetBoxThresh, 0.25);
  EXPECT_EQ(o.textDetUnclipRatio, 2.0);
  EXPECT_EQ(o.textRecScoreThresh, 0.0);  // underflow reads as zero
  EXPECT_EQ(o.parseLanguage, "latin");
}

TEST(Options, MatchesKeysIgnoringCaseSkipsUnknownOnesAndKeepsTheLastDuplicate) {
  EXPECT_EQ(parsed(R"({"ModelSize":"server"})").modelSize, "server");
  EXPECT_EQ(parsed(R"({"MODELSIZE":"a","modelSize":"b"})").modelSize, "b");
  EXPECT_EQ(parsed(R"({"modelSize":"server","modelSize":"mobile"})").modelSize, "mobile");
  // An escaped character inside a key is decoded before the key is matched.
  EXPECT_EQ(parsed(R"({"m\u006fdelSize":"escaped"})").modelSize, "escaped");
  // Unicode case folding: KELVIN SIGN is 'k', LONG S is 's'; a dotted capital
  // I is not 'i'.
  EXPECT_EQ(parsed("{\"mar\u212Adown\u017FgnoreLabels\":null,\"mar\u212AdownIgnoreLabel\u017F\":[\"t\"]}")
                .markdownIgnoreLabels,
            std::vector<std::string>{"t"});
  // Because U+0130 does not fold to 'i', that key is unknown, and its number is skipped instead of
  // failing as a wrong type for a string field.
  EXPECT_EQ(parsed("{\"parseLanguage\":\"x\",\"parseLanguage\u0130\":1}").parseLanguage, "x");
  // Unknown keys are skipped together with their nested values, including a "}" inside a string,
  // which must not close the object.
  EXPECT_EQ(parsed(R"({"foo":1,"bar":{"deep":[1,{"x":null}],"s":"}"},"baz":"\u0041"})"), OCROptions{});

  // null means "not given": optional values go, texts stay.
  auto o = parsed(R"({"textDetThresh":0.5,"textDetThresh":null,"modelSize":"a","modelSize":null,
                      "markdownIgnoreLabels":["x"],"markdownIgnoreLabels":null})");
  EXPECT_FALSE(o.textDetThresh);
  EXPECT_EQ(o.modelSize, "a");
  EXPECT_TRUE(o.markdownIgnoreLabels.empty());
  // An invalid UTF-8 byte in a string value becomes U+FFFD.
  EXPECT_EQ(parsed("{\"parseLanguage\":\"a\xffz\"}").parseLanguage, "a\ufffdz");
}

TEST(Options, RefusesMalformedTextAndWrongTypes) {
  struct Case {
    std::string text, error;
  };
  // Builds the expected message for a value of the wrong type under a known key.
  auto field = [](std::string value, std::string key, std::string type) {
    return "json: cannot unmarshal " + value + " into Go struct field ocrOptions." + key + " of type " + type;
  };
  // Tops that are not objects, trailing data and syntax errors come first. A type error names the
  // field as the table spells it, and for numbers it quotes the literal, cut after 64 bytes.
  const Case cases[] = {
      {"[]", "json: cannot unmarshal array into Go value of type main.ocrOptions"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type main.ocrOptions"},
      {"1", "json: cannot unmarshal number into Go value of type main.ocrOptions"},
      {"true", "json: cannot unmarshal bool into Go value of type main.ocrOptions"},
      {R"({"modelSize":"server"} x)", "invalid character 'x' after top-level value"},
      {R"({"modelSize":"server"}{})", "invalid character '{' after top-level value"},
      {R"({"modelSize":"server")", "unexpected end of JSON input"},
      {R"({"foo":01})", "invalid character '1' after object key:value pair"},
      {R"({modelSize:1})", "invalid character 'm' looking for beginning of object key string"},
      // A syntax error anywhere comes before a type error.
      {R"({"modelSize":1,"x":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"useTextlineOrientation":"yes"})", field("string", "useTextlineOrientation", "bool")},
      {R"({"useDocUnwarping":1})", field("number", "useDocUnwarping", "bool")},
      {R"({"returnBoxes":[true]})", field("array", "returnBoxes", "bool")},
      {R"({"textDetLimitSideLen":1.5})", field("number 1.5", "textDetLimitSideLen", "int64")},
      {R"({"textDetLimitSideLen":1e3})", field("number 1e3", "textDetLimitSideLen", "int64")},
      {R"({"textDetLimitSideLen":9223372036854775808})",
       field("number 9223372036854775808", "textDetLimitSideLen", "int64")},
      {R"({"textDetLimitSideLen":"960"})", field("string", "textDetLimitSideLen", "int64")},
      {R"({"textDetThresh":1e400})", field("number 1e400", "textDetThresh", "float64")},
      {R"({"textDetUnclipRatio":-1e309})", field("number -1e309", "textDetUnclipRatio", "float64")},
      {R"({"textDetBoxThresh":true})", field("bool", "textDetBoxThresh", "float64")},
      {R"({"modelSize":1})", field("number", "modelSize", "string")},
      {R"({"parseLanguage":{}})", field("object", "parseLanguage", "string")},
      {R"({"markdownIgnoreLabels":"table"})", field("string", "markdownIgnoreLabels", "[]string")},
      {R"({"markdownIgnoreLabels":["a",1]})", field("number", "markdownIgnoreLabels", "string")},
      // A long number is quoted only up to 64 bytes, so a megabyte of digits
      // does not come back whole.
      {R"({"textDetThresh":)" + std::string(1000000, '9') + "}",
       field("number " + std::string(64, '9') + "...", "textDetThresh", "float64")},
      {R"({"textDetLimitSideLen":0.)" + std::string(100, '5') + "}",
       field("number 0." + std::string(62, '5') + "...", "textDetLimitSideLen", "int64")},
      // The key as the table names it, and the first wrong value wins.
      {R"({"TEXTDETTHRESH":"x","modelSize":1})", field("string", "textDetThresh", "float64")},
  };
  for (const auto& c : cases) {
    auto o = parseOCROptions(c.text);
    ASSERT_FALSE(o) << c.text;
    EXPECT_EQ(o.error().message, c.error) << c.text;
  }
}

TEST(Options, ApplyTakesValuesAsGivenAndIgnoresTheRest) {
  Config start;
  start.useDocUnwarping = true;

  // Empty options leave every setting as start had it, including the defaults "ultra" and 1600.
  Config same = applyOptions(start, OCROptions{});
  EXPECT_EQ(same.modelSize, "ultra");
  EXPECT_EQ(same.detLimitLen, 1600);
  EXPECT_TRUE(same.useDocUnwarping);

  OCROptions o;
  // Values are taken as given: texts are neither trimmed nor lower-cased, and negative or extreme
  // thresholds are kept.
  o.modelSize = " Server ";
  o.textDetLimitType = "max";
  o.textDetLimitSideLen = 960;
  o.textDetThresh = -1;
  o.textDetBoxThresh = 0;
  o.textDetUnclipRatio = 1e300;
  o.useDocOrientationClassify = true;
  o.useDocUnwarping = false;
  o.useTextlineOrientation = true;
  o.parseLanguage = "LATIN";
  o.returnBoxes = true;
  o.textRecScoreThresh = 0.9;
  o.markdownIgnoreLabels = {"table"};
  Config c = applyOptions(start, o);
  EXPECT_EQ(c.modelSize, " Server ");
  EXPECT_EQ(c.detLimitType, "max");
  EXPECT_EQ(c.detLimitLen, 960);
  EXPECT_EQ(c.detThresh, -1);
  EXPECT_EQ(c.detBoxThresh, 0);
  EXPECT_EQ(c.detUnclipRatio, 1e300);
  EXPECT_TRUE(c.useDocOrientationClassify);
  EXPECT_FALSE(c.useDocUnwarping);
  EXPECT_TRUE(c.useTextlineOrientation);
  EXPECT_EQ(c.parseLanguage, "LATIN");
  // Fields that the options do not touch keep start's values.
  EXPECT_EQ(c.detMinSize, start.detMinSize);
  EXPECT_EQ(c.maxBytes, start.maxBytes);
  EXPECT_TRUE(start.useDocUnwarping);  // the original is untouched

  // A side length of zero or below is ignored, so the default 1600 stays.
  for (int64_t side : {0, -5}) {
    OCROptions ignored;
    ignored.textDetLimitSideLen = side;
    EXPECT_EQ(applyOptions(start, ignored).detLimitLen, 1600) << side;
  }
}

TEST(Query, ReadsLikeUrlParseQuery) {
  // A pair with a bad percent escape, or with a semicolon in its key, is dropped. "flag" without
  // '=' gets an empty value, "&&" yields nothing, and "=v" gives the empty key. get returns a
  // key's first value, or "" when the key is absent.
  QueryValues q = parseQuery("boxes=0&boxes=1&options=%7B%22a%22%3A1%7D&sp=a+b%20c&bad=%zz&x;y=1&&flag&=v");
  EXPECT_EQ(q.get("boxes"), "0");
  EXPECT_EQ(q.get("options"), "{\"a\":1}");
  EXPECT_EQ(q.get("sp"), "a b c");
  EXPECT_EQ(q.first("bad"), nullptr);
  EXPECT_EQ(q.first("x;y"), nullptr);
  ASSERT_NE(q.first("flag"), nullptr);
  EXPECT_EQ(q.get("flag"), "");
  EXPECT_EQ(q.get(""), "v");
  EXPECT_EQ(q.get("missing"), "");
}

// ---- Intake -------------------------------------------------------------

struct Request {
  std::string contentType, header, query, body;
  std::string bodyError = "";  // the body reader fails at the end with this
  size_t served = 0;      // body bytes read

  // A fresh reader is built on each call, so served counts only this read; 5-byte pieces make the
  // limit checks fall across read boundaries.
  std::expected<OCRPayload, PayloadError> read(int64_t limit) {
    RequestView view{contentType, header, query, bodyReader(body, 5, bodyError, &served)};
    return testing::runToEnd(readOCRPayload(view, limit));
  }
};

// Parts for the boundary "B", with no Content-Type line of their own.
std::string part(std::string_view disposition, std::string_view content) {
  return "--B\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" +
         std::string(content) + "\r\n";
}

Request multipart(std::string parts) {
  // Appends the closing delimiter, so callers pass only the parts.
  return Request{"multipart/form-data; boundary=B", "", "", parts + "--B--\r\n"};
}

TEST(Intake, RawBodyUpToTheLimit) {
  // Any Content-Type other than multipart/form-data is taken as a raw body, even one containing
  // "multipart".
  for (const char* type : {"", "image/png", "application/octet-stream", "text/multipart/x"}) {
    Request r{type, "", "", "0123456789"};
    auto p = r.read(10);
    ASSERT_TRUE(p) << type << ": " << p.error().error.message;
    EXPECT_EQ(std::string(p->bytes.begin(), p->bytes.end()), "0123456789");
    EXPECT_EQ(p->fileName, "");
    EXPECT_EQ(p->options, OCROptions{});
  }
  // One byte more is refused, and nothing beyond limit+1 is read.
  Request longer{"", "", "", std::string(1000, 'x')};
  auto p = longer.read(9);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().error.message, "payload too large");
  // For limit 9, limit + 1 is 10 bytes, exactly two 5-byte reads, so served stops at 10.
  EXPECT_EQ(longer.served, 10u);

  struct Case {
    std::string body;
    int64_t limit;
    bool ok;
  };
  // A limit of 0 admits only an empty body, a negative limit refuses even that, and the int64
  // maximum still admits a short body.
  const Case limits[] = {{"", 0, true}, {"x", 0, false}, {"", -1, false},
                         {"xyz", std::numeric_limits<int64_t>::max(), true}};
  for (const auto& c : limits) {
    Request r{"", "", "", c.body};
    EXPECT_EQ(r.read(c.limit).has_value(), c.ok) << c.body << " " << c.limit;
  }

  // The reader's own error passes through unchanged.
  Request broken{"", "", "", "abc", "i/o timeout"};
  p = broken.read(10);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().error.message, "i/o timeout");
}

TEST(Intake, RawOptionsFromHeaderThenQuery) {
  // For a raw body, the options header wins over the query.
  Request both{"", R"({"modelSize":"header"})", "options=%7B%22modelSize%22%3A%22query%22%7D", "x"};
  EXPECT_EQ(both.read(10)->options.modelSize, "header");
  Request queryOnly{"", "", "options=%7B%22modelSize%22%3A%22query%22%7D", "x"};
  EXPECT_EQ(queryOnly.read(10)->options.modelSize, "query");
  // Bad options in the header fail the whole read.
  Request bad{"", "{\"modelSize\":1}", "", "x"};
  auto p = bad.read(10);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().error.message,
            "json: cannot unmarshal number into Go struct field ocrOptions.modelSize of type string");
  // A too large body is reported before its options are looked at.
  Request both_bad{"", "{", "", "xx"};
  EXPECT_EQ(both_bad.read(1).error().error.message, "payload too large");
}

TEST(Intake, MultipartChoosesImageThenFile) {
  // A file "image" wins over an earlier "file", and the first "image" wins over a later one; the
  // client's path is cut to its base name.
  auto p = multipart(part("name=file; filename=f.png", "FILE") +
                     part(R"(name=image; filename="scans\page.png")", "IMAGE") +
                     part("name=image; filename=second.png", "SECOND"))
               .read(100);
  ASSERT_TRUE(p) << p.error().error.message;
  EXPECT_EQ(std::string(p->bytes.begin(), p->bytes.end()), "IMAGE");
  EXPECT_EQ(p->fileName, "page.png");

  // A text field named "image" does not count, so "file" is used; its extended filename* is
  // decoded and then cut to its base name.
  p = multipart(part("name=image", "not a file") +
                part(R"(name=file; filename="f.png"; filename*=UTF-8''scans%2F%E4%B8%AD.png)", "FILE"))
          .read(100);
  ASSERT_TRUE(p) << p.error().error.message;
  EXPECT_EQ(std::string(p->bytes.begin(), p->bytes.end()), "FILE");
  EXPECT_EQ(p->fileName, "中.png");

  // With neither a file "image" nor a file "file", the read is refused, and no file name is known
  // yet.
  p = multipart(part("name=image", "not a file") + part("name=other; filename=o.png", "O")).read(100);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().error.message, "missing image file");
  EXPECT_EQ(p.error().fileName, "");

  Request upper = multipart(part("name=image; filename=a.png", "A"));
  upper.contentType = "MULTIPART/FORM-DATA; BOUNDARY=B";
  // The type and the parameter name match without regard to case.
  EXPECT_TRUE(upper.read(100));
}

TEST(Intake, MultipartErrorsCarryTheFileName) {
  const std::string image = part(R"(name=image; filename="dir/p.png")", std::string(20, 'i'));
  // A 20-byte image passes a limit of exactly 20.
  auto exact = multipart(image).read(20);
  ASSERT_TRUE(exact) << exact.error().error.message;
  EXPECT_EQ(exact->bytes.size(), 20u);

  // At limit 19 the size error wins even though the later options field is malformed, and it
  // carries the image's base name.
  auto large = multipart(image + part("name=options", "{bad")).read(19);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().error.message, "payload too large");
  EXPECT_EQ(large.error().fileName, "p.png");

  auto badOptions = multipart(image + part("name=options", "{bad")).read(100);
  ASSERT_FALSE(badOptions);
  EXPECT_EQ(badOptions.error().error.message,
            "invalid character 'b' looking for beginning of object key string");
  EXPECT_EQ(badOptions.error().fileName, "p.png");

  Request mixed = multipart(image);
  mixed.contentType = "multipart/mixed; boundary=B";
  // A refused Content-Type comes before any part is read, so no file name is attached.
  auto refused = mixed.read(100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message, "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(refused.error().fileName, "");
}

// A form is read no further than its upload passing the limit, or than the
// limit plus the reserve for text fields and headers in all, even a chunked
// form without end.
TEST(Intake, FormsWithoutEndAreReadOnlyAsFarAsTheLimitsNeed) {
  const int64_t limit = 1000;
  // bound is the most any form may take in all: the limit plus the reserve for text fields and
  // headers.
  const size_t bound = limit + kFormMemoryReserve;
  const size_t oneRead = 64 << 10;
  auto fileHead = [](std::string_view name) {
    return "--B\r\nContent-Disposition: form-data; name=" + std::string(name) + "; filename=" + std::string(name) +
           ".png\r\n\r\n";
  };
  struct Case {
    std::string name, head, error, fileName;
    size_t maxServed;
  };
  const Case cases[] = {
      {"image", fileHead("image"), "payload too large", "image.png", fileHead("image").size() + limit + 1 + oneRead},
      {"image after a small file", part("name=file; filename=f.png", "F") + fileHead("image"), "payload too large",
       "image.png", 200 + limit + 1 + oneRead},
      // A file "image" may still follow these, so they are read on.
      {"file", fileHead("file"), "payload too large", "", bound + 1},
      {"second image", part("name=image; filename=i.png", "I") + fileHead("image"), "payload too large", "",
       bound + 1},
      {"other file", fileHead("other"), "payload too large", "", bound + 1},
      {"part without a name", "--B\r\nContent-Disposition: form-data\r\n\r\n", "payload too large", "", bound + 1},
      // Text fields overrun the memory budget first, and say so.
      {"text field", "--B\r\nContent-Disposition: form-data; name=options\r\n\r\n", "multipart: message too large",
       "", bound + 1},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {oneRead, size_t{4093}}) {  // the answer must not depend on how the body arrives
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
      size_t served = 0;
      int64_t limited = -1;
      RequestView view{"multipart/form-data; boundary=B", "", "",
                       testing::endlessBodyReader(c.head, 'x', chunk, &served),
                       [&](int64_t maxBytes) { limited = maxBytes; }};
      auto p = testing::runToEnd(readOCRPayload(view, limit));
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().error.message, c.error);
      EXPECT_EQ(p.error().fileName, c.fileName);
      EXPECT_LE(served, c.maxServed);
      EXPECT_EQ(limited, static_cast<int64_t>(bound));
    }
  }

  // A form of exactly the bound passes, one more byte does not.
  const std::string image = part("name=image; filename=i.png", std::string(limit, 'i'));
  const std::string file = part("name=file; filename=f.png", std::string(limit + 5, 'f'));
  const std::string end = "--B--\r\n";
  const std::string otherHead = "--B\r\nContent-Disposition: form-data; name=other; filename=o\r\n\r\n";
  // pad makes the body exactly bound bytes long: an image of limit bytes, a file of limit + 5
  // (over the limit, but not the one chosen), the other part's head, pad bytes, CRLF and the
  // closing delimiter.
  const size_t pad = bound - image.size() - file.size() - otherHead.size() - 2 - end.size();
  for (size_t extra : {0, 1}) {
    const std::string body = image + file + otherHead + std::string(pad + extra, 'o') + "\r\n" + end;
    ASSERT_EQ(body.size(), bound + extra);
    RequestView view{"multipart/form-data; boundary=B", "", "", bodyReader(body, oneRead)};
    auto p = testing::runToEnd(readOCRPayload(view, limit));
    if (extra == 0) {
      ASSERT_TRUE(p) << p.error().error.message;
      EXPECT_EQ(std::string(p->bytes.begin(), p->bytes.end()), std::string(limit, 'i'));
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().error.message, "payload too large");
    }
  }
}

// The body's own limit (a chunk declared beyond what is left) refuses it
// the way too long a body is refused, raw or a form, wherever it comes.
TEST(Intake, BodyRefusedBeyondItsLimitIsTooLarge) {
  const std::string options = part("name=options", "{}");
  struct Case {
    std::string contentType, before;
    int64_t limit;
  };
  const Case cases[] = {
      {"", "abc", 5},
      {"multipart/form-data; boundary=B", options, 5 + kFormMemoryReserve},
      {"multipart/form-data; boundary=B", options + "--B\r\nContent-Disposition: form-data; name=image; filename=a",
       5 + kFormMemoryReserve},
      {"multipart/form-data; boundary=B", options + "--B\r\nContent-Disposition: form-data; name=image; "
                                                    "filename=a\r\n\r\nab", 5 + kFormMemoryReserve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // The pair holds the inner reader and the limit recorded for the body, shared with the lambdas
    // below.
    auto source = std::make_shared<std::pair<BodyReader, int64_t>>(bodyReader(c.before, 4), -1);
    // When the given bytes run out, the wrapper fails with kTooLarge instead of returning 0. The
    // refusal therefore arrives inside a raw body, after the options field, inside a header or
    // inside file data.
    BodyReader refusing = [source](std::span<uint8_t> buf) -> asio::awaitable<Result<size_t>> {
      auto n = co_await source->first(buf);
      if (n && *n == 0) co_return fail("payload too large", ErrorKind::kTooLarge);
      co_return n;
    };
    RequestView view{c.contentType, "", "", refusing, [&](int64_t maxBytes) { source->second = maxBytes; }};
    auto p = testing::runToEnd(readOCRPayload(view, 5));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().error.message, "payload too large");
    // A raw body is given the limit 5 itself, and a form is given 5 plus the reserve.
    EXPECT_EQ(source->second, c.limit);
  }
}

TEST(Intake, MultipartOptionsFromQueryThenFieldThenHeader) {
  const std::string image = part("name=image; filename=a.png", "A");
  const std::string field = part("name=options", R"({"modelSize":"field"})");
  const std::string fromQuery = "options=%7B%22modelSize%22%3A%22query%22%7D";
  const std::string header = R"({"modelSize":"header"})";
  struct Case {
    std::string parts, header, query, want;
  };
  // The query comes first, then the options field, then the header. A field holding one space
  // counts as given and yields no options, so the header is not used. Only the first query value
  // is looked at: an empty one hides the field but not the header, and "x" after it is never
  // parsed.
  const Case cases[] = {
      {image + field, header, fromQuery, "query"},
      {image + field, header, "", "field"},
      {image + part("name=options", " "), header, "", ""},  // blank, yet not empty
      {image, header, "", "header"},
      {image, "", fromQuery, "query"},
      // An empty "options" in the query hides the field; the header comes next.
      {image + field, header, "options=", "header"},
      {image + field, "", "options=&options=x", ""},
  };
  for (const auto& c : cases) {
    Request r = multipart(c.parts);
    r.header = c.header;
    r.query = c.query;
    auto p = r.read(100);
    ASSERT_TRUE(p) << c.query << ": " << p.error().error.message;
    EXPECT_EQ(p->options.modelSize, c.want) << c.query;
  }
}

}  // namespace
}  // namespace glyphd
