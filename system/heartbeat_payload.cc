/*
 * Decides from the settings whether the heartbeat job can exist and builds the document it sends.
 * Both steps use the same helpers for the signing mode and the node wallet, so the readiness test
 * and the document agree on those values. The document grows as two objects side by side, the top
 * level and its metadata, which are joined at the end.
 */
#include "system/heartbeat_payload.h"

namespace qel::system {

namespace {

// Without the cast, bytes of 128 and above would be negative where char is signed and would count
// as blanks, cutting into UTF-8 text.
bool is_blank_byte(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string or_default(const std::string& value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The default is applied before trimming: "" becomes "off", but a value of blanks becomes "",
// which is not "off" and keeps heartbeat_ready false.
std::string signing_mode(const BackgroundJobSettings& settings) {
  return trim_whitespace(or_default(settings.heartbeat.signing_mode, "off"));
}

// Tested for emptiness before trimming: a value of blanks hides the fallback.
std::string node_wallet(const BackgroundJobSettings& settings) {
  const std::string& own = settings.heartbeat.node_wallet_id;
  return trim_whitespace(own.empty() ? settings.wallet.wallet_id : own);
}

}  // namespace

std::string trim_whitespace(const std::string& text) {
  // For " a b\n" begin stops at 1 and end at 4, giving "a b". For an all-blank text begin reaches
  // end and the result is empty.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank_byte(text[begin])) ++begin;
  while (end > begin && is_blank_byte(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool heartbeat_ready(const BackgroundJobSettings& settings) {
  if (signing_mode(settings) != "off") return false;
  if (!settings.heartbeat.enabled) return false;
  if (trim_whitespace(settings.heartbeat.node_id).empty()) return false;
  return !node_wallet(settings).empty();
}

nlohmann::json build_heartbeat_payload(const BackgroundJobSettings& settings,
                                       std::int64_t reported_at) {
  const HeartbeatConfig& hb = settings.heartbeat;
  const std::string mode = signing_mode(settings);
  const std::string owner = trim_whitespace(hb.owner_wallet_id);
  const std::string base = trim_whitespace(hb.base_url);

  // The two directories are reported only as configured or not; their paths stay out of the
  // document.
  nlohmann::json metadata = {
      {"domain", settings.domain},
      {"protocol_version", "velmo-storage-v3"},
      {"signing_mode", mode},
      {"enforcement_mode", settings.system.enforcement_mode},
      {"settings_cache_ttl_seconds", settings.system.refresh_interval_sec},
      {"storage_data_dir_configured", !settings.storage.data_dir.empty()},
      {"storage_blocks_dir_configured", !settings.storage.blocks_dir.empty()},
      // Nothing is measured yet; the relay expects the members to exist.
      {"metrics",
       {{"stored_blocks_count", "0"},
        {"used_bytes", "0"},
        {"available_bytes", "0"},
        {"read_ok", true},
        {"write_ok", true}}},
  };
  // The id is trimmed just as heartbeat_ready tests it, so " n1 " is sent as "n1".
  nlohmann::json payload = {
      {"node_id", trim_whitespace(hb.node_id)},
      {"node_type", trim_whitespace(or_default(hb.node_type, "storage"))},
      {"node_wallet_id", node_wallet(settings)},
      {"reported_at", reported_at},
      {"status", "ok"},
      {"source", "self_report"},
      {"protocol_version", "3"},
      {"crypto_profile", "qel-pq-v1"},
  };
  // An unset value leaves the member out altogether instead of sending an empty string.
  if (!owner.empty()) {
    payload["owner_wallet_id"] = owner;
    metadata["owner_wallet_id"] = owner;
  }
  if (!base.empty()) {
    payload["base_url"] = base;
    metadata["base_url"] = base;
  }
  if (mode != "off" && (!hb.node_key_path.empty() || !hb.node_key_passphrase_file.empty())) {
    payload["signature_algorithm"] = "configured";
    metadata["signature_status"] = "signature_unavailable";
  }
  // Metadata is moved from here, so additions to it must come before this line.
  payload["metadata"] = std::move(metadata);
  return payload;
}

}  // namespace qel::system
