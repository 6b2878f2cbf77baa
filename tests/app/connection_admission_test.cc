// Admission of new WebSocket connections: refused silently while draining,
// refused with one "rate_limits" record when the limiter is full.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/connection_admission.h"
#include "system/runtime_control.h"
#include "telemetry/client_text.h"
#include "telemetry/json_writer.h"
#include "telemetry/metrics_collector.h"
#include "tests/telemetry/temp_dir.h"
#include "transport/connection_limiter.h"
#include "transport/http_listener.h"
#include "transport/limits_config.h"

namespace qel::app {
namespace {

using telemetry::testing::TempDir;

// Each test gets its own limiter, metrics and record file, so counts start from zero. The
// admission under test holds a pointer to `writer_`, and must not outlive the fixture.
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

  // Stops the writer before reading, so that queued records are in the file. Call it last in a
  // test: the writer is not started again.
  std::vector<nlohmann::json> rate_limit_records() {
    writer_.stop();
    return telemetry::testing::read_jsonl(dir_.file("rate_limits.jsonl"));
  }

  // Declared before `writer_`, whose initializer takes its path; being destroyed in reverse order,
  // the directory also outlasts the writer.
  TempDir dir_;
  telemetry::JsonWriter writer_{dir_.path(), 100, 16, 1, nullptr};
  std::shared_ptr<system::RuntimeControl> runtime_;
  // Ten connections in all but one per address, so a second attempt from the same address is
  // enough to be refused.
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
  // The refused attempt holds no slot: the two counted are the admitted ones.
  EXPECT_EQ(limiter_->total(), 2u);

  const auto records = rate_limit_records();
  ASSERT_EQ(records.size(), 1u);
  // `ts` is the fixed clock's milliseconds cut to whole seconds: 1700000000999 gives 1700000000,
  // where rounding would give 1700000001.
  EXPECT_EQ(records[0], (nlohmann::json{{"ts", 1700000000},
                                        {"ts_ms", 1700000000999},
                                        {"remote", "10.0.0.1"},
                                        {"reason", "connection_limiter"},
                                        {"status", "rejected"},
                                        {"schema_version", 1}}));
}

TEST(ConnectionAdmission, AForwardedAddressIsCutInTheRecord) {
  // A proxy's header names the address: up to the header limit of text.
  const std::string forwarded(8000, 'f');
  EXPECT_EQ(ConnectionAdmission::rate_limit_record(forwarded, 0)["remote"],
            telemetry::bounded_text(forwarded));
}

TEST_F(ConnectionAdmissionTest, DrainingRefusesWithoutRecordOrCount) {
  const ConnectionAdmission admission = make("standby");
  // The drain begins after the admission was built; both share one runtime object, so the next
  // admit() sees it.
  runtime_->begin_drain();
  EXPECT_FALSE(admission.admit("10.0.0.1"));
  EXPECT_EQ(metrics_->rate_limited.load(), 0u);
  // A drain refusal leaves the limiter untouched, so it uses up no slot.
  EXPECT_EQ(limiter_->total(), 0u);
  EXPECT_TRUE(rate_limit_records().empty());
}

TEST_F(ConnectionAdmissionTest, StartingInTheDrainingRoleRefuses) {
  const ConnectionAdmission admission = make("draining");
  EXPECT_FALSE(admission.admit("10.0.0.1"));
  EXPECT_EQ(limiter_->total(), 0u);
}

// The health port's admission: a drain refuses nothing, the caps and
// timeouts come from the limits section, and a released slot is free again.
TEST_F(ConnectionAdmissionTest, HttpPortAdmitsThroughADrainUpToItsCaps) {
  // Called for its side effects, a runtime in the draining role and a started writer; the returned
  // admission is not used.
  make("draining");
  LimitsConfig limits;
  limits.http_max_connections = 3;
  limits.http_max_connections_per_ip = 2;
  limits.http_request_timeout_ms = 1500;
  limits.http_idle_timeout_ms = 2500;
  // Neither the runtime nor `limiter_` is passed in, so a drain cannot reach these callbacks and
  // the slots are counted apart from the WebSocket ones.
  const transport::HttpListenerOptions options =
      http_listener_options(limits, metrics_, &writer_);
  EXPECT_EQ(options.timeouts.request, std::chrono::milliseconds(1500));
  EXPECT_EQ(options.timeouts.idle, std::chrono::milliseconds(2500));
  EXPECT_TRUE(options.admit("127.0.0.1"));
  EXPECT_TRUE(options.admit("127.0.0.1"));
  EXPECT_FALSE(options.admit("127.0.0.1"));  // per address
  EXPECT_TRUE(options.admit("10.0.0.1"));
  EXPECT_FALSE(options.admit("10.0.0.2"));  // in all
  options.release("127.0.0.1");
  EXPECT_TRUE(options.admit("10.0.0.2"));
  EXPECT_EQ(metrics_->rate_limited.load(), 2u);
  EXPECT_EQ(rate_limit_records().size(), 2u);
}

}  // namespace
}  // namespace qel::app
