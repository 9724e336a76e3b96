// Whether a request comes from a web page of another site. A browser tells
// where a request comes from in "Origin" and "Sec-Fetch-Site" and sends a
// form POST to any address without asking first, so a page on the web can
// reach a service on the user's own machine; programs such as curl send
// neither header.
#pragma once

#include <string_view>

namespace glyphd {

// True when a browser sent the request for a page that is not this
// server's own: `origin` (the "Origin" header) is not "http://" followed
// by the host and port of `host` (the "Host" header; letter case aside,
// port 80 when none is written), which also holds for "null" and for any
// other scheme; or `fetchSite` (the "Sec-Fetch-Site" header) is
// "cross-site" or "same-site". An empty header counts as absent, so a
// request with neither is never cross-site.
bool isCrossSite(std::string_view origin, std::string_view fetchSite, std::string_view host);

}  // namespace glyphd
