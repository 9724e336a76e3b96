// Whether a request comes from a web page of another site. A browser tells
// where a request comes from in "Origin" and "Sec-Fetch-Site" and sends a
// form POST to any address without asking first, so a page on the web can
// reach a service on the user's own machine; programs such as curl send
// neither header.
#pragma once

#include <span>
#include <string_view>

namespace glyphd {

// True when a browser sent the request for a page that is not, or may not
// be, this server's own:
// - any of `origins` (every "Origin" header) is not "http://" followed by
//   the host and port of `host` (the "Host" header; letter case aside, port
//   80 when none is written), which also holds for "null" and for any
//   other scheme;
// - any of `fetchSites` (every "Sec-Fetch-Site" header, and each item of a
//   comma-separated list in one) is "cross-site" or "same-site";
// - either header is present and `host` is a name other than "localhost":
//   not an IPv4 address nor a bracketed IPv6 one. Any site can point its own
//   name at this machine (DNS rebinding), and its pages then pass as this
//   server's own origin.
// An empty header counts as absent, so a request with neither is never
// cross-site.
bool isCrossSite(std::span<const std::string_view> origins, std::span<const std::string_view> fetchSites,
                 std::string_view host);

}  // namespace glyphd
