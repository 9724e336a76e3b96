#include "origin.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include <boost/beast/core/string.hpp>

namespace glyphd {
namespace {

// A host and port as "Host" writes them.
struct Authority {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  unsigned port = 0;
};

// "host", "host:port" or "[v6]:port", the port 80 when not written; none
// when the text has any other shape.
std::optional<Authority> parseAuthority(std::string_view text) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  Authority out{std::string(host), 80};
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || end != port.data() + port.size() || out.port > 65535) return std::nullopt;
  }
  return out;
}

bool sameAuthority(const Authority& a, const Authority& b) { return a.host == b.host && a.port == b.port; }

}  // namespace

bool isCrossSite(std::string_view origin, std::string_view fetchSite, std::string_view host) {
  namespace beast = boost::beast;
  if (beast::iequals(fetchSite, "cross-site") || beast::iequals(fetchSite, "same-site")) return true;
  if (origin.empty()) return false;
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !beast::iequals(origin.substr(0, kScheme.size()), kScheme)) return true;
  auto from = parseAuthority(origin.substr(kScheme.size()));
  auto self = parseAuthority(host);
  return !from || !self || !sameAuthority(*from, *self);
}

}  // namespace glyphd
