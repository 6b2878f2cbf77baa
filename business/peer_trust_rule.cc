/*
 * Builds the tables of peer tokens and hosts once from the configuration, then judges each
 * connection by the one mode chosen there. In token mode the address is not looked at, and in
 * address mode the header is not. Hosts given as literals get their addresses in the constructor,
 * names only through set_host_addresses, so until then a peer known by name alone is refused as
 * untrusted_address. Addresses are normalised on both the stored and the asked side, so plain
 * equality is enough to match them.
 */
#include "business/peer_trust_rule.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "telemetry/mutex_lock.h"

namespace qel::business {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> address_literal(const std::string& host) {
  boost::system::error_code ec;
  const ip::address address = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return normalized_address(address);
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

bool iequals(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
           // The cast is needed because tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

PeerTrust untrusted(const char* reason) { return PeerTrust{false, reason, ""}; }

}  // namespace

PeerTrustRule::PeerTrustRule(const StorageSyncConfig& sync)
    : cluster_token_(sync.peer_auth_token), peer_count_(sync.peers.size()) {
  for (const SyncPeerConfig& peer : sync.peers) {
    if (!peer.auth_token.empty()) peer_tokens_.push_back({peer.node_id, peer.auth_token});
    for (const std::string* url : {&peer.sync_url, &peer.public_url}) {
      const std::string host = peer_url_host(*url);
      if (host.empty()) continue;
      std::vector<std::string>& peers = host_peers_[host];
      // Both URLs of a peer may name the same host; the check lists its id there once.
      if (std::find(peers.begin(), peers.end(), peer.node_id) == peers.end()) {
        peers.push_back(peer.node_id);
      }
      if (const auto literal = address_literal(host)) host_addresses_[host] = {*literal};
    }
  }
  if (!sync.enabled) {
    mode_ = Mode::disabled;
  } else if (!cluster_token_.empty() || !peer_tokens_.empty()) {
    // One configured token is enough to turn address trust off for all peers.
    mode_ = Mode::token;
  } else {
    mode_ = Mode::address;
  }
}

std::string PeerTrustRule::description() const {
  switch (mode_) {
    case Mode::disabled:
      return "storage_sync: peer trust: sync disabled, only the announcements are answered";
    case Mode::token:
      return "storage_sync: peer trust: bearer token (" +
             std::string(cluster_token_.empty() ? "no cluster token" : "cluster token") + ", " +
             std::to_string(peer_tokens_.size()) + " peer tokens)";
    case Mode::address:
      break;
  }
  return "storage_sync: peer trust: connection address of " + std::to_string(peer_count_) +
         " configured peers (" + std::to_string(host_peers_.size()) + " hosts)";
}

PeerTrust PeerTrustRule::decide(const ip::address& peer, std::string_view authorization) const {
  switch (mode_) {
    case Mode::disabled:
      return untrusted("storage_sync_disabled");
    case Mode::token: {
      const std::optional<std::string> token = bearer_token(authorization);
      if (!token) return untrusted("missing_token");
      // Every token is compared, so the time taken does not tell which matched.
      bool matched = false;
      std::string node_id;
      for (const PeerToken& candidate : peer_tokens_) {
        // same_secret stands before !matched because && would otherwise skip the comparison once a
        // match is found. The first matching peer in configuration order gives the node id.
        if (same_secret(*token, candidate.token) && !matched) {
          matched = true;
          node_id = candidate.node_id;
        }
      }
      // A cluster match alone leaves node_id empty; a token that is also a peer's keeps that
      // peer's id.
      if (!cluster_token_.empty() && same_secret(*token, cluster_token_)) matched = true;
      if (!matched) return untrusted("invalid_token");
      return PeerTrust{true, "", node_id};
    }
    case Mode::address:
      break;
  }
  const std::optional<std::string> node_id = peer_of_address(normalized_address(peer));
  if (!node_id) return untrusted("untrusted_address");
  return PeerTrust{true, "", *node_id};
}

// Hosts are tried in map order, by name, and the first peer configured for the matching host is
// returned. Peers sharing an address are thus all trusted but reported under one id.
std::optional<std::string> PeerTrustRule::peer_of_address(const ip::address& address) const {
  telemetry::MutexLock lock(mutex_);
  for (const auto& [host, addresses] : host_addresses_) {
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) continue;
    const auto peers = host_peers_.find(host);
    if (peers != host_peers_.end() && !peers->second.empty()) return peers->second.front();
  }
  return std::nullopt;
}

std::vector<std::string> PeerTrustRule::host_names() const {
  std::vector<std::string> names;
  for (const auto& [host, peers] : host_peers_) {
    // Literals are left out: the constructor has already stored their address.
    if (!address_literal(host)) names.push_back(host);
  }
  return names;
}

void PeerTrustRule::set_host_addresses(const std::string& host,
                                       const std::vector<ip::address>& addresses) {
  if (host_peers_.find(host) == host_peers_.end()) return;
  std::vector<ip::address> normalized;
  for (const ip::address& address : addresses) normalized.push_back(normalized_address(address));
  // Normalising is done before the lock, so readers wait only for the move.
  telemetry::MutexLock lock(mutex_);
  host_addresses_[host] = std::move(normalized);
}

std::string peer_url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The path is cut first, so that an @ in it is not taken for the end of the user info.
  url = url.substr(0, url.find_first_of("/?#"));
  const std::size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') {
    const std::size_t close = url.find(']');
    if (close == std::string_view::npos) return {};
    // For u@[::1]:1/x the text left is [::1]:1, close is 4, and three characters from index 1 give
    // ::1.
    return std::string(url.substr(1, close - 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

ip::address normalized_address(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<std::string> bearer_token(std::string_view authorization) {
  authorization = trim_blanks(authorization);
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first because it makes index 6 valid. "Bearer abc" has a blank there and
  // yields abc; "Bearerabc" is refused.
  if (authorization.size() <= kScheme.size() ||
      !iequals(authorization.substr(0, kScheme.size()), kScheme) ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t')) {
    return std::nullopt;
  }
  const std::string_view token = trim_blanks(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool same_secret(std::string_view left, std::string_view right) {
  // CRYPTO_memcmp needs two buffers of the same length, which the digests give for secrets of
  // different lengths.
  const auto left_digest = sha256(left);
  const auto right_digest = sha256(right);
  return CRYPTO_memcmp(left_digest.data(), right_digest.data(), left_digest.size()) == 0;
}

}  // namespace qel::business
