/*
 * Tests which background jobs a configuration registers, and what each job sends, returns and
 * records. The fixture joins a job manager on a fixed clock to a relay double whose answers are
 * scripted per path. A test either starts the manager or calls a job function directly, then uses
 * run_io to let the relay's answers arrive, and reads the recorded outcome back through job().
 * register_jobs has to come before any job that records an outcome, because outcomes are looked up
 * under the registered names.
 */
#include "system/background_jobs.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "system/heartbeat_payload.h"
#include "tests/system/relay_double_fixture.h"

namespace qel::system {
namespace {

using nlohmann::json;
using telemetry::testing::read_file;
using telemetry::testing::write_file;
using Settings = BackgroundJobSettings;

// A fixed wall clock; a job due now fires at once, every later timer never
// fires within a test.
telemetry::TickClock clock_at(std::int64_t unix_now) {
  return telemetry::TickClock{[unix_now] { return unix_now; },
                             [](std::int64_t seconds) -> std::chrono::steady_clock::duration {
                               // The argument is the wait until the job is due. With a period of
                               // 300, a clock at 1500 gives 0 and the timer fires; a clock at 1000
                               // gives 200, which becomes a day.
                               if (seconds == 0) return std::chrono::seconds(0);
                               return std::chrono::hours(24);
                             }};
}

// The domain and wallet id are the values that reappear in the keep-alive body. The heartbeat
// keeps its default, with which no heartbeat job is registered.
Settings base_config() {
  Settings config;
  config.domain = "node.example";
  config.wallet.wallet_id = "wallet-1";
  return config;
}

// Leaves the signing mode at its default on purpose: setting one keeps the heartbeat job from
// being registered, as the last row of the registration table shows.
Settings heartbeat_config() {
  Settings config = base_config();
  config.heartbeat.enabled = true;
  config.heartbeat.node_id = "node-1";
  return config;
}

class BackgroundJobsTest : public testing::RelayDoubleFixture {
 protected:
  void SetUp() override {
    RelayDoubleFixture::SetUp();
    // Needs `relay_`, so it can be made only after the base fixture's SetUp.
    consumer_ = std::make_shared<NetworkConfigConsumer>(*relay_, "", "");
  }

  void register_jobs(const Settings& config, std::int64_t unix_now = 1000) {
    // The copy in the fixture outlives the manager, and tests pass the same one on to the job
    // functions they call directly.
    config_ = config;
    manager_ = std::make_unique<telemetry::BackgroundJobManager>(io_, nullptr, clock_at(unix_now));
    register_background_jobs(*manager_, *relay_, config_, enforcement_, consumer_, writer_);
  }

  json job(const std::string& name) const {
    for (const json& entry : manager_->jobs_status()) {
      if (entry["name"] == name) return entry;
    }
    // A missing job gives a null value, and indexing that gives null again, so a check on it fails
    // as an ordinary mismatch instead of crashing.
    return nullptr;
  }

  std::vector<std::string> job_names() const {
    std::vector<std::string> names;
    for (const json& entry : manager_->jobs_status()) names.push_back(entry["name"]);
    return names;
  }

  void TearDown() override {
    // Tests that call only the plain functions never make a manager, hence the check. After tests
    // that stop the manager themselves this is a second stop.
    if (manager_) manager_->stop();
    RelayDoubleFixture::TearDown();
  }

  Settings config_;
  std::shared_ptr<StorageEnforcementState> enforcement_ = std::make_shared<StorageEnforcementState>();
  std::shared_ptr<NetworkConfigConsumer> consumer_;
  // The fixture does not start the writer, so a test can queue work first and decide itself when
  // it is carried out.
  telemetry::JsonWriter writer_{dir_.file("telemetry"), 16, 1, 1, nullptr};
  // Declared last so that it is destroyed first, ahead of the writer, consumer, enforcement state
  // and config that its jobs were registered with.
  std::unique_ptr<telemetry::BackgroundJobManager> manager_;
};

// The jobs are compared as a whole list, so a row fixes their order and rules out extra ones as
// well as giving names and periods.
struct RegistrationCase {
  const char* name;
  Settings config;
  std::vector<std::pair<std::string, int>> jobs;  // name, period
};

class Registration : public BackgroundJobsTest,
                     public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(Registration, RegistersJobsInOrderWithTheirPeriods) {
  register_jobs(GetParam().config);
  std::vector<std::pair<std::string, int>> jobs;
  for (const json& entry : manager_->jobs_status()) {
    jobs.emplace_back(entry["name"], entry["period_sec"]);
    // Registering alone must not run anything: the manager is not started in this test.
    EXPECT_EQ(entry["status"], "pending");
    EXPECT_FALSE(entry["description"].get<std::string>().empty());
  }
  EXPECT_EQ(jobs, GetParam().jobs);
}

// Works on its own copy, so a row can change a few settings inside the table. The plain function
// pointer accepts lambdas that capture nothing.
Settings with(Settings config, void (*change)(Settings&)) {
  change(config);
  return config;
}

// Keep-alive, stream cleanup and log pruning appear in each row with the same periods; only the
// two enforcement jobs and the heartbeat depend on the settings. The mode is matched by exact
// case: "off" removes both enforcement jobs, while "OFF" leaves them in place.
INSTANTIATE_TEST_SUITE_P(
    Table, Registration,
    ::testing::Values(
        RegistrationCase{"defaults",
                         base_config(),
                         {{"network_system_state", 60},
                          {"network_blocklist", 60},
                          {"keep_alive", 300},
                          {"stream_cleanup", 300},
                          {"log_prune", 3600}}},
        RegistrationCase{"enforcement_off_with_heartbeat",
                         with(heartbeat_config(),
                              [](Settings& c) {
                                c.system.enforcement_mode = "off";
                                // The heartbeat's period follows this setting, here 120 instead of
                                // the 300 seen in the next row, which leaves it alone.
                                c.heartbeat.interval_seconds = 120;
                              }),
                         {{"keep_alive", 300},
                          {"network_heartbeat", 120},
                          {"stream_cleanup", 300},
                          {"log_prune", 3600}}},
        RegistrationCase{"enforce_all_six",
                         with(heartbeat_config(),
                              [](Settings& c) {
                                c.system.enforcement_mode = "enforce";
                                // One interval drives both enforcement jobs: 15 replaces their
                                // usual 60, and the other periods do not move.
                                c.system.refresh_interval_sec = 15;
                              }),
                         {{"network_system_state", 15},
                          {"network_blocklist", 15},
                          {"keep_alive", 300},
                          {"network_heartbeat", 300},
                          {"stream_cleanup", 300},
                          {"log_prune", 3600}}},
        RegistrationCase{"mode_OFF_is_not_off",
                         with(base_config(), [](Settings& c) { c.system.enforcement_mode = "OFF"; }),
                         {{"network_system_state", 60},
                          {"network_blocklist", 60},
                          {"keep_alive", 300},
                          {"stream_cleanup", 300},
                          {"log_prune", 3600}}},
        RegistrationCase{"heartbeat_signing_mode_set",
                         with(heartbeat_config(),
                              [](Settings& c) {
                                c.system.enforcement_mode = "off";
                                // The heartbeat is enabled here and still not registered, because
                                // a signing mode is set.
                                c.heartbeat.signing_mode = "ed25519";
                              }),
                         {{"keep_alive", 300}, {"stream_cleanup", 300}, {"log_prune", 3600}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackgroundJobsTest, StartRunsUnalignedJobsAndAlignsKeepAliveAndHeartbeat) {
  // 1000 is not a multiple of 300, so the two aligned jobs wait for 1200. The unaligned ones run
  // during start(), and a period of 60 puts their next run at 1000 + 60 = 1060.
  register_jobs(heartbeat_config(), 1000);
  ::testing::internal::CaptureStderr();
  manager_->start();
  ::testing::internal::GetCapturedStderr();

  // Aligned jobs wait for the next multiple of their period.
  for (const char* name : {"keep_alive", "network_heartbeat"}) {
    EXPECT_EQ(job(name)["status"], "pending") << name;
    EXPECT_EQ(job(name)["next_run_ts"], 1200) << name;
  }
  EXPECT_EQ(job("network_system_state")["last_result"], "system state request sent");
  EXPECT_EQ(job("network_blocklist")["last_result"], "blocklist request sent");
  EXPECT_EQ(job("stream_cleanup")["last_result"], "ok");
  EXPECT_EQ(job("log_prune")["last_result"], "prune enqueued");
  EXPECT_EQ(job("network_system_state")["next_run_ts"], 1060);

  // The relay answers replace the request texts.
  manager_->stop();
  run_io();
  EXPECT_EQ(job("network_system_state")["last_result"], "source=relay_double status=ok");
  EXPECT_EQ(job("network_blocklist")["last_result"], "entries=0");
}

TEST_F(BackgroundJobsTest, StartOnAMultipleRunsAlignedJobsAtOnce) {
  // 1500 is 5 * 300, so the aligned jobs are due now and next at 1800.
  register_jobs(heartbeat_config(), 1500);
  ::testing::internal::CaptureStderr();
  manager_->start();
  // Their timers are due at once; the other jobs wait a day.
  io_.restart();
  // Both jobs have to leave "pending", since their timers fire as separate handlers in no promised
  // order.
  auto pending = [this] {
    return job("keep_alive")["status"] == "pending" || job("network_heartbeat")["status"] == "pending";
  };
  // Runs one handler per turn and stops as soon as both jobs have run. The limit of 200 turns of
  // at most 50 ms makes a job that never fires fail the checks after about 10 seconds instead of
  // hanging.
  for (int i = 0; i < 200 && pending(); ++i) {
    io_.run_one_for(std::chrono::milliseconds(50));
  }
  ::testing::internal::GetCapturedStderr();
  for (const char* name : {"keep_alive", "network_heartbeat"}) {
    EXPECT_EQ(job(name)["last_run_ts"], 1500) << name;
  }
  EXPECT_EQ(job("keep_alive")["next_run_ts"], 1800);
  manager_->stop();
  run_io();
  EXPECT_EQ(job("keep_alive")["last_result"], "relay HTTP 200");
  EXPECT_EQ(job("network_heartbeat")["last_result"], "relay HTTP 200");
}

TEST_F(BackgroundJobsTest, KeepAliveSendsExactBodyAndForwardsEventHeads) {
  register_jobs(base_config());
  // The answer announces head 4 for "config" while the consumer is still at cursor 0, which is
  // what makes it pull. Both answers are scripted before the job sends anything.
  script_json("/host/keep-alive", json{{"event_heads", {{"config", 4}}}});
  script_json("/network/relay/events/pull", json{{"items", json::array()}});

  ::testing::internal::CaptureStderr();
  // The text comes back before any answer, because the I/O context has not run yet; the relay's
  // result is recorded later, in run_io.
  EXPECT_EQ(keep_alive_job(*relay_, *manager_, config_, consumer_), "запрос отправлен...");
  const std::string err = ::testing::internal::GetCapturedStderr();
  run_io();

  // Epoch 0, an empty hash and cursor 0 are what a consumer reports before it has taken in any
  // config.
  const json expected = json::parse(
      R"({"url":"node.example","wss":"wss://node.example/ws/","wallet_id":"wallet-1",)"
      R"("protocol_version":3,"network_config":{"config_epoch":0,"config_hash":"","event_cursor":0}})");
  ASSERT_EQ(bodies_sent_to("/host/keep-alive").size(), 1u);
  EXPECT_EQ(bodies_sent_to("/host/keep-alive")[0], expected);
  // The logged line can be compared as text because nlohmann::json keeps object keys sorted, so
  // the same content dumps to the same string whatever order it was written in.
  EXPECT_EQ(err, "keep_alive body: " + expected.dump() + "\n");
  EXPECT_EQ(job("keep_alive")["status"], "ok");
  EXPECT_EQ(job("keep_alive")["last_result"], "relay HTTP 200");
  // Head 4 is ahead of cursor 0: the consumer pulled.
  EXPECT_EQ(relay_double_.requests_to("/network/relay/events/pull").size(), 1u);
}

TEST_F(BackgroundJobsTest, KeepAliveBodyForEmptyDomain) {
  Settings config = base_config();
  config.domain = "";
  EXPECT_EQ(keep_alive_body(config, *consumer_)["url"], "");
  // An empty domain is not refused: the fixed parts are joined around nothing, which leaves three
  // slashes in a row.
  EXPECT_EQ(keep_alive_body(config, *consumer_)["wss"], "wss:///ws/");
}

TEST_F(BackgroundJobsTest, KeepAliveWithNonUtf8DomainFailsBeforeSending) {
  Settings config = base_config();
  // The byte 0xff never occurs in valid UTF-8, so serializing the body throws. The exception
  // reaches the caller, and run_io then shows that no request had been queued.
  config.domain = "bad\xff";
  register_jobs(config);
  EXPECT_THROW(keep_alive_job(*relay_, *manager_, config_, consumer_), json::type_error);
  run_io();
  EXPECT_TRUE(relay_double_.requests_to("/host/keep-alive").empty());
}

TEST_F(BackgroundJobsTest, UnreachableRelayGivesErrorStatus) {
  register_jobs(heartbeat_config());
  // Stopped after registration and before the jobs send, so that both requests fail at the network
  // level rather than with an HTTP status.
  relay_double_.stop();
  ::testing::internal::CaptureStderr();
  keep_alive_job(*relay_, *manager_, config_, consumer_);
  network_heartbeat_job(*relay_, *manager_, config_, 1);
  run_io();
  ::testing::internal::GetCapturedStderr();
  for (const char* name : {"keep_alive", "network_heartbeat"}) {
    EXPECT_EQ(job(name)["status"], "error") << name;
    // rfind from position 0 can match only at the start, so this is a prefix test. The text after
    // the prefix is left open.
    EXPECT_EQ(job(name)["last_result"].get<std::string>().rfind("NETWORK_ERROR: ", 0), 0u)
        << job(name)["last_result"];
  }
}

TEST_F(BackgroundJobsTest, HeartbeatSendsThePayload) {
  register_jobs(heartbeat_config());
  // The time is handed in and does not come from the manager's clock, so the same value given to
  // build_heartbeat_payload below yields the expected body.
  EXPECT_EQ(network_heartbeat_job(*relay_, *manager_, config_, 1765500000), "heartbeat отправлен...");
  run_io();
  ASSERT_EQ(bodies_sent_to("/network/node/heartbeat").size(), 1u);
  EXPECT_EQ(bodies_sent_to("/network/node/heartbeat")[0],
            build_heartbeat_payload(config_, 1765500000));
  EXPECT_EQ(job("network_heartbeat")["last_result"], "relay HTTP 200");
}

// Shared by the blocklist and system state suites. Only the start of the detail is compared, so a
// row may leave out the tail of a long library message.
struct AnswerCase {
  const char* name;
  test::ScriptedAnswer answer;
  std::string status;
  std::string detail;  // the start of the recorded detail
};

class BlocklistJob : public BackgroundJobsTest,
                     public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(BlocklistJob, RecordsOutcomeAndReplacesOnlyOnSuccess) {
  const AnswerCase& c = GetParam();
  register_jobs(base_config());
  // Seeds a block that is denied before the job runs. Without it a failed refresh that emptied the
  // list could not be told from one that left it alone.
  BlocklistEntry previous;
  previous.target_type = "block";
  previous.target_id = "00000000000000aa";
  previous.action = DirectiveAction::DELETE_TOMBSTONE;
  enforcement_->replace_blocklist(BlocklistDocument{"", {previous}});

  relay_double_.script("/network/blocklist", c.answer);
  EXPECT_EQ(network_blocklist_job(*relay_, enforcement_, *manager_), "blocklist request sent");
  run_io();
  EXPECT_EQ(job("network_blocklist")["status"], c.status);
  const std::string detail = job("network_blocklist")["last_result"];
  EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << detail;

  const bool replaced = c.status == "ok";
  // One check covers both outcomes. After a success the old entry is gone, so its block may be
  // read again, which shows that the list is replaced and not merged. After a failure the old
  // entry must still deny the read.
  EXPECT_EQ(enforcement_->evaluate("00000000000000aa", EnforcementOperation::read).allowed, replaced);
  if (replaced) {
    // The new list has to be in force too, not just the old one cleared.
    EXPECT_FALSE(enforcement_->evaluate("00000000000000bb", EnforcementOperation::write).allowed);
  }
}

// The third directive has no action and is still accepted: all three are counted in "entries=3",
// though only the first names a block.
const json kThreeDirectives = json::parse(R"({"source":"relay","tombstones":[
  {"target_type":"block","target_id":"00000000000000bb","action":"DELETE_TOMBSTONE"},
  {"target_type":"wallet","target_id":"w1","action":"BLOCKLIST_ADD"},
  {"target_type":"object","target_id":"o1"}]})");

// A malformed document ends as an "error" outcome carrying the JSON library's message, not as an
// exception leaving run_io. Entries are read from "tombstones" in the first row and from
// "blocklist" in the flag row. A relay error is recorded as its code and message joined by a
// colon.
INSTANTIATE_TEST_SUITE_P(
    Table, BlocklistJob,
    ::testing::Values(
        AnswerCase{"three_directives_one_block", test::ScriptedAnswer::json(200, kThreeDirectives),
                   "ok", "entries=3"},
        AnswerCase{"null_document", test::ScriptedAnswer{200, "null"}, "error",
                   "[json.exception.type_error.306] cannot use value() with null"},
        AnswerCase{"flag_not_boolean",
                   test::ScriptedAnswer::json(
                       200, json::parse(R"({"blocklist":[{"target_type":"block","target_id":"x",)"
                                        R"("block_future_interaction":"yes"}]})")),
                   "error", "[json.exception.type_error.302] type must be boolean, but is string"},
        AnswerCase{"relay_error", test::ScriptedAnswer::error(503, "MAINTENANCE", "later"), "error",
                   "MAINTENANCE: later"}),
    [](const auto& info) { return std::string(info.param.name); });

class SystemStateJob : public BackgroundJobsTest,
                       public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SystemStateJob, RecordsSourceAndStatus) {
  const AnswerCase& c = GetParam();
  register_jobs(base_config());
  relay_double_.script("/network/system/state", c.answer);
  EXPECT_EQ(network_system_state_job(*relay_, *manager_), "system state request sent");
  run_io();
  EXPECT_EQ(job("network_system_state")["status"], c.status);
  const std::string detail = job("network_system_state")["last_result"];
  EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << detail;
}

// Missing fields count as empty strings, so an empty object is still "ok" and gives "source=
// status=". A field of the wrong type is an error, as is a document that is not an object.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemStateJob,
    ::testing::Values(
        AnswerCase{"source_and_status",
                   test::ScriptedAnswer::json(200, json{{"source", "chain"}, {"status", "live"}}),
                   "ok", "source=chain status=live"},
        AnswerCase{"empty_object", test::ScriptedAnswer::json(200, json::object()), "ok",
                   "source= status="},
        AnswerCase{"array", test::ScriptedAnswer::json(200, json::array()), "error",
                   "[json.exception.type_error.306]"},
        AnswerCase{"status_not_string", test::ScriptedAnswer::json(200, json{{"status", 5}}),
                   "error", "[json.exception.type_error.302]"},
        AnswerCase{"relay_error", test::ScriptedAnswer::error(500, "BOOM", "x"), "error", "BOOM: x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackgroundJobsTest, StreamCleanupDoesNothing) { EXPECT_EQ(stream_cleanup_job(), "ok"); }

TEST_F(BackgroundJobsTest, LogPruneEnqueuesCutoffOfTheRetention) {
  const std::int64_t now = 1765500000;
  const std::string file = dir_.file("telemetry/requests.jsonl");
  // The two records sit on either side of the limit. With a retention of 86400 seconds the cutoff
  // is 1765500000 - 86400 = 1765413600: the record at exactly that time stays, and the one a
  // second older goes.
  write_file(file, json{{"ts", now - 86401}}.dump() + "\n" + json{{"ts", now - 86400}}.dump() + "\n");

  Settings config = base_config();
  // The job only queues the prune; the file is untouched until the writer runs.
  EXPECT_EQ(log_prune_job(config, writer_, now), "prune enqueued");
  writer_.start();
  // The file is read right after this, so stop() must not return before the queued prune has been
  // carried out.
  writer_.stop();
  const std::string kept = json{{"ts", now - 86400}}.dump() + "\n";
  EXPECT_EQ(read_file(file), kept);
}

TEST_F(BackgroundJobsTest, LogPruneSkipsWhenTheQueueIsFull) {
  telemetry::JsonWriter full(dir_.file("t2"), 1, 1, 1, nullptr);
  // This writer is never started, so the one queued record keeps its place and leaves no room for
  // the prune. The job then neither waits nor throws, but reports that it skipped.
  ASSERT_TRUE(full.enqueue("x", json::object()));
  EXPECT_EQ(log_prune_job(base_config(), full, 1000), "queue full, skip");
}

}  // namespace
}  // namespace qel::system
