#include "origin.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <ranges>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/core/string.hpp>

#include "utf8.h"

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

// Whether `origin` is another than the one `host` names (see isCrossSite).
bool otherOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !boost::beast::iequals(origin.substr(0, kScheme.size()), kScheme)) return true;
  auto from = parseAuthority(origin.substr(kScheme.size()));
  auto self = parseAuthority(host);
  return !from || !self || !sameAuthority(*from, *self);
}

// Whether one "Sec-Fetch-Site" header says another site, in any item of a
// list (as a proxy may join repeated headers).
bool otherSite(std::string_view fetchSite) {
  for (const auto item : fetchSite | std::views::split(',')) {
    const std::string_view word = trimSpace(std::string_view(item.begin(), item.end()));
    if (boost::beast::iequals(word, "cross-site") || boost::beast::iequals(word, "same-site")) return true;
  }
  return false;
}

// Whether `host` ("Host") names this machine in a way no other site can
// take over: "localhost", an IPv4 address or a bracketed IPv6 one.
bool namedByAddress(std::string_view host) {
  auto self = parseAuthority(host);
  if (!self) return false;
  const std::string_view name = self->host;
  if (name == "localhost") return true;
  boost::system::error_code ec;
  if (name.starts_with('[') && name.ends_with(']')) {
    boost::asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
  } else {
    boost::asio::ip::make_address_v4(std::string(name), ec);
  }
  return !ec;
}

}  // namespace

bool isCrossSite(std::span<const std::string_view> origins, std::span<const std::string_view> fetchSites,
                 std::string_view host) {
  bool fromBrowser = false;
  for (std::string_view origin : origins) {
    if (origin.empty()) continue;
    if (otherOrigin(origin, host)) return true;
    fromBrowser = true;
  }
  for (std::string_view fetchSite : fetchSites) {
    if (fetchSite.empty()) continue;
    if (otherSite(fetchSite)) return true;
    fromBrowser = true;
  }
  return fromBrowser && !namedByAddress(host);
}

}  // namespace glyphd
