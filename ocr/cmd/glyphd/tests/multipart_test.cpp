/*
 * Tests the multipart form parser from start to finish. Each test builds a body with the boundary
 * "XyZ", feeds it through bodyReader in pieces of a chosen size, drives the coroutine with
 * runToEnd, and checks the resulting MultipartForm or its exact error message. Helpers read a
 * FormFile back whole and count directory entries and open descriptors, so the spooling test can
 * see whether its temporary file is unlinked and later closed. parseMediaType and baseName are
 * tested on their own, apart from any body.
 */
#include "multipart.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/body_reader.h"
#include "support/scratch_dir.h"

namespace glyphd {
namespace {

using testing::bodyReader;
using testing::runToEnd;

// Every body here is parsed under this Content-Type, so its boundary must match the "--XyZ" lines
// that part() and kEnd write.
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// One part of a body with the boundary "XyZ": its disposition and content.
std::string part(std::string_view disposition, std::string_view content) {
  // Each part ends with the CRLF that belongs before the next delimiter, so parts can be joined
  // directly and closed with kEnd.
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}

// The closing delimiter; a test puts epilogue text after it, which the parser must skip.
constexpr const char* kEnd = "--XyZ--\r\n";

// The defaults give a 1 MiB budget, reads of up to 1 MiB (most bodies arrive in one read) and no
// file cap; tests lower one of them at a time.
Result<MultipartForm> parse(const std::string& body, int64_t maxMemory = 1 << 20,
                            size_t chunk = 1 << 20, int64_t maxFileSize = INT64_MAX) {
  return runToEnd(parseMultipartForm(kType, bodyReader(body, chunk), maxMemory, maxFileSize));
}

std::string contents(const FormFile& f) {
  // Asking for INT64_MAX bytes reads the whole file; on error the test is marked failed and the
  // empty string makes the caller's comparison fail too.
  auto bytes = f.read(INT64_MAX);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Open descriptors of this process whose file lies in `dir`.
size_t openFilesIn(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[4096];
    // readlink does not add a terminating NUL, so only len bytes are compared; entries such as "."
    // fail here with -1 and add nothing.
    ssize_t len = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target);
    // The trailing slash keeps a sibling directory whose name merely begins with dir from
    // matching.
    n += len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with(dir + "/");
  }
  closedir(d);
  return n;
}

TEST(MediaType, ParsesTypeAndParameters) {
  struct Case {
    std::string in, type;
    std::map<std::string, std::string> params;
  };
  // Types and parameter names come back lower-cased while values keep their case, and surrounding
  // Unicode spaces are trimmed. An extended filename* replaces the plain filename, and numbered
  // pieces are joined. Unlike "x=1; X=2" in the next test, a name repeated with the same empty
  // value is accepted.
  const Case cases[] = {
      {"Multipart/Form-Data; Boundary=AbC", "multipart/form-data", {{"boundary", "AbC"}}},
      {" text/plain ;charset=utf-8; ", "text/plain", {{"charset", "utf-8"}}},
      {"\u00a0Text/Plain\u3000;\u00a0charset = x", "text/plain", {{"charset", "x"}}},
      {R"(form-data; name="image"; filename="a \"b\".png")", "form-data",
       {{"name", "image"}, {"filename", "a \"b\".png"}}},
      // A Windows path sent with bare backslashes keeps them.
      {R"(form-data; name=f; filename="C:\scans\page.png")", "form-data",
       {{"name", "f"}, {"filename", R"(C:\scans\page.png)"}}},
      {R"(form-data; filename="plain.png"; filename*=UTF-8''%E4%B8%AD%20x.png)", "form-data",
       {{"filename", "中 x.png"}}},
      {R"(form-data; filename*0="long-"; filename*1*=%E2%82%AC.png)", "form-data",
       {{"filename", "long-€.png"}}},
      // An unknown charset leaves the plain value alone.
      {R"(form-data; filename="p.png"; filename*=latin1''x.png)", "form-data", {{"filename", "p.png"}}},
      {R"(form-data; name=""; name="")", "form-data", {{"name", ""}}},
  };
  for (const auto& c : cases) {
    auto mt = parseMediaType(c.in);
    // ASSERT stops at the first input that fails, because dereferencing mt afterwards would be
    // invalid.
    ASSERT_TRUE(mt) << c.in << ": " << mt.error().message;
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
}

TEST(MediaType, RefusesMalformedValues) {
  struct Case {
    std::string in, error;
  };
  // Each malformed value must fail with exactly this message; in the last case "x" and "X" clash
  // because names compare without case.
  const Case cases[] = {
      {"", "mime: no media type"},
      {"a b", "mime: expected slash after first token"},
      {"a/", "mime: expected token after slash"},
      {"a/b c", "mime: unexpected content after media subtype"},
      {"a/b; x", "mime: invalid media parameter"},
      {"a/b; x=", "mime: invalid media parameter"},
      {R"(a/b; x="open)", "mime: invalid media parameter"},
      {"a/b; x=1; X=2", "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    auto mt = parseMediaType(c.in);
    ASSERT_FALSE(mt) << c.in;
    EXPECT_EQ(mt.error().message, c.error) << c.in;
  }
}

TEST(MediaType, BaseNameKeepsTheLastElement) {
  // '/' and '\' both separate elements, and a trailing separator is dropped first, so "dir/" gives
  // "dir" and ".." stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"page.png", "page.png"},          {"scans/page.png", "page.png"},
      {R"(scans\page.png)", "page.png"}, {R"(C:\a/b\c.png)", "c.png"},
      {"dir/", "dir"},                   {"/", "\\"},
      {"..", ".."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(baseName(in), want) << in;
}

TEST(Multipart, ReadsFieldsAndFilesInAnyChunking) {
  // File data holding line breaks and near-boundaries, a preamble, a part
  // without a name, a part that is no form data, and an empty file.
  const std::string data = "\r\n--XyZx\r\n--XyZ-\r\n--Xy\r\nend\n";
  const std::string body = "preamble line\r\n" + part(R"(form-data; name="options")", "{\"a\":1}") +
                           part(R"(form-data; name="image"; filename="C:\scans\p.png")", data) +
                           part("form-data", "nameless") + part("attachment; name=x", "other") +
                           part(R"(form-data; name="file"; filename="e.bin")", "") +
                           part(R"(form-data; name="options")", "second") + kEnd + "epilogue";
  // Pieces of 1, 2, 3 and 7 bytes split the delimiters and CRLFs at every offset, and 1 MiB
  // delivers the body in one read; every split must give the same form.
  for (size_t chunk : {1, 2, 3, 7, 64, 1 << 20}) {
    auto form = parse(body, 1 << 20, chunk);
    ASSERT_TRUE(form) << chunk << ": " << form.error().message;
    // Only the two "options" parts become values: the nameless part and the "attachment" part are
    // dropped. value() returns the first match, and values keeps body order.
    ASSERT_EQ(form->values.size(), 2u);
    EXPECT_EQ(*form->value("options"), "{\"a\":1}");
    EXPECT_EQ(form->values[1].second, "second");
    ASSERT_EQ(form->files.size(), 2u);
    const FormFile* image = form->file("image");
    ASSERT_NE(image, nullptr);
    // Only the base name of the client's Windows path is kept.
    EXPECT_EQ(image->fileName(), "p.png");
    EXPECT_EQ(contents(*image), data);
    // An empty file part still counts as a file, with size zero.
    EXPECT_EQ(form->file("file")->size(), 0);
    EXPECT_EQ(form->value("x"), nullptr);
  }
}

TEST(Multipart, AcceptsBareLineFeedsAndAMissingFinalLineEnd) {
  // Bare LF line ends and a closing delimiter with no line end after it must still parse.
  std::string lf = "--XyZ\nContent-Disposition: form-data; name=a\n\nvalue\n--XyZ--";
  auto form = parse(lf);
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(*form->value("a"), "value");

  // No blank line before the first boundary, and header values folded.
  std::string folded =
      "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=b\r\n\r\n--XyZ--  \r\n";
  form = parse(folded);
  ASSERT_TRUE(form) << form.error().message;
  // A part with no body gives an empty value, not a missing one.
  EXPECT_EQ(*form->value("b"), "");
}

TEST(Multipart, SpoolsFilesBeyondTheMemoryBudgetToAnUnlinkedFile) {
  testing::ScratchDir tmp;
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  // TMPDIR is pointed at the scratch directory so that spooled files can be observed there; it is
  // restored at the end.
  setenv("TMPDIR", tmp.path().c_str(), 1);

  std::string small(60, 's'), big(5000, 'b'), second(3000, 'c');
  // The big file cycles through the alphabet so that data read from the wrong offset would not
  // compare equal.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  const std::string body = part("form-data; name=small; filename=s", small) +
                           part("form-data; name=image; filename=big", big) +
                           part("form-data; name=file; filename=second", second) + kEnd;
  {
    // With a 100-byte budget and 5-byte reads, the 60-byte file stays in memory, while the 5000-
    // and 3000-byte files do not fit and go to disk.
    auto form = parse(body, 100, 5);
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(contents(*form->file("small")), small);
    EXPECT_EQ(contents(*form->file("image")), big);
    EXPECT_EQ(contents(*form->file("file")), second);
    // A bounded read of a spooled file returns only the first 10 bytes asked for.
    auto head = form->file("image")->read(10);
    ASSERT_TRUE(head);
    EXPECT_EQ(std::string(head->begin(), head->end()), big.substr(0, 10));
    // One temporary file holds both big files; it has no name in the
    // directory even while in use, and closes with the form.
    EXPECT_EQ(openFilesIn(tmp.path()), 1u);
    EXPECT_EQ(entriesIn(tmp.path()), 0u);
  }
  // Leaving the scope destroys the form, and its descriptor must be gone with it.
  EXPECT_EQ(openFilesIn(tmp.path()), 0u);
  EXPECT_EQ(entriesIn(tmp.path()), 0u);

  // Data beyond maxFileSize is read but not kept.
  auto form = parse(body, 100, 1 << 20, 1001);
  ASSERT_TRUE(form) << form.error().message;
  // With a cap of 1001, the 5000-byte file keeps exactly its first 1001 bytes, while the 60-byte
  // file is under the cap and stays whole.
  EXPECT_EQ(contents(*form->file("image")), big.substr(0, 1001));
  EXPECT_EQ(contents(*form->file("small")), small);

  // TMPDIR goes back to its earlier value, or is removed if it was unset.
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(Multipart, LimitsTextFieldsAndHeadersToTheBudgetPlusTenMegabytes) {
  const int64_t maxMemory = 1000;
  // Each text part costs its name, 200 bytes of bookkeeping and its value.
  int64_t fits = maxMemory + kFormMemoryReserve - 1 - 200;
  auto ok = parse(part("form-data; name=a", std::string(static_cast<size_t>(fits), 'v')) + kEnd,
                  maxMemory);
  ASSERT_TRUE(ok) << ok.error().message;
  auto tooBig = parse(part("form-data; name=a", std::string(static_cast<size_t>(fits) + 1, 'v')) + kEnd,
                      maxMemory);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message, "multipart: message too large");

  // A huge header line is refused too; a huge file is not (it is spooled).
  std::string hugeHeader = "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Long: " +
                           std::string(kFormMemoryReserve + maxMemory, 'h') + "\r\n\r\nv\r\n" + kEnd;
  auto header = parse(hugeHeader, maxMemory);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message, "multipart: message too large");
  // A file bigger than the reserve is spooled instead of being charged to the text budget, so it
  // keeps its full size.
  auto file = parse(part("form-data; name=f; filename=f", std::string(kFormMemoryReserve + 10, 'f')) + kEnd,
                    maxMemory);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->file("f")->size(), kFormMemoryReserve + 10);

  std::string many;
  // Under the 1 MiB default, 1001 empty parts cost about 201 bytes each, far below the budget, yet
  // they are refused; the number of parts is capped as well as their bytes.
  for (int i = 0; i < 1001; i++) many += part("form-data; name=p", "");
  auto parts = parse(many + kEnd);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message, "multipart: message too large");
}

// The first file "image" that fills its cap ends the parse there, even in a
// body without end; files of other names, and later files "image", do not.
TEST(Multipart, StopsAfterTheFirstNamedFileFillsItsCap) {
  // Neither part here is a file "image": one is a file named "file", and the other is only a text
  // field named "image".
  const std::string before =
      part("form-data; name=file; filename=f", std::string(100, 'f')) + part("form-data; name=image", "a text field");
  const std::string small = part("form-data; name=image; filename=small", "s");
  const std::string big = "--XyZ\r\nContent-Disposition: form-data; name=image; filename=big\r\n\r\n";

  // "small" is the first file "image" and fills nothing: the whole form is read.
  const std::string whole = before + small + big + std::string(100, 'b') + "\r\n" + part("form-data; name=after", "v") + kEnd;
  // The cap is 10 and the stop name is "image". The 100-byte "file" is cut to 10 bytes without
  // ending the parse, so "file", "small" and "big" all appear.
  auto form = runToEnd(parseMultipartForm(kType, bodyReader(whole, 7), 1 << 20, 10, "image"));
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->files.size(), 3u);
  EXPECT_EQ(contents(*form->file("file")), std::string(10, 'f'));
  EXPECT_NE(form->value("after"), nullptr);

  // Without "small", the first file "image" is "big", and its body never
  // ends: the parse ends once it has 10 bytes, one read later at most.
  for (int64_t maxMemory : {int64_t{1} << 20, int64_t{0}}) {  // kept in memory, spooled
    size_t served = 0;
    form = runToEnd(
        parseMultipartForm(kType, testing::endlessBodyReader(before + big, 'b', 7, &served), maxMemory, 10, "image"));
    ASSERT_TRUE(form) << form.error().message;
    // The files are "file" and the truncated "big"; the text field "image" never counts as a file.
    ASSERT_EQ(form->files.size(), 2u);
    EXPECT_EQ(form->files.back().second.fileName(), "big");
    EXPECT_EQ(contents(form->files.back().second), std::string(10, 'b'));
    // The bound works out to the prefix, plus the 10 kept bytes, plus one more 7-byte read.
    EXPECT_LE(served, before.size() + big.size() + 10 + 7);
  }
}

TEST(Multipart, RefusesOtherTypesAndMalformedBodies) {
  struct Case {
    std::string contentType, body, error;
  };
  const std::string cd = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n";
  // A bare "boundary" fails media parsing and is reported as the wrong type. A body that never
  // reaches a delimiter, or that stops right after one, gives "NextPart: EOF". A body cut inside a
  // part or its headers gives "unexpected EOF". Long lines are quoted only in part, then marked
  // with "...".
  const Case cases[] = {
      {"multipart/mixed; boundary=XyZ", kEnd, "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary", kEnd, "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", kEnd, "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", kEnd, "multipart: boundary is empty"},
      {kType, "", "multipart: NextPart: EOF"},
      {kType, "no boundary at all\r\n", "multipart: NextPart: EOF"},
      {kType, cd + "\r\nvalue", "unexpected EOF"},
      {kType, cd + "\r\nvalue\r\n--XyZ", "multipart: NextPart: EOF"},
      {kType, cd + "\r\nvalue\r\n--XyZ\r\n", "unexpected EOF"},
      {kType, cd, "unexpected EOF"},
      {kType, cd + "\r\nv\r\n--XyZ junk\r\n", "multipart: expecting a new Part; got line \"--XyZ junk\\r\\n\""},
      {kType, cd + "\r\nv\r\n--XyZ--\r\n", ""},
      {kType, "--XyZ\r\n no colon\r\n\r\n", "malformed MIME header initial line:  no colon"},
      {kType, "--XyZ\r\nno colon\r\n\r\n", "malformed MIME header: missing colon: \"no colon\""},
      {kType, "--XyZ\r\nBad Key\x01: v\r\n\r\n", "malformed MIME header line: Bad Key\x01: v"},
      {kType, "--XyZ\r\nKey: v\x7f\r\n\r\n", "malformed MIME header line: Key: v\x7f"},
      // A long line is quoted only up to 64 bytes.
      {kType, cd + "\r\nv\r\n--XyZ " + std::string(100, 'j') + "\r\n",
       "multipart: expecting a new Part; got line \"--XyZ " + std::string(58, 'j') + "\"..."},
      {kType, "--XyZ\r\n " + std::string(100, 'x') + "\r\n\r\n",
       "malformed MIME header initial line:  " + std::string(63, 'x') + "..."},
      {kType, "--XyZ\r\nKey: \x01" + std::string(100, 'v') + "\r\n\r\n",
       "malformed MIME header line: Key: \x01" + std::string(58, 'v') + "..."},
  };
  for (const auto& c : cases) {
    // Pieces of 3 bytes cut the delimiters and header lines at odd places.
    auto form = runToEnd(parseMultipartForm(c.contentType, bodyReader(c.body, 3), 1 << 20));
    // An empty expected error marks the one well-formed body, which must parse.
    if (c.error.empty()) {
      EXPECT_TRUE(form) << c.body;
      continue;
    }
    ASSERT_FALSE(form) << c.body;
    EXPECT_EQ(form.error().message, c.error) << c.body;
  }
}

TEST(Multipart, PassesBodyReadErrorsOn) {
  const std::string inPart = "--XyZ\r\nContent-Disposition: form-data; name=a; filename=a\r\n\r\npartial";
  // The reader returns "partial" in 4-byte pieces and then fails; an error inside a file part
  // comes back unchanged.
  auto form = runToEnd(parseMultipartForm(kType, bodyReader(inPart, 4, "i/o timeout"), 10));
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "i/o timeout");

  // Before any part is found, the same kind of reader error gets the prefix "multipart: NextPart:
  // ".
  form = runToEnd(parseMultipartForm(kType, bodyReader("", 4, "connection reset"), 10));
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "multipart: NextPart: connection reset");
}

}  // namespace
}  // namespace glyphd
