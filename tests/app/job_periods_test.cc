// Period settings travel from the configuration to the job registration
// whole: no unsigned value ends start-up or wraps to a negative period.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/entry_settings.h"
#include "relay/relay_client.h"
#include "system/background_jobs.h"
#include "system/network_config_consumer.h"
#include "system/storage_enforcement_state.h"
#include "telemetry/background_job_manager.h"
#include "telemetry/json_writer.h"
#include "tests/app/config_test_fixture.h"

namespace qel::app {
namespace {

struct PeriodSettingCase {
  const char* text;             // the setting as written
  std::int64_t refresh_period;  // network_system_state and network_blocklist
  std::int64_t heartbeat_period;

  friend void PrintTo(const PeriodSettingCase& c, std::ostream* os) { *os << c.text; }
};

constexpr const char* kHeartbeatReady =
    "wallet:\n  wallet_id: wallet-1\n"
    "heartbeat:\n  enabled: true\n  node_id: node-1\n";

class JobPeriodsFromConfig : public testing::ConfigFileTest,
                             public ::testing::WithParamInterface<PeriodSettingCase> {
 protected:
  // Loads the configuration, registers the node's jobs and returns the
  // period each of them keeps, by name.
  std::map<std::string, std::int64_t> registered_periods(const Config& config) {
    boost::asio::io_context io;
    relay::RelayClient relay(io, config.relay, nullptr, nullptr);
    auto consumer = std::make_shared<system::NetworkConfigConsumer>(relay, "", "");
    telemetry::JsonWriter writer(dir_.file("telemetry"), 16, 1, 1, nullptr);
    const system::BackgroundJobSettings settings = background_job_settings(config);
    telemetry::BackgroundJobManager jobs(
        io, nullptr, {[] { return std::int64_t{1000}; }, telemetry::system_tick_clock().wait_for});
    EXPECT_NO_THROW(system::register_background_jobs(
        jobs, relay, settings, std::make_shared<system::StorageEnforcementState>(), consumer,
        writer));
    std::map<std::string, std::int64_t> periods;
    for (const auto& job : jobs.jobs_status()) {
      periods[job["name"].get<std::string>()] = job["period_sec"].get<std::int64_t>();
    }
    return periods;
  }

  void expect_periods(const Config& config) {
    const auto& c = GetParam();
    const auto periods = registered_periods(config);
    EXPECT_EQ(periods.at("network_system_state"), c.refresh_period);
    EXPECT_EQ(periods.at("network_blocklist"), c.refresh_period);
    EXPECT_EQ(periods.at("network_heartbeat"), c.heartbeat_period);
  }
};

TEST_P(JobPeriodsFromConfig, EnvironmentOverrideReachesTheJobs) {
  env_.set("STORAGE_SYSTEM_CACHE_TTL_SECONDS", GetParam().text);
  env_.set("STORAGE_HEARTBEAT_INTERVAL_SECONDS", GetParam().text);
  expect_periods(load(std::string(testing::kRelayOnly) + kHeartbeatReady));
}

// The YAML field holds 32 bits; these values fit it.
class JobPeriodsFromFile : public JobPeriodsFromConfig {};

TEST_P(JobPeriodsFromFile, FileSettingReachesTheJobs) {
  const std::string text = GetParam().text;
  expect_periods(load(std::string(testing::kRelayOnly) + kHeartbeatReady +
                      "  interval_seconds: " + text + "\n" +
                      "system:\n  refresh_interval_sec: " + text + "\n"));
}

// 0 takes the default.
const PeriodSettingCase kFittingValues[] = {
    {"0", 60, 300},
    {"1", 1, 1},
    {"2147483647", 2147483647, 2147483647},
    {"2147483648", 2147483648, 2147483648},
    {"3000000000", 3000000000, 3000000000},
    {"4294967295", 4294967295, 4294967295},
};

// A number that does not fit the 32-bit field keeps the default (the
// environment reader's rule).
const PeriodSettingCase kTooLargeValues[] = {
    {"4294967296", 60, 300},
    {"18446744073709551615", 60, 300},
};

INSTANTIATE_TEST_SUITE_P(Fitting, JobPeriodsFromConfig, ::testing::ValuesIn(kFittingValues));
INSTANTIATE_TEST_SUITE_P(TooLarge, JobPeriodsFromConfig, ::testing::ValuesIn(kTooLargeValues));
INSTANTIATE_TEST_SUITE_P(Fitting, JobPeriodsFromFile, ::testing::ValuesIn(kFittingValues));

}  // namespace
}  // namespace qel::app
