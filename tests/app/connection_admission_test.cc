// Admission of new WebSocket connections: refused silently while draining,
// refused with one "rate_limits" record when the limiter is full.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/connection_admission.h"
#include "system/runtime_control.h"
#include "telemetry/json_writer.h"
#include "telemetry/metrics_collector.h"
#include "tests/telemetry/temp_dir.h"
#include "transport/connection_limiter.h"

namespace qel::app {
namespace {

using telemetry::testing::TempDir;

class ConnectionAdmissionTest : public ::testing::Test {
 protected:
  // A standby node accepts connections and needs no writer lock.
  ConnectionAdmission make(const std::string& role) {
    runtime_ = std::make_shared<system::RuntimeControl>("single", role, dir_.file("lock"));
    EXPECT_TRUE(runtime_->start());
    writer_.start();
    return ConnectionAdmission(runtime_, limiter_, metrics_, &writer_,
                               [] { return std::int64_t{1700000000999}; });
  }

  std::vector<nlohmann::json> rate_limit_records() {
    writer_.stop();
    return telemetry::testing::read_jsonl(dir_.file("rate_limits.jsonl"));
  }

  TempDir dir_;
  telemetry::JsonWriter writer_{dir_.path(), 100, 16, 1, nullptr};
  std::shared_ptr<system::RuntimeControl> runtime_;
  std::shared_ptr<transport::ConnectionLimiter> limiter_ =
      std::make_shared<transport::ConnectionLimiter>(10, 1);
  std::shared_ptr<telemetry::MetricsCollector> metrics_ =
      std::make_shared<telemetry::MetricsCollector>();
};

TEST_F(ConnectionAdmissionTest, LimiterFullGivesOneRecordAndOneCount) {
  const ConnectionAdmission admission = make("standby");
  EXPECT_TRUE(admission.admit("10.0.0.1"));
  EXPECT_FALSE(admission.admit("10.0.0.1"));
  EXPECT_TRUE(admission.admit("10.0.0.2"));
  EXPECT_EQ(metrics_->rate_limited.load(), 1u);
  EXPECT_EQ(limiter_->total(), 2u);

  const auto records = rate_limit_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (nlohmann::json{{"ts", 1700000000},
                                        {"ts_ms", 1700000000999},
                                        {"remote", "10.0.0.1"},
                                        {"reason", "connection_limiter"},
                                        {"status", "rejected"},
                                        {"schema_version", 1}}));
}

TEST_F(ConnectionAdmissionTest, DrainingRefusesWithoutRecordOrCount) {
  const ConnectionAdmission admission = make("standby");
  runtime_->begin_drain();
  EXPECT_FALSE(admission.admit("10.0.0.1"));
  EXPECT_EQ(metrics_->rate_limited.load(), 0u);
  EXPECT_EQ(limiter_->total(), 0u);
  EXPECT_TRUE(rate_limit_records().empty());
}

TEST_F(ConnectionAdmissionTest, StartingInTheDrainingRoleRefuses) {
  const ConnectionAdmission admission = make("draining");
  EXPECT_FALSE(admission.admit("10.0.0.1"));
  EXPECT_EQ(limiter_->total(), 0u);
}

}  // namespace
}  // namespace qel::app
