/*
 * Dispatches requests to handlers registered by "METHOD /path" patterns. A request whose raw path
 * differs from its cleaned form gets a 301 to the cleaned path; otherwise the path is split into
 * unescaped segments and scored against every route. An exact path beats a subtree, a longer
 * subtree beats a shorter one, and a method tie-break follows. With no route for the path it
 * answers 404; when the path matched but no method did, it answers 405 with an Allow list.
 */
#include "router.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <stdexcept>

#include "escape.h"
#include "paths.h"

namespace glyphd {

// One registered pattern; routes are tried in registration order.
struct Router::Route {
  std::string method;                  // empty: every method
  std::vector<std::string> segments;   // the path's elements, unescaped
  bool subtree = false;                // the path ended in "/"
  Handler handler;
};

namespace {

std::vector<std::string> splitSegments(std::string_view path, bool unescape) {
  std::vector<std::string> out;
  // Leading '/' dropped and empty segments kept: "/a/" gives {"a", ""} and "/" gives {""}.
  path.remove_prefix(path.empty() ? 0 : 1);
  for (;;) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    // A segment whose escapes do not decode is kept raw.
    out.push_back(unescape ? percentDecode(seg, false).value_or(std::string(seg)) : std::string(seg));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// How specifically `route` matches `segments`; 0 when it does not.
size_t pathMatch(const std::vector<std::string>& pattern, bool subtree, const std::vector<std::string>& segments) {
  // 1 << 20 stays above any subtree score n + 1 unless the path has about a million segments.
  if (!subtree) return pattern == segments ? 1 << 20 : 0;
  // A subtree pattern "/a/" is stored as {"a", ""}: its elements but the
  // last must lead the path.
  size_t n = pattern.size() - 1;
  // The path must be longer than the prefix: "/a/" (n = 1) matches "/a/" and "/a/b", not "/a".
  if (segments.size() <= n || !std::equal(pattern.begin(), pattern.begin() + n, segments.begin())) return 0;
  return n + 1;
}

bool methodAllows(std::string_view pattern, std::string_view method) {
  // A GET pattern also serves HEAD.
  return pattern.empty() || pattern == method || (pattern == "GET" && method == "HEAD");
}

std::string hexEscapeNonAscii(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHex(out, c, 2, /*upper=*/true);
    }
  }
  return out;
}

void plainError(HttpResponse& res, unsigned status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

}  // namespace

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string clean = cleanFilePath("/" + std::string(path));
  // The trailing slash of the request is kept, so "/a/" stays a subtree path.
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// Copies of the Router share one route list.
Router::Router() : routes_(std::make_shared<std::vector<Route>>()) {}

void Router::handle(std::string_view pattern, Handler handler) {
  Route route;
  size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  // Throws for a pattern whose path part does not start with '/', such as "GET" alone or "GET a".
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("router: bad pattern");
  route.segments = splitSegments(pattern, false);
  route.subtree = pattern.back() == '/';
  route.handler = std::move(handler);
  routes_->push_back(std::move(route));
}

asio::awaitable<void> Router::operator()(HttpRequest& req, HttpResponse& res) const {
  std::string_view raw = req.rawPath();
  std::string clean = cleanRequestPath(raw);
  // Comparing against the raw, still-escaped path means any path that cleaning would change is
  // redirected before matching.
  if (clean != raw) {
    std::string url = clean;
    if (!req.rawQuery().empty()) url += "?" + std::string(req.rawQuery());
    res.status = 301;
    // Bytes of 0x80 and above become %XX, so the header stays ASCII.
    res.setHeader("Location", hexEscapeNonAscii(url));
    if (req.method() == "GET" || req.method() == "HEAD") res.setHeader("Content-Type", "text/html; charset=utf-8");
    if (req.method() == "GET") res.body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
    co_return;
  }

  auto segments = splitSegments(raw, true);
  const Route* best = nullptr;
  size_t bestScore = 0;
  std::vector<std::string> allowed;
  for (const auto& route : *routes_) {
    size_t specificity = pathMatch(route.segments, route.subtree, segments);
    if (specificity == 0) continue;
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
    // The path matched, so its methods enter Allow even when this request's method does not fit.
    if (!methodAllows(route.method, req.method())) continue;
    // Among equally specific paths an exact method beats GET-for-HEAD,
    // which beats a pattern without a method.
    size_t score = specificity * 4 + (route.method == req.method() ? 2 : route.method.empty() ? 0 : 1);
    // The strict ">" keeps the earliest registered route on a tie.
    if (score > bestScore) best = &route, bestScore = score;
  }
  if (best) {
    co_await best->handler(req, res);
    co_return;
  }
  // No route matched the path at all.
  if (allowed.empty()) {
    plainError(res, 404, "404 page not found");
    co_return;
  }
  // Sorted and de-duplicated so that each method appears once in Allow, e.g. "GET, HEAD, POST".
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  res.setHeader("Allow", allow);
  plainError(res, 405, "Method Not Allowed");
}

}  // namespace glyphd
