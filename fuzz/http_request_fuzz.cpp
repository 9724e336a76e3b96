// The HTTP request parser as a connection runs it, then what the router and
// the handlers make of the target: path cleaning, percent-decoding and the
// query.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "request_parser.h"
#include "query.h"
#include "router.h"

using namespace glyphd;

using fuzz::check;

namespace {

// The clean form: rooted, no empty, "." or ".." element, and stable.
void checkClean(std::string_view path) {
  std::string clean = cleanRequestPath(path);
  check(!clean.empty() && clean[0] == '/');
  check(clean.find("//") == std::string::npos);
  check(clean.find("/./") == std::string::npos && !clean.ends_with("/."));
  check(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  check(cleanRequestPath(clean) == clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto req = parseRequest(bytes);
  if (!req) {
    // Bytes that are not a request still reach the path cleaning, as a
    // target does.
    checkClean(bytes.substr(0, 256));
    return 0;
  }
  check(req->version == 10 || req->version == 11);
  // The declared length the handlers test against their limit is never
  // negative but for a chunked body, and it is the length of the body read.
  check(req->chunked ? req->contentLength == -1 : req->contentLength == static_cast<int64_t>(req->body.size()));
  size_t hosts = 0;
  for (const auto& [name, value] : req->headers) hosts += name.size() == 4 && strncasecmp(name.c_str(), "host", 4) == 0;
  check(hosts <= 1 && (hosts == 1 || req->version == 10));
  check(req->rawPath.empty() || req->rawPath[0] == '/');
  check(percentDecode(req->rawPath).has_value());
  checkClean(req->rawPath);
  QueryValues q = parseQuery(req->rawQuery);
  (void)q.get("options");
  return 0;
}
