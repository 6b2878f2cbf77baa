// Which connections count as storage peers: the URL host, the bearer token
// and the address rules, and the verdict of each mode.

#include "business/peer_trust_rule.h"

#include <gtest/gtest.h>

namespace qel::business {
namespace {

namespace ip = boost::asio::ip;

TEST(PeerUrlHost, TakesTheHostOutOfEveryUrlForm) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"ws://127.0.0.2:38991", "127.0.0.2"},
      {"wss://peer.example:443/sync?x=1", "peer.example"},
      {"https://user:pw@peer.example/path", "peer.example"},
      {"ws://[::1]:38991/", "::1"},
      {"ws://[::ffff:10.0.0.5]", "::ffff:10.0.0.5"},
      {"peer.example:38991", "peer.example"},
      {"10.1.2.3", "10.1.2.3"},
      {"ws://[::1", ""},
      {"", ""},
      {"ws://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_url_host(c.url), c.host) << c.url;
}

// The scheme matches in any letter case, and blanks or tabs around the token are dropped. At least
// one blank must stand between the two, so "Bearers3cret" gives no token, and neither does a
// scheme followed by blanks alone.
TEST(BearerToken, AcceptsOnlyTheBearerSchemeWithAToken) {
  const struct {
    const char* header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer s3cret", "s3cret"},
      {"bearer s3cret", "s3cret"},
      {"  BEARER \t s3cret  ", "s3cret"},
      {"Bearer", std::nullopt},
      {"Bearer   ", std::nullopt},
      {"Bearers3cret", std::nullopt},
      {"Basic czNjcmV0", std::nullopt},
      {"s3cret", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_token(c.header), c.token) << c.header;
}

// Length counts as well as content, so a trailing space makes two secrets differ. Two empty
// strings are equal, which means a caller that reads empty as "not configured" has to test for
// that before comparing.
TEST(SameSecret, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(same_secret("token-a", "token-a"));
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_FALSE(same_secret("token-a", "token-b"));
  EXPECT_FALSE(same_secret("token-a", "token-a "));
  EXPECT_FALSE(same_secret("token-a", ""));
}

TEST(NormalizedAddress, MapsIpv4MappedIpv6ToIpv4) {
  EXPECT_EQ(normalized_address(ip::make_address("::ffff:127.0.0.2")), ip::make_address("127.0.0.2"));
  EXPECT_EQ(normalized_address(ip::make_address("::1")), ip::make_address("::1"));
  EXPECT_EQ(normalized_address(ip::make_address("10.0.0.1")), ip::make_address("10.0.0.1"));
}

// The empty default token matters to the address mode tests: with no token on a peer or on the
// cluster, the rule decides by address.
SyncPeerConfig peer(const char* node_id, const char* sync_url, const char* public_url = "",
                    const char* token = "") {
  SyncPeerConfig p;
  p.node_id = node_id;
  p.sync_url = sync_url;
  p.public_url = public_url;
  p.auth_token = token;
  return p;
}

// cluster_token is shared by the whole configuration, apart from the token each peer may carry
// itself.
StorageSyncConfig sync_config(bool enabled, std::vector<SyncPeerConfig> peers,
                              const char* cluster_token = "") {
  StorageSyncConfig sync;
  sync.enabled = enabled;
  sync.peers = std::move(peers);
  sync.peer_auth_token = cluster_token;
  return sync;
}

// In the cases below a refusal carries a reason and no node id, while a trusted verdict has an
// empty reason. Its node_id may still be empty, because a cluster token does not tell which peer
// sent it.
struct Verdict {
  bool trusted;
  const char* reason;
  const char* node_id;
};

void expect_verdict(const PeerTrust& trust, const Verdict& expected, const std::string& label) {
  EXPECT_EQ(trust.trusted, expected.trusted) << label;
  EXPECT_EQ(trust.reason, expected.reason) << label;
  EXPECT_EQ(trust.peer_node_id, expected.node_id) << label;
}

// The three peers cover the places an address can come from: a literal in sync_url (node-b), an
// IPv4-mapped literal in public_url while sync_url is empty (node-c), and a DNS name that matches
// nothing until it is resolved (node-d).
TEST(PeerTrustRule, AddressModeTrustsOnlyAddressesOfConfiguredPeerHosts) {
  const PeerTrustRule rule(sync_config(
      true, {peer("node-b", "ws://127.0.0.2:38991"), peer("node-c", "", "https://[::ffff:10.0.0.7]"),
             peer("node-d", "ws://peer-d.example:1")}));
  EXPECT_EQ(rule.mode(), PeerTrustRule::Mode::address);
  const struct {
    const char* address;
    Verdict verdict;
  } cases[] = {
      {"127.0.0.2", {true, "", "node-b"}},
      {"::ffff:127.0.0.2", {true, "", "node-b"}},
      {"10.0.0.7", {true, "", "node-c"}},
      // Loopback is no peer unless a peer host is loopback.
      {"127.0.0.1", {false, "untrusted_address", ""}},
      {"::1", {false, "untrusted_address", ""}},
      {"10.0.0.8", {false, "untrusted_address", ""}},
  };
  for (const auto& c : cases) {
    // A token plays no part in this mode.
    expect_verdict(rule.decide(ip::make_address(c.address), "Bearer anything"), c.verdict,
                   c.address);
  }
  // Only hosts that need resolving are listed; the literal addresses of node-b and node-c already
  // match without a lookup.
  EXPECT_EQ(rule.host_names(), std::vector<std::string>{"peer-d.example"});
}

TEST(PeerTrustRule, ResolvedNamesAreReplacedOnEachResolution) {
  PeerTrustRule rule(sync_config(true, {peer("node-d", "ws://peer-d.example:1")}));
  const auto from = [&](const char* address) {
    return rule.decide(ip::make_address(address), "").trusted;
  };
  EXPECT_FALSE(from("192.0.2.10"));
  // Set in mapped form but asked for in plain form, so the match depends on resolved addresses
  // being normalized too.
  rule.set_host_addresses("peer-d.example", {ip::make_address("::ffff:192.0.2.10")});
  EXPECT_TRUE(from("192.0.2.10"));
  rule.set_host_addresses("peer-d.example", {ip::make_address("192.0.2.11")});
  EXPECT_FALSE(from("192.0.2.10"));
  EXPECT_TRUE(from("192.0.2.11"));
  // A host no peer names cannot add addresses.
  rule.set_host_addresses("other.example", {ip::make_address("192.0.2.12")});
  EXPECT_FALSE(from("192.0.2.12"));
}

// A peer's own token names that peer even from an address outside its URL. A header without a
// bearer token is missing_token, and a bearer token that matches nothing is invalid_token. Tokens
// match whole: "peer-b-token2" runs past a configured one, "cluster" stops short, and both are
// refused.
TEST(PeerTrustRule, TokenModeWantsAConfiguredTokenFromAnyAddress) {
  const PeerTrustRule rule(sync_config(
      true, {peer("node-b", "ws://127.0.0.2:1", "", "peer-b-token"), peer("node-c", "ws://10.0.0.3")},
      "cluster-token"));
  EXPECT_EQ(rule.mode(), PeerTrustRule::Mode::token);
  const struct {
    const char* address;
    const char* authorization;
    Verdict verdict;
  } cases[] = {
      {"127.0.0.1", "Bearer peer-b-token", {true, "", "node-b"}},
      {"203.0.113.9", "Bearer cluster-token", {true, "", ""}},
      // The configured address alone is not enough once tokens are in force.
      {"127.0.0.2", "", {false, "missing_token", ""}},
      {"10.0.0.3", "Basic cGVlcg==", {false, "missing_token", ""}},
      {"127.0.0.2", "Bearer peer-b-token2", {false, "invalid_token", ""}},
      {"127.0.0.2", "Bearer cluster", {false, "invalid_token", ""}},
  };
  for (const auto& c : cases) {
    expect_verdict(rule.decide(ip::make_address(c.address), c.authorization), c.verdict,
                   std::string(c.address) + " " + c.authorization);
  }
}

// The enabled flag outranks everything else: the address and both tokens belong to the
// configuration, yet each attempt gets the same refusal.
TEST(PeerTrustRule, DisabledSyncTrustsNobody) {
  const PeerTrustRule rule(sync_config(false, {peer("node-b", "ws://127.0.0.2:1", "", "t")}, "c"));
  EXPECT_EQ(rule.mode(), PeerTrustRule::Mode::disabled);
  for (const char* authorization : {"Bearer t", "Bearer c", ""}) {
    expect_verdict(rule.decide(ip::make_address("127.0.0.2"), authorization),
                   {false, "storage_sync_disabled", ""}, authorization);
  }
}

TEST(PeerTrustRule, DescriptionNamesTheRuleAndNoSecret) {
  const PeerTrustRule by_token(
      sync_config(true, {peer("node-b", "ws://127.0.0.2:1", "", "peer-secret")}, "cluster-secret"));
  const std::string text = by_token.description();
  EXPECT_NE(text.find("bearer token"), std::string::npos) << text;
  // Both configured tokens contain the word "secret", so this one search catches either of them
  // leaking.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // Enabled sync with neither peers nor tokens is still address mode, not disabled.
  EXPECT_NE(PeerTrustRule(sync_config(true, {})).description().find("address"), std::string::npos);
  EXPECT_NE(PeerTrustRule(sync_config(false, {})).description().find("disabled"),
            std::string::npos);
}

}  // namespace
}  // namespace qel::business
