#include "transport/client_address.h"

#include <algorithm>
#include <string_view>

namespace qel::transport {

namespace {

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6)
          .is_loopback();
    }
  }
  return false;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string forwarded_address(
    const boost::beast::http::request<boost::beast::http::string_body>& request) {
  // find() returns the first occurrence of a repeated header.
  const auto real_ip = request.find("X-Real-IP");
  if (real_ip != request.end() && !real_ip->value().empty()) {
    return std::string(real_ip->value());
  }
  const auto forwarded = request.find("X-Forwarded-For");
  if (forwarded == request.end()) return {};
  std::string_view value = forwarded->value();
  value = value.substr(0, value.find(','));
  return std::string(trim_blanks(value));
}

}  // namespace

std::string client_address(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const boost::asio::ip::tcp::endpoint& peer) {
  if (is_loopback(peer.address())) {
    // Only an address is believed: any other text would grow every record
    // that names the client, and each value would count as a client of its own.
    boost::system::error_code ec;
    const auto forwarded = boost::asio::ip::make_address(forwarded_address(request), ec);
    if (!ec) return forwarded.to_string();
  }
  return peer.address().to_string();
}

std::string client_key(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return std::string(address);
  if (parsed.is_v4()) return parsed.to_string();
  const auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  // No scope id: one host's link-local addresses are one client whatever
  // interface they arrive on.
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace qel::transport
