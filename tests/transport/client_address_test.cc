/*
 * Tables of cases drive two functions: client_address, which settles what address a request came
 * from, and client_key, which turns an address into the text one host is counted under. A row
 * becomes one parameterized test, named by its first field. In the first table the headers count
 * only when the peer is loopback, plain or IPv4-mapped; a remote peer is reported as itself. The
 * second table folds an IPv6 address to its /64 and keeps IPv4 and text that is no address as they
 * are.
 */
#include "transport/client_address.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qel::transport {
namespace {

struct Case {
  const char* name;
  const char* peer;
  // Equal names keep their written order here, which the repeated-header row needs. Different
  // names come out sorted, so X-Forwarded-For is inserted before X-Real-IP, and the row where the
  // real address wins cannot pass by taking the first header.
  std::multimap<std::string, std::string> headers;
  const char* expected;
};

class ClientAddressTest : public testing::TestWithParam<Case> {};

TEST_P(ClientAddressTest, WorksOutTheAddress) {
  const Case& c = GetParam();
  boost::beast::http::request<boost::beast::http::string_body> request;
  // insert() adds a field beside an equal one where set() would replace it, so both X-Real-IP
  // values of the repeated row reach the function.
  for (const auto& [name, value] : c.headers) request.insert(name, value);
  // The port is arbitrary and must not show in a result: the expected texts hold the address
  // alone.
  const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address(c.peer), 54321);
  EXPECT_EQ(client_address(request, peer), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientAddressTest,
    testing::Values(
        Case{"RealIpWinsOverForwardedFor", "127.0.0.1",
             {{"X-Real-IP", "10.0.0.5"}, {"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.5"},
        // A forwarded value is taken only when it is an address: junk would
        // grow every record naming the client and multiply clients.
        Case{"RealIpThatIsNoAddressGivesThePeer", "127.0.0.1", {{"X-Real-IP", "a, b"}},
             "127.0.0.1"},
        Case{"LongJunkForwardedForGivesThePeer", "127.0.0.1",
             {{"X-Forwarded-For", std::string(7000, 'x')}}, "127.0.0.1"},
        Case{"AddressWithPortGivesThePeer", "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4:80"}},
             "127.0.0.1"},
        Case{"ForwardedIPv6InItsUsualSpelling", "127.0.0.1",
             {{"X-Forwarded-For", "2001:DB8:0:0::7"}}, "2001:db8::7"},
        Case{"ForwardedForFirstEntryTrimmed", "127.0.0.1",
             {{"X-Forwarded-For", " \t1.2.3.4 \t, 5.6.7.8"}}, "1.2.3.4"},
        Case{"EmptyRealIpFallsToForwardedFor", "127.0.0.1",
             {{"X-Real-IP", ""}, {"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
        Case{"LeadingCommaGivesThePeer", "127.0.0.1", {{"X-Forwarded-For", ",5.6.7.8"}},
             "127.0.0.1"},
        Case{"HeaderNamesIgnoreCase", "127.0.0.1", {{"x-real-ip", "10.1.1.1"}},
             "10.1.1.1"},
        Case{"FirstOfRepeatedHeaderCounts", "127.0.0.1",
             {{"X-Real-IP", "10.0.0.1"}, {"X-Real-IP", "10.0.0.2"}}, "10.0.0.1"},
        Case{"NoHeaderGivesPeerWithoutPort", "127.0.0.1", {}, "127.0.0.1"},
        Case{"IPv6LoopbackTrusted", "::1", {{"X-Real-IP", "10.0.0.9"}}, "10.0.0.9"},
        Case{"MappedLoopbackTrusted", "::ffff:127.0.0.1", {{"X-Real-IP", "10.0.0.9"}},
             "10.0.0.9"},
        Case{"RemotePeerCannotClaimAnAddress", "192.0.2.7",
             {{"X-Real-IP", "10.0.0.5"}, {"X-Forwarded-For", "1.2.3.4"}}, "192.0.2.7"},
        Case{"RemoteIPv6PeerWithoutBrackets", "2001:db8::1",
             {{"X-Forwarded-For", "1.2.3.4"}}, "2001:db8::1"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

struct KeyCase {
  const char* name;
  const char* address;
  const char* expected;
};

class ClientKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(ClientKeyTest, CountsOneHostOnce) {
  EXPECT_EQ(client_key(GetParam().address), GetParam().expected);
}

// The prefix is the first four groups: 2001:db8:1:2:aaaa:bbbb:cccc:dddd gives 2001:db8:1:2::/64,
// and so does 2001:db8:1:2::1. A mapped address has to become IPv4 first; its first 64 bits are
// zero, so otherwise mapped clients would share ::/64 with the IPv6 loopback.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientKeyTest,
    testing::Values(
        KeyCase{"IPv4AsItIs", "192.0.2.7", "192.0.2.7"},
        KeyCase{"IPv4LoopbackAsItIs", "127.0.0.3", "127.0.0.3"},
        KeyCase{"IPv6ByItsSlash64", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        KeyCase{"IPv6ShortFormSamePrefix", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
        KeyCase{"IPv6NextPrefixApart", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        KeyCase{"IPv6UpperCaseSameKey", "2001:DB8:1:2::FFFF", "2001:db8:1:2::/64"},
        KeyCase{"IPv6Loopback", "::1", "::/64"},
        KeyCase{"LinkLocalWithoutItsScope", "fe80::1%1", "fe80::/64"},
        KeyCase{"MappedIPv4TakenAsIPv4", "::ffff:192.0.2.7", "192.0.2.7"},
        KeyCase{"MappedLoopbackTakenAsIPv4", "::ffff:127.0.0.1", "127.0.0.1"},
        KeyCase{"ForwardedTextNotAnAddressKept", "a, b", "a, b"},
        KeyCase{"EmptyKept", "", ""}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qel::transport
