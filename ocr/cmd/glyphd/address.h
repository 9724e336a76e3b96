// Addresses and socket failures as the daemon words them in its errors:
// "1.2.3.4:80", "[::1]:80", ":80" for any host, and system messages with a
// lower-case first letter ("bind: address already in use"), as Go writes
// them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace glyphd {

// "1.2.3.4:80", "[::1]:80", or ":80" when `anyHost`; an IPv4 address mapped
// into IPv6 (a peer of a dual-stack listener) reads as plain IPv4.
std::string addressText(const boost::asio::ip::address& ip, uint16_t port, bool anyHost = false);
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// The system's message for `ec` with its first letter in lower case.
std::string errorText(const boost::system::error_code& ec);

// Where a listen address ("host:port", "[v6]:port" or ":port") may listen,
// in the order to try: for any host the IPv6 "any" address (dual-stack)
// and then the IPv4 one; for a host name its IPv4 addresses before its IPv6
// ones, as Go prefers.
struct ListenEndpoints {
  std::vector<boost::asio::ip::tcp::endpoint> candidates;
  bool anyHost = false;
};
// Errors: "listen tcp: address X: missing port in address", "listen tcp:
// address X: invalid port", "listen tcp: lookup H: no such host".
Result<ListenEndpoints> listenEndpoints(const std::string& address, const boost::asio::any_io_executor& ex);

}  // namespace glyphd
