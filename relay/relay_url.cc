#include "relay/relay_url.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace qel::relay {

namespace {

// The members are views into the text given to split_url, so that text must outlive them. An unset
// port or path means the URL had none.
struct UrlParts {
  std::string_view host;
  std::optional<std::string_view> port;
  std::optional<std::string_view> path;
};

// Matches the whole of "https?://([^/:]+)(?::(\d+))?(/.*)?" by hand: a
// regular expression recurses once per character, and a long URL (a
// topology checkpoint's candidate, say) would overflow the stack. "." stops
// at a line break, as in the expression.
std::optional<UrlParts> split_url(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = url.substr(scheme.size());
    UrlParts parts;
    const std::size_t host_end = std::min(rest.find_first_of("/:"), rest.size());
    if (host_end == 0) return std::nullopt;
    parts.host = rest.substr(0, host_end);
    rest.remove_prefix(host_end);
    if (!rest.empty() && rest.front() == ':') {
      const std::size_t digits_end = std::min(rest.find_first_not_of("0123456789", 1), rest.size());
      if (digits_end == 1) return std::nullopt;
      parts.port = rest.substr(1, digits_end - 1);
      rest.remove_prefix(digits_end);
    }
    if (!rest.empty()) {
      if (rest.front() != '/' || rest.find_first_of("\n\r") != std::string_view::npos) {
        return std::nullopt;
      }
      parts.path = rest;
    }
    return parts;
  }
  return std::nullopt;
}

}  // namespace

RelayEndpoint parse_relay_url(const std::string& url) {
  RelayEndpoint endpoint;
  const std::optional<UrlParts> parts = split_url(url);
  if (!parts) {
    endpoint.host = url;
    return endpoint;
  }
  endpoint.host = std::string(parts->host);
  if (parts->port) {
    const std::string digits(*parts->port);
    // Leading zeros are dropped so that the length test counts significant digits only: "000443"
    // becomes 443. That test runs before std::stoul, which would otherwise throw std::out_of_range
    // on a very long number.
    const auto first = digits.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    if (significant.size() > 5 || std::stoul(significant) > 65535) {
      throw std::invalid_argument("relay_client: url: port out of range in " + url);
    }
    endpoint.port = static_cast<std::uint16_t>(std::stoul(significant));
  }
  if (parts->path) {
    endpoint.base_path = std::string(*parts->path);
    // The path is never empty here, as it starts with "/", so back() is valid. A lone "/" becomes
    // the empty base path.
    if (endpoint.base_path.back() == '/') endpoint.base_path.pop_back();
  }
  return endpoint;
}

}  // namespace qel::relay
