#include "relay/relay_url.h"

#include <regex>
#include <stdexcept>

namespace qel::relay {

RelayEndpoint parse_relay_url(const std::string& url) {
  static const std::regex pattern(R"(https?://([^/:]+)(?::(\d+))?(/.*)?)",
                                  std::regex::ECMAScript);
  RelayEndpoint endpoint;
  std::smatch match;
  if (!std::regex_match(url, match, pattern)) {
    endpoint.host = url;
    return endpoint;
  }
  endpoint.host = match[1].str();
  if (match[2].matched) {
    const std::string digits = match[2].str();
    const auto first = digits.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    if (significant.size() > 5 || std::stoul(significant) > 65535) {
      throw std::invalid_argument("relay_client: url: port out of range in " + url);
    }
    endpoint.port = static_cast<std::uint16_t>(std::stoul(significant));
  }
  if (match[3].matched) {
    endpoint.base_path = match[3].str();
    if (endpoint.base_path.back() == '/') endpoint.base_path.pop_back();
  }
  return endpoint;
}

}  // namespace qel::relay
