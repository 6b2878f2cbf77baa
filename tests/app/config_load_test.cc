/*
 * Checks how a YAML file becomes a Config: the defaults, the refusal of bad files, the conversion
 * of single keys and the values derived from others. Most tests write a short text through the
 * fixture, load it and compare fields or the whole record, while the failure tests compare the
 * message or the exception type. Wrong types in a single value raise an error, but a section of
 * the wrong type is skipped and keeps its defaults. The conversion tests take the relay URL from
 * the environment, and most others start from kRelayOnly, because loading fails without a URL.
 */
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "app/config.h"
#include "tests/app/config_test_fixture.h"

namespace qel {
namespace {

using testing::ConfigFileTest;
using testing::kRelayOnly;

// Adds nothing to the fixture; it separates these tests from the parameterised suites below.
class ConfigLoadTest : public ConfigFileTest {};

TEST_F(ConfigLoadTest, RelayUrlAloneGivesEveryOtherDefault) {
  const Config loaded = load(kRelayOnly);

  // Starts from a default-constructed record and changes only the URL and the two paths that
  // loading derives from the data directory. A new derived field has to be added here, or the
  // whole-record comparison fails.
  Config expected;
  expected.relay.url = "https://relay.test";
  expected.relay.topology_file =
      "/var/lib/qel-storage/data/sync/relay-registry-topology.json";
  expected.telemetry.json_dir = "/var/lib/qel-storage/data/telemetry";
  EXPECT_EQ(loaded, expected);
  // Pins the number itself, since the comparison above would follow a changed default without
  // notice.
  EXPECT_EQ(loaded.storage.group_fsync_window_ms, 10u);
}

TEST_F(ConfigLoadTest, DefaultConfigFileHoldsTheRecordDefaults) {
  const Config loaded =
      load_config(std::string(QEL_SOURCE_DIR) + "/config/qel-storage.conf");

  // The shipped file differs from the built-in defaults only where it points
  // at a relay and at local folders of the checkout, and in the file pool
  // sized for many concurrent writers, and in setting no admin password.
  Config expected;
  expected.admin.password = "";
  expected.threads.file_pool = 64;
  // Copied from the loaded record so that the comparison does not depend on which relay the file
  // names. The check below that it is not empty makes up for this.
  expected.relay.url = loaded.relay.url;
  expected.storage.blocks_dir = "./var/blocks";
  expected.storage.data_dir = "./var/data";
  // This is not under ./var/data, where the derived path would go, so the file must name the
  // directory itself.
  expected.telemetry.json_dir = "./var/telemetry";
  // Derived from data_dir, which is used as written, so the path stays relative.
  expected.relay.topology_file = "./var/data/sync/relay-registry-topology.json";
  EXPECT_FALSE(loaded.relay.url.empty());
  EXPECT_EQ(loaded, expected);
}

struct LoadFailureCase {
  // Becomes the suffix of the test name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* name;
  const char* yaml;
  const char* message_after_path;  // the text that follows "<path>"
};

class ConfigLoadFailureTest : public ConfigFileTest,
                              public ::testing::WithParamInterface<LoadFailureCase> {};

// These texts are valid YAML, so the parser accepts them and the refusal comes from the check of
// the root node. An empty file and one with only a comment both parse to a null root and are
// refused like a scalar or a list.
TEST_P(ConfigLoadFailureTest, RootThatIsNotAMappingIsRefusedWithItsPath) {
  const std::string path = write_config(GetParam().yaml);
  EXPECT_EQ(load_error_at(path),
            "Конфиг " + path + std::string(GetParam().message_after_path));
}

INSTANTIATE_TEST_SUITE_P(
    Roots, ConfigLoadFailureTest,
    ::testing::Values(
        LoadFailureCase{"EmptyFile", "", " должен быть YAML-маппингом"},
        LoadFailureCase{"CommentOnly", "# nothing\n", " должен быть YAML-маппингом"},
        LoadFailureCase{"Scalar", "just text\n", " должен быть YAML-маппингом"},
        LoadFailureCase{"Sequence", "- a\n- b\n", " должен быть YAML-маппингом"},
        LoadFailureCase{"Null", "~\n", " должен быть YAML-маппингом"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigLoadTest, UnreadableOrInvalidYamlNamesThePathAndTheLibraryMessage) {
  // The file is never created, so opening it fails.
  const std::string missing = dir_.file("absent.conf");
  const auto missing_error = load_error_at(missing);
  // Stops the test when no error was reported, because the next check dereferences the result.
  ASSERT_TRUE(missing_error);
  EXPECT_EQ(missing_error->rfind("Ошибка загрузки конфига " + missing + ": ", 0), 0u)
      << *missing_error;

  // The list and the mapping are never closed, so this fails in the parser and not in a later
  // check.
  const std::string broken = write_config("relay: {url: [unclosed\n");
  const auto broken_error = load_error_at(broken);
  ASSERT_TRUE(broken_error);
  EXPECT_EQ(broken_error->rfind("Ошибка загрузки конфига " + broken + ": ", 0), 0u)
      << *broken_error;
  // The parser's message includes the position of the error; finding "line" shows that this text
  // was passed on and not replaced.
  EXPECT_NE(broken_error->find("line"), std::string::npos) << *broken_error;
}

// The four texts have no relay section, a list in its place, an empty URL and a null section. All
// count as a missing URL and give the same message, not a type error.
TEST_F(ConfigLoadTest, MissingRelayUrlIsFatal) {
  for (const char* yaml : {"domain: a.example\n", "relay: [1, 2]\n",
                           "relay:\n  url: \"\"\n", "relay: ~\n"}) {
    EXPECT_EQ(load_error(yaml), "relay.url или STORAGE_RELAY_API_BASE_URL обязателен")
        << yaml;
  }
}

// One key written one way in the file, and the value it must load as (or the
// conversion error it must raise).
struct ConversionCase {
  const char* name;
  const char* yaml;  // the whole file; the relay url comes from the environment
  // Null in the rows that expect an exception, where it is never called.
  std::string (*read)(const Config&);
  const char* expected;  // nullptr: loading throws the library's conversion error
};


class ConfigConversionTest : public ConfigFileTest,
                             public ::testing::WithParamInterface<ConversionCase> {};

// A file is stricter than the environment. "group_fsync: 1" throws here, while the variable
// accepts "1", and a port of -1 throws instead of keeping the earlier value.
TEST_P(ConfigConversionTest, KeyConvertsLikeTheYamlLibrary) {
  const ConversionCase& c = GetParam();
  // With the URL set here, a row can write a relay section of its own without repeating the key.
  env_.set("STORAGE_RELAY_API_BASE_URL", "https://relay.test");
  // Must be tested before read is used, since these rows leave both pointers null.
  if (c.expected == nullptr) {
    EXPECT_THROW(load(c.yaml), YAML::BadConversion);
  } else {
    EXPECT_EQ(c.read(load(c.yaml)), c.expected);
  }
}

// Rows that check several fields join them with "/" into one text, such as "2500/700/900".
#define FIELD(expr) [](const Config& c) { return testing::field_text(expr); }

// Numbers follow their prefix: 0x9650 is 9*4096 + 6*256 + 5*16 = 38480, and 010 is octal 8, so
// 08080 throws because 8 is no octal digit. A bare or "~" string loads as the text "null", while a
// quoted empty one stays empty. Zero is replaced by the default for the intervals, timeouts and
// fsync window, but it is kept for http_max_connections. An empty ws_bind becomes loopback, while
// an empty health_bind stays empty.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigConversionTest,
    ::testing::Values(
        ConversionCase{"PortDecimal", "ws_port: 40000\n", FIELD(uint64_t{c.ws_port}), "40000"},
        ConversionCase{"PortHex", "ws_port: 0x9650\n", FIELD(uint64_t{c.ws_port}), "38480"},
        ConversionCase{"PortOctal", "health_port: 010\n", FIELD(uint64_t{c.health_port}), "8"},
        ConversionCase{"PortBadOctal", "ws_port: 08080\n", nullptr, nullptr},
        ConversionCase{"PortTooWide", "ws_port: 65536\n", nullptr, nullptr},
        ConversionCase{"PortWord", "ws_port: eighty\n", nullptr, nullptr},
        ConversionCase{"PortNegative", "ws_port: -1\n", nullptr, nullptr},
        ConversionCase{"PortNull", "ws_port:\n", nullptr, nullptr},
        ConversionCase{"Uint32TooWide", "threads:\n  io: 4294967296\n", nullptr, nullptr},
        ConversionCase{"Uint64Wide", "storage:\n  max_block_bytes: 17179869184\n",
                       FIELD(c.storage.max_block_bytes), "17179869184"},
        ConversionCase{"BoolLower", "storage:\n  group_fsync: true\n",
                       FIELD(c.storage.group_fsync), "true"},
        ConversionCase{"BoolUpper", "storage:\n  group_fsync: TRUE\n",
                       FIELD(c.storage.group_fsync), "true"},
        ConversionCase{"BoolCapital", "storage:\n  hash_cache: On\n",
                       FIELD(c.storage.hash_cache), "true"},
        ConversionCase{"BoolShortYes", "storage:\n  hash_cache: y\n",
                       FIELD(c.storage.hash_cache), "true"},
        ConversionCase{"BoolOff", "relay:\n  http_pool_enabled: off\n",
                       FIELD(c.relay.http_pool_enabled), "false"},
        ConversionCase{"BoolMixedCase", "storage:\n  group_fsync: tRUE\n", nullptr, nullptr},
        ConversionCase{"BoolOne", "storage:\n  group_fsync: 1\n", nullptr, nullptr},
        ConversionCase{"BoolNull", "storage:\n  group_fsync: ~\n", nullptr, nullptr},
        ConversionCase{"StringEmptyValueIsNull", "domain:\n", FIELD(c.domain), "null"},
        ConversionCase{"StringTildeIsNull", "domain: ~\n", FIELD(c.domain), "null"},
        ConversionCase{"StringQuotedEmpty", "domain: \"\"\n", FIELD(c.domain), ""},
        ConversionCase{"StringNumber", "domain: 0x10\n", FIELD(c.domain), "0x10"},
        ConversionCase{"StringMapping", "domain: {a: 1}\n", nullptr, nullptr},
        ConversionCase{"StringSequence", "domain: [a]\n", nullptr, nullptr},
        ConversionCase{"DoubleDecimal", "telemetry:\n  anomaly_threshold_ms: 12.5\n",
                       FIELD(c.telemetry.anomaly_threshold_ms), "12.500000"},
        ConversionCase{"DoubleInfinity", "telemetry:\n  anomaly_threshold_ms: .inf\n",
                       FIELD(c.telemetry.anomaly_threshold_ms), "inf"},
        ConversionCase{"DoubleWord", "telemetry:\n  anomaly_threshold_ms: slow\n", nullptr,
                       nullptr},
        ConversionCase{"EmptyWsBindIsLoopback", "ws_bind: \"\"\n", FIELD(c.ws_bind), "127.0.0.1"},
        ConversionCase{"EmptyHealthBindStaysEmpty", "health_bind: \"\"\n", FIELD(c.health_bind),
                       ""},
        ConversionCase{"UnknownKeysIgnored", "storage:\n  no_such_key: [1]\n  data_dir: /d\n",
                       FIELD(c.storage.data_dir), "/d"},
        // Absent or empty, the streams go under the data directory the
        // file names.
        ConversionCase{"TelemetryUnderTheDataDirectory", "storage:\n  data_dir: /d\n",
                       FIELD(c.telemetry.json_dir), "/d/telemetry"},
        ConversionCase{"EmptyTelemetryUnderTheDataDirectory",
                       "storage:\n  data_dir: /d\ntelemetry:\n  json_dir: \"\"\n",
                       FIELD(c.telemetry.json_dir), "/d/telemetry"},
        ConversionCase{"SectionAsSequenceKeepsDefaults", "storage: [1, 2]\n",
                       FIELD(c.storage.data_dir), "/var/lib/qel-storage/data"},
        ConversionCase{"SectionAsScalarKeepsDefaults", "threads: 5\n",
                       FIELD(uint64_t{c.threads.file_pool}), "4"},
        ConversionCase{"GroupAsScalarKeepsDefaults", "storage_sync:\n  quorum: strict\n",
                       FIELD(uint64_t{c.storage_sync.quorum.write_timeout_ms}), "30000"},
        ConversionCase{"NestedGroupRead",
                       "storage_sync:\n  lease:\n    backend: etcd\n    ttl_ms: 7\n",
                       FIELD(c.storage_sync.lease.backend + "/" +
                            std::to_string(c.storage_sync.lease.ttl_ms)),
                       "etcd/7"},
        ConversionCase{"WindowZeroInFileBecomesTen", "storage:\n  group_fsync_window_ms: 0\n",
                       FIELD(uint64_t{c.storage.group_fsync_window_ms}), "10"},
        ConversionCase{"HeartbeatIntervalZeroBecomesDefault",
                       "heartbeat:\n  interval_seconds: 0\n  node_type: \"\"\n",
                       FIELD(std::to_string(c.heartbeat.interval_seconds) + "/" +
                            c.heartbeat.node_type),
                       "300/storage"},
        ConversionCase{"RefreshZeroBecomesDefault", "system:\n  refresh_interval_sec: 0\n",
                       FIELD(uint64_t{c.system.refresh_interval_sec}), "60"},
        ConversionCase{"HttpTimeoutsZeroBecomeDefaults",
                       "limits:\n  http_request_timeout_ms: 0\n  http_idle_timeout_ms: 0\n",
                       FIELD(std::to_string(c.limits.http_request_timeout_ms) + "/" +
                            std::to_string(c.limits.http_idle_timeout_ms)),
                       "5000/15000"},
        ConversionCase{"WsTimeoutsZeroBecomeDefaults",
                       "limits:\n  ws_message_timeout_ms: 0\n  ws_pong_timeout_ms: 0\n"
                       "  ws_write_timeout_ms: 0\n",
                       FIELD(std::to_string(c.limits.ws_message_timeout_ms) + "/" +
                            std::to_string(c.limits.ws_pong_timeout_ms) + "/" +
                            std::to_string(c.limits.ws_write_timeout_ms)),
                       "120000/30000/60000"},
        ConversionCase{"WsTimeoutsRead",
                       "limits:\n  ws_message_timeout_ms: 2500\n  ws_pong_timeout_ms: 700\n"
                       "  ws_write_timeout_ms: 900\n",
                       FIELD(std::to_string(c.limits.ws_message_timeout_ms) + "/" +
                            std::to_string(c.limits.ws_pong_timeout_ms) + "/" +
                            std::to_string(c.limits.ws_write_timeout_ms)),
                       "2500/700/900"},
        ConversionCase{"HttpCapZeroIsKept", "limits:\n  http_max_connections: 0\n",
                       FIELD(uint64_t{c.limits.http_max_connections}), "0"},
        ConversionCase{"ExplicitTopologyFileKept",
                       "relay:\n  topology_file: /t.json\n",
                       FIELD(c.relay.topology_file), "/t.json"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef FIELD

// The suffix is appended to the directory text without tidying it, so a trailing slash gives a
// double one. An empty directory is not replaced by the default and gives a path at the file
// system root.
TEST_F(ConfigLoadTest, TopologyFileFollowsTheDataDirectoryAsWritten) {
  const struct {
    const char* data_dir;
    const char* topology;
  } cases[] = {
      {"/srv/node", "/srv/node/sync/relay-registry-topology.json"},
      {"/srv/node/", "/srv/node//sync/relay-registry-topology.json"},
      {"", "/sync/relay-registry-topology.json"},
  };
  for (const auto& c : cases) {
    const Config loaded = load(std::string(kRelayOnly) + "storage:\n  data_dir: \"" +
                               c.data_dir + "\"\n");
    EXPECT_EQ(loaded.relay.topology_file, c.topology) << c.data_dir;
  }
}

// The mode takes precedence over the flag: "off" disables and "enforce" enables, whatever the flag
// says. An empty mode is filled from the flag, giving "enforce" for true and "warn" for false,
// while an absent one is "warn". The variable replaces the file's mode before this is settled, so
// in the row with flag false and file mode "off", "enforce" from the environment ends up enabled.
TEST_F(ConfigLoadTest, EnforcementFollowsTheMode) {
  const struct {
    // Follows "system:" and two spaces, so a second key must bring its own line break and the same
    // indentation.
    const char* system_yaml;
    const char* env_mode;  // nullptr: unset
    bool enabled;
    const char* mode;
  } cases[] = {
      {"enforcement_enabled: true\n  enforcement_mode: \"off\"", nullptr, false, "off"},
      {"enforcement_enabled: false\n  enforcement_mode: enforce", nullptr, true, "enforce"},
      {"enforcement_enabled: true\n  enforcement_mode: \"\"", nullptr, true, "enforce"},
      {"enforcement_enabled: false\n  enforcement_mode: \"\"", nullptr, false, "warn"},
      {"enforcement_enabled: true\n  enforcement_mode: warn", nullptr, true, "warn"},
      {"enforcement_enabled: true", nullptr, true, "warn"},
      {"enforcement_enabled: false\n  enforcement_mode: \"off\"", "enforce", true, "enforce"},
      {"enforcement_enabled: true\n  enforcement_mode: enforce", "off", false, "off"},
      {"enforcement_enabled: true", "audit", true, "audit"},
  };
  for (const auto& c : cases) {
    // Adds the row's YAML to failure messages, as the two checks below print only the values.
    SCOPED_TRACE(c.system_yaml);
    testing::ScopedEnvironment env;
    if (c.env_mode != nullptr) env.set("STORAGE_SYSTEM_ENFORCEMENT_MODE", c.env_mode);
    const Config loaded = load(std::string(kRelayOnly) + "system:\n  " + c.system_yaml + "\n");
    EXPECT_EQ(loaded.system.enforcement_enabled, c.enabled);
    EXPECT_EQ(loaded.system.enforcement_mode, c.mode);
  }
}

// Of the six items, the one without node_id, the plain string and the one with an empty node_id
// are dropped without an error. The second "b" stays, so duplicates are not merged.
TEST_F(ConfigLoadTest, PeersKeepFileOrderAndDropItemsWithoutNodeId) {
  const Config loaded = load(std::string(kRelayOnly) + R"(storage_sync:
  peers:
    - {node_id: b, sync_url: "wss://b/sync", role: ""}
    - {sync_url: "wss://nameless"}
    - "just a string"
    - {node_id: a, role: standby, public_url: "https://a", wallet_id: w,
       node_pubkey: k, tls_cert_fingerprint: f, auth_token: t}
    - {node_id: b}
    - {node_id: ""}
)");
  const auto& peers = loaded.storage_sync.peers;
  // Stops the test on a wrong count, because the lines below index the list.
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].node_id, "b");
  EXPECT_EQ(peers[0].sync_url, "wss://b/sync");
  // An empty role becomes "active", and so does a missing one, as the last peer shows.
  EXPECT_EQ(peers[0].role, "active");
  // The values follow the order of the members, where role comes after the fingerprint and not
  // second as in the YAML. The empty second value is the sync_url that this peer leaves out.
  EXPECT_EQ(peers[1], (SyncPeerConfig{"a", "", "https://a", "w", "k", "f", "standby", "t"}));
  EXPECT_EQ(peers[2].node_id, "b");
  EXPECT_EQ(peers[2].role, "active");
}

// A mapping, a scalar and a null each give an empty list, and loading goes on.
TEST_F(ConfigLoadTest, PeersThatAreNotAListGiveNoPeers) {
  for (const char* peers : {"peers: {node_id: a}", "peers: a", "peers: ~"}) {
    const Config loaded =
        load(std::string(kRelayOnly) + "storage_sync:\n  " + peers + "\n");
    EXPECT_TRUE(loaded.storage_sync.peers.empty()) << peers;
  }
}

// A configured count wins even over an unknown hardware count, as {3, 0, 3} shows. Zero means to
// use the hardware count, and when that is zero too the result is 2. The standard library may
// report zero hardware threads when it cannot tell.
TEST(ConfigIoThreadsTest, ConfiguredCountElseHardwareElseTwo) {
  const struct {
    uint32_t configured;
    unsigned hardware;
    uint32_t expected;
  } cases[] = {{0, 8, 8}, {0, 0, 2}, {3, 8, 3}, {3, 0, 3}, {1, 64, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(io_thread_count(c.configured, c.hardware), c.expected)
        << c.configured << " on " << c.hardware;
  }
  Config config;
  config.threads.io = 5;
  EXPECT_EQ(config.io_threads(), 5u);
  config.threads.io = 0;
  // The result depends on the machine running the test, so only the lower bound can be checked.
  EXPECT_GE(config.io_threads(), 1u);
}

}  // namespace
}  // namespace qel
