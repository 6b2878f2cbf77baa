#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qel::transport {

// The address a WebSocket client is known by: the connection limiter's key
// and the session's remote address.
//
// Forwarding headers are believed only from a loopback peer (a local reverse
// proxy): X-Real-IP when non-empty, else the first X-Forwarded-For entry
// trimmed of spaces and tabs, and only when that is an IP address (given
// back in its usual spelling). Otherwise it is the peer's IP address without
// the port, so that a per-address cap limits hosts rather than connections.
std::string client_address(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const boost::asio::ip::tcp::endpoint& peer);

// The key a client is counted under, by the connection limiters and for
// shares of the node's room: an IPv6 address becomes its /64 prefix
// ("2001:db8:1:2::/64"), since one host is commonly handed a whole /64; an
// IPv4 address, or an IPv6 one mapping IPv4, is its IPv4 text. Text that is
// not an IP address (what a proxy forwarded) is kept as it is.
std::string client_key(std::string_view address);

}  // namespace qel::transport
