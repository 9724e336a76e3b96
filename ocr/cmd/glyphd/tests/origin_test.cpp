#include "origin.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace glyphd {
namespace {

// Which requests a browser sent for a page of another site, or of a name
// that another site may have pointed at this machine; the rest (programs
// that send neither header, this server's own pages by address or
// "localhost") may stop the service.
TEST(Origin, CrossSiteRequests) {
  using Values = std::vector<std::string_view>;
  struct Case {
    Values origins, fetchSites;
    std::string_view host;
    bool crossSite;
  } cases[] = {
      // Neither header: curl, scripts, load balancers, whatever the Host.
      {{}, {}, "127.0.0.1:8091", false},
      {{}, {}, "", false},
      {{}, {}, "glyphd.internal:8091", false},
      {{""}, {""}, "glyphd.internal:8091", false},
      // This server's own origin, in the forms browsers and hosts write it.
      {{"http://127.0.0.1:8091"}, {}, "127.0.0.1:8091", false},
      {{"http://127.0.0.1:8091"}, {"same-origin"}, "127.0.0.1:8091", false},
      {{"HTTP://LocalHost:8091"}, {}, "localhost:8091", false},
      {{"http://localhost"}, {}, "localhost:80", false},
      {{"http://localhost:80"}, {}, "localhost", false},
      {{"http://[::1]:8091"}, {}, "[::1]:8091", false},
      {{"http://10.1.2.3"}, {}, "10.1.2.3", false},
      {{}, {"same-origin"}, "127.0.0.1:8091", false},
      {{}, {"none"}, "[::1]:8091", false},  // typed into the address bar
      {{}, {"same-origin"}, "LocalHost", false},
      {{"http://127.0.0.1:8091", "http://127.0.0.1:8091"}, {"same-origin", "none"}, "127.0.0.1:8091", false},
      // Another site, scheme or port, or no origin that can be named.
      {{"http://evil.example"}, {}, "127.0.0.1:8091", true},
      {{"http://127.0.0.1:8092"}, {}, "127.0.0.1:8091", true},
      {{"http://127.0.0.1"}, {}, "127.0.0.1:8091", true},
      {{"https://127.0.0.1:8091"}, {}, "127.0.0.1:8091", true},
      {{"null"}, {}, "127.0.0.1:8091", true},
      {{"http://127.0.0.1:8091/"}, {}, "127.0.0.1:8091", true},
      {{"http://user@127.0.0.1:8091"}, {}, "127.0.0.1:8091", true},
      {{"http://127.0.0.1:8091"}, {}, "", true},  // no Host to compare with
      {{"http://[::1]:8091"}, {}, "::1:8091", true},
      {{"http://127.0.0.1:x"}, {}, "127.0.0.1:8091", true},
      {{"http://127.0.0.1:99999"}, {}, "127.0.0.1:99999", true},
      // The browser's own word, whatever the Origin says.
      {{}, {"cross-site"}, "127.0.0.1:8091", true},
      {{}, {"Same-Site"}, "127.0.0.1:8091", true},
      {{"http://127.0.0.1:8091"}, {"cross-site"}, "127.0.0.1:8091", true},
      // Every header counts, not only the first, and every item of a list.
      {{"http://127.0.0.1:8091", "http://evil.example"}, {}, "127.0.0.1:8091", true},
      {{"", "null"}, {}, "127.0.0.1:8091", true},
      {{}, {"same-origin", "cross-site"}, "127.0.0.1:8091", true},
      {{}, {"same-origin, same-site"}, "127.0.0.1:8091", true},
      {{"http://127.0.0.1:8091, http://evil.example"}, {}, "127.0.0.1:8091", true},
      // A name another site may point at this machine (DNS rebinding):
      // its pages match Origin and Host and say same-origin.
      {{"http://evil.example:8091"}, {"same-origin"}, "evil.example:8091", true},
      {{"http://evil.example:8091"}, {}, "evil.example:8091", true},
      {{}, {"same-origin"}, "EVIL.example", true},
      {{}, {"none"}, "glyphd.internal:8091", true},
      {{"http://localhost.evil.example"}, {}, "localhost.evil.example", true},
      {{"http://127.0.0.1.evil.example"}, {}, "127.0.0.1.evil.example", true},
      {{"http://127.1:8091"}, {}, "127.1:8091", true},  // browsers write 127.0.0.1
      {{"http://[evil]:8091"}, {}, "[evil]:8091", true},
  };
  for (const auto& c : cases) {
    auto list = [](const Values& values) {
      std::string out;
      for (std::string_view v : values) out += "[" + std::string(v) + "]";
      return out;
    };
    EXPECT_EQ(isCrossSite(c.origins, c.fetchSites, c.host), c.crossSite)
        << "Origin: " << list(c.origins) << ", Sec-Fetch-Site: " << list(c.fetchSites) << ", Host: " << c.host;
  }
}

}  // namespace
}  // namespace glyphd
