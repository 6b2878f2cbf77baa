// Pings whose request ids run to megabytes: every telemetry stream keeps its
// size cap (a file may pass it by one short line, the one that reached it),
// the records still name the requests, and the pings cost what a ping of the
// same size without a long id costs.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kLogCap = 1024 * 1024;  // log_max_size_mb 1
constexpr int kRotated = 2;
// The longest line a record with cut client text may make: the cut fields,
// escapes and the record's own keys.
constexpr std::uint64_t kBoundedLine = 2048;
constexpr std::size_t kLongText = 2 * 1024 * 1024;
constexpr int kRounds = 8;
const char* const kStreams[] = {"requests", "anomalies", "ws_sessions"};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Old lines filling `path` to within a few bytes of the cap, so the first
// long-id record reaches it and the next ones rotate.
void fill_to_near_cap(const std::string& path) {
  const std::string head = R"({"fill":")";
  const std::string tail = "\",\"ts\":" + std::to_string(unix_now()) + "}\n";
  const std::uint64_t goal = kLogCap - 64;
  std::ofstream out(path, std::ios::binary);
  std::uint64_t written = 0;
  while (written < goal) {
    const std::uint64_t line_bytes = std::min<std::uint64_t>(4096, goal - written);
    out << head << std::string(line_bytes - head.size() - tail.size(), 'o') << tail;
    written += line_bytes;
  }
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One ping and its pong; the round trip in milliseconds, or -1.
double ping_ms(WsTestClient& client, const json& ping) {
  const auto start = std::chrono::steady_clock::now();
  client.send_text(ping.dump());
  const WsMessage pong = client.read();
  const auto end = std::chrono::steady_clock::now();
  if (!pong.ok || json::parse(pong.data, nullptr, false).value("action", "") != "pong") return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

TEST(TelemetryBounds, MegabyteRequestIdsKeepEveryStreamWithinItsCap) {
  NodeProcess node{QEL_BIN_DIR};
  fs::create_directories(node.telemetry_dir());
  for (const char* stream : kStreams) {
    fill_to_near_cap(node.telemetry_dir() + "/" + stream + ".jsonl");
  }
  NodeOptions options;
  options.settings = {{"telemetry.log_max_size_mb", "1"},
                      {"telemetry.log_rotate_count", std::to_string(kRotated)},
                      // Every ping is then an anomaly too.
                      {"telemetry.anomaly_threshold_ms", "0.000001"},
                      {"telemetry.ws_log_max_body_chars", "256"}};
  ASSERT_EQ(node.start(options), "");

  WsTestClient client{std::chrono::seconds(60)};
  // A proxy in front of the node names the client with a header.
  ASSERT_FALSE(client.connect(node.ws_port(), {{"X-Real-IP", std::string(6000, 'p')}}));

  // The ordinary cost of a ping this size: the long text as a member that
  // nothing copies, before any long id has reached the telemetry.
  const std::string ascii(kLongText, 'r');
  std::string cyrillic;
  while (cyrillic.size() < kLongText) cyrillic += "ж";
  std::vector<double> with_long_pad;
  std::vector<double> with_long_id;
  for (int round = 0; round < 2 * kRounds; ++round) {
    const bool pad = round < kRounds;
    const std::string& text = round % 2 == 0 ? ascii : cyrillic;
    const char* key = pad ? "pad" : round % 4 == 3 ? "id" : "request_id";
    const double ms = ping_ms(client, {{"action", "ping"}, {key, text}});
    ASSERT_GE(ms, 0) << round;
    (pad ? with_long_pad : with_long_id).push_back(ms);
  }
  client.close();
  node.signal(SIGTERM);  // the writer drains its queue before the node exits
  ASSERT_EQ(node.wait_exit(), 0) << node.stderr_text();

  std::map<std::string, int> cut_ids;
  for (const char* stream : kStreams) {
    SCOPED_TRACE(stream);
    const std::string live = node.telemetry_dir() + "/" + stream + ".jsonl";
    EXPECT_FALSE(fs::exists(live + "." + std::to_string(kRotated + 1)));
    std::uint64_t total = 0;
    for (int n = 0; n <= kRotated; ++n) {
      const std::string path = n == 0 ? live : live + "." + std::to_string(n);
      if (!fs::exists(path)) continue;
      const std::uint64_t size = fs::file_size(path);
      std::cout << fs::path(path).filename().string() << ": " << size << " bytes\n";
      EXPECT_LE(size, kLogCap + kBoundedLine) << path;
      total += size;
      for (const auto& line : lines_of(path)) {
        if (line.find("\"fill\"") != std::string::npos) continue;
        EXPECT_LE(line.size(), kBoundedLine) << path;
        const json record = json::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << path;
        const std::string id = record.value("request_id", "");
        if (id.size() > 16 && id.ends_with("... [truncated]")) ++cut_ids[stream];
      }
    }
    EXPECT_LE(total, kLogCap * (kRotated + 1) + kBoundedLine);
  }
  // The records are still written, each with its id cut.
  EXPECT_EQ(cut_ids["requests"], kRounds);
  EXPECT_EQ(cut_ids["anomalies"], kRounds);

  // A long id costs what the same bytes cost anywhere else in a ping, and
  // its records do not slow the node down.
  const double ratio = median(with_long_id) / median(with_long_pad);
  std::cout << "ping with a " << kLongText << "-byte text: median "
            << median(with_long_pad) << " ms as a pad, " << median(with_long_id)
            << " ms as the request id (ratio " << ratio << ")\n";
  EXPECT_LT(ratio, 2.0);
}

}  // namespace
}  // namespace qel::test
