#include "origin.h"

#include <gtest/gtest.h>

#include <string_view>

namespace glyphd {
namespace {

// Which requests a browser sent for a page of another site; the rest
// (programs that send neither header, this server's own pages) may stop
// the service.
TEST(Origin, CrossSiteRequests) {
  struct Case {
    std::string_view origin, fetchSite, host;
    bool crossSite;
  } cases[] = {
      // Neither header: curl, scripts, load balancers.
      {"", "", "127.0.0.1:8091", false},
      {"", "", "", false},
      // This server's own origin, in the forms browsers and hosts write it.
      {"http://127.0.0.1:8091", "", "127.0.0.1:8091", false},
      {"http://127.0.0.1:8091", "same-origin", "127.0.0.1:8091", false},
      {"HTTP://LocalHost:8091", "", "localhost:8091", false},
      {"http://localhost", "", "localhost:80", false},
      {"http://localhost:80", "", "localhost", false},
      {"http://[::1]:8091", "", "[::1]:8091", false},
      {"", "same-origin", "x", false},
      {"", "none", "x", false},  // typed into the address bar
      // Another site, scheme or port, or no origin that can be named.
      {"http://evil.example", "", "127.0.0.1:8091", true},
      {"http://127.0.0.1:8092", "", "127.0.0.1:8091", true},
      {"http://127.0.0.1", "", "127.0.0.1:8091", true},
      {"https://127.0.0.1:8091", "", "127.0.0.1:8091", true},
      {"null", "", "127.0.0.1:8091", true},
      {"http://127.0.0.1:8091/", "", "127.0.0.1:8091", true},
      {"http://user@127.0.0.1:8091", "", "127.0.0.1:8091", true},
      {"http://127.0.0.1:8091", "", "", true},  // no Host to compare with
      {"http://[::1]:8091", "", "::1:8091", true},
      {"http://127.0.0.1:x", "", "127.0.0.1:8091", true},
      {"http://127.0.0.1:99999", "", "127.0.0.1:99999", true},
      // The browser's own word, whatever the Origin says.
      {"", "cross-site", "127.0.0.1:8091", true},
      {"", "Same-Site", "127.0.0.1:8091", true},
      {"http://127.0.0.1:8091", "cross-site", "127.0.0.1:8091", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCrossSite(c.origin, c.fetchSite, c.host), c.crossSite)
        << "Origin: " << c.origin << ", Sec-Fetch-Site: " << c.fetchSite << ", Host: " << c.host;
  }
}

}  // namespace
}  // namespace glyphd
