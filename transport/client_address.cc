#include "transport/client_address.h"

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
    std::string forwarded = forwarded_address(request);
    if (!forwarded.empty()) return forwarded;
  }
  return peer.address().to_string();
}

}  // namespace qel::transport
