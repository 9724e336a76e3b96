/*
 * Turns addresses and system errors into the daemon's error wording, and turns a listen address
 * into endpoints to try. listenEndpoints splits the text at its last colon, checks the port, and
 * then takes one of three paths: the two "any" endpoints for an empty host, a single endpoint for
 * an IP literal, or a resolver lookup for a host name.
 */
#include "address.h"

#include <cctype>
#include <charconv>

namespace glyphd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string addressText(const asio::ip::address& ip, uint16_t port, bool anyHost) {
  std::string portText = std::to_string(port);
  // The address is ignored here, so ":8080" names every interface.
  if (anyHost) return ":" + portText;
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + portText;
    return "[" + v6.to_string() + "]:" + portText;
  }
  return ip.to_string() + ":" + portText;
}

std::string endpointText(const tcp::endpoint& endpoint) { return addressText(endpoint.address(), endpoint.port()); }

std::string errorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  // Only the first byte is lowered, so "Address already in use" becomes "address already in use";
  // an empty message stays empty.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<ListenEndpoints> listenEndpoints(const std::string& address, const asio::any_io_executor& ex) {
  // The last colon is taken so that "[::1]:80" splits into "[::1]" and "80"; the brackets are
  // removed next.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp: address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole port text must be digits up to 65535: "", "+80", "80x" and "65536" all fail.
  if (err != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return fail("listen tcp: address " + address + ": invalid port");

  ListenEndpoints out;
  out.anyHost = host.empty();
  auto p = static_cast<uint16_t>(port);
  if (out.anyHost) {
    out.candidates = {tcp::endpoint(tcp::v6(), p), tcp::endpoint(tcp::v4(), p)};
    return out;
  }
  boost::system::error_code ec;
  // A literal needs no lookup and yields exactly one candidate.
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    out.candidates = {tcp::endpoint(ip, p)};
    return out;
  }
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host, portText, ec);
  if (ec || results.empty()) return fail("listen tcp: lookup " + host + ": no such host");
  // The results are walked twice so that every IPv4 endpoint comes before any IPv6 one.
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) out.candidates.push_back(r.endpoint());
  for (const auto& r : results)
    if (r.endpoint().address().is_v6()) out.candidates.push_back(r.endpoint());
  return out;
}

}  // namespace glyphd
