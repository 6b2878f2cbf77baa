// The real server against the relay double: at start it takes the network
// settings into its cursor file and runs the system-state and blocklist jobs,
// whose relay answers end up in the background_jobs telemetry stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls until `done` holds or 20 seconds pass.
template <typename Predicate>
bool eventually(Predicate done) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}

// The last recorded status of job `name` in background_jobs.jsonl, or null.
json last_job_status(const std::string& telemetry_dir, const std::string& name) {
  json found;
  std::istringstream lines(read_file(telemetry_dir + "/background_jobs.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    json record = json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.contains("jobs")) continue;
    for (const json& job : record["jobs"]) {
      if (job.value("name", "") == name) found = job;
    }
  }
  return found;
}

// The wall clock in whole seconds, as the job manager reads it.
std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(NodeNetworkPolicy, BootstrapWritesCursorFileAndJobsRecordRelayAnswers) {
  NodeProcess node(QEL_BIN_DIR);
  const std::int64_t started = unix_seconds();
  ASSERT_EQ(node.start(), "");

  const std::string cursor_path = node.data_dir() + "/.network_config_state.json";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(cursor_path); }))
      << node.stderr_text();
  const std::string text = read_file(cursor_path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  json cursor = json::parse(text, nullptr, false);
  ASSERT_FALSE(cursor.is_discarded()) << text;
  EXPECT_EQ(cursor["schema"], "velmo.storage.network-config-cursor.v1");
  EXPECT_EQ(cursor["certificate_id"], "relay-double-cert-1");
  EXPECT_EQ(cursor["config_epoch"], 1);
  EXPECT_EQ(cursor["event_cursor"], 0);
  EXPECT_FALSE(cursor["config_hash"].get<std::string>().empty());
  EXPECT_EQ(text, cursor.dump() + "\n");  // compact, sorted keys

  // Default enforcement mode "warn": both policy jobs run at start.
  const std::string telemetry = node.telemetry_dir();
  EXPECT_TRUE(eventually([&] {
    return last_job_status(telemetry, "network_blocklist").value("last_result", "") == "entries=0" &&
           last_job_status(telemetry, "network_system_state").value("last_result", "") ==
               "source=relay_double status=ok";
  })) << read_file(telemetry + "/background_jobs.jsonl");
  EXPECT_EQ(last_job_status(telemetry, "network_blocklist")["status"], "ok");
  // keep_alive runs on the clock's marks of its period: it waits unless
  // the test started on one or ran across one.
  const json keep_alive = last_job_status(telemetry, "keep_alive");
  const std::int64_t period =
      keep_alive.is_object() ? std::max<std::int64_t>(keep_alive.value("period_sec", 1), 1) : 1;
  const bool met_a_mark =
      started % period == 0 || started / period != unix_seconds() / period;
  if (!met_a_mark) {
    EXPECT_EQ(keep_alive["status"], "pending");
  }
  EXPECT_FALSE(keep_alive.is_null());
}

TEST(NodeNetworkPolicy, EnforcementOffRegistersNoPolicyJobs) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = {{"system.enforcement_mode", "\"off\""}}}), "");
  const std::string telemetry = node.telemetry_dir();
  ASSERT_TRUE(eventually([&] { return !last_job_status(telemetry, "log_prune").is_null(); }));
  EXPECT_TRUE(last_job_status(telemetry, "network_blocklist").is_null());
  EXPECT_TRUE(last_job_status(telemetry, "network_system_state").is_null());
}

}  // namespace
}  // namespace qel::test
