#include "multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "utils.h"

namespace glyphd {

namespace {

constexpr size_t kBufferSize = 64 << 10;  // also the longest boundary line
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

// Go's %q form of a line, for error texts.
std::string quoteLine(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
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

  Result<MultipartForm> run(int64_t maxMemory, int64_t maxFileSize);

 private:
  enum class LineEnd { Newline, Eof, Error };

  std::string_view buffered() const {
    return {reinterpret_cast<const char*>(buf_.data()) + r_, w_ - r_};
  }
  bool finished() const { return eof_ || readErr_.has_value(); }
  Result<bool> fill();
  std::pair<std::string_view, LineEnd> readSlice();
  Result<std::string> readLine(int64_t limit);
  Result<int> peekByte();

  // Moves to the next part (current_); false after the closing boundary.
  Result<bool> nextPart(int64_t maxHeaderMemory, int64_t& maxHeaderLines);
  Result<void> readHeaders(Part& part, int64_t maxMemory, int64_t& maxHeaderLines);
  bool isFinalBoundary(std::string_view line) const;
  bool isBoundaryDelimiterLine(std::string_view line);
  Result<size_t> readPart(Part& part, uint8_t* out, size_t n);
  Result<int64_t> copyPart(Part& part, int64_t limit,
                           const std::function<Result<void>(const uint8_t*, size_t)>& sink);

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
Result<bool> FormParser::fill() {
  if (finished()) return false;
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) return fail("bufio: buffer full");
  auto n = body_(std::span(buf_).subspan(w_));
  if (!n) {
    readErr_ = n.error();
  } else if (*n == 0) {
    eof_ = true;
  } else {
    w_ += *n;
  }
  return !finished() || w_ > r_;
}

// The next line with its '\n', or what is left when the body ends first.
std::pair<std::string_view, FormParser::LineEnd> FormParser::readSlice() {
  size_t scanned = 0;
  for (;;) {
    std::string_view data = buffered();
    size_t nl = data.find('\n', scanned);
    if (nl != std::string_view::npos) {
      r_ += nl + 1;
      return {data.substr(0, nl + 1), LineEnd::Newline};
    }
    scanned = data.size();
    if (finished() || w_ - r_ == buf_.size()) {
      r_ = w_;
      if (!finished()) readErr_ = Error{"bufio: buffer full"};
      return {data, eof_ ? LineEnd::Eof : LineEnd::Error};
    }
    (void)fill();
    // fill() may move the data to the front of the buffer: rescan from there
    // without losing what was scanned.
  }
}

// A header line without its line end; longer than `limit` is too large.
Result<std::string> FormParser::readLine(int64_t limit) {
  limit = std::max<int64_t>(limit, 0);
  std::string line;
  for (;;) {
    std::string_view data = buffered();
    size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    // One more byte for the '\r' of a line end.
    if (static_cast<int64_t>(line.size() + piece.size()) > addSaturated(limit, 1)) return tooLarge();
    line += piece;
    r_ += piece.size();
    if (nl != std::string_view::npos) {
      r_++;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (static_cast<int64_t>(line.size()) > limit) return tooLarge();
      return line;
    }
    if (finished()) {
      if (readErr_) return fail(*readErr_);
      return fail("unexpected EOF");
    }
    (void)fill();
  }
}

Result<int> FormParser::peekByte() {
  while (w_ == r_) {
    if (finished()) {
      if (readErr_) return fail(*readErr_);
      return -1;
    }
    (void)fill();
  }
  return buf_[r_];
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

Result<bool> FormParser::nextPart(int64_t maxHeaderMemory, int64_t& maxHeaderLines) {
  if (current_) {
    // Skip what is left of the previous part; a failure shows up below.
    uint8_t sink[4096];
    while (true) {
      auto n = readPart(*current_, sink, sizeof sink);
      if (!n || *n == 0) break;
    }
    current_.reset();
  }
  if (dashBoundary_ == "--") return fail("multipart: boundary is empty");
  bool expectNewPart = false;
  for (;;) {
    auto [line, end] = readSlice();
    if (end == LineEnd::Eof && isFinalBoundary(line)) return false;
    if (end != LineEnd::Newline) {
      return fail("multipart: NextPart: " + (end == LineEnd::Eof ? "EOF" : readErr_->message));
    }
    if (isBoundaryDelimiterLine(line)) {
      partsRead_++;
      current_ = Part{};
      if (auto r = readHeaders(*current_, maxHeaderMemory, maxHeaderLines); !r) return fail(r.error());
      return true;
    }
    if (isFinalBoundary(line)) return false;
    if (expectNewPart) {
      return fail("multipart: expecting a new Part; got line " + quoteLine(line));
    }
    if (partsRead_ == 0) continue;  // the preamble
    if (line == nl_) {
      expectNewPart = true;
      continue;
    }
    return fail("multipart: unexpected line in Next(): " + quoteLine(line));
  }
}

Result<void> FormParser::readHeaders(Part& part, int64_t maxMemory, int64_t& maxHeaderLines) {
  maxMemory -= kHeaderOverhead;
  part.headerSize = kHeaderOverhead;
  auto first = peekByte();
  if (!first) return fail(first.error());
  if (*first == ' ' || *first == '\t') {
    auto line = readLine(kInt64Max);
    if (!line) return fail(line.error());
    return fail("malformed MIME header initial line: " + *line);
  }
  for (;;) {
    auto line = readLine(maxMemory);
    if (!line) return fail(line.error());
    if (line->empty()) return {};
    if (line->find(':') == std::string::npos) {
      return fail("malformed MIME header: missing colon: " + quoteLine(*line));
    }
    std::string kv(trimHeaderSpace(*line));
    // Continuation lines join the value with one blank.
    for (;;) {
      auto next = peekByte();
      if (!next) return fail(next.error());
      if (*next != ' ' && *next != '\t') break;
      auto more = readLine(maxMemory);
      if (!more) return fail(more.error());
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
    if (!valid) return fail("malformed MIME header line: " + kv);
    if (--maxHeaderLines < 0) return tooLarge();
    while (!value.empty() && isLinearSpace(value.front())) value.remove_prefix(1);
    // A key with a blank in it is kept as it is and so never matches.
    std::string k = key.find(' ') == std::string_view::npos ? toLowerUnicode(key) : std::string(key);
    bool newKey = part.header(k) == nullptr;
    int64_t cost = static_cast<int64_t>(value.size()) +
                   (newKey ? static_cast<int64_t>(k.size()) + kEntryOverhead : 0);
    maxMemory -= cost;
    part.headerSize += cost;
    if (maxMemory < 0) return tooLarge();
    part.headers.emplace_back(std::move(k), std::string(value));
  }
}

// Like a read of the part's body: data up to the boundary, 0 at its end.
// "\r\n--boundary" ends the body when a blank, tab, CR, LF, "--" or the end
// of the input follows it; at the very start "--boundary" alone does too.
Result<size_t> FormParser::readPart(Part& part, uint8_t* out, size_t n) {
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
  for (;;) {
    if (part.ended) return 0;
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
    if (part.ended) return 0;
    if (more && finished()) {
      if (readErr_) return fail(*readErr_);
      return fail("unexpected EOF");
    }
    auto filled = fill();
    if (!filled) return fail(filled.error());
  }
}

// Hands at most `limit` bytes of the part's body to `sink`; gives the count.
Result<int64_t> FormParser::copyPart(Part& part, int64_t limit,
                                     const std::function<Result<void>(const uint8_t*, size_t)>& sink) {
  uint8_t chunk[32 << 10];
  int64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, sizeof chunk));
    auto n = readPart(part, chunk, want);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto r = sink(chunk, *n); !r) return fail(r.error());
    total += static_cast<int64_t>(*n);
  }
  return total;
}

Result<MultipartForm> FormParser::run(int64_t maxMemory, int64_t maxFileSize) {
  MultipartForm form;
  std::shared_ptr<SpoolFile> spool;
  int64_t fileMemoryLeft = maxMemory == kInt64Max ? maxMemory - 1 : maxMemory;
  int64_t memoryLeft = addSaturated(maxMemory, kFormMemoryReserve);
  if (memoryLeft <= 0) memoryLeft = maxMemory < 0 ? 0 : kInt64Max;
  int64_t partsLeft = kMaxParts;
  int64_t headerLinesLeft = kMaxHeaderLines;

  for (;;) {
    auto more = nextPart(memoryLeft, headerLinesLeft);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (partsLeft-- <= 0) return tooLarge();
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
    if (memoryLeft < 0) return tooLarge();

    if (fileName.empty()) {
      std::string value;
      auto n = copyPart(part, addSaturated(memoryLeft, 1), [&](const uint8_t* d, size_t k) {
        value.append(reinterpret_cast<const char*>(d), k);
        return Result<void>();
      });
      if (!n) return fail(n.error());
      memoryLeft -= *n;
      if (memoryLeft < 0) return tooLarge();
      form.values.emplace_back(std::move(name), std::move(value));
      continue;
    }

    memoryLeft -= part.headerSize + kEntryOverhead + kFileOverhead;
    if (memoryLeft < 0) return tooLarge();
    headerLinesLeft -= static_cast<int64_t>(part.headers.size());
    FormFile file;
    file.fileName_ = std::move(fileName);
    int64_t keep = std::max<int64_t>(maxFileSize, 0);
    auto toMemory = [&](const uint8_t* d, size_t k) {
      file.memory_.insert(file.memory_.end(), d, d + k);
      return Result<void>();
    };
    auto inMemory = copyPart(part, std::min(addSaturated(fileMemoryLeft, 1), keep), toMemory);
    if (!inMemory) return fail(inMemory.error());
    int64_t size = *inMemory;
    if (size > fileMemoryLeft) {
      // Too big for the memory budget: the whole file goes to the disk.
      if (!spool) {
        auto created = SpoolFile::create();
        if (!created) return fail(created.error());
        spool = *created;
      }
      file.offset_ = spool->end();
      if (auto r = spool->append(file.memory_.data(), file.memory_.size()); !r) return fail(r.error());
      std::vector<uint8_t>().swap(file.memory_);
      auto toDisk = [&](const uint8_t* d, size_t k) { return spool->append(d, k); };
      auto rest = copyPart(part, keep - size, toDisk);
      if (!rest) return fail(rest.error());
      size += *rest;
      file.spool_ = spool;
    } else {
      fileMemoryLeft -= size;
      memoryLeft -= size;
    }
    file.size_ = size;
    // Whatever lies beyond maxFileSize is read and dropped.
    auto dropped = copyPart(part, kInt64Max, [](const uint8_t*, size_t) { return Result<void>(); });
    if (!dropped) return fail(dropped.error());
    form.files.emplace_back(std::move(name), std::move(file));
  }
  return form;
}

Result<MultipartForm> parseMultipartForm(std::string_view contentType, const BodyReader& body,
                                         int64_t maxMemory, int64_t maxFileSize) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") {
    return fail("request Content-Type isn't multipart/form-data");
  }
  auto boundary = mt->params.find("boundary");
  if (boundary == mt->params.end()) return fail("no multipart boundary param in Content-Type");
  return FormParser(body, boundary->second).run(maxMemory, maxFileSize);
}

}  // namespace glyphd
