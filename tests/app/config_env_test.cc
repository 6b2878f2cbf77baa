/*
 * Checks how environment variables are read and how they override the values of a configuration
 * file. The first tests call the parsing helpers directly on one variable, and the later ones set
 * variables, load a small YAML text and read fields of the resulting Config. A usable variable
 * wins over the file, and the file wins over the built-in default. Paths and fallbacks built from
 * other fields are expected to see the overridden values. Variables must be set before load is
 * called, and table rows each open their own ScopedEnvironment so that a row meant to be unset
 * does not see the previous row's value.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/config_env.h"
#include "tests/app/config_test_fixture.h"

namespace qel {
namespace {

using testing::ConfigFileTest;
using testing::kRelayOnly;
using testing::ScopedEnvironment;

constexpr const char* kVar = "STORAGE_TEST_VARIABLE";

// Both helpers skip leading white space and stop at the first character that is no digit, so "30s"
// gives 30. They differ only on a parsed zero: "0x10" reads as 0 and stops at the 'x', so env_uint
// keeps 77 while env_uint_or_zero returns 0. "words" has no digits at all and keeps 77 in both.
TEST(ConfigEnvParseTest, UnsignedReadsLikeStrtoulAndKeepsTheFieldOnZeroOrJunk) {
  const struct {
    const char* text;  // nullptr: unset
    // Result of env_uint, for which zero means that no value was given.
    uint32_t expected_uint;
    // Result of env_uint_or_zero, which lets a caller tell an explicit zero from missing or
    // unreadable text.
    uint32_t expected_or_zero;
  } cases[] = {
      // fallback is 77 throughout
      {nullptr, 77, 77},
      {"", 77, 77},
      {"512", 512, 512},
      {" 512", 512, 512},
      {"\t512", 512, 512},
      {"512 tasks", 512, 512},
      {"30s", 30, 30},
      {"+9", 9, 9},
      {"0", 77, 0},
      {"000", 77, 0},
      {"-0", 77, 0},
      {"words", 77, 77},
      {"0x10", 77, 0},  // base 10: stops at the 'x'
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 77, 77},             // beyond the 32-bit field
      {"18446744073709551616", 77, 77},   // beyond 64 bits
      {"-1", 77, 77},                     // negated: wraps beyond the field
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    if (c.text != nullptr) env.set(kVar, c.text);
    // A std::string must not be built from a null pointer, so the unset row gets a label of its
    // own.
    const std::string label = c.text ? std::string("\"") + c.text + "\"" : "unset";
    EXPECT_EQ(env_uint(kVar, 77), c.expected_uint) << label;
    EXPECT_EQ(env_uint_or_zero(kVar, 77), c.expected_or_zero) << label;
  }
}

// Unset and empty keep the fallback, but other text outside the four words gives false and not the
// fallback. "TRUE" therefore switches off a setting whose fallback is true, and " true" does the
// same because nothing is trimmed.
TEST(ConfigEnvParseTest, BooleanIsTrueOnlyForFourLowerCaseWords) {
  const struct {
    const char* text;
    // Each row runs with both fallbacks. The pair false, true means that the fallback was kept,
    // while two equal values mean that the text decided.
    bool from_false;
    bool from_true;
  } cases[] = {
      {nullptr, false, true}, {"", false, true},
      {"1", true, true},      {"true", true, true},  {"yes", true, true},
      {"on", true, true},     {"TRUE", false, false}, {"True", false, false},
      {"0", false, false},    {"false", false, false}, {"no", false, false},
      {" true", false, false}, {"2", false, false},  {"y", false, false},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    if (c.text != nullptr) env.set(kVar, c.text);
    EXPECT_EQ(env_bool(kVar, false), c.from_false) << (c.text ? c.text : "unset");
    EXPECT_EQ(env_bool(kVar, true), c.from_true) << (c.text ? c.text : "unset");
  }
}

// The value is taken byte for byte, with its leading and trailing spaces. Only an unset or empty
// variable leaves the fallback in place, so a variable cannot be used to blank a string.
TEST(ConfigEnvParseTest, StringReplacesUnchangedUnlessEmpty) {
  ScopedEnvironment env;
  EXPECT_EQ(env_string(kVar, "file"), "file");
  env.set(kVar, "");
  EXPECT_EQ(env_string(kVar, "file"), "file");
  env.set(kVar, "  spaced value ");
  EXPECT_EQ(env_string(kVar, "file"), "  spaced value ");
}

// Every override variable, set to a value that differs from the default, must
// land in its own field.
struct OverrideCase {
  // Also serves as the name of the generated test, so a variable can have only one row in the
  // table.
  const char* variable;
  const char* value;
  // Turns the field into text, so that one table can hold booleans, numbers and strings. It is a
  // plain function pointer, which a lambda converts to only when it captures nothing.
  std::string (*read)(const Config&);
  const char* expected;
};


// ConfigFileTest supplies load and env_, and WithParamInterface supplies the table row through
// GetParam.
class ConfigOverrideTest : public ConfigFileTest,
                           public ::testing::WithParamInterface<OverrideCase> {};

// The file sets nothing but the relay URL, so a variable that is ignored or lands in another field
// leaves the expected field at its default and the comparison fails. For the relay URL row the
// variable has to beat a value from the file instead.
TEST_P(ConfigOverrideTest, VariableOverridesItsField) {
  const OverrideCase& c = GetParam();
  env_.set(c.variable, c.value);
  EXPECT_EQ(c.read(load(kRelayOnly)), c.expected);
}

// The expression must name the Config as c, the parameter of the lambda. A comma outside
// parentheses would split it into two macro arguments. The macro is undefined again after the
// table.
#define FIELD(expr) [](const Config& c) { return testing::field_text(expr); }

// A new override needs a row here to be covered, with a value unlike the default. Boolean rows
// expect "true" or "false" whatever word was set: "yes", "on" and "1" all read back as "true", and
// the "0" of the pool row as "false". The name generator passes the variable through unchanged,
// which works because GoogleTest accepts letters, digits and underscores in names.
INSTANTIATE_TEST_SUITE_P(
    Variables, ConfigOverrideTest,
    ::testing::Values(
        OverrideCase{"STORAGE_WS_PORT", "41001", FIELD(uint32_t{c.ws_port}), "41001"},
        OverrideCase{"STORAGE_WS_BIND", "127.0.0.2", FIELD(c.ws_bind), "127.0.0.2"},
        OverrideCase{"STORAGE_HEALTH_PORT", "41002", FIELD(uint32_t{c.health_port}), "41002"},
        OverrideCase{"STORAGE_HEALTH_BIND", "127.0.0.3", FIELD(c.health_bind), "127.0.0.3"},
        OverrideCase{"STORAGE_BLOCKS_DIR", "/srv/b", FIELD(c.storage.blocks_dir), "/srv/b"},
        OverrideCase{"STORAGE_DATA_DIR", "/srv/d", FIELD(c.storage.data_dir), "/srv/d"},
        OverrideCase{"STORAGE_TELEMETRY_JSON_DIR", "/srv/t", FIELD(c.telemetry.json_dir),
                     "/srv/t"},
        OverrideCase{"STORAGE_RELAY_API_BASE_URL", "https://env.relay/", FIELD(c.relay.url),
                     "https://env.relay/"},
        OverrideCase{"STORAGE_RELAY_HTTP_POOL", "0", FIELD(c.relay.http_pool_enabled), "false"},
        OverrideCase{"VELMO_STORAGE_RELAY_TOPOLOGY_FILE", "/t/topo.json",
                     FIELD(c.relay.topology_file), "/t/topo.json"},
        OverrideCase{"VELMO_STORAGE_RELAY_TOPOLOGY_MAX_AGE_SECONDS", "60",
                     FIELD(c.relay.topology_max_age_seconds), "60"},
        OverrideCase{"STORAGE_APPEND_FAST_PATH", "1", FIELD(c.storage.append_fast_path), "true"},
        OverrideCase{"STORAGE_GROUP_FSYNC", "yes", FIELD(c.storage.group_fsync), "true"},
        OverrideCase{"STORAGE_GROUP_FSYNC_WINDOW_MS", "25", FIELD(c.storage.group_fsync_window_ms),
                     "25"},
        OverrideCase{"STORAGE_INCREMENTAL_INVENTORY", "on",
                     FIELD(c.storage.incremental_inventory), "true"},
        OverrideCase{"STORAGE_METADATA_INDEX", "true", FIELD(c.storage.metadata_index), "true"},
        OverrideCase{"STORAGE_HASH_CACHE", "1", FIELD(c.storage.hash_cache), "true"},
        OverrideCase{"STORAGE_TRUE_APPEND_FAST_PATH", "1", FIELD(c.storage.true_append_fast_path),
                     "true"},
        OverrideCase{"STORAGE_STREAMING_READ_FAST_PATH", "1",
                     FIELD(c.storage.streaming_read_fast_path), "true"},
        OverrideCase{"STORAGE_STREAMING_WRITE_FAST_PATH", "1",
                     FIELD(c.storage.streaming_write_fast_path), "true"},
        OverrideCase{"STORAGE_RELAY_BATCH_VALIDATE", "1", FIELD(c.storage.relay_batch_validate),
                     "true"},
        OverrideCase{"STORAGE_ADMIN_PASSWORD", "pw", FIELD(c.admin.password), "pw"},
        OverrideCase{"VELMO_STORAGE_SLOT", "b", FIELD(c.runtime.slot), "b"},
        OverrideCase{"VELMO_STORAGE_SLOT_ROLE", "standby", FIELD(c.runtime.slot_role), "standby"},
        OverrideCase{"VELMO_STORAGE_WRITER_LOCK_PATH", "/run/w.lock",
                     FIELD(c.runtime.writer_lock_path), "/run/w.lock"},
        OverrideCase{"STORAGE_PRIORITY_WORKER_POOLS", "1", FIELD(c.threads.priority_worker_pools),
                     "true"},
        OverrideCase{"STORAGE_BACKGROUND_QUEUE_MAX", "512", FIELD(c.threads.background_queue_max),
                     "512"},
        OverrideCase{"STORAGE_BINARY_CHUNKS_PREFERRED", "1",
                     FIELD(c.limits.binary_chunks_preferred), "true"},
        OverrideCase{"STORAGE_HTTP_MAX_CONNECTIONS", "7", FIELD(c.limits.http_max_connections),
                     "7"},
        OverrideCase{"STORAGE_HTTP_MAX_CONNECTIONS_PER_IP", "3",
                     FIELD(c.limits.http_max_connections_per_ip), "3"},
        OverrideCase{"STORAGE_HTTP_REQUEST_TIMEOUT_MS", "900",
                     FIELD(c.limits.http_request_timeout_ms), "900"},
        OverrideCase{"STORAGE_HTTP_IDLE_TIMEOUT_MS", "2500", FIELD(c.limits.http_idle_timeout_ms),
                     "2500"},
        OverrideCase{"STORAGE_SYSTEM_ENFORCEMENT_MODE", "off", FIELD(c.system.enforcement_mode),
                     "off"},
        OverrideCase{"STORAGE_SYSTEM_CACHE_TTL_SECONDS", "15", FIELD(c.system.refresh_interval_sec),
                     "15"},
        OverrideCase{"STORAGE_EXPECT_SETTINGS_HASH", "abc", FIELD(c.system.expected_settings_hash),
                     "abc"},
        OverrideCase{"STORAGE_HEARTBEAT_ENABLED", "1", FIELD(c.heartbeat.enabled), "true"},
        OverrideCase{"STORAGE_HEARTBEAT_INTERVAL_SECONDS", "45", FIELD(c.heartbeat.interval_seconds),
                     "45"},
        OverrideCase{"STORAGE_NODE_ID", "n1", FIELD(c.heartbeat.node_id), "n1"},
        OverrideCase{"STORAGE_NODE_TYPE", "edge", FIELD(c.heartbeat.node_type), "edge"},
        OverrideCase{"STORAGE_NODE_WALLET_ID", "nw", FIELD(c.heartbeat.node_wallet_id), "nw"},
        OverrideCase{"STORAGE_OWNER_WALLET_ID", "ow", FIELD(c.heartbeat.owner_wallet_id), "ow"},
        OverrideCase{"STORAGE_NODE_BASE_URL", "https://n", FIELD(c.heartbeat.base_url),
                     "https://n"},
        OverrideCase{"STORAGE_HEARTBEAT_SIGNING_MODE", "pq", FIELD(c.heartbeat.signing_mode), "pq"},
        OverrideCase{"STORAGE_NODE_KEY_PATH", "/k", FIELD(c.heartbeat.node_key_path), "/k"},
        OverrideCase{"STORAGE_NODE_KEY_PASSPHRASE_FILE", "/p",
                     FIELD(c.heartbeat.node_key_passphrase_file), "/p"},
        OverrideCase{"VELMO_STORAGE_SYNC_ENABLED", "1", FIELD(c.storage_sync.enabled), "true"},
        OverrideCase{"VELMO_STORAGE_CLUSTER_ID", "c1", FIELD(c.storage_sync.cluster_id), "c1"},
        OverrideCase{"VELMO_STORAGE_NODE_ID", "s1", FIELD(c.storage_sync.node_id), "s1"},
        OverrideCase{"VELMO_STORAGE_PEER_AUTH_TOKEN", "tok", FIELD(c.storage_sync.peer_auth_token),
                     "tok"},
        OverrideCase{"VELMO_STORAGE_STRICT_QUORUM_ENABLED", "1",
                     FIELD(c.storage_sync.quorum.strict_enabled), "true"},
        OverrideCase{"VELMO_STORAGE_ALLOW_DEGRADED_ASYNC", "1",
                     FIELD(c.storage_sync.quorum.allow_degraded_async), "true"},
        OverrideCase{"VELMO_STORAGE_STRICT_WRITE_TIMEOUT_MS", "900",
                     FIELD(c.storage_sync.quorum.write_timeout_ms), "900"},
        OverrideCase{"VELMO_STORAGE_MINIMUM_CLUSTER_NODES", "3",
                     FIELD(c.storage_sync.quorum.minimum_cluster_nodes), "3"},
        OverrideCase{"VELMO_STORAGE_LEASE_ENABLED", "1", FIELD(c.storage_sync.lease.enabled),
                     "true"},
        OverrideCase{"VELMO_STORAGE_OUTBOX_PUSHER_ENABLED", "1",
                     FIELD(c.storage_sync.outbox_pusher.enabled), "true"}),
    [](const auto& info) { return std::string(info.param.variable); });

#undef FIELD

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ConfigEnvLoadTest : public ConfigFileTest {};

// The built-in default is no credential: only a password of the operator's
// own reaches the admin commands.
TEST_F(ConfigEnvLoadTest, OnlyAnOperatorsAdminPasswordIsEffective) {
  // The third and fourth rows give the same literal through the file and through the environment,
  // and both must yield an empty effective password. With two real values, as in the sixth row,
  // the environment wins over the file.
  const struct {
    // Pasted into the YAML as it stands, so it carries its own quotes. The second row thus writes
    // a quoted empty string and not a null.
    const char* file_value;  // nullptr: no admin section
    const char* env_value;   // nullptr: unset
    const char* effective;
  } cases[] = {
      {nullptr, nullptr, ""},
      {"\"\"", nullptr, ""},
      {"\"set_a_pw1\"", nullptr, ""},
      {nullptr, "set_a_pw1", ""},
      {"\"from-file\"", nullptr, "from-file"},
      {"\"from-file\"", "from-env", "from-env"},
      {nullptr, "from-env", "from-env"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    if (c.env_value != nullptr) env.set("STORAGE_ADMIN_PASSWORD", c.env_value);
    std::string text = kRelayOnly;
    if (c.file_value != nullptr) text += std::string("\nadmin:\n  password: ") + c.file_value + "\n";
    EXPECT_EQ(load(text).admin.effective_password(), c.effective)
        << (c.file_value ? c.file_value : "-") << " / " << (c.env_value ? c.env_value : "-");
  }
}

TEST_F(ConfigEnvLoadTest, RelayUrlMayComeFromTheEnvironmentOnly) {
  env_.set("STORAGE_RELAY_API_BASE_URL", "https://env.relay");
  // The file has no relay section at all and still loads, so the check for a missing URL must come
  // after the overrides.
  EXPECT_EQ(load("domain: d\n").relay.url, "https://env.relay");

  // A relay section that is not a mapping keeps every relay default.
  const Config from_list = load("relay: [https://ignored.test]\n");
  // Built from the defaults plus the two fields that are expected to differ: the URL from the
  // environment and the topology path derived from the default data directory. Comparing the whole
  // record shows that the list contributed nothing.
  RelayConfig expected_relay;
  expected_relay.url = "https://env.relay";
  expected_relay.topology_file = "/var/lib/qel-storage/data/sync/relay-registry-topology.json";
  EXPECT_EQ(from_list.relay, expected_relay);

  // An empty variable counts as unset. The first load then has no URL from either source and
  // fails, while the second falls back to the one in the file.
  env_.set("STORAGE_RELAY_API_BASE_URL", "");
  EXPECT_EQ(load_error("domain: d\n"), "relay.url или STORAGE_RELAY_API_BASE_URL обязателен");
  EXPECT_EQ(load(kRelayOnly).relay.url, "https://relay.test");
}

// Here a zero in the environment does not keep the file value, as it does for the other numeric
// variables tested below. It is accepted and then replaced by the default window of 10. Unreadable
// or oversized text still keeps the 25 of the file, and "40ms" reads as 40.
TEST_F(ConfigEnvLoadTest, GroupFsyncWindowTakesZeroAsTheDefaultWindow) {
  const struct {
    const char* value;  // nullptr: unset
    uint32_t expected;
  } cases[] = {{nullptr, 25}, {"", 25}, {"0", 10}, {"40", 40}, {"40ms", 40},
               {"fast", 25}, {"99999999999999999999", 25}};
  for (const auto& c : cases) {
    ScopedEnvironment env;
    if (c.value != nullptr) env.set("STORAGE_GROUP_FSYNC_WINDOW_MS", c.value);
    // The file's 25 differs from the default 10, so the result tells which of the two was used.
    const Config loaded =
        load(std::string(kRelayOnly) + "storage:\n  group_fsync_window_ms: 25\n");
    EXPECT_EQ(loaded.storage.group_fsync_window_ms, c.expected)
        << (c.value ? c.value : "unset");
  }
}

// A port must lie between 1 and 65535. 65536 is the first value that 16 bits cannot hold, and
// 4294967296 would become 0 if it were cut to 16 or 32 bits. Such values are ignored without an
// error, whereas the same mistake in the file makes loading throw.
TEST_F(ConfigEnvLoadTest, PortsOutsideTheirRangeKeepTheFileValue) {
  // The two ports differ from each other, so a mix-up of the fields would show.
  const std::string yaml = std::string(kRelayOnly) + "ws_port: 40000\nhealth_port: 40001\n";
  for (const char* value : {"0", "65536", "4294967296", "-1", "port"}) {
    ScopedEnvironment env;
    env.set("STORAGE_WS_PORT", value);
    env.set("STORAGE_HEALTH_PORT", value);
    const Config loaded = load(yaml);
    EXPECT_EQ(loaded.ws_port, 40000) << value;
    EXPECT_EQ(loaded.health_port, 40001) << value;
  }
  // The upper bound itself is accepted.
  ScopedEnvironment env;
  env.set("STORAGE_WS_PORT", "65535");
  EXPECT_EQ(load(yaml).ws_port, 65535);
}

// Paths made from the data directory follow the one the environment names.
TEST_F(ConfigEnvLoadTest, DataDirectoryFromTheEnvironmentPlacesTheTopologyFile) {
  // The file names another directory, so the test fixes the order: the override is applied first
  // and the derived paths are built afterwards. Deriving them earlier would give paths under
  // /srv/node-a.
  env_.set("STORAGE_DATA_DIR", "/srv/node-b");
  const Config loaded = load(std::string(kRelayOnly) + "storage:\n  data_dir: /srv/node-a\n");
  EXPECT_EQ(loaded.relay.topology_file, "/srv/node-b/sync/relay-registry-topology.json");
  EXPECT_EQ(loaded.telemetry.json_dir, "/srv/node-b/telemetry");
}

// Zero can be parsed but is treated like junk here, and "-3" wraps to a number beyond the 32-bit
// field. All four texts leave the 100 from the file.
TEST_F(ConfigEnvLoadTest, UnparsableNumbersKeepTheFileValue) {
  const std::string yaml = std::string(kRelayOnly) + "threads:\n  background_queue_max: 100\n";
  for (const char* value : {"0", "none", "", "-3"}) {
    ScopedEnvironment env;
    env.set("STORAGE_BACKGROUND_QUEUE_MAX", value);
    EXPECT_EQ(load(yaml).threads.background_queue_max, 100u) << value;
  }
}

// The file values 90, "gateway" and 30 differ from the defaults 300, "storage" and 60. The test
// therefore shows that the file value survives, and not merely that a zero or empty value is
// replaced by something valid.
TEST_F(ConfigEnvLoadTest, ZeroOrEmptyHeartbeatValuesFromTheEnvironmentKeepTheFile) {
  env_.set("STORAGE_HEARTBEAT_INTERVAL_SECONDS", "0");
  env_.set("STORAGE_NODE_TYPE", "");
  env_.set("STORAGE_SYSTEM_CACHE_TTL_SECONDS", "0");
  const Config loaded = load(std::string(kRelayOnly) +
                             "heartbeat:\n  interval_seconds: 90\n  node_type: gateway\n"
                             "system:\n  refresh_interval_sec: 30\n");
  EXPECT_EQ(loaded.heartbeat.interval_seconds, 90u);
  EXPECT_EQ(loaded.heartbeat.node_type, "gateway");
  EXPECT_EQ(loaded.system.refresh_interval_sec, 30u);
}

// The order is the sync variable, the sync key in the file, the heartbeat variable, then the
// heartbeat key. The heartbeat id is itself settled with the environment first, and it fills the
// sync id only when that is empty. In the third row the sync key is "" and both heartbeat sources
// are set, so "he" wins over "hf". With all four missing or empty the id stays empty and loading
// still succeeds.
TEST_F(ConfigEnvLoadTest, SyncNodeIdFallsBackThroughFourSources) {
  const struct {
    const char* sync_env;
    const char* sync_file;
    const char* heartbeat_env;
    const char* heartbeat_file;
    const char* expected;
  } cases[] = {
      {"se", "sf", "he", "hf", "se"},
      {nullptr, "sf", "he", "hf", "sf"},
      {nullptr, "", "he", "hf", "he"},
      {nullptr, "", nullptr, "hf", "hf"},
      {nullptr, "", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    if (c.sync_env != nullptr) env.set("VELMO_STORAGE_NODE_ID", c.sync_env);
    if (c.heartbeat_env != nullptr) env.set("STORAGE_NODE_ID", c.heartbeat_env);
    // Both ids are written in quotes, because an unquoted empty value is a YAML null, which loads
    // as the text "null" and would stop the fallback.
    const Config loaded = load(std::string(kRelayOnly) + "heartbeat:\n  node_id: \"" +
                               c.heartbeat_file + "\"\nstorage_sync:\n  node_id: \"" +
                               c.sync_file + "\"\n");
    EXPECT_EQ(loaded.storage_sync.node_id, c.expected) << c.expected;
  }
}

TEST_F(ConfigEnvLoadTest, RelayCandidatesSeeTheUrlFromTheEnvironment) {
  env_.set("STORAGE_RELAY_API_BASE_URL", "https://env.relay");
  const Config loaded = load(std::string(kRelayOnly) +
                             "relay_candidates:\n"
                             "  - url: https://env.relay/\n"
                             "  - url: https://relay.test\n");
  EXPECT_EQ(loaded.relay.relay_candidates, std::vector<std::string>{"https://relay.test"});
}

}  // namespace
}  // namespace qel
