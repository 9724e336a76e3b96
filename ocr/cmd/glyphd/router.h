// The request router: patterns of a method and a path, bound to handlers.
//
// - "METHOD /path" matches that method on exactly that path; a path ending
//   in "/" matches every path below it, so "GET /" takes every path. A GET
//   pattern also matches HEAD. The most specific path wins (exact before
//   subtree, longer subtree before shorter), among the patterns that allow
//   the method; the order of registration does not matter.
// - A path not in clean form (doubled slashes, "." or ".." elements) is
//   answered 301 to the cleaned path, query kept, before any matching.
// - A path that some pattern matches, but none for the method, is answered
//   405 "Method Not Allowed" with "Allow": the methods that do have a
//   pattern for the path (HEAD with GET), sorted, joined by ", ".
// - A path that no pattern matches is answered 404.
// Paths are compared segment by segment with percent escapes decoded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.h"

namespace glyphd {

class Router {
 public:
  Router();

  // Registers `handler` under `pattern` ("POST /ocr", "GET /"). Patterns
  // must be distinct.
  void handle(std::string_view pattern, Handler handler);

  // Routes one request; a Router converts to a Handler for HttpServer.
  // Copies share their table.
  asio::awaitable<void> operator()(HttpRequest& req, HttpResponse& res) const;

 private:
  struct Route;
  std::shared_ptr<std::vector<Route>> routes_;
};

// The canonical form of an (escaped) URL path: a leading "/", no empty, "."
// or ".." elements, a trailing "/" kept. "" gives "/".
std::string cleanRequestPath(std::string_view path);

}  // namespace glyphd
