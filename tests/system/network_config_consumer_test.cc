/*
 * Drives NetworkConfigConsumer against a scripted relay and checks its in-memory snapshot and the
 * cursor file it leaves behind. start() fetches the settings once; on_event_heads() starts a cycle
 * of event pulls when the reported head is ahead, and a cycle may adopt an activation or fetch the
 * settings again. Two positions matter: the adopted cursor, which is saved and reported, and a
 * read position that can run ahead of it in memory. Tests script the answers first, trigger the
 * consumer, call run_io() and then inspect the result.
 */
#include "system/network_config_consumer.h"

#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "system/network_config_cursor_file.h"
#include "tests/system/relay_double_fixture.h"

namespace qel::system {
namespace {

using nlohmann::json;
using telemetry::testing::read_file;
using telemetry::testing::write_file;

constexpr const char* kSettings = "/network/settings";
constexpr const char* kPull = "/network/relay/events/pull";

// The default certificate "c0" differs from the "c" of seeded cursor files and the "cert" of
// events, so an expected file text shows where its certificate came from.
json settings_doc(std::int64_t epoch, const std::string& hash, const std::string& certificate = "c0",
                  const std::string& read_fee = "1") {
  return json{{"source", "relay"},
              {"config_epoch", epoch},
              {"config_hash", hash},
              {"certificate_id", certificate},
              {"settings", {{"fees", {{"storage_read_per_block", read_fee}}}}}};
}

// One configuration activation event; `changed_keys` null leaves the member
// out (which counts as touching the fees).
json activation(std::int64_t id, std::int64_t epoch, const std::string& hash,
                const std::string& certificate = "cert",
                json changed_keys = json::array({"limits.max_connections"})) {
  // The default changed key lies outside the fees, so such an event can be adopted without
  // fetching the settings.
  json payload = {{"schema", "velmo.network.config-activated.v1"},
                  {"config_epoch", epoch},
                  {"config_hash", hash},
                  {"certificate_id", certificate}};
  if (!changed_keys.is_null()) payload["changed_keys"] = std::move(changed_keys);
  return json{{"event_domain", "config"}, {"event_id", id}, {"payload", std::move(payload)}};
}

// Belongs to the right domain and has an id, so it moves the read position, but its schema keeps
// it from being adopted.
json other_event(std::int64_t id) {
  return json{{"event_domain", "config"}, {"event_id", id}, {"payload", {{"schema", "other"}}}};
}

// A page of `count` items: `events` first, then fillers with ids from
// `filler_from` upwards that cannot be adopted.
json page(std::vector<json> events, std::size_t count = 0, std::int64_t filler_from = 0) {
  // Starts as an explicit array so that a page without events is sent as [] and not as null.
  json items = json::array();
  for (auto& event : events) items.push_back(std::move(event));
  // Tops the page up to `count` and adds nothing if the events already reach it. One event with
  // count 100 and filler_from 121 gets 99 fillers, ids 121 to 219.
  for (std::int64_t id = filler_from; items.size() < count; ++id) items.push_back(other_event(id));
  return json{{"items", std::move(items)}};
}

// A successful keep-alive answer. Passing nullptr leaves event_heads in place as a JSON null.
relay::RelayResult heads(json event_heads) {
  relay::RelayResult result;
  result.ok = true;
  result.http_status = 200;
  result.data = json{{"ok", true}, {"event_heads", std::move(event_heads)}};
  return result;
}

// Spelled out by hand so that comparisons pin the exact bytes: keys in alphabetical order, no
// blanks, one closing newline. The same text seeds consumers. Values are not escaped, so hashes
// and certificates passed in must need no JSON escaping.
std::string cursor_text(std::int64_t epoch, const std::string& hash, std::int64_t cursor,
                        const std::string& certificate) {
  return "{\"certificate_id\":\"" + certificate + "\",\"config_epoch\":" + std::to_string(epoch) +
         ",\"config_hash\":\"" + hash + "\",\"event_cursor\":" + std::to_string(cursor) +
         ",\"schema\":\"velmo.storage.network-config-cursor.v1\"}\n";
}

class NetworkConfigConsumerTest : public testing::RelayDoubleFixture {
 protected:
  std::string cursor_path() const { return dir_.file("data/.network_config_state.json"); }

  std::shared_ptr<NetworkConfigConsumer> make_consumer(const std::string& expected_hash = "") {
    return std::make_shared<NetworkConfigConsumer>(*relay_, expected_hash, cursor_path());
  }

  // A consumer that has adopted epoch `epoch`, hash `hash` at `cursor`.
  std::shared_ptr<NetworkConfigConsumer> consumer_at(std::int64_t epoch, const std::string& hash,
                                                     std::int64_t cursor) {
    // Must come before make_consumer(), because the file is read during construction; start() is
    // not needed for it.
    write_file(cursor_path(), cursor_text(epoch, hash, cursor, "c"));
    auto consumer = make_consumer();
    // Catches a seed file that was not accepted, which would otherwise show up as puzzling
    // failures later in the test.
    EXPECT_EQ(consumer->snapshot().event_cursor, cursor);
    return consumer;
  }

  // Gives the position each pull asked from, in order and across cycles, which makes the read
  // position visible even where the snapshot shows only the adopted cursor.
  std::vector<std::int64_t> pulled_since() const {
    std::vector<std::int64_t> since;
    for (const json& body : bodies_sent_to(kPull)) since.push_back(body["since_cursors"]["config"]);
    return since;
  }
};

struct BootstrapCase {
  const char* name;
  std::string cursor_file;  // empty: none
  std::string expected_hash;
  test::ScriptedAnswer answer;
  std::string stderr_text;  // exact, empty: nothing printed
  // Also true when the state came from the cursor file and the fetched settings were refused.
  bool initialised;
  std::int64_t epoch;
  std::string hash;
  std::string file_after;  // empty: no file
};

class Bootstrap : public NetworkConfigConsumerTest,
                  public ::testing::WithParamInterface<BootstrapCase> {};

TEST_P(Bootstrap, FetchesSettingsOnce) {
  const BootstrapCase& c = GetParam();
  if (!c.cursor_file.empty()) write_file(cursor_path(), c.cursor_file);
  relay_double_.script(kSettings, c.answer);
  auto consumer = make_consumer(c.expected_hash);

  ::testing::internal::CaptureStderr();
  // Capturing begins after construction, so the expected text covers only what start() and the
  // loop print.
  consumer->start();
  run_io();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);

  // Holds for the failing rows too: a failed bootstrap does not ask again by itself.
  EXPECT_EQ(relay_double_.requests_to(kSettings).size(), 1u);
  NetworkConfigSnapshot snap = consumer->snapshot();
  EXPECT_EQ(snap.initialised, c.initialised);
  EXPECT_EQ(snap.settings.config_epoch, c.epoch);
  EXPECT_EQ(snap.settings.config_hash, c.hash);
  // A failed bootstrap on a fresh node must not leave a cursor file behind.
  EXPECT_EQ(read_file(cursor_path()), c.file_after);
}

// The fee is a string as required, but "1.5" is not a whole number of units, so its content is
// what gets rejected.
const std::string kBadFeeBody =
    R"({"config_epoch":1,"config_hash":"h","settings":{"fees":{"storage_read_per_block":"1.5"}}})";

// Against a saved epoch 7 with hash "A", settings of epoch 7 with hash "B" are refused silently
// and the file stays as it was; epoch 8 is taken, with event cursor 4 kept and the certificate
// replaced. A cursor file without certificate_id is dropped as a whole: its epoch 9 does not block
// epoch 1, and its cursor 4 gives way to 0. A document with settings_revision and settings_hash
// fills epoch and hash, and its missing certificate is saved as empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, Bootstrap,
    ::testing::Values(
        BootstrapCase{"fresh_node_accepts", "", "", test::ScriptedAnswer::json(200, settings_doc(3, "h3")),
                      "", true, 3, "h3", cursor_text(3, "h3", 0, "c0")},
        BootstrapCase{"expected_hash_mismatch", "", "other",
                      test::ScriptedAnswer::json(200, settings_doc(3, "h3")),
                      "network config bootstrap failed: settings_hash_mismatch\n", false, 0, "", ""},
        BootstrapCase{"expected_hash_through_settings_hash", "", "sh",
                      test::ScriptedAnswer::json(
                          200, json{{"settings_revision", 2}, {"settings_hash", "sh"}}),
                      "", true, 2, "sh", cursor_text(2, "sh", 0, "")},
        BootstrapCase{"relay_error", "", "", test::ScriptedAnswer::error(503, "MAINTENANCE", "down"),
                      "network config bootstrap failed: MAINTENANCE: down\n", false, 0, "", ""},
        BootstrapCase{"fee_not_decimal", "", "", test::ScriptedAnswer{200, kBadFeeBody},
                      "network config bootstrap failed: system settings fee values must be "
                      "decimal unit strings\n",
                      false, 0, "", ""},
        BootstrapCase{"cursor_same_epoch_other_hash_refused", cursor_text(7, "A", 4, "c"), "",
                      test::ScriptedAnswer::json(200, settings_doc(7, "B")), "", true, 7, "A",
                      cursor_text(7, "A", 4, "c")},
        BootstrapCase{"cursor_newer_settings_keep_cursor", cursor_text(7, "A", 4, "c"), "",
                      test::ScriptedAnswer::json(200, settings_doc(8, "B")), "", true, 8, "B",
                      cursor_text(8, "B", 4, "c0")},
        BootstrapCase{"cursor_without_certificate_ignored",
                      R"({"schema":"velmo.storage.network-config-cursor.v1","config_epoch":9,)"
                      R"("config_hash":"A","event_cursor":4})",
                      "", test::ScriptedAnswer::json(200, settings_doc(1, "h1")), "", true, 1, "h1",
                      cursor_text(1, "h1", 0, "c0")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkConfigConsumerTest, EventHeadsStartAPullOnlyWhenAhead) {
  struct Row {
    const char* name;
    relay::RelayResult result;
    bool pulls;
  };
  relay::RelayResult failed;
  failed.error_code = "NETWORK_ERROR";
  // Starts as a successful result and then loses only its object shape, so the row does not pass
  // merely because the call failed.
  relay::RelayResult not_object = heads(json::object());
  not_object.data = json::array();
  // The head must be strictly greater than the cursor 10; an equal one starts nothing. A head
  // given as the text "12" counts like the number.
  const Row rows[] = {
      {"failed_result", failed, false},
      {"data_not_object", not_object, false},
      {"no_event_heads", heads(nullptr), false},
      {"heads_without_config", heads(json{{"other", 99}}), false},
      {"head_equals_cursor", heads(json{{"config", 10}}), false},
      {"head_behind_cursor", heads(json{{"config", 3}}), false},
      {"head_ahead_as_text", heads(json{{"config", "12"}}), true},
      {"head_ahead", heads(json{{"config", 12}}), true},
  };
  for (const Row& row : rows) {
    // Cleared before each row, not after, so the request of the last row is still there for the
    // checks below the loop.
    relay_double_.clear_requests();
    auto consumer = consumer_at(1, "h", 10);
    consumer->on_event_heads(row.result);
    run_io();
    EXPECT_EQ(relay_double_.requests_to(kPull).size(), row.pulls ? 1u : 0u) << row.name;
  }
  ASSERT_EQ(bodies_sent_to(kPull).size(), 1u);
  // Fixes the whole request body; since_cursors carries the cursor 10 loaded from the file.
  EXPECT_EQ(bodies_sent_to(kPull)[0],
            json::parse(R"({"domains":["config"],"since_cursors":{"config":10},"limit":100,)"
                        R"("max_bytes":524288,"wait_ms":0})"));
}

TEST_F(NetworkConfigConsumerTest, HeadsArrivingDuringACycleStartNoSecond) {
  auto consumer = consumer_at(1, "h", 10);
  consumer->on_event_heads(heads(json{{"config", 12}}));
  // Comes before run_io(), while the first cycle is still open. The newer head 13 is not queued
  // either, as the single request shows.
  consumer->on_event_heads(heads(json{{"config", 13}}));
  run_io();
  EXPECT_EQ(relay_double_.requests_to(kPull).size(), 1u);

  // The cycle ended with the empty page: the next keep-alive pulls again.
  consumer->on_event_heads(heads(json{{"config", 13}}));
  run_io();
  EXPECT_EQ(relay_double_.requests_to(kPull).size(), 2u);
}

// A page and the state expected after it, for a consumer that starts at epoch 1, hash "h" and
// cursor 10.
struct PageCase {
  const char* name;
  json page;
  std::int64_t epoch;
  std::string hash;
  std::int64_t cursor;
};

class AdoptNewest : public NetworkConfigConsumerTest,
                    public ::testing::WithParamInterface<PageCase> {};

TEST_P(AdoptNewest, TakesTheQualifyingEventWithTheGreatestId) {
  const PageCase& c = GetParam();
  auto consumer = consumer_at(1, "h", 10);
  script_json(kPull, c.page);
  consumer->on_event_heads(heads(json{{"config", 50}}));
  run_io();
  NetworkConfigSnapshot snap = consumer->snapshot();
  EXPECT_EQ(snap.settings.config_epoch, c.epoch);
  EXPECT_EQ(snap.settings.config_hash, c.hash);
  EXPECT_EQ(snap.event_cursor, c.cursor);
  // The certificate is read back from the snapshot because it differs by row: "cert" after an
  // adoption, "c" where nothing was adopted.
  EXPECT_EQ(read_file(cursor_path()), cursor_text(c.epoch, c.hash, c.cursor, snap.settings.certificate_id));
  // No row touches the fees, so the event alone is enough and the settings are not fetched.
  EXPECT_TRUE(relay_double_.requests_to(kSettings).empty());
}

// The greatest id wins whatever the order in the page, but only among events that qualify. With an
// empty certificate on 15 the choice falls back to 13. In the third row everything above 12 is
// ruled out: a foreign domain, a negative epoch, an empty hash, another schema, a missing payload
// and an element that is no object. Ids 10 and 9 are not above the cursor 10, so their higher
// epoch 9 does not help them.
INSTANTIATE_TEST_SUITE_P(
    Table, AdoptNewest,
    ::testing::Values(
        PageCase{"unsorted_page", page({activation(11, 2, "h11"), activation(15, 4, "h15"),
                                        activation(13, 3, "h13")}),
                 4, "h15", 15},
        PageCase{"empty_certificate_skipped",
                 page({activation(11, 2, "h11"), activation(15, 4, "h15", ""),
                       activation(13, 3, "h13")}),
                 3, "h13", 13},
        PageCase{"other_domain_and_bad_payloads_skipped",
                 page({activation(12, 2, "h12"),
                       json{{"event_domain", "blocklist"}, {"event_id", 20}, {"payload", activation(0, 9, "x")["payload"]}},
                       activation(14, -1, "h14"), activation(16, 5, ""), other_event(18),
                       json{{"event_domain", "config"}, {"event_id", 19}}, json("not an object")}),
                 2, "h12", 12},
        PageCase{"event_id_as_text", page({activation(11, 2, "h11"), json{{"event_domain", "config"}, {"event_id", "17"}, {"payload", activation(0, 6, "h17")["payload"]}}}),
                 6, "h17", 17},
        PageCase{"at_or_below_cursor_ignored", page({activation(10, 9, "h10"), activation(9, 9, "h9")}),
                 1, "h", 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkConfigConsumerTest, FullPagesAreFollowedForAtMostEightPulls) {
  auto consumer = consumer_at(1, "h", 10);
  // Nine full pages, each adopting a newer epoch.
  for (std::int64_t p = 0; p < 9; ++p) {
    // Pages cover adjoining id ranges: 11 to 110, 111 to 210 and so on. The activation comes first
    // in each, so the adopted cursor trails the last id read.
    const std::int64_t base = 11 + p * 100;
    script_json(kPull, page({activation(base, 2 + p, "h" + std::to_string(p))}, 100, base + 1));
  }
  consumer->on_event_heads(heads(json{{"config", 5000}}));
  run_io();

  // Each pull continues from the last id of the page before it, not from the adopted cursor: after
  // the first page the cursor is 11, yet the next pull asks from 110.
  EXPECT_EQ(pulled_since(),
            (std::vector<std::int64_t>{10, 110, 210, 310, 410, 510, 610, 710}));
  // The eighth page has p = 7, hence epoch 2 + 7 = 9 and id 11 + 700 = 711. The ninth page is
  // scripted but not requested.
  EXPECT_EQ(consumer->snapshot().settings.config_epoch, 9);
  EXPECT_EQ(consumer->snapshot().event_cursor, 711);
}

TEST_F(NetworkConfigConsumerTest, PageWithoutAdoptableEventIsReadPastAndNotAskedAgain) {
  auto consumer = consumer_at(1, "h", 10);
  script_json(kPull, page({}, 100, 11));                       // ids 11..110, nothing adoptable
  script_json(kPull, page({activation(120, 2, "h120")}, 100, 121));  // full again, adopts 120
  script_json(kPull, page({activation(120, 2, "h120")}, 100, 121));  // the relay repeats itself
  consumer->on_event_heads(heads(json{{"config", 300}}));
  run_io();

  // Paging stops as soon as a page does not move the read position.
  EXPECT_EQ(pulled_since(), (std::vector<std::int64_t>{10, 110, 219}));
  EXPECT_EQ(consumer->snapshot().event_cursor, 120);
}

TEST_F(NetworkConfigConsumerTest, RefusedEventIsNotPulledAgainOnTheNextKeepAlive) {
  auto consumer = consumer_at(5, "h", 10);
  script_json(kPull, page({activation(12, 4, "old")}));  // an older epoch: advance refuses it
  consumer->on_event_heads(heads(json{{"config", 12}}));
  run_io();
  EXPECT_EQ(consumer->snapshot().event_cursor, 10);

  consumer->on_event_heads(heads(json{{"config", 12}}));
  run_io();
  // The refused event was still read past, so a head of 12 is no longer ahead. Without that, each
  // keep-alive would fetch the same event again.
  EXPECT_EQ(pulled_since(), (std::vector<std::int64_t>{10}));
  // The keep-alive still reports the adopted cursor.
  EXPECT_EQ(consumer->network_config_json(),
            json::parse(R"({"config_epoch":5,"config_hash":"h","event_cursor":10})"));
}

TEST_F(NetworkConfigConsumerTest, FeeChangeRefetchesSettingsAndEndsTheCycle) {
  auto consumer = consumer_at(1, "h", 10);
  // Null leaves changed_keys out, which counts as touching the fees. The page is full and the head
  // far ahead, so only the settings fetch can explain why there is no second pull.
  script_json(kPull, page({activation(20, 2, "h2", "event-cert", nullptr)}, 100, 21));
  script_json(kSettings, settings_doc(2, "h2", "own-cert", "42"));
  consumer->on_event_heads(heads(json{{"config", 500}}));
  run_io();

  EXPECT_EQ(relay_double_.requests_to(kPull).size(), 1u);
  EXPECT_EQ(relay_double_.requests_to(kSettings).size(), 1u);
  NetworkConfigSnapshot snap = consumer->snapshot();
  EXPECT_EQ(snap.event_cursor, 20);
  EXPECT_EQ(snap.settings.storage_read_per_block, "42");
  // The fee comes from the fetched settings, but the certificate is the one named by the event,
  // not "own-cert".
  EXPECT_EQ(snap.settings.certificate_id, "event-cert");
  EXPECT_EQ(read_file(cursor_path()), cursor_text(2, "h2", 20, "event-cert"));

  // The settings were applied, so that page is done with; the next pull
  // reads past it.
  consumer->on_event_heads(heads(json{{"config", 500}}));
  run_io();
  // 119 is the last filler on the page: one event plus 99 fillers with ids 21 to 119.
  EXPECT_EQ(pulled_since(), (std::vector<std::int64_t>{10, 119}));
}

TEST_F(NetworkConfigConsumerTest, FeeChangeWithTouchingKeyRefetchesToo) {
  auto consumer = consumer_at(1, "h", 10);
  // One key under "fees." is enough, even though it is not the fee that settings_doc carries.
  script_json(kPull, page({activation(20, 2, "h2", "c", json::array({"fees.storage_append_per_entry"}))}));
  script_json(kSettings, settings_doc(2, "h2"));
  consumer->on_event_heads(heads(json{{"config", 20}}));
  run_io();
  EXPECT_EQ(relay_double_.requests_to(kSettings).size(), 1u);
  EXPECT_EQ(consumer->snapshot().event_cursor, 20);
}

struct RefreshFailureCase {
  const char* name;
  test::ScriptedAnswer settings;
  // Handed to the consumer as the hash it insists on; empty means no such demand.
  std::string expected_hash;
  std::string stderr_text;
};

class ActivationRefreshFailure : public NetworkConfigConsumerTest,
                                 public ::testing::WithParamInterface<RefreshFailureCase> {};

TEST_P(ActivationRefreshFailure, LeavesTheCursorAndRetriesOnTheNextKeepAlive) {
  const RefreshFailureCase& c = GetParam();
  // Seeded by hand because consumer_at() cannot pass an expected hash.
  write_file(cursor_path(), cursor_text(1, "h", 10, "c"));
  auto consumer = make_consumer(c.expected_hash);
  script_json(kPull, page({activation(20, 2, "h2", "c", nullptr)}));
  relay_double_.script(kSettings, c.settings);

  ::testing::internal::CaptureStderr();
  consumer->on_event_heads(heads(json{{"config", 20}}));
  run_io();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
  EXPECT_EQ(consumer->snapshot().event_cursor, 10);
  // Neither memory nor file may move before the settings are accepted; otherwise the node would
  // claim a configuration whose fees it does not have.
  EXPECT_EQ(read_file(cursor_path()), cursor_text(1, "h", 10, "c"));

  // The cycle has ended and the event was not read past.
  consumer->on_event_heads(heads(json{{"config", 20}}));
  run_io();
  // Both pulls ask from 10. This differs from an event refused for its old epoch, which is read
  // past: here a later attempt can still succeed, so the event must stay ahead of the read
  // position.
  EXPECT_EQ(pulled_since(), (std::vector<std::int64_t>{10, 10}));
}

// The event announces epoch 2 and hash "h2", and the fetched settings must match both. The
// "pinned" row matches the event but not the expected hash and gets the same message. In the last
// row epoch and hash agree, so the fee "-1" is the only reason to reject. A failed fetch prints
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ActivationRefreshFailure,
    ::testing::Values(
        RefreshFailureCase{"relay_failure", test::ScriptedAnswer::error(500, "BOOM", "x"), "", ""},
        RefreshFailureCase{"other_epoch", test::ScriptedAnswer::json(200, settings_doc(3, "h2")), "",
                           "network config activation rejected: epoch_or_hash_mismatch\n"},
        RefreshFailureCase{"other_hash", test::ScriptedAnswer::json(200, settings_doc(2, "h3")), "",
                           "network config activation rejected: epoch_or_hash_mismatch\n"},
        RefreshFailureCase{"not_the_expected_hash",
                           test::ScriptedAnswer::json(200, settings_doc(2, "h2")), "pinned",
                           "network config activation rejected: epoch_or_hash_mismatch\n"},
        RefreshFailureCase{"fee_not_decimal",
                           test::ScriptedAnswer::json(200, settings_doc(2, "h2", "c", "-1")), "",
                           "network config activation rejected: system settings fee values must "
                           "be decimal unit strings\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkConfigConsumerTest, FailedPullEndsTheCycleWithOneLine) {
  auto consumer = consumer_at(1, "h", 10);
  relay_double_.script(kPull, test::ScriptedAnswer::error(502, "UPSTREAM", "gone"));
  ::testing::internal::CaptureStderr();
  consumer->on_event_heads(heads(json{{"config", 12}}));
  run_io();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "network config event pull failed: UPSTREAM: gone\n");

  // The same head 12 triggers a pull again, because the failed one left the read position at 10.
  script_json(kPull, page({activation(12, 2, "h2")}));
  consumer->on_event_heads(heads(json{{"config", 12}}));
  run_io();
  EXPECT_EQ(consumer->snapshot().event_cursor, 12);
}

TEST_F(NetworkConfigConsumerTest, AnswerWithoutItemsEndsTheCycle) {
  auto consumer = consumer_at(1, "h", 10);
  script_json(kPull, json::array({1, 2}));
  script_json(kPull, json{{"items", "none"}});
  // Two rounds use up the malformed answers. The pull in the third round proves that the second
  // one also ended its cycle and left the read position alone.
  for (int i = 0; i < 3; ++i) {
    consumer->on_event_heads(heads(json{{"config", 12}}));
    run_io();
  }
  EXPECT_EQ(relay_double_.requests_to(kPull).size(), 3u);
}

TEST_F(NetworkConfigConsumerTest, UnwritableCursorIsReportedAndStateKept) {
  // A regular file stands where the path needs a directory, so creating it fails whatever
  // permissions the test runs with.
  write_file(dir_.file("blocker"), "x");
  auto consumer = std::make_shared<NetworkConfigConsumer>(*relay_, "", dir_.file("blocker/cursor.json"));
  script_json(kSettings, settings_doc(3, "h3"));
  ::testing::internal::CaptureStderr();
  consumer->start();
  run_io();
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "network config cursor persistence failed: cannot create directory", 0),
            0u);
  // The settings stay in use although they could not be saved.
  EXPECT_EQ(consumer->snapshot().settings.config_epoch, 3);
}

// A node without the writer lock keeps what it learns in memory and leaves
// the cursor file as it is; taking the lock, it writes what it learnt,
// unless the file (another writer's) is ahead of it by then.
TEST_F(NetworkConfigConsumerTest, TheCursorFileIsWrittenOnlyUnderTheWriterLock) {
  struct Row {
    const char* name;
    std::string file_at_promotion;  // what the other writer left
    std::string file_after;
  };
  // Both rows learn epoch 3 in memory. A file at epoch 2 is replaced by it; a file at epoch 4 with
  // cursor 9 must survive untouched.
  const Row rows[] = {
      {"learnt more than the file", cursor_text(2, "h2", 0, "c"), cursor_text(3, "h3", 0, "c0")},
      {"the file ahead", cursor_text(4, "h4", 9, "c"), cursor_text(4, "h4", 9, "c")},
  };
  for (const Row& row : rows) {
    write_file(cursor_path(), cursor_text(1, "h1", 0, "c"));
    auto consumer = make_consumer();
    bool writer = false;
    // The gate runs the write only for the lock holder and reports whether it did. It captures
    // `writer` by reference, so setting the flag later acts as taking the lock.
    consumer->set_writer_gate([&writer](const std::function<void()>& write) {
      if (writer) write();
      return writer;
    });
    script_json(kSettings, settings_doc(3, "h3"));
    consumer->start();
    run_io();
    EXPECT_EQ(consumer->snapshot().settings.config_epoch, 3) << row.name;
    // Memory is at epoch 3 while the file still shows epoch 1: the refused write is held back, not
    // lost.
    EXPECT_EQ(read_file(cursor_path()), cursor_text(1, "h1", 0, "c")) << row.name;
    // Replaced after the consumer loaded it, so write_held_cursor() has to look at the file as it
    // is now and not at what was read during construction.
    write_file(cursor_path(), row.file_at_promotion);
    writer = true;
    consumer->write_held_cursor();
    EXPECT_EQ(read_file(cursor_path()), row.file_after) << row.name;
  }
}

}  // namespace
}  // namespace qel::system
