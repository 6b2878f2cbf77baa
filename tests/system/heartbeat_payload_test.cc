/*
 * Pins the trimming of configured text, the decision whether a heartbeat is ready, and the JSON
 * built for it. Tests start from a fresh ready_config() and change only the settings they are
 * about, so a failing row points at one cause. Readiness and building are separate steps: the
 * builder does not refuse settings that heartbeat_ready turns down, and the signature test relies
 * on this by building with "ed25519".
 */
#include "system/heartbeat_payload.h"

#include <gtest/gtest.h>

namespace qel::system {
namespace {

using nlohmann::json;
using Settings = BackgroundJobSettings;

// Each field set here is needed: HeartbeatReady has a row that blanks or disables it and expects
// false. node_wallet_id is left alone, so the payload falls back to wallet.wallet_id.
Settings ready_config() {
  Settings c;
  c.heartbeat.enabled = true;
  c.heartbeat.node_id = "node-1";
  c.wallet.wallet_id = "wallet-1";
  return c;
}

TEST(TrimWhitespace, RemovesControlAndBlankBytesOnlyAtEnds) {
  struct Row { std::string in; std::string out; };
  // The row with NUL bytes passes its length, since a string built from the bare literal would end
  // at the first NUL and be empty. The Cyrillic bytes lie above 0x7f and are negative where char
  // is signed, so a signed "not above blank" comparison would strip them.
  const Row rows[] = {
      {"  a b  ", "a b"},
      {"\t\r\na\n\r\t", "a"},
      {std::string("\0x\0", 3), "x"},
      {"\x01\x1f z \x20", "z"},
      {"   ", ""},
      {"", ""},
      {"\xd0\x96x\xd0\x96", "\xd0\x96x\xd0\x96"},  // Cyrillic letters stay
  };
  for (const Row& row : rows) EXPECT_EQ(trim_whitespace(row.in), row.out) << row.in;
}

TEST(HeartbeatReady, Table) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Settings&);
    bool ready;
  };
  // The signing mode is trimmed but compared with case: " off\t" is ready, "OFF" is not. A
  // node_wallet_id of blanks does not count as unset, so it hides the valid "wallet-1" and the
  // result is false.
  const Row rows[] = {
      {"default_config", [](Settings& c) { c = Settings{}; }, false},
      {"enabled_with_ids", [](Settings&) {}, true},
      {"disabled", [](Settings& c) { c.heartbeat.enabled = false; }, false},
      {"signing_empty_means_off", [](Settings& c) { c.heartbeat.signing_mode = ""; }, true},
      {"signing_off_between_spaces", [](Settings& c) { c.heartbeat.signing_mode = " off\t"; }, true},
      {"signing_OFF", [](Settings& c) { c.heartbeat.signing_mode = "OFF"; }, false},
      {"signing_other", [](Settings& c) { c.heartbeat.signing_mode = "ed25519"; }, false},
      {"node_id_blank", [](Settings& c) { c.heartbeat.node_id = "   "; }, false},
      {"no_wallet", [](Settings& c) { c.wallet.wallet_id = ""; }, false},
      {"node_wallet_only", [](Settings& c) { c.wallet.wallet_id = ""; c.heartbeat.node_wallet_id = "nw"; }, true},
      {"node_wallet_blank_hides_fallback", [](Settings& c) { c.heartbeat.node_wallet_id = "  "; }, false},
  };
  for (const Row& row : rows) {
    Settings c = ready_config();
    row.change(c);
    EXPECT_EQ(heartbeat_ready(c), row.ready) << row.name;
  }
}

TEST(BuildHeartbeatPayload, DefaultShapeIsExact) {
  Settings c = ready_config();
  c.heartbeat.node_id = " node-1\n";
  // The counters in metrics are text while the two ok members are booleans. The two
  // protocol_version members carry different values and must not be merged.
  json expected = {
      {"node_id", "node-1"},
      {"node_type", "storage"},
      {"node_wallet_id", "wallet-1"},
      {"reported_at", 1765500000},
      {"status", "ok"},
      {"source", "self_report"},
      {"protocol_version", "3"},
      {"crypto_profile", "qel-pq-v1"},
      {"metadata",
       {{"domain", "storage.qel.network"},
        {"protocol_version", "velmo-storage-v3"},
        {"signing_mode", "off"},
        {"enforcement_mode", "warn"},
        {"settings_cache_ttl_seconds", 60},
        {"storage_data_dir_configured", true},
        {"storage_blocks_dir_configured", true},
        {"metrics",
         {{"stored_blocks_count", "0"},
          {"used_bytes", "0"},
          {"available_bytes", "0"},
          {"read_ok", true},
          {"write_ok", true}}}}},
  };
  // Compares the whole object, so an unexpected extra member, such as an empty owner_wallet_id,
  // fails too.
  EXPECT_EQ(build_heartbeat_payload(c, 1765500000), expected);
}

TEST(BuildHeartbeatPayload, OptionalMembersAppearAtBothLevels) {
  Settings c = ready_config();
  c.heartbeat.owner_wallet_id = " owner ";
  c.heartbeat.base_url = "https://node.example/ ";
  c.heartbeat.node_wallet_id = "nw";
  // Trims to an empty string that is still sent; "storage" does not come back as a default.
  c.heartbeat.node_type = "\t\t";
  c.system.enforcement_mode = "off";
  c.storage.data_dir = "";
  json p = build_heartbeat_payload(c, 7);
  EXPECT_EQ(p["owner_wallet_id"], "owner");
  EXPECT_EQ(p["metadata"]["owner_wallet_id"], "owner");
  EXPECT_EQ(p["base_url"], "https://node.example/");
  EXPECT_EQ(p["metadata"]["base_url"], "https://node.example/");
  EXPECT_EQ(p["node_wallet_id"], "nw");
  EXPECT_EQ(p["node_type"], "");
  EXPECT_EQ(p["metadata"]["enforcement_mode"], "off");
  EXPECT_EQ(p["metadata"]["storage_data_dir_configured"], false);
  EXPECT_EQ(p["reported_at"], 7);
}

TEST(BuildHeartbeatPayload, SignatureMarkersOnlyForOtherModeWithKeyFile) {
  // Either the key path or the passphrase file is enough for the markers, but mode "off"
  // suppresses them even when both are set.
  struct Row { const char* mode; const char* key; const char* passphrase; bool marked; };
  const Row rows[] = {
      {"off", "/k", "/p", false},
      {"ed25519", "/k", "", true},
      {"ed25519", "", "/p", true},
      {"ed25519", "", "", false},
  };
  for (const Row& row : rows) {
    Settings c = ready_config();
    c.heartbeat.signing_mode = row.mode;
    c.heartbeat.node_key_path = row.key;
    c.heartbeat.node_key_passphrase_file = row.passphrase;
    json p = build_heartbeat_payload(c, 1);
    SCOPED_TRACE(std::string(row.mode) + " key=" + row.key + " pass=" + row.passphrase);
    EXPECT_EQ(p.contains("signature_algorithm"), row.marked);
    EXPECT_EQ(p["metadata"].contains("signature_status"), row.marked);
    // Guarded because operator[] on a non-const json inserts a null member when the key is
    // missing.
    if (row.marked) {
      EXPECT_EQ(p["signature_algorithm"], "configured");
      EXPECT_EQ(p["metadata"]["signature_status"], "signature_unavailable");
      EXPECT_EQ(p["metadata"]["signing_mode"], row.mode);
    }
  }
}

}  // namespace
}  // namespace qel::system
