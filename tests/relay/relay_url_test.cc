/*
 * Checks how a relay URL is split into host, port and base path. Text that does not fit the
 * expected form is not an error: it becomes the host name as a whole, with port 443 and no base
 * path. Only a well-formed port that is too large throws.
 */
#include "relay/relay_url.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qel::relay {
namespace {

struct UrlCase {
  const char* name;
  std::string url;
  std::string host;
  std::uint16_t port;
  std::string base_path;
};

class RelayUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RelayUrlTest, SplitsHostPortAndBasePath) {
  const UrlCase& c = GetParam();
  const RelayEndpoint endpoint = parse_relay_url(c.url);
  EXPECT_EQ(endpoint.host, c.host);
  EXPECT_EQ(endpoint.port, c.port);
  EXPECT_EQ(endpoint.base_path, c.base_path);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RelayUrlTest,
    ::testing::Values(
        UrlCase{"PortAndPath", "https://relay.example:8443/api/", "relay.example", 8443, "/api"},
        UrlCase{"SingleSlash", "https://relay.example/", "relay.example", 443, ""},
        UrlCase{"DoubleSlash", "https://relay.example//", "relay.example", 443, "/"},
        UrlCase{"NoPath", "https://relay.example", "relay.example", 443, ""},
        UrlCase{"PlainHttpStillTls", "http://relay.example", "relay.example", 443, ""},
        UrlCase{"UpperCaseSchemeIsAHostName", "HTTPS://relay.example", "HTTPS://relay.example",
                443, ""},
        UrlCase{"HighestPort", "https://h:65535", "h", 65535, ""},
        UrlCase{"LeadingZeros", "https://h:000443/x", "h", 443, "/x"},
        UrlCase{"ColonInPath", "https://h/a:b/", "h", 443, "/a:b"},
        UrlCase{"EmptyPortIsAHostName", "https://h:/x", "https://h:/x", 443, ""},
        UrlCase{"EmptyHostIsAHostName", "https:///x", "https:///x", 443, ""},
        UrlCase{"LineBreakInPathIsAHostName", "https://h/a\nb", "https://h/a\nb", 443, ""},
        UrlCase{"PortThenTextIsAHostName", "https://h:44x", "https://h:44x", 443, ""},
        // A megabyte-long URL once overflowed the stack of the matcher.
        UrlCase{"LongPath", "https://h/" + std::string(1 << 20, 'x'), "h", 443,
                "/" + std::string(1 << 20, 'x')},
        UrlCase{"LongHost", "https://" + std::string(1 << 20, 'h'), std::string(1 << 20, 'h'),
                443, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayUrlPortTest, PortAboveSixteenBitsIsRefused) {
  // 65536 is the first value past the limit. 4294967739 is 2^32 + 443, which would pass as port
  // 443 if the number were cut to 32 bits before the range check.
  for (const char* url : {"https://h:65536", "https://h:99999999999", "https://h:4294967739"}) {
    EXPECT_THROW(parse_relay_url(url), std::invalid_argument) << url;
  }
}

}  // namespace
}  // namespace qel::relay
