// The lines made from facts against the lines the same records made as JSON
// values and serialised by the writer: byte for byte, for every record kind
// of "requests", "anomalies" and "ws_sessions".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "telemetry/client_text.h"
#include "telemetry/credential_mask.h"
#include "telemetry/jsonl_files.h"
#include "telemetry/record_line.h"
#include "telemetry/request_logger.h"
#include "telemetry/ws_session_logger.h"

namespace qel::telemetry {
namespace {

using nlohmann::json;

double round3(double ms) { return std::round(ms * 1000.0) / 1000.0; }

// The records as JSON values, as the loggers made them before they made
// lines: the yardstick.
std::string reference_requests_line(std::int64_t ts, const std::string& action,
                                    const std::string& conn_id, const std::string& request_id,
                                    bool ok, double duration_ms, std::optional<double> handler_ms,
                                    bool anomaly, const std::string& error_code,
                                    const std::string& dropped) {
  // The order written here is not the order in the line: a json object keeps its keys sorted, so
  // "action" comes first and "ts" last. A line built by hand must put its keys in that sorted
  // order to match. A missing handler time or an empty error code stays in the record as null.
  json record = {{"ts", ts},
                  {"conn_id", conn_id},
                  {"request_id", bounded_text(request_id)},
                  {"action", action},
                  {"ok", ok},
                  {"duration_ms", round3(duration_ms)},
                  {"handler_ms", handler_ms ? json(round3(*handler_ms)) : json()},
                  {"anomaly", anomaly},
                  {"error_code", error_code.empty() ? json() : json(bounded_text(error_code))},
                  {"schema_version", 1}};
  // Unlike the null fields above, an empty cause leaves the key out altogether. When present it
  // sorts between "conn_id" and "duration_ms".
  if (!dropped.empty()) record["dropped"] = dropped;
  return to_line(record);
}

std::string reference_anomalies_line(std::int64_t ts, const RequestTrace& trace,
                                     const char* reason) {
  // Null params are shown as an empty object. The others are copied, because the masking below
  // edits its argument in place and the trace must stay as it was.
  json params = trace.params.is_null() ? json::object() : trace.params;
  mask_credentials(params);
  // Starting from an explicit array makes a trace without steps give [] rather than null.
  json steps = json::array();
  for (const auto& s : trace.steps) steps.push_back({{"name", s.name}, {"ms", round3(s.ms)}});
  return to_line({{"ts", ts},
                  {"request_id", bounded_text(trace.request_id)},
                  {"action", trace.action},
                  {"params_preview", std::move(params)},
                  {"reason", reason},
                  {"total_ms", round3(trace.total_ms)},
                  {"steps", std::move(steps)},
                  {"schema_version", 1}});
}

// Both times come from one nanosecond count by integer division, so digits are dropped, not
// rounded: 1765000000123456789 gives ts 1765000000 and ts_ms 1765000000123. The remote is bounded
// here, while the preview goes in as given, under the key "body".
std::string reference_ws_sessions_line(std::int64_t ns, const std::string& type,
                                       const std::string& session_id, const std::string& remote,
                                       const std::string& preview, bool truncated,
                                       std::size_t original_size, bool is_binary) {
  return to_line({{"ts", ns / 1000000000},
                  {"ts_ms", ns / 1000000},
                  {"session_id", session_id},
                  {"remote", bounded_text(remote)},
                  {"type", type},
                  {"body", preview},
                  {"binary", is_binary},
                  {"truncated", truncated},
                  {"original_size", original_size},
                  {"schema_version", 1}});
}

// Texts that take every path of the string writer: plain, escaped, control
// characters, multi-byte characters, ill-formed UTF-8, cut lengths.
const std::string kTexts[] = {
    "",
    "ping",
    "req-1",
    "quote\" back\\slash /slash",
    std::string("nul\0byte", 8),
    "\b\f\n\r\t\x01\x1f\x7f",
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 текст",
    "bad \xFF byte",
    "cut \xE2\x82",
    "overlong \xC0\xAF and surrogate \xED\xA0\x80",
    "\xF4\x90\x80\x80 past U+10FFFF",
    std::string(300, 'x'),
    std::string(255, 'x') + "\xC3\xA9",
    std::string(400, '"'),
};

// The prefix shows that the writer appends and leaves what is already in the buffer. The
// serialiser is asked to replace ill-formed UTF-8, since by default it would throw on such texts.
// The text with a NUL inside must be written to its full length, not up to the NUL. On failure the
// message shows the expected text in plain ASCII escapes.
TEST(RecordLines, StringsAreWrittenAsTheSerialiserWritesThem) {
  for (const std::string& text : kTexts) {
    std::string out = "prefix";
    append_json_string(out, text);
    EXPECT_EQ(out, "prefix" + json(text).dump(-1, ' ', false, json::error_handler_t::replace))
        << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

// The serialiser writes NaN and infinity as null, keeps the sign of -0.0 and gives 1.0 its decimal
// point, and the hand-made writer must do the same.
TEST(RecordLines, NumbersAreWrittenAsTheSerialiserWritesThem) {
  const double doubles[] = {0.0,    -0.0,   1.0,     0.001,   0.1 + 0.2, 12.345, 1e-7,
                            1e21,   1e300,  123456789.123, -4.5, std::nan(""),
                            std::numeric_limits<double>::infinity(), round3(2.0 / 3.0)};
  for (double d : doubles) {
    std::string out;
    append_json_number(out, d);
    EXPECT_EQ(out, json(d).dump()) << d;
  }
  // The smallest value has no positive counterpart in 64 bits, so a writer that simply negates
  // before taking digits would overflow on it.
  const std::int64_t signed_values[] = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t i : signed_values) {
    std::string out;
    append_json_number(out, i);
    EXPECT_EQ(out, json(i).dump());
  }
  std::string out;
  // This value does not fit a signed 64-bit integer; passed through one it would come out as -1.
  append_json_number(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, json(std::numeric_limits<std::uint64_t>::max()).dump());
}

// An unset handler_ms stands for a request that reached no handler and is written as null, which
// differs from a handler that took 0 ms. The dropped cause defaults to empty, so cases for
// answered requests can leave it out.
struct RequestCase {
  const char* name;
  std::string action;
  std::string request_id;
  bool ok;
  double duration_ms;
  std::optional<double> handler_ms;
  bool anomaly;
  std::string error_code;
  std::string dropped = {};

  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class RequestsLines : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestsLines, MatchTheRecordAsAJsonValue) {
  const RequestCase& c = GetParam();
  // The connection id is not bounded, but it still has to be escaped, hence a second id with
  // quotes in it.
  for (const std::string& conn_id : {std::string("ws-1"), std::string("conn \"x\"")}) {
    EXPECT_EQ(requests_line(1765000000, c.action, conn_id, c.request_id, c.ok, c.duration_ms,
                            c.handler_ms, c.anomaly, c.error_code, c.dropped),
              reference_requests_line(1765000000, c.action, conn_id, c.request_id, c.ok,
                                      c.duration_ms, c.handler_ms, c.anomaly, c.error_code,
                                      c.dropped));
  }
}

// The times are chosen for their rounding and their form: 0.0123456 becomes 0.012, 1e-9 becomes
// 0.0, and 1000.0 must keep its decimal point. Case names turn into test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, RequestsLines,
    ::testing::Values(
        RequestCase{"answered", "ping", "r1", true, 0.0123456, 0.004, false, ""},
        RequestCase{"refused_by_handler", "write", "w-9", false, 12.5, 3.25, true, "CONFLICT"},
        RequestCase{"refused_before_handler", "unknown", "", false, 0.5, std::nullopt, true,
                    "INVALID_REQUEST"},
        RequestCase{"whole_milliseconds", "read", "r", true, 1000.0, 1.0, true, ""},
        RequestCase{"tiny_times", "read", "r", true, 1e-9, 0.0004999, false, ""},
        RequestCase{"long_request_id", "ping", std::string(20000, 'i'), true, 0.2, 0.1, false, ""},
        RequestCase{"long_error_code", "read", "r", false, 0.2, 0.1, true, std::string(600, 'E')},
        RequestCase{"escaped_texts", "a\"b\\c\n", "id\t\x01", false, 0.2, 0.1, true, "x\"y"},
        RequestCase{"unicode_texts", "чтение", "\xF0\x9F\x98\x80-id", true, 0.2, 0.1, false, ""},
        RequestCase{"ill_formed_texts", "act\xFF", "id\xC0\xAF", false, 0.2, 0.1, true,
                    "E\xED\xA0\x80"},
        // Every cause a request's drop names.
        RequestCase{"dropped_client_closed", "read", "r-1", false, 1501.25, 0.05, true, "dropped",
                    "client closed"},
        RequestCase{"dropped_answer_deadline", "write", "w-2", false, 5000.0, 0.1, true,
                    "dropped", "answer deadline"},
        RequestCase{"dropped_stopping", "write", "stop-0-0", false, 300.5, 0.2, true, "dropped",
                    "stopping"},
        RequestCase{"dropped_own_close", "read_batch", "rb", false, 12.0, 0.3, true, "dropped",
                    "closed 1008"},
        RequestCase{"dropped_connection", "append_finish", "fin", false, 120000.0, 0.1, true,
                    "dropped", "connection dropped"},
        RequestCase{"dropped_unanswered", "ping", "p", false, 0.01, 0.01, true, "dropped",
                    "unanswered"},
        RequestCase{"dropped_chunk_frame", "QELA", "", false, 2.5, std::nullopt, true, "dropped",
                    "stopping"}),
    [](const auto& info) { return std::string(info.param.name); });

// The total must come out as 612.346, and the quotes in the request id must be escaped. ok and
// error_code are set as for a real failure, but the anomalies record has no field for them.
RequestTrace trace_with(json params, std::vector<RequestTrace::Step> steps) {
  RequestTrace t("write", "conn1", "req \"1\"");
  t.total_ms = 612.3456789;
  t.ok = false;
  t.error_code = "IO_ERROR";
  t.steps = std::move(steps);
  t.params = std::move(params);
  return t;
}

// The four traces cover null params, an empty object, a signature nested one level down for the
// masking, and mixed value types with ill-formed bytes in both a param and a step name. Among the
// step times, 500.1234 rounds to 500.123 and 1e-6 to 0.0.
TEST(RecordLines, AnomaliesLinesMatchTheRecordAsAJsonValue) {
  const RequestTrace traces[] = {
      trace_with(json(), {}),
      trace_with(json::object(), {{"handle", 0.25}}),
      trace_with({{"block_id", "b1"}, {"nonce_id", "secret"}, {"nested", {{"signature", 1}}}},
                 {{"relay", 500.1234}, {"handle", 0.5}, {"st\"ep", 1e-6}}),
      trace_with({{"list", {1, 2.5, "x", nullptr, true}}, {"bad", "\xFF"}}, {{"\xFF", 1.0}}),
  };
  for (const RequestTrace& trace : traces) {
    // Each trace is used for three reasons, so making a line must leave its params unmasked and
    // intact for the next pass.
    for (const char* reason : {"error", "step_slow", "slow_request"}) {
      EXPECT_EQ(anomalies_line(1765000000, trace, reason),
                reference_anomalies_line(1765000000, trace, reason))
          << trace.params.dump() << " " << reason;
    }
  }
}

// truncated and original_size are facts handed in, not worked out from the preview: one case pairs
// a preview of 2048 letters and a cut marker with a size of 5000000.
struct WsCase {
  const char* name;
  std::string type;
  std::string remote;
  std::string preview;
  bool truncated;
  std::size_t original_size;
  bool binary;

  friend void PrintTo(const WsCase& c, std::ostream* os) { *os << c.name; }
};

class WsSessionsLines : public ::testing::TestWithParam<WsCase> {};

TEST_P(WsSessionsLines, MatchTheRecordAsAJsonValue) {
  const WsCase& c = GetParam();
  // Zero checks that both times are written as plain 0; the second value has digits below the
  // millisecond that must be dropped.
  for (std::int64_t ns : {std::int64_t{0}, std::int64_t{1765000000123456789}}) {
    EXPECT_EQ(ws_sessions_line(ns, c.type, "ws-7", c.remote, c.preview, c.truncated,
                               c.original_size, c.binary),
              reference_ws_sessions_line(ns, c.type, "ws-7", c.remote, c.preview, c.truncated,
                                         c.original_size, c.binary));
  }
}

// For binary frames the preview is a short description, and original_size still tells the frame's
// own size. The remote of 1000 letters ends in an ill-formed byte, so it tries the bounding and
// the UTF-8 handling together.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, WsSessionsLines,
    ::testing::Values(
        WsCase{"connect", "connect", "127.0.0.1:5000", "", false, 0, false},
        WsCase{"disconnect", "disconnect", "[::1]:5000", "idle", false, 4, false},
        WsCase{"in_text", "in", "127.0.0.1:5000", R"({"action":"ping","nonce_id":"[redacted]"})",
               true, 60, false},
        WsCase{"out_text", "out", "127.0.0.1:5000", R"({"action":"pong","ts":1765000000123})",
               false, 36, false},
        WsCase{"in_binary", "in", "127.0.0.1:5000", "(binary 1048576 bytes)", true, 1048576,
               true},
        WsCase{"out_binary_empty", "out", "127.0.0.1:5000", "(binary 0 bytes)", false, 0, true},
        WsCase{"preview_cut", "out", "127.0.0.1:5000",
               std::string(2048, 'x') + std::string(kCutMarker), true, 5000000, false},
        WsCase{"proxy_named_remote", "in", std::string(1000, 'r') + "\xFF", "{}", false, 2, false},
        WsCase{"escapes_in_preview", "in", "1.2.3.4:1", "not json \"\\\n\t\x02 текст", false, 20,
               false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::telemetry
