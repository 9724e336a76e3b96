#include "http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "request_parser.h"
#include "router.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace glyphd {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::HttpConnection;
using testing::readWholeBody;
using testing::serverHasRead;
using testing::sleepFor;
using testing::TestServer;
using testing::tinyChunks;
using testing::waitForEnd;
using Clock = std::chrono::steady_clock;

Handler answer(std::string body) {
  return [body](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
    res.setHeader("Content-Type", "text/plain");
    res.body = body;
    co_return;
  };
}

// Echoes what the server made of the request, body included.
asio::awaitable<void> echo(HttpRequest& req, HttpResponse& res) {
  auto body = co_await readWholeBody(req);
  if (!body) {
    res.status = 400;
    res.body = body.error().message;
    co_return;
  }
  res.body = std::string(req.method()) + " " + req.path() + " boxes=" + req.query("boxes") +
             " len=" + std::to_string(req.contentLength()) + " chunked=" + (req.chunked() ? "1" : "0") +
             " ua=" + std::string(req.header("user-agent")) + " body=" + *body;
}

HttpServerOptions limits(std::chrono::nanoseconds read, std::chrono::nanoseconds write) {
  HttpServerOptions o;
  o.readTimeout = read;
  o.writeTimeout = write;
  return o;
}

HttpConnection connect(uint16_t port) {
  auto conn = HttpConnection::open(port);
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

TEST(HttpServer, KeepAliveHttp10AndHead) {
  TestServer server(answer("hello"));
  auto conn = connect(server.port());
  // Two requests on one HTTP/1.1 connection, the second a HEAD.
  ASSERT_TRUE(conn.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = conn.read();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->header("Content-Length"), "5");
  EXPECT_TRUE(first->hasHeader("Date"));
  EXPECT_FALSE(first->hasHeader("Connection"));
  ASSERT_TRUE(conn.send("HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn.read(/*head=*/true);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->header("Content-Length"), "5");
  // No body bytes followed the HEAD answer: the next answer parses cleanly.
  ASSERT_TRUE(conn.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto third = conn.read();
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->body, "hello");

  // HTTP/1.0 closes after the answer unless asked to keep alive.
  auto old = connect(server.port());
  ASSERT_TRUE(old.send("GET / HTTP/1.0\r\n\r\n"));
  auto reply = old.read();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->version, "HTTP/1.0");
  EXPECT_EQ(reply->body, "hello");
  EXPECT_TRUE(old.closedWithin(2s));

  auto kept = connect(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = kept.read();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->header("Connection"), "keep-alive");
  }

  // "Connection: close" on HTTP/1.1 is honoured.
  auto closing = connect(server.port());
  ASSERT_TRUE(closing.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r = closing.read();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(closing.closedWithin(2s));
}

TEST(HttpServer, BodiesAndRequestFacts) {
  TestServer server(echo);
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"no body", "GET /p%20q?boxes=1&boxes=0 HTTP/1.1\r\nHost: x\r\nUser-Agent: t/1\r\n\r\n",
       "GET /p q boxes=1 len=0 chunked=0 ua=t/1 body="},
      {"declared length", "POST /up?x=1&boxes=a+b%21 HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world",
       "POST /up boxes=a b! len=11 chunked=0 ua= body=hello world"},
      {"chunked",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n \r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "POST /up boxes= len=-1 chunked=1 ua= body=hello 0123456789abcdef"},
  };
  auto conn = connect(server.port());
  for (const auto& c : cases) {  // all on one connection: each body is consumed exactly
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.send(c.request));
    auto reply = conn.read();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.want);
    // The parser on its own reads the same.
    auto alone = parseRequest(c.request);
    ASSERT_TRUE(alone) << alone.error().message;
    EXPECT_TRUE(c.want.ends_with(" body=" + alone->body)) << alone->body;
  }

  // A broken chunked body is a read error for the handler.
  std::string broken = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n";
  auto reply = exchange(server.port(), broken);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "malformed chunked encoding");
  EXPECT_EQ(parseRequest(broken).error().message, "malformed chunked encoding");
}

TEST(ParseRequest, InputsCutShort) {
  struct Case {
    std::string request, error;
  } cases[] = {
      {"", ""},  // nothing sent: the connection closes without an answer
      {"GET / HTTP/1.1\r\nHost: x\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", "unexpected EOF"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "unexpected EOF"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.request);
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error().message, c.error) << c.request;
  }
  auto whole = parseRequest("GET /a?b HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rawPath, "/a");
  EXPECT_EQ(whole->rawQuery, "b");
  EXPECT_EQ(whole->body, "");
}

// A body limit refuses a chunk declared beyond what is left as soon as its
// size line is read, and no chunk-size line or trailer is buffered without
// end: each answer comes at once, long before the read limit, and the
// connection closes after it.
TEST(HttpServer, ChunkedBodiesBeyondTheLimitAreRefusedWithoutWaiting) {
  TestServer server(
      [](HttpRequest& req, HttpResponse& res) -> asio::awaitable<void> {
        req.limitBody(10);
        auto body = co_await readWholeBody(req);
        res.status = body ? 200 : 400;
        res.body = body ? *body : body.error().message;
      },
      limits(60s, 0s));
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  } cases[] = {
      {"at the limit", "4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n", 200, "abcdefghij"},
      {"one chunk of 2^64 - 1 bytes", "ffffffffffffffff\r\nabc", 400, "payload too large"},
      {"a chunk beyond what is left", "4\r\nabcd\r\n7\r\n", 400, "payload too large"},
      {"a size line without end", std::string(2 << 20, '0'), 400, "malformed chunked encoding"},
      {"a trailer without end", "1\r\na\r\n0\r\nX-T: " + std::string(2 << 20, 't'), 400,
       "malformed chunked encoding"},
      // Framing counts too: the body's limit and 64 KB more.
      {"framing as clients send it", "00000004;name=value\r\nabcd\r\n6\r\nefghij\r\n0\r\nX-Sum: 1\r\n\r\n",
       200, "abcdefghij"},
      {"ten bytes in 100 KB of size lines", tinyChunks(10, 10000) + "0\r\n\r\n", 400, "payload too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(server.port());
    (void)conn.send(head + c.body);  // the server may stop reading half-way
    auto reply = conn.read(false, 10s);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.answer);
    if (c.status != 200) {
      EXPECT_TRUE(conn.closedWithin(5s));
    }
  }
}

// The body is read where the handler runs: a read awaited from another
// executor is refused (it would race the connection's own reads), and the
// handler can still read the whole body afterwards.
TEST(HttpServer, BodyIsReadOnlyOnTheConnectionsStrand) {
  TestServer server([](HttpRequest& req, HttpResponse& res) -> asio::awaitable<void> {
    asio::thread_pool elsewhere(1);
    uint8_t buf[4];
    auto read = req.readBody(buf);  // named: g++ 12 and temporaries across a co_await
    auto off = co_await asio::co_spawn(elsewhere, std::move(read), asio::use_awaitable);
    auto body = co_await readWholeBody(req);
    res.body = (off ? "read" : off.error().message) + " / " + (body ? *body : body.error().message);
  });
  auto reply = exchange(server.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "http: request body read off the connection's strand / abcd");
}

TEST(HttpServer, MalformedRequests) {
  TestServer server(answer("ok"));
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400, "400 Bad Request"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"relative target", "GET ocr HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x1\r\n\r\n", 400, "400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "400 Bad Request"},
      {"length beyond 2^64 - 1", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", 400,
       "400 Bad Request"},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, "400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"two hosts on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"host with blank, slash and query", "GET / HTTP/1.1\r\nHost: a b/c?d\r\n\r\n", 400,
       "400 Bad Request: malformed Host header"},
      {"host with user information", "GET / HTTP/1.1\r\nHost: user@example.com\r\n\r\n", 400,
       "400 Bad Request: malformed Host header"},
      {"version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "400 Bad Request"},
      {"other coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501,
       "Unsupported transfer encoding"},
      {"two codings", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "Unsupported transfer encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(server.port());
    ASSERT_TRUE(conn.send(c.request));
    auto reply = conn.read();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_EQ(parseRequest(c.request).error().message, c.body);
  }
}

TEST(HttpServer, HostsThatAreServed) {
  TestServer server(answer("ok"));
  for (std::string host : {"Host: example.com:8080\r\n", "Host: 127.0.0.1\r\n", "Host: [::1]:80\r\n",
                           "Host: xn--bcher-kva.example\r\n", "Host:\r\n"}) {
    SCOPED_TRACE(host);
    std::string request = "GET / HTTP/1.1\r\n" + host + "\r\n";
    auto reply = exchange(server.port(), request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(parseRequest(request)) << parseRequest(request).error().message;
  }
  auto old = exchange(server.port(), "GET / HTTP/1.0\r\n\r\n");  // HTTP/1.0 needs no Host
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->status, 200);
}

// A declared length is refused by handlers when it is over their limit, so
// it must never read as negative (a declared 2^63 and more did, and skipped
// the check): up to 2^64 - 1 it reads as at most the largest signed value.
TEST(HttpServer, DeclaredLengthsBeyondTheSignedRange) {
  TestServer server([](HttpRequest& req, HttpResponse& res) -> asio::awaitable<void> {
    res.body = std::to_string(req.contentLength());
    res.close = true;  // the body is never read
    co_return;
  });
  struct Case {
    std::string declared, reads;
  } cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775807"},
      {"18446744073709551615", "9223372036854775807"},
      {"00000000000000000000000000000012", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    auto reply = exchange(server.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + c.declared + "\r\n\r\n");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.reads);
  }
  auto whole = parseRequest("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->contentLength, 3);
}

TEST(HttpServer, HeaderLimitIsOneMegabyte) {
  TestServer server(answer("ok"));
  auto withHeader = [](size_t valueSize) {
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(valueSize, 'a') + "\r\n\r\n";
  };
  auto reply = exchange(server.port(), withHeader(1000000));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);

  auto conn = connect(server.port());
  (void)conn.send(withHeader(1100000));  // the server may stop reading half-way
  reply = conn.read();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 431);
  EXPECT_EQ(reply->body, "431 Request Header Fields Too Large");
}

TEST(HttpServer, ContinueOnlyWhenTheBodyIsRead) {
  Router router;
  router.handle("POST /read", [](HttpRequest& req, HttpResponse& res) -> asio::awaitable<void> {
    co_await sleepFor(300ms);  // a wait (for a slot, say) before reading
    auto body = co_await readWholeBody(req);
    res.body = body ? *body : body.error().message;
  });
  router.handle("POST /refuse", [](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
    res.status = 413;
    res.body = "too large";
    co_return;
  });
  TestServer server(router);

  auto conn = connect(server.port());
  ASSERT_TRUE(conn.send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_FALSE(conn.read(false, 150ms)) << "100 Continue before the handler reads";
  auto interim = conn.read();
  ASSERT_TRUE(interim) << interim.error().message;
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.send("hello"));
  auto reply = conn.read();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_FALSE(reply->hasHeader("Connection"));  // body read: the connection stays

  // An answer without reading the body: no 100, and the connection closes.
  auto refused = connect(server.port());
  ASSERT_TRUE(
      refused.send("POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n"));
  reply = refused.read();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(refused.closedWithin(2s));

  // The same without Expect: the unread body is not taken for a request.
  auto unread = connect(server.port());
  ASSERT_TRUE(unread.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
  reply = unread.read();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 413);
  EXPECT_TRUE(unread.closedWithin(2s));
}

TEST(HttpServer, ReadTimeLimit) {
  Router router;
  router.handle("/", answer("ok"));
  router.handle("POST /echo", echo);
  TestServer server(router, limits(300ms, 0s));

  // Silent after half a header: cut off.
  auto silent = connect(server.port());
  ASSERT_TRUE(silent.send("GET / HTTP/1.1\r\nHo"));
  auto start = Clock::now();
  EXPECT_TRUE(silent.closedWithin(3s));
  EXPECT_GE(Clock::now() - start, 250ms);

  // Idle connections, fresh or kept alive after an answer, are cut off at
  // the same limit as a read, not later: each is measured against a
  // connection whose half-sent header started its limit just after the
  // idle wait began, and must close by the time that one has closed (plus
  // a margin of half the limit for the io threads).
  auto fresh = connect(server.port());
  auto kept = connect(server.port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.read());
  auto halfHeader = connect(server.port());
  ASSERT_TRUE(halfHeader.send("GET / HTTP/1.1\r\nHo"));
  EXPECT_TRUE(halfHeader.closedWithin(3s));
  EXPECT_TRUE(fresh.closedWithin(150ms)) << "a fresh idle connection outlived the read limit";
  EXPECT_TRUE(kept.closedWithin(150ms)) << "a kept-alive idle connection outlived the read limit";

  // A body that stops coming: the handler's read fails with the time-out.
  auto slow = connect(server.port());
  ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  auto reply = slow.read(false, 3s);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(reply->body.starts_with("read tcp 127.0.0.1:")) << reply->body;
  EXPECT_TRUE(reply->body.ends_with(": i/o timeout")) << reply->body;
  EXPECT_TRUE(slow.closedWithin(2s));
}

// A body sent as fast as the server reads it never leaves a read waiting
// for the read limit to cancel; the limit ends it all the same, with the
// answer of a body that stops coming, and long before the write limit.
TEST(HttpServer, ReadTimeLimitEndsABodyThatNeverStopsComing) {
  TestServer server(
      [](HttpRequest& req, HttpResponse& res) -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64 << 10);
        for (;;) {
          auto n = co_await req.readBody(buf);
          if (n && *n > 0) continue;
          res.status = n ? 200 : 400;
          res.body = n ? "read to the end" : n.error().message;
          co_return;
        }
      },
      limits(500ms, 60s));
  struct Case {
    std::string name, head, piece;
  } cases[] = {
      {"chunks of one byte", "Transfer-Encoding: chunked", tinyChunks(10000)},
      {"a declared length", "Content-Length: 1000000000000", std::string(64 << 10, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(server.port());
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop && conn.send(c.piece)) {
      }
    });
    auto reply = conn.read(false, 30s);
    stop = true;
    conn.shutdownWrite();  // wakes a send that waits
    sender.join();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(reply->body.ends_with(": i/o timeout")) << reply->body;
  }
}

TEST(HttpServer, WriteTimeLimitLosesTheAnswerButTheHandlerRunsOn) {
  std::atomic<bool> finished{false}, contextEnded{false};
  TestServer server(
      [&](HttpRequest& req, HttpResponse& res) -> asio::awaitable<void> {
        co_await runOnWorker([] { std::this_thread::sleep_for(600ms); });
        contextEnded = req.context().done();
        res.body = "late";
        finished = true;
      },
      limits(0s, 200ms));
  auto conn = connect(server.port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto start = Clock::now();
  EXPECT_TRUE(conn.closedWithin(3s));
  EXPECT_LT(Clock::now() - start, 550ms);  // closed when the limit passed, not after the handler
  for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(contextEnded);
}

TEST(HttpServer, ContextEndsWhenTheClientGoes) {
  std::atomic<int> ended{0};
  TestServer server([&](HttpRequest& req, HttpResponse& res) -> asio::awaitable<void> {
    co_await waitForEnd(req.context());
    ++ended;
    res.body = std::string(1 << 20, 'x');  // written to a gone client: no SIGPIPE
  });
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    int before = ended;
    auto conn = connect(server.port());
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_FALSE(conn.read(false, 100ms));
    conn.close(reset);
    for (int i = 0; i < 100 && ended == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended, before + 1);
  }
  // The server still serves.
  auto conn = connect(server.port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  conn.shutdownWrite();  // a half-close also ends the context
  auto reply = conn.read();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body.size(), size_t{1} << 20);
}

TEST(HttpServer, ContextCallbacksAreReplacedClearedAndLate) {
  std::atomic<int> cleared{0}, replaced{0}, kept{0}, late{0};
  std::atomic<bool> done{false};
  TestServer server([&](HttpRequest& req, HttpResponse&) -> asio::awaitable<void> {
    auto& ctx = req.context();
    ctx.onDone([&] { ++cleared; });
    ctx.onDone({});
    co_await sleepFor(50ms);
    ctx.onDone([&] { ++replaced; });
    ctx.onDone([&] { ++kept; });
    co_await sleepFor(1500ms);  // the client goes meanwhile
    EXPECT_TRUE(ctx.done());
    ctx.onDone([&] { ++late; });  // registered after the end: runs at once
    co_await sleepFor(50ms);
    done = true;
  });
  auto conn = connect(server.port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(500ms);
  conn.close();
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(cleared, 0);
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(late, 1);
}

TEST(HttpServer, SlowWorkDoesNotHoldUpOtherRequests) {
  Router router;
  router.handle("GET /", answer("page"));
  router.handle("POST /work", [](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
    co_await runOnWorker([] { std::this_thread::sleep_for(1500ms); });
    res.body = "done";
  });
  HttpServerOptions one;
  one.ioThreads = 1;
  TestServer server(router, one);
  std::vector<HttpConnection> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(connect(server.port()));
    ASSERT_TRUE(busy.back().send("POST /work HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  }
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  auto reply = exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "page");
  EXPECT_LT(Clock::now() - start, 500ms);
  for (auto& c : busy) {
    auto r = c.read(false, 5s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "done");
  }
}

TEST(HttpServer, GracefulStop) {
  Router router;
  router.handle("GET /", answer("page"));
  router.handle("POST /slow", [](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
    co_await sleepFor(500ms);
    res.body = "finished";
  });
  TestServer server(router);
  auto idle = connect(server.port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  auto fresh = connect(server.port());  // connected, nothing sent yet
  auto running = connect(server.port());
  ASSERT_TRUE(running.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  std::this_thread::sleep_for(100ms);

  server.server().shutdown();
  server.server().shutdown();  // a second stop changes nothing
  EXPECT_TRUE(idle.closedWithin(200ms));
  EXPECT_TRUE(fresh.closedWithin(200ms));
  EXPECT_FALSE(HttpConnection::open(server.port())) << "the listener is closed";
  EXPECT_FALSE(server.servedWithin(100ms)) << "serve() returned while a request runs";
  auto reply = running.read();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "finished");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(server.servedWithin(2s));
  EXPECT_TRUE(server.result());
}

TEST(HttpServer, GracefulStopGivesUpAfterTheGracePeriod) {
  TestServer server(
      [](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
        co_await sleepFor(1500ms);
        res.body = "too late";
      },
      [] {
        HttpServerOptions o;
        o.shutdownGrace = 300ms;
        o.lastAnswers = 200ms;  // the handler does not answer when it falls due
        return o;
      }());
  auto conn = connect(server.port());
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  server.server().shutdown();
  EXPECT_TRUE(server.servedWithin(1s));
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_TRUE(server.result());
}

// Suspends the calling coroutine until the answer of `ctx` falls due.
asio::awaitable<void> waitUntilDue(RequestContext& ctx) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&ctx](auto handler) { ctx.onDue([h = std::move(handler)]() mutable { std::move(h)(); }); },
      asio::use_awaitable);
}

// A request that waits to begin its work (as for a recognition slot) falls
// due a quarter of its write limit, at most a second, before the limit
// passes: its answer then still reaches the client.
TEST(HttpServer, AnswerFallsDueBeforeTheWriteLimit) {
  struct Case {
    std::chrono::milliseconds limit, due;
  } cases[] = {{1000ms, 750ms}, {4800ms, 3800ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.count());
    TestServer server(
        [](HttpRequest& req, HttpResponse& res) -> asio::awaitable<void> {
          co_await waitUntilDue(req.context());
          res.body = req.context().done() ? "gone" : "due";
        },
        limits(0s, c.limit));
    auto conn = connect(server.port());
    auto start = Clock::now();
    ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = conn.read(false, 60s);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "due");
    EXPECT_GE(Clock::now() - start, c.due) << "not before its time";
  }
}

// When the stop's grace ends, a request still waiting to begin its work
// falls due and answers. serve() returns as soon as every connection has
// closed, or `lastAnswers` after the grace when a request works on.
TEST(HttpServer, GraceEndMakesWaitingRequestsAnswer) {
  for (bool working : {false, true}) {
    SCOPED_TRACE(working ? "a request works on" : "only a waiting request");
    Router router;
    router.handle("POST /wait", [](HttpRequest& req, HttpResponse& res) -> asio::awaitable<void> {
      co_await waitUntilDue(req.context());
      res.body = "answered when due";
    });
    router.handle("POST /work", [](HttpRequest& req, HttpResponse&) -> asio::awaitable<void> {
      co_await waitForEnd(req.context());  // until the server tears the connection down
    });
    HttpServerOptions o;
    o.shutdownGrace = 300ms;
    o.lastAnswers = working ? 500ms : 10min;
    TestServer server(router, o);
    std::vector<HttpConnection> conns;
    for (std::string path : {"/wait", "/work"}) {
      if (path == "/work" && !working) continue;
      conns.push_back(connect(server.port()));
      const std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
      ASSERT_TRUE(conns.back().send(req));
      ASSERT_TRUE(serverHasRead(conns.back(), server.port(), req.size()));
    }
    auto start = Clock::now();
    server.server().shutdown();
    auto reply = conns.front().read(false, 30s);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "answered when due");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_TRUE(server.servedWithin(30s));
    if (working) {
      EXPECT_GE(Clock::now() - start, 800ms);
    }
    EXPECT_TRUE(server.result());
  }
}

TEST(HttpServer, ShutdownFromInsideAHandler) {
  HttpServer* self = nullptr;
  TestServer server([&](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
    self->shutdown();
    res.body = "{\"status\":\"ok\"}\n";
    co_return;
  });
  self = &server.server();
  auto reply = exchange(server.port(), "POST /shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(server.servedWithin(2s));
  EXPECT_TRUE(server.result());
}

// Once a graceful stop has begun no further request is read from a
// connection, not even one the client has already sent behind the last
// (pipelined); an answer that closes its connection ends it the same way.
// The stop may begin while the handler runs or only once its answer is
// written (the request limit's self-stop does that). The unread request
// must not turn the close into a reset that destroys the answer before it.
TEST(HttpServer, NoRequestIsReadAfterTheStopOrAClosingAnswer) {
  enum class Ending { kStopInHandler, kStopAfterWrite, kClosingAnswer };
  struct Case {
    const char* name;
    Ending ending;
    bool closeSaid;  // the answer says "Connection: close"
  } cases[] = {{"stop in the handler", Ending::kStopInHandler, true},
               {"stop after the answer", Ending::kStopAfterWrite, false},
               {"closing answer", Ending::kClosingAnswer, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> handled{0};
    HttpServer* self = nullptr;
    TestServer server([&](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
      ++handled;
      res.body = "first";
      if (c.ending == Ending::kStopInHandler) self->shutdown();
      if (c.ending == Ending::kStopAfterWrite) res.afterWrite = [self] { self->shutdown(); };
      if (c.ending == Ending::kClosingAnswer) res.close = true;
      co_return;
    });
    self = &server.server();
    auto conn = connect(server.port());
    // The second request's body stays in the socket: far more than the
    // server reads along with the first request's head.
    const std::string body(256 << 10, 'x');
    ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    auto first = conn.read();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->body, "first");
    EXPECT_EQ(first->header("Connection") == "close", c.closeSaid);
    auto second = conn.read();
    ASSERT_FALSE(second) << "the second request was answered: " << second->status;
    EXPECT_EQ(second.error().message, "connection closed");
    EXPECT_EQ(handled, 1);
  }
}

TEST(HttpServer, ListenErrors) {
  TestServer first(answer("ok"));
  std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address, error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"8091", "listen tcp: address 8091: missing port in address"},
      {"127.0.0.1:http-ish", "listen tcp: address 127.0.0.1:http-ish: invalid port"},
  };
  for (const auto& c : cases) {
    HttpServerOptions o;
    o.address = c.address;
    HttpServer server(o, answer("x"));
    auto listening = server.listen();
    ASSERT_FALSE(listening) << c.address;
    EXPECT_EQ(listening.error().message, c.error);
  }
  // ":port" listens on every address.
  HttpServerOptions anyHost;
  anyHost.address = ":0";
  HttpServer any(anyHost, answer("any"));
  ASSERT_TRUE(any.listen());
  std::thread serving([&] { EXPECT_TRUE(any.serve()); });
  auto reply = exchange(any.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "any");
  any.shutdown();
  serving.join();
}

}  // namespace
}  // namespace glyphd

namespace glyphd {
namespace {

// What a handler hands over to run after its answer (the service gives back
// its recognition slot there) runs only once the answer is out, and exactly
// once also when the answer never reaches the client.
TEST(HttpServer, AfterWriteRunsOnceTheAnswerIsWritten) {
  std::atomic<int> runs{0};
  TestServer server([&](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
    res.body = std::string(32 << 20, 'x');  // far more than the socket buffers hold
    res.afterWrite = [&] { ++runs; };
    co_return;
  });

  auto reader = connect(server.port());
  ASSERT_TRUE(reader.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs, 0) << "ran while the answer was still being written";
  auto reply = reader.read(false, 30s);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body.size(), size_t{32} << 20);
  for (int i = 0; i < 200 && runs < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, 1);

  auto quitter = connect(server.port());
  ASSERT_TRUE(quitter.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  quitter.close(/*reset=*/true);
  for (int i = 0; i < 500 && runs < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace glyphd
