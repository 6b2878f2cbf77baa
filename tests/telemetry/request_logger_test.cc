/*
 * Sends request traces through a logger and a running writer into a temporary directory, then
 * reads the JSONL files back. Each finished trace gives one line in requests.jsonl, and a failed
 * or slow one gives a second in anomalies.jsonl. The writer is started before the logger is used
 * and stopped before the files are read, since the checks need the lines on disk. The last test
 * leaves files aside and checks how a trace times its own steps.
 */
#include "telemetry/request_logger.h"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "telemetry/client_text.h"
#include "telemetry/credential_mask.h"
#include "telemetry/json_writer.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::telemetry {
namespace {

using testing::read_jsonl;
using testing::TempDir;

// The slowness threshold in milliseconds; the table below states its times as fractions of it.
constexpr double kT = 100.0;

// Sets the outcome and times directly instead of calling finish(), so the limits are tested with
// exact numbers and not with measured time. Params stay unset.
RequestTrace trace_of(double total_ms, bool ok, std::vector<RequestTrace::Step> steps,
                      std::string code = "") {
  RequestTrace t("read", "conn1", "req1");
  t.total_ms = total_ms;
  t.ok = ok;
  t.error_code = std::move(code);
  t.steps = std::move(steps);
  return t;
}

struct AnomalyCase {
  const char* name;
  double total_ms;
  bool ok;
  std::vector<RequestTrace::Step> steps;
  bool anomaly;
  const char* reason;  // only when anomaly

  friend void PrintTo(const AnomalyCase& c, std::ostream* os) { *os << c.name; }
};

class RequestAnomaly : public ::testing::TestWithParam<AnomalyCase> {
 protected:
  TempDir dir;
};

TEST_P(RequestAnomaly, WritesRequestLineAndAnomalyWhenDue) {
  const auto& c = GetParam();
  {
    // The logger keeps a pointer to the writer, so the writer is declared first and outlives it.
    JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
    writer.start();
    RequestLogger logger(&writer, kT);
    const auto trace = trace_of(c.total_ms, c.ok, c.steps, c.ok ? "" : "exception");
    // The verdict asked for here must be the same one that finish() writes into the request line.
    EXPECT_EQ(logger.is_anomaly(trace), c.anomaly);
    logger.finish(trace);
    writer.stop();
  }
  const auto requests = read_jsonl(dir.file("requests.jsonl"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["anomaly"], c.anomaly);
  EXPECT_EQ(requests[0]["ok"], c.ok);
  const auto anomalies = read_jsonl(dir.file("anomalies.jsonl"));
  if (!c.anomaly) {
    EXPECT_TRUE(anomalies.empty());
    return;
  }
  ASSERT_EQ(anomalies.size(), 1u);
  EXPECT_EQ(anomalies[0]["reason"], c.reason);
  EXPECT_EQ(anomalies[0]["steps"].size(), c.steps.size());
  // The trace has no params, and the record shows that as an empty object, not null.
  EXPECT_EQ(anomalies[0]["params_preview"], nlohmann::json::object());
}

// Limits are exclusive: a total of exactly 100 or a lone step of exactly 70 is no anomaly. A step
// of 80 is one even though its total of 90 is under the threshold. Once the total is over, at 120,
// a step of 60 is blamed as step_slow, while one of 50 leaves the reason as slow_request. A
// failure gives "error" however fast it was.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestAnomaly,
    ::testing::Values(
        AnomalyCase{"FastOk", 10, true, {}, false, ""},
        AnomalyCase{"TotalEqualsThreshold", kT, true, {}, false, ""},
        AnomalyCase{"StepExactlySevenTenths", 80, true, {{"handle", 0.7 * kT}}, false, ""},
        AnomalyCase{"FailedWithoutSteps", 1, false, {}, true, "error"},
        AnomalyCase{"SlowWithSmallSteps", 1.2 * kT, true, {{"handle", 0.5 * kT}}, true,
                    "slow_request"},
        AnomalyCase{"SlowWithMidStep", 1.2 * kT, true, {{"handle", 0.6 * kT}}, true,
                    "step_slow"},
        AnomalyCase{"SlowStepAlone", 0.9 * kT, true, {{"a", 1}, {"handle", 0.8 * kT}}, true,
                    "step_slow"}),
    [](const auto& info) { return std::string(info.param.name); });

// 1.23456 is rounded up to 1.235 and 2.0004 down to 2.0. Only the second trace failed, so the
// anomalies file gets a single line.
TEST(RequestLogger, RequestLineFieldsAndRounding) {
  TempDir dir;
  {
    JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
    writer.start();
    RequestLogger logger(&writer, kT);
    logger.finish(trace_of(1.23456, true, {}));
    logger.finish(trace_of(0, false, {{"handle", 2.0004}}, "no_handler"));
    writer.stop();
  }
  const auto lines = read_jsonl(dir.file("requests.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["duration_ms"], 1.235);
  EXPECT_TRUE(lines[0]["error_code"].is_null());
  EXPECT_EQ(lines[0]["conn_id"], "conn1");
  EXPECT_EQ(lines[0]["request_id"], "req1");
  EXPECT_EQ(lines[0]["action"], "read");
  EXPECT_EQ(lines[0]["schema_version"], 1);
  EXPECT_GT(lines[0]["ts"].get<std::int64_t>(), 1600000000);
  // JSON numbers compare equal across types, so the next check would also pass for an integer 0;
  // this one makes sure the field stays a float.
  EXPECT_TRUE(lines[1]["duration_ms"].is_number_float());
  EXPECT_EQ(lines[1]["duration_ms"], 0.0);
  EXPECT_EQ(lines[1]["error_code"], "no_handler");
  const auto anomalies = read_jsonl(dir.file("anomalies.jsonl"));
  ASSERT_EQ(anomalies.size(), 1u);
  EXPECT_EQ(anomalies[0]["steps"], (nlohmann::json::parse(R"([{"ms":2.0,"name":"handle"}])")));
}

TEST(RequestLogger, AnomalyCarriesParamsWithCredentialsMasked) {
  TempDir dir;
  {
    JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
    writer.start();
    auto trace = trace_of(1, false, {});
    // The double braces around "signature" make an object; a single pair would make an array of
    // two strings, and there would be no key to mask.
    trace.params = {{"block_id", "abc"}, {"auth", {{"signature", "SIG"}}}};
    RequestLogger(&writer, kT).finish(trace);
    writer.stop();
  }
  const auto params = read_jsonl(dir.file("anomalies.jsonl"))[0]["params_preview"];
  EXPECT_EQ(params["block_id"], "abc");
  EXPECT_EQ(params["auth"]["signature"], kRedacted);
}

// A request whose last reply never went says why; others carry no such key.
TEST(RequestLogger, DroppedRequestSaysWhy) {
  TempDir dir;
  {
    JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
    writer.start();
    RequestLogger logger(&writer, kT);
    RequestTrace dropped("read", "c", "r");
    // finish() sets the outcome and the error code; the cause is a field of its own and has to be
    // filled in before the trace is logged.
    dropped.finish(false, "dropped");
    dropped.dropped = "client closed";
    logger.finish(dropped);
    logger.finish(trace_of(1, true, {}));
    writer.stop();
  }
  const auto lines = read_jsonl(dir.file("requests.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[0]["error_code"], "dropped");
  EXPECT_EQ(lines[0]["dropped"], "client closed");
  EXPECT_FALSE(lines[1].contains("dropped"));
}

TEST(RequestLogger, ClientTextIsCutInEveryRecord) {
  TempDir dir;
  // The "é" takes two bytes in UTF-8, so the expected cut keeps kClientTextBytes - 2 letters after
  // it: the limit counts bytes, not characters. The marker comes on top of the limit.
  const std::string long_id = "é" + std::string(1 << 20, 'r');
  const std::string cut_id = bounded_text(long_id);
  ASSERT_EQ(cut_id, "é" + std::string(kClientTextBytes - 2, 'r') + std::string(kCutMarker));
  {
    JsonWriter writer(dir.path(), 10, 16, 2, nullptr);
    writer.start();
    RequestLogger logger(&writer, kT);
    RequestTrace trace("ping", "conn1", long_id);
    trace.finish(false, "exception");
    logger.finish(trace);
    RequestTrace refused("append_batch", "conn1", long_id);
    // The error code is as long as the id here, to show that it is cut in the same way.
    refused.finish(false, std::string(1 << 20, 'E'));
    logger.finish(refused);
    writer.stop();
  }
  const auto requests = read_jsonl(dir.file("requests.jsonl"));
  const auto anomalies = read_jsonl(dir.file("anomalies.jsonl"));
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(anomalies.size(), 2u);
  EXPECT_EQ(requests[0]["request_id"], cut_id);
  EXPECT_EQ(anomalies[0]["request_id"], cut_id);
  EXPECT_EQ(requests[1]["request_id"], cut_id);
  EXPECT_EQ(requests[1]["error_code"], bounded_text(std::string(1 << 20, 'E')));
  EXPECT_EQ(anomalies[1]["request_id"], cut_id);
  // Two ids and one error code of about 1 MiB each went in, yet both lines together stay under 2
  // KiB.
  EXPECT_LT(testing::read_file(dir.file("requests.jsonl")).size(), 2 * 1024u);
}

// Opening a step closes the one before it, and closing with nothing open adds no step. The total
// runs from the trace's construction, not from the sum of its steps, so the 2 ms slept with no
// step open still count.
TEST(RequestTrace, StepsCloseInOrderAndFinishClosesTheOpenOne) {
  RequestTrace t("a", "c", "r");
  t.end_step();  // nothing open
  t.step("parse");
  t.step("handle");  // closes "parse"
  t.step("");        // closes "handle"; an empty name is not open
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double total = t.finish(false, "exception");
  ASSERT_EQ(t.steps.size(), 2u);
  EXPECT_EQ(t.steps[0].name, "parse");
  EXPECT_EQ(t.steps[1].name, "handle");
  EXPECT_EQ(t.total_ms, total);
  EXPECT_GE(total, 2.0);
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.error_code, "exception");

  RequestTrace u("a", "c", "r");
  u.step("handle");
  // Here "handle" is still open, and finish() has to close it or the step would be missing from
  // the list.
  u.finish(true, "");
  ASSERT_EQ(u.steps.size(), 1u);
  EXPECT_EQ(u.steps[0].name, "handle");
}

}  // namespace
}  // namespace qel::telemetry
