#include "multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "escape.h"
#include "files.h"
#include "utf8.h"

// g++ 12 takes the frames of asio's coroutines for memory freed by the wrong
// function once it inlines the start of one coroutine into another (the
// frame comes from aligned_alloc and goes back through asio's allocator,
// which frees it with free): a false alarm, silenced for this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace glyphd {

namespace {

constexpr size_t kBufferSize = 64 << 10;  // also the longest boundary line
constexpr size_t kCopyChunk = 32 << 10;
constexpr int64_t kMaxParts = 1000;
constexpr int64_t kMaxHeaderLines = 10000;
constexpr int64_t kHeaderOverhead = 400;  // per part header block
constexpr int64_t kEntryOverhead = 200;   // per header key and per form entry
constexpr int64_t kFileOverhead = 100;    // per file part
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

std::unexpected<Error> tooLarge() { return fail("multipart: message too large"); }

int64_t addSaturated(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? kInt64Max : std::numeric_limits<int64_t>::min();
  return sum;
}

bool isLinearSpace(char c) { return c == ' ' || c == '\t'; }

// Header lines lose blanks, tabs and line ends at both ends.
std::string_view trimHeaderSpace(std::string_view s) {
  auto space = [](char c) { return isLinearSpace(c) || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool validHeaderValueByte(unsigned char c) { return c >= 0x20 ? c != 0x7F : c == '\t'; }

}  // namespace

std::string baseName(std::string_view path) {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  if (path.empty()) return "\\";
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) i--;
  return std::string(path.substr(i));
}

// ---- The temporary file -------------------------------------------------

class SpoolFile {
 public:
  static Result<std::shared_ptr<SpoolFile>> create() {
    // Without a name from the start: nothing to remove, even after a crash.
    auto fd = unnamedTempFile("multipart");
    if (!fd) return fail(fd.error());
    return std::make_shared<SpoolFile>(*fd);
  }

  explicit SpoolFile(int fd) : fd_(fd) {}
  ~SpoolFile() { ::close(fd_); }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  Result<void> append(const uint8_t* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, data, n, end_);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("write temporary file: ") + std::strerror(errno));
      }
      data += w, n -= static_cast<size_t>(w), end_ += w;
    }
    return {};
  }

  int64_t end() const { return end_; }

  Result<void> readAt(int64_t offset, uint8_t* out, size_t n) const {
    while (n > 0) {
      ssize_t r = ::pread(fd_, out, n, offset);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(std::string("read temporary file: ") + std::strerror(errno));
      if (r == 0) return fail("unexpected EOF");
      out += r, n -= static_cast<size_t>(r), offset += r;
    }
    return {};
  }

 private:
  int fd_;
  int64_t end_ = 0;
};

Result<std::vector<uint8_t>> FormFile::read(int64_t maxBytes) const {
  size_t n = static_cast<size_t>(std::clamp<int64_t>(maxBytes, 0, size_));
  if (!spool_) return std::vector<uint8_t>(memory_.begin(), memory_.begin() + static_cast<ptrdiff_t>(n));
  std::vector<uint8_t> out(n);
  if (auto r = spool_->readAt(offset_, out.data(), n); !r) return fail(r.error());
  return out;
}

const std::string* MultipartForm::value(std::string_view name) const {
  for (auto& [k, v] : values) {
    if (k == name) return &v;
  }
  return nullptr;
}

const FormFile* MultipartForm::file(std::string_view name) const {
  for (auto& [k, f] : files) {
    if (k == name) return &f;
  }
  return nullptr;
}

// ---- The parser -------------------------------------------------------------

namespace {

// One part of the body being read: its headers and how far its body went.
struct Part {
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case keys
  int64_t headerSize = 0;  // as the memory budget counts it
  int64_t total = 0;       // body bytes delivered
  bool ended = false;      // the closing boundary was seen

  const std::string* header(std::string_view key) const {
    for (auto& [k, v] : headers) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

}  // namespace

class FormParser {
 public:
  FormParser(const BodyReader& body, std::string_view boundary)
      : body_(body),
        buf_(kBufferSize),
        nl_("\r\n"),
        nlDashBoundary_("\r\n--" + std::string(boundary)),
        dashBoundary_("--" + std::string(boundary)) {}

  asio::awaitable<Result<MultipartForm>> run(int64_t maxMemory, int64_t maxFileSize, std::string_view stopAfter);

 private:
  enum class LineEnd { kNewline, kEof, kError };
  // Takes the bytes of a part's body; its failure ends the form.
  using Sink = std::function<Result<void>(const uint8_t*, size_t)>;

  std::string_view buffered() const {
    return {reinterpret_cast<const char*>(buf_.data()) + r_, w_ - r_};
  }
  bool finished() const { return eof_ || readErr_.has_value(); }
  asio::awaitable<Result<bool>> fill();
  asio::awaitable<std::pair<std::string_view, LineEnd>> readSlice();
  asio::awaitable<Result<std::string>> readLine(int64_t limit);
  asio::awaitable<Result<int>> peekByte();

  // Moves to the next part (current_); false after the closing boundary.
  asio::awaitable<Result<bool>> nextPart(int64_t maxHeaderMemory, int64_t& maxHeaderLines);
  asio::awaitable<Result<void>> readHeaders(Part& part, int64_t maxMemory, int64_t& maxHeaderLines);
  bool isFinalBoundary(std::string_view line) const;
  bool isBoundaryDelimiterLine(std::string_view line);
  Result<std::optional<size_t>> takePart(Part& part, uint8_t* out, size_t n);
  asio::awaitable<Result<int64_t>> copyPart(Part& part, int64_t limit, const Sink& sink);

  const BodyReader& body_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  bool eof_ = false;
  std::optional<Error> readErr_;
  std::string nl_, nlDashBoundary_, dashBoundary_;
  int64_t partsRead_ = 0;
  std::optional<Part> current_;
};

// Reads more of the body into the buffer; false when nothing more comes (end
// of body or an error, kept in eof_ / readErr_).
asio::awaitable<Result<bool>> FormParser::fill() {
  if (finished()) co_return false;
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) co_return fail("bufio: buffer full");
  auto n = co_await body_(std::span(buf_).subspan(w_));
  if (!n) {
    readErr_ = n.error();
  } else if (*n == 0) {
    eof_ = true;
  } else {
    w_ += *n;
  }
  co_return !finished() || w_ > r_;
}

// The next line with its '\n', or what is left when the body ends first.
asio::awaitable<std::pair<std::string_view, FormParser::LineEnd>> FormParser::readSlice() {
  size_t scanned = 0;
  for (;;) {
    std::string_view data = buffered();
    size_t nl = data.find('\n', scanned);
    if (nl != std::string_view::npos) {
      r_ += nl + 1;
      co_return std::pair(data.substr(0, nl + 1), LineEnd::kNewline);
    }
    scanned = data.size();
    if (finished() || w_ - r_ == buf_.size()) {
      r_ = w_;
      if (!finished()) readErr_ = Error{"bufio: buffer full"};
      co_return std::pair(data, eof_ ? LineEnd::kEof : LineEnd::kError);
    }
    (void)co_await fill();
    // fill() may move the data to the front of the buffer: rescan from there
    // without losing what was scanned.
  }
}

// A header line without its line end; longer than `limit` is too large.
asio::awaitable<Result<std::string>> FormParser::readLine(int64_t limit) {
  limit = std::max<int64_t>(limit, 0);
  std::string line;
  for (;;) {
    std::string_view data = buffered();
    size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    // One more byte for the '\r' of a line end.
    if (static_cast<int64_t>(line.size() + piece.size()) > addSaturated(limit, 1)) co_return tooLarge();
    line += piece;
    r_ += piece.size();
    if (nl != std::string_view::npos) {
      r_++;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (static_cast<int64_t>(line.size()) > limit) co_return tooLarge();
      co_return std::move(line);
    }
    if (finished()) {
      if (readErr_) co_return fail(*readErr_);
      co_return fail("unexpected EOF");
    }
    (void)co_await fill();
  }
}

asio::awaitable<Result<int>> FormParser::peekByte() {
  while (w_ == r_) {
    if (finished()) {
      if (readErr_) co_return fail(*readErr_);
      co_return -1;
    }
    (void)co_await fill();
  }
  co_return buf_[r_];
}

bool FormParser::isFinalBoundary(std::string_view line) const {
  std::string final = dashBoundary_ + "--";
  if (!line.starts_with(final)) return false;
  line.remove_prefix(final.size());
  while (!line.empty() && isLinearSpace(line.front())) line.remove_prefix(1);
  return line.empty() || line == nl_;
}

bool FormParser::isBoundaryDelimiterLine(std::string_view line) {
  if (!line.starts_with(dashBoundary_)) return false;
  line.remove_prefix(dashBoundary_.size());
  while (!line.empty() && isLinearSpace(line.front())) line.remove_prefix(1);
  // Bodies whose first boundary line ends in a bare "\n" use "\n" throughout.
  if (partsRead_ == 0 && line == "\n") {
    nl_ = "\n";
    nlDashBoundary_.erase(0, 1);
  }
  return line == nl_;
}

asio::awaitable<Result<bool>> FormParser::nextPart(int64_t maxHeaderMemory, int64_t& maxHeaderLines) {
  if (current_) {
    // Skip what is left of the previous part; a failure shows up below.
    const Sink skip = [](const uint8_t*, size_t) { return Result<void>(); };
    (void)co_await copyPart(*current_, kInt64Max, skip);
    current_.reset();
  }
  if (dashBoundary_ == "--") co_return fail("multipart: boundary is empty");
  bool expectNewPart = false;
  for (;;) {
    auto [line, end] = co_await readSlice();
    if (end == LineEnd::kEof && isFinalBoundary(line)) co_return false;
    if (end == LineEnd::kEof) co_return fail("multipart: NextPart: EOF");
    if (end == LineEnd::kError) co_return fail(readErr_->wrap("multipart: NextPart"));
    if (isBoundaryDelimiterLine(line)) {
      partsRead_++;
      current_ = Part{};
      auto headers = co_await readHeaders(*current_, maxHeaderMemory, maxHeaderLines);
      if (!headers) co_return fail(headers.error());
      co_return true;
    }
    if (isFinalBoundary(line)) co_return false;
    if (expectNewPart) {
      co_return fail("multipart: expecting a new Part; got line " + quoteLine(line));
    }
    if (partsRead_ == 0) continue;  // the preamble
    if (line == nl_) {
      expectNewPart = true;
      continue;
    }
    co_return fail("multipart: unexpected line in Next(): " + quoteLine(line));
  }
}

asio::awaitable<Result<void>> FormParser::readHeaders(Part& part, int64_t maxMemory, int64_t& maxHeaderLines) {
  maxMemory -= kHeaderOverhead;
  part.headerSize = kHeaderOverhead;
  auto first = co_await peekByte();
  if (!first) co_return fail(first.error());
  if (*first == ' ' || *first == '\t') {
    auto line = co_await readLine(kInt64Max);
    if (!line) co_return fail(line.error());
    co_return fail("malformed MIME header initial line: " + cutInput(*line));
  }
  for (;;) {
    auto line = co_await readLine(maxMemory);
    if (!line) co_return fail(line.error());
    if (line->empty()) co_return Result<void>();
    if (line->find(':') == std::string::npos) {
      co_return fail("malformed MIME header: missing colon: " + quoteLine(*line));
    }
    std::string kv(trimHeaderSpace(*line));
    // Continuation lines join the value with one blank.
    for (;;) {
      auto next = co_await peekByte();
      if (!next) co_return fail(next.error());
      if (*next != ' ' && *next != '\t') break;
      auto more = co_await readLine(maxMemory);
      if (!more) co_return fail(more.error());
      kv += ' ';
      kv += trimHeaderSpace(*more);
    }
    size_t colon = kv.find(':');
    std::string_view key = std::string_view(kv).substr(0, colon);
    std::string_view value = std::string_view(kv).substr(colon + 1);
    bool valid = !key.empty() &&
                 std::all_of(key.begin(), key.end(), [](char c) { return isTokenChar(c) || c == ' '; }) &&
                 std::all_of(value.begin(), value.end(),
                             [](char c) { return validHeaderValueByte(static_cast<unsigned char>(c)); });
    if (!valid) co_return fail("malformed MIME header line: " + cutInput(kv));
    if (--maxHeaderLines < 0) co_return tooLarge();
    while (!value.empty() && isLinearSpace(value.front())) value.remove_prefix(1);
    // A key with a blank in it is kept as it is and so never matches.
    std::string k = key.find(' ') == std::string_view::npos ? toLowerUnicode(key) : std::string(key);
    bool newKey = part.header(k) == nullptr;
    int64_t cost = static_cast<int64_t>(value.size()) +
                   (newKey ? static_cast<int64_t>(k.size()) + kEntryOverhead : 0);
    maxMemory -= cost;
    part.headerSize += cost;
    if (maxMemory < 0) co_return tooLarge();
    part.headers.emplace_back(std::move(k), std::string(value));
  }
}

// Like a read of the part's body from what is buffered: data up to the
// boundary, 0 at its end, nullopt when more input must decide (fill, then
// take again). "\r\n--boundary" ends the body when a blank, tab, CR, LF,
// "--" or the end of the input follows it; at the very start "--boundary"
// alone does too. Not a coroutine: it runs for every chunk of a file.
Result<std::optional<size_t>> FormParser::takePart(Part& part, uint8_t* out, size_t n) {
  // +1: the prefix is the boundary; -1: it is not; 0: more input decides.
  auto matchAfter = [&](std::string_view buf, size_t prefix) {
    if (buf.size() == prefix) return finished() ? 1 : 0;
    char c = buf[prefix];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c == '-') {
      if (buf.size() == prefix + 1) return finished() ? -1 : 0;
      if (buf[prefix + 1] == '-') return 1;
    }
    return -1;
  };
  if (part.ended) return size_t{0};
  std::string_view buf = buffered();
  size_t ready = 0;
  bool more = false;  // the decision needs more input
  if (part.total == 0 && buf.starts_with(dashBoundary_)) {
    int m = matchAfter(buf, dashBoundary_.size());
    if (m > 0) part.ended = true;
    more = m == 0;
    ready = m < 0 ? dashBoundary_.size() : 0;
  } else if (part.total == 0 && std::string_view(dashBoundary_).starts_with(buf)) {
    more = true;
  } else if (size_t i = buf.find(nlDashBoundary_); i != std::string_view::npos) {
    int m = matchAfter(buf.substr(i), nlDashBoundary_.size());
    if (m > 0 && i == 0) part.ended = true;
    more = m == 0 && i == 0;
    ready = m < 0 ? i + nlDashBoundary_.size() : i;
  } else if (std::string_view(nlDashBoundary_).starts_with(buf)) {
    more = true;
  } else {
    // Everything before a last line break that may begin the boundary.
    size_t i = buf.rfind(nlDashBoundary_[0]);
    ready = i != std::string_view::npos && std::string_view(nlDashBoundary_).starts_with(buf.substr(i))
                ? i
                : buf.size();
    more = ready == 0;
  }
  if (ready > 0) {
    size_t k = std::min(ready, n);
    std::memcpy(out, buf_.data() + r_, k);
    r_ += k;
    part.total += static_cast<int64_t>(k);
    return k;
  }
  if (part.ended) return size_t{0};
  if (more && finished()) {
    if (readErr_) return fail(*readErr_);
    return fail("unexpected EOF");
  }
  return std::nullopt;
}

// Hands at most `limit` bytes of the part's body to `sink`; gives the count.
asio::awaitable<Result<int64_t>> FormParser::copyPart(Part& part, int64_t limit, const Sink& sink) {
  // On the heap: a coroutine frame this large would not be recycled.
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
  int64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, kCopyChunk));
    auto n = takePart(part, chunk.get(), want);
    if (!n) co_return fail(n.error());
    if (!*n) {
      auto filled = co_await fill();
      if (!filled) co_return fail(filled.error());
      continue;
    }
    if (**n == 0) break;
    if (auto r = sink(chunk.get(), **n); !r) co_return fail(r.error());
    total += static_cast<int64_t>(**n);
  }
  co_return total;
}

asio::awaitable<Result<MultipartForm>> FormParser::run(int64_t maxMemory, int64_t maxFileSize,
                                                       std::string_view stopAfter) {
  MultipartForm form;
  std::shared_ptr<SpoolFile> spool;
  int64_t fileMemoryLeft = maxMemory == kInt64Max ? maxMemory - 1 : maxMemory;
  int64_t memoryLeft = addSaturated(maxMemory, kFormMemoryReserve);
  if (memoryLeft <= 0) memoryLeft = maxMemory < 0 ? 0 : kInt64Max;
  int64_t partsLeft = kMaxParts;
  int64_t headerLinesLeft = kMaxHeaderLines;

  for (;;) {
    auto more = co_await nextPart(memoryLeft, headerLinesLeft);
    if (!more) co_return fail(more.error());
    if (!*more) break;
    if (partsLeft-- <= 0) co_return tooLarge();
    Part& part = *current_;

    std::string name, fileName;
    if (const std::string* cd = part.header("content-disposition")) {
      if (auto mt = parseMediaType(*cd); mt && mt->type == "form-data") {
        name = mt->params["name"];
        if (auto f = mt->params.find("filename"); f != mt->params.end() && !f->second.empty()) {
          fileName = baseName(f->second);
        }
      }
    }
    if (name.empty()) continue;
    memoryLeft -= static_cast<int64_t>(name.size()) + kEntryOverhead;
    if (memoryLeft < 0) co_return tooLarge();

    if (fileName.empty()) {
      std::string value;
      const Sink toValue = [&](const uint8_t* d, size_t k) {
        value.append(reinterpret_cast<const char*>(d), k);
        return Result<void>();
      };
      auto n = co_await copyPart(part, addSaturated(memoryLeft, 1), toValue);
      if (!n) co_return fail(n.error());
      memoryLeft -= *n;
      if (memoryLeft < 0) co_return tooLarge();
      form.values.emplace_back(std::move(name), std::move(value));
      continue;
    }

    memoryLeft -= part.headerSize + kEntryOverhead + kFileOverhead;
    if (memoryLeft < 0) co_return tooLarge();
    headerLinesLeft -= static_cast<int64_t>(part.headers.size());
    FormFile file;
    file.fileName_ = std::move(fileName);
    int64_t keep = std::max<int64_t>(maxFileSize, 0);
    const Sink toMemory = [&](const uint8_t* d, size_t k) {
      file.memory_.insert(file.memory_.end(), d, d + k);
      return Result<void>();
    };
    auto inMemory = co_await copyPart(part, std::min(addSaturated(fileMemoryLeft, 1), keep), toMemory);
    if (!inMemory) co_return fail(inMemory.error());
    int64_t size = *inMemory;
    if (size > fileMemoryLeft) {
      // Too big for the memory budget: the whole file goes to the disk.
      if (!spool) {
        auto created = SpoolFile::create();
        if (!created) co_return fail(created.error());
        spool = *created;
      }
      file.offset_ = spool->end();
      if (auto r = spool->append(file.memory_.data(), file.memory_.size()); !r) co_return fail(r.error());
      std::vector<uint8_t>().swap(file.memory_);
      const Sink toDisk = [&](const uint8_t* d, size_t k) { return spool->append(d, k); };
      auto rest = co_await copyPart(part, keep - size, toDisk);
      if (!rest) co_return fail(rest.error());
      size += *rest;
      file.spool_ = spool;
    } else {
      fileMemoryLeft -= size;
      memoryLeft -= size;
    }
    file.size_ = size;
    bool stop = size == keep && !stopAfter.empty() && name == stopAfter && !form.file(stopAfter);
    if (stop) {
      form.files.emplace_back(std::move(name), std::move(file));
      co_return std::move(form);
    }
    // Whatever lies beyond maxFileSize is read and dropped.
    const Sink drop = [](const uint8_t*, size_t) { return Result<void>(); };
    auto dropped = co_await copyPart(part, kInt64Max, drop);
    if (!dropped) co_return fail(dropped.error());
    form.files.emplace_back(std::move(name), std::move(file));
  }
  co_return std::move(form);
}

asio::awaitable<Result<MultipartForm>> parseMultipartForm(std::string_view contentType, const BodyReader& body,
                                                          int64_t maxMemory, int64_t maxFileSize,
                                                          std::string_view stopAfter) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") {
    co_return fail("request Content-Type isn't multipart/form-data");
  }
  auto boundary = mt->params.find("boundary");
  if (boundary == mt->params.end()) co_return fail("no multipart boundary param in Content-Type");
  FormParser parser(body, boundary->second);
  co_return co_await parser.run(maxMemory, maxFileSize, stopAfter);
}

}  // namespace glyphd
