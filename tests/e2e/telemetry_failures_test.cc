// What a hostile client or a failing disk can make the node write stays
// bounded and whole: records carry cut client text, a forwarded junk
// address names no client, a stream keeps within its size with no rotated
// files, credentials stay masked however the key is spelled, and after a
// full disk every line of every stream is one JSON object, the losses
// counted where operators look.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A record with cut client text stays well within this.
constexpr std::uint64_t kRecordLineBound = 4096;

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of every file in the telemetry directory: each must be one
// JSON object.
std::map<std::string, std::vector<json>> telemetry_records_by_file(const std::string& dir) {
  std::map<std::string, std::vector<json>> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".jsonl") == std::string::npos) continue;
    auto& records = files[name];
    for (const auto& line : file_lines(entry.path().string())) {
      json record = json::parse(line, nullptr, false);
      EXPECT_TRUE(record.is_object()) << name << ": " << line.substr(0, 200);
      records.push_back(std::move(record));
    }
  }
  return files;
}

bool answered_ping(WsTestClient& client, const std::string& text) {
  client.send_text(text);
  const WsMessage pong = client.read();
  return pong.ok && json::parse(pong.data, nullptr, false).value("action", "") == "pong";
}

TEST(TelemetryFailures, HostileTextIsCutAndJunkAddressesNameThePeer) {
  NodeProcess node{QEL_BIN_DIR};
  NodeOptions options;
  options.settings = {{"telemetry.snapshot_interval_sec", "1"},
                      {"limits.max_connections_per_ip", "200"}};
  ASSERT_EQ(node.start(options), "");

  // 60 connections through the local proxy, each naming itself with junk.
  std::vector<std::unique_ptr<WsTestClient>> proxied;
  for (int i = 0; i < 60; ++i) {
    proxied.push_back(std::make_unique<WsTestClient>());
    const std::string junk = std::to_string(i) + std::string(7000, 'q');
    ASSERT_FALSE(proxied.back()->connect(node.ws_port(), {{"X-Forwarded-For", junk}})) << i;
  }
  WsTestClient client{std::chrono::seconds(60)};
  ASSERT_FALSE(client.connect(node.ws_port()));
  const std::string unknown = json{{"action", std::string(3'000'000, 'x')}}.dump();
  client.send_text(unknown);
  EXPECT_TRUE(client.read().ok);
  // Not JSON (the trailing comma), so previewed as text: the key is named
  // with an escape.
  client.send_text(R"({"non\u0063e_id":"SECRETVALUE", "action":"ping",})");
  EXPECT_TRUE(client.read().ok);
  ASSERT_TRUE(answered_ping(client, R"({"action":"ping"})"));
  // A health record taken while all 60 are connected.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string health_line;
  while (health_line.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : file_lines(node.telemetry_dir() + "/health.jsonl")) {
      const json record = json::parse(line, nullptr, false);
      if (record.value("connected_ips", json::array()).size() >= 61) health_line = line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto& other : proxied) other->close();
  client.close();
  node.signal(SIGTERM);
  ASSERT_EQ(node.wait_exit(), 0) << node.stderr_text();

  ASSERT_FALSE(health_line.empty());
  std::cout << "health record at 61 connections: " << health_line.size() << " bytes\n";
  EXPECT_LE(health_line.size(), 8192u);
  for (const auto& address : json::parse(health_line)["connected_ips"]) {
    EXPECT_EQ(address, "127.0.0.1");
  }
  const auto files = telemetry_records_by_file(node.telemetry_dir());
  for (const auto& [name, records] : files) {
    for (const auto& line : file_lines(node.telemetry_dir() + "/" + name)) {
      EXPECT_LE(line.size(), kRecordLineBound) << name;
      EXPECT_EQ(line.find("SECRETVALUE"), std::string::npos) << name;
      EXPECT_EQ(line.find("qqqqqqq"), std::string::npos) << name;
    }
  }
  int cut_actions = 0;
  for (const auto& record : files.at("requests.jsonl")) {
    if (record.value("action", "").ends_with("... [truncated]")) ++cut_actions;
  }
  EXPECT_EQ(cut_actions, 1);
  int masked = 0;
  for (const auto& record : files.at("ws_sessions.jsonl")) {
    if (record.value("body", "").find("non\\u0063e_id\":\"[redacted]\"") !=
        std::string::npos) {
      ++masked;
    }
  }
  EXPECT_EQ(masked, 1);
}

// With no rotated files kept, a stream starts anew at its size.
TEST(TelemetryFailures, NoRotatedFilesKeepsEachStreamWithinItsSize) {
  NodeProcess node{QEL_BIN_DIR};
  NodeOptions options;
  options.settings = {{"telemetry.log_max_size_mb", "1"}, {"telemetry.log_rotate_count", "0"}};
  ASSERT_EQ(node.start(options), "");
  WsTestClient client{std::chrono::seconds(60)};
  ASSERT_FALSE(client.connect(node.ws_port()));
  // About 2 KiB of ws_sessions a ping: the stream passes its size a few times.
  const std::string padded = json{{"action", "ping"}, {"pad", std::string(1900, 'p')}}.dump();
  std::uint64_t largest = 0;
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(answered_ping(client, padded)) << i;
    if (i % 100 == 0) {
      for (const char* stream : {"ws_sessions", "requests"}) {
        std::error_code ec;  // the file may be starting anew just now
        const std::uintmax_t size =
            fs::file_size(node.telemetry_dir() + "/" + stream + ".jsonl", ec);
        if (!ec) largest = std::max<std::uint64_t>(largest, size);
      }
    }
  }
  client.close();
  node.signal(SIGTERM);
  ASSERT_EQ(node.wait_exit(), 0) << node.stderr_text();
  for (const char* stream : {"ws_sessions", "requests"}) {
    const std::string live = node.telemetry_dir() + "/" + stream + ".jsonl";
    largest = std::max<std::uint64_t>(largest, fs::file_size(live));
    EXPECT_FALSE(fs::exists(live + ".1")) << stream;
  }
  EXPECT_LE(largest, 1024u * 1024u + kRecordLineBound);
  telemetry_records_by_file(node.telemetry_dir());
}

// A telemetry disk that fills and is given room again: stderr says so a few
// times a second at most, every line still parses, and the records that
// went missing are the ones counted dropped.
TEST(TelemetryFailures, FullDiskLeavesWholeLinesAndCountsWhatWentMissing) {
  const fs::path control =
      fs::temp_directory_path() / ("qel-telemetry-full-" + std::to_string(::getpid()));
  fs::create_directories(control);
  const char* asan = std::getenv("ASAN_OPTIONS");
  NodeProcess node{QEL_BIN_DIR};
  NodeOptions options{.settings = {{"telemetry.snapshot_interval_sec", "1"}},
                      .env = {"LD_PRELOAD=" + std::string(QEL_BIN_DIR) +
                                  "/libfailing_disk_preload.so",
                              "QEL_FAILING_DISK=" + control.string(),
                              std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                  ":verify_asan_link_order=0"}};
  ASSERT_EQ(node.start(options), "");
  WsTestClient client{std::chrono::seconds(60)};
  ASSERT_FALSE(client.connect(node.ws_port()));
  const std::string text = R"({"action":"ping"})";
  int answered = 0;
  for (int i = 0; i < 200; ++i) answered += answered_ping(client, text) ? 1 : 0;
  std::ofstream(control / "full") << node.telemetry_dir();
  const auto full_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) answered += answered_ping(client, text) ? 1 : 0;
  const double full_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - full_since).count();
  // Past the writer's linger, so the next batch opens its files anew too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fs::remove(control / "full");
  for (int i = 0; i < 200; ++i) answered += answered_ping(client, text) ? 1 : 0;
  ASSERT_EQ(answered, 3400);

  // Every ping either has its line or is counted dropped.
  json dropped;
  std::size_t lines = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const HttpReply reply = node.get("/healthz");
    dropped = json::parse(reply.body, nullptr, false).value("telemetry_dropped", json::object());
    lines = file_lines(node.telemetry_dir() + "/requests.jsonl").size();
  } while (lines + dropped.value("requests", 0) != 3400u &&
           std::chrono::steady_clock::now() < deadline);
  client.close();
  node.signal(SIGTERM);
  ASSERT_EQ(node.wait_exit(), 0) << node.stderr_text();
  fs::remove_all(control);

  std::cout << "requests lines " << lines << ", dropped " << dropped << "\n";
  EXPECT_GT(dropped.value("requests", 0), 0u);
  EXPECT_EQ(lines + dropped.value("requests", 0), 3400u);
  const auto files = telemetry_records_by_file(node.telemetry_dir());
  // The health records written after the disk came back carry the count.
  std::uint64_t in_health = 0;
  for (const auto& record : files.at("health.jsonl")) {
    in_health = std::max<std::uint64_t>(
        in_health, record.value("telemetry_dropped", json::object()).value("requests", 0u));
  }
  EXPECT_GT(in_health, 0u);

  // Ten lines a second per kind, a count line before the next let through.
  int writer_lines = 0;
  std::istringstream err(node.stderr_text());
  for (std::string line; std::getline(err, line);) {
    if (line.starts_with("json_writer: ")) ++writer_lines;
  }
  std::cout << "json_writer lines " << writer_lines << " over " << full_seconds << " s\n";
  EXPECT_GT(writer_lines, 0);
  EXPECT_LE(writer_lines, 2 * 11 * (static_cast<int>(full_seconds) + 2));
}

}  // namespace
}  // namespace qel::test
