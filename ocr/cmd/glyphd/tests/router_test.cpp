/*
 * Tests the request router at three levels: `cleanRequestPath` on its own, then whole `Router`s
 * served by a `TestServer` and reached with raw HTTP/1.1 text. `routerOf` turns pattern/name pairs
 * into handlers that each answer their own name as a plain-text body, so a reply's body shows
 * which route won. `request` builds the request text and `exchange` sends it to the server's port
 * and gives back the parsed reply. The cases cover matching, 405 with its Allow list, 301
 * redirects to the cleaned path, HEAD falling back to GET routes, and 404 when no pattern covers
 * the path.
 */
#include "router.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/http_client.h"
#include "support/test_server.h"

namespace glyphd {
namespace {

using testing::exchange;
using testing::TestServer;

// Per the table, empty slashes collapse and "." segments vanish. ".." drops the segment before it
// and never climbs above the root, so "/a/b/../../.." ends at "/". A trailing slash survives only
// when the input ends in "/" or "/./". Escaped dots and names that merely contain dots stay as
// they are.
TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/ocr", "/ocr"},
      {"/ocr/", "/ocr/"},
      {"//ocr", "/ocr"},
      {"/debug//boxes", "/debug/boxes"},
      {"/debug/boxes//", "/debug/boxes/"},
      {"/./ocr", "/ocr"},
      {"/ocr/.", "/ocr"},
      {"/ocr/./", "/ocr/"},
      {"/a/../ocr", "/ocr"},
      {"/a/b/../../..", "/"},
      {"/../ocr", "/ocr"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..a/b.", "/..a/b."},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escaped dots are plain names
  };
  // The streamed path names the failing case, since the loop otherwise gives every failure the
  // same line.
  for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.want) << "path " << c.in;
}

// The service's route table; each handler answers its own name.
std::vector<std::pair<std::string, std::string>> serviceRoutes() {
  // The cases in Router.ServiceTable show that "GET /" ends in a slash and so answers every GET
  // path that has no closer route, including "/ocr" and "/shutdown".
  return {{"GET /", "page"},          {"GET /debug/ocr", "debug-page"}, {"POST /debug/ocr", "debug-ocr"},
          {"POST /debug/boxes", "boxes"}, {"POST /ocr", "ocr"},             {"POST /shutdown", "shutdown"}};
}

Router routerOf(std::vector<std::pair<std::string, std::string>> routes) {
  Router router;
  for (const auto& [pattern, name] : routes) {
    // The lambda holds its own copy of `name`, because the loop's binding is gone once `routerOf`
    // returns. The request itself is ignored.
    router.handle(pattern, [name](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
      res.setHeader("Content-Type", "text/plain");
      res.body = name;
      co_return;
    });
  }
  return router;
}

std::string request(std::string_view method, std::string_view target) {
  // "Content-Length: 0" makes every request complete without a body, whatever its method.
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
}

// Allow lists the methods of every route that covers the path, with HEAD implied by GET. "/ocr" is
// covered by "GET /" and "POST /ocr", so it gives "GET, HEAD, POST", while "/" gives only "GET,
// HEAD". A path that cleaning changes is redirected before the method is checked (PUT on
// "/debug/./boxes" gives 301), and the query is kept verbatim. Percent escapes are decoded for
// matching, and an absolute-form target matches on its path.
TEST(Router, ServiceTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;      // the handler reached, for 200
    std::string allow;     // for 405
    std::string location;  // for 301
  } cases[] = {
      {"GET", "/", 200, "page", "", ""},
      {"GET", "/debug/ocr", 200, "debug-page", "", ""},
      {"GET", "/ocr", 200, "page", "", ""},
      {"GET", "/shutdown", 200, "page", "", ""},
      {"GET", "/no/such/path?x=1", 200, "page", "", ""},
      {"GET", "/ocr/", 200, "page", "", ""},
      {"POST", "/ocr", 200, "ocr", "", ""},
      {"POST", "/ocr?boxes=1", 200, "ocr", "", ""},
      {"POST", "/%6Fcr", 200, "ocr", "", ""},  // escapes decoded before matching
      {"POST", "http://example.com/ocr", 200, "ocr", "", ""},
      {"POST", "/debug/ocr", 200, "debug-ocr", "", ""},
      {"POST", "/debug/boxes", 200, "boxes", "", ""},
      {"POST", "/shutdown", 200, "shutdown", "", ""},
      {"PUT", "/ocr", 405, "", "GET, HEAD, POST", ""},
      {"DELETE", "/debug/boxes", 405, "", "GET, HEAD, POST", ""},
      {"PATCH", "/debug/ocr", 405, "", "GET, HEAD, POST", ""},
      {"OPTIONS", "/shutdown", 405, "", "GET, HEAD, POST", ""},
      {"POST", "/", 405, "", "GET, HEAD", ""},
      {"POST", "/unknown", 405, "", "GET, HEAD", ""},
      {"POST", "/ocr/", 405, "", "GET, HEAD", ""},
      {"GET", "//ocr", 301, "", "", "/ocr"},
      {"POST", "/a/../ocr?boxes=1&x=%20", 301, "", "", "/ocr?boxes=1&x=%20"},
      {"PUT", "/debug/./boxes", 301, "", "", "/debug/boxes"},
      {"GET", "/x/../", 301, "", "", "/"},
  };
  // Registration order must not change any outcome.
  for (bool reversed : {false, true}) {
    // A fresh copy of the table for each pass, so reversing it leaves the next pass unaffected.
    auto routes = serviceRoutes();
    if (reversed) std::reverse(routes.begin(), routes.end());
    TestServer server(routerOf(routes));
    for (const auto& c : cases) {
      // The trace is attached to every failure in this iteration, naming the case and the pass.
      SCOPED_TRACE(c.method + " " + c.target + (reversed ? " (reversed)" : ""));
      auto reply = exchange(server.port(), request(c.method, c.target));
      // A failed ASSERT returns from the whole test body, so no later case or pass runs on a dead
      // server.
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(reply->body, c.body);
      }
      if (c.status == 405) {
        EXPECT_EQ(reply->header("Allow"), c.allow);
        EXPECT_EQ(reply->body, "Method Not Allowed\n");
        EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
      }
      if (c.status == 301) {
        EXPECT_EQ(reply->header("Location"), c.location);
      } else {
        // Only redirects may carry Location; every other status is checked for its absence.
        EXPECT_FALSE(reply->hasHeader("Location"));
      }
    }
  }
}

// A HEAD request reaches the GET handler and reports the body length a GET would get ("page" is 4,
// "debug-page" 10). With `head` set, `exchange` reads no body.
TEST(Router, HeadReachesGetRoutesWithoutBody) {
  TestServer server(routerOf(serviceRoutes()));
  for (std::string target : {"/", "/ocr", "/debug/ocr", "/anything"}) {
    SCOPED_TRACE(target);
    auto reply = exchange(server.port(), request("HEAD", target), /*head=*/true);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    std::string want = target == "/debug/ocr" ? "debug-page" : "page";
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(want.size()));
  }
}

TEST(Router, PathWithoutAnyRouteIsNotFound) {
  // There is no "GET /" catch-all here, so a path outside every pattern gets 404 rather than 405.
  TestServer server(routerOf({{"POST /ocr", "ocr"}, {"GET /debug/", "debug-tree"}}));
  auto reply = exchange(server.port(), request("GET", "/elsewhere"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 404);
  // A subtree pattern takes every path below it, and only those.
  reply = exchange(server.port(), request("GET", "/debug/x/y"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "debug-tree");
  // "/debug" without its slash is not below "/debug/", so it is neither matched nor redirected.
  reply = exchange(server.port(), request("GET", "/debug"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 404);
}

}  // namespace
}  // namespace glyphd
