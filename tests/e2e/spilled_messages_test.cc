// Messages the node's memory cannot hold, driven through the real node:
// senders that stall with their messages half sent fill the memory room
// (32 MiB at a 64 MiB budget), and what comes next goes to spill files in
// <data_dir>/spill; honest writes are stored from there. The spill space is
// shared max-min by client: a client within its share takes space back
// from one over its own, a client over its share is told 1013 with the
// reason, and so is every message while the disk is full. A kill -9 leaves
// no spill file behind and loses no acknowledged write.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/eventually.h"
#include "tests/support/node_process.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {
namespace spilled_messages {

using nlohmann::json;
using std::chrono::seconds;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kOverShare =
    "its client holds more than its share of the spill space while others need it";

class SpilledMessages : public ::testing::Test {
 protected:
  std::map<std::string, std::string> settings(std::uint64_t spill_bytes = 0) const {
    std::map<std::string, std::string> s{
        {"limits.max_buffered_bytes_total", std::to_string(64 * kMiB)},
        {"limits.ws_message_timeout_ms", "60000"},
        {"storage.max_block_bytes", std::to_string(8 * kMiB)}};
    if (spill_bytes != 0) s["limits.max_spilled_bytes_total"] = std::to_string(spill_bytes);
    return s;
  }

  std::string spill_dir() const { return node_.data_dir() + "/spill"; }

  // The node's descriptors open on files in its spill directory.
  int spill_files() const {
    int count = 0;
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(node_.pid()) + "/fd";
    for (std::filesystem::directory_iterator fd(fds, ec), end; !ec && fd != end; fd.increment(ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
      if (!link_ec && target.rfind(spill_dir() + "/", 0) == 0) ++count;
    }
    return count;
  }

  // `count` senders from `address` (127.0.0.<n> when empty: one each from
  // .2 on) that each send `sent` bytes of a 16 MiB text message and stall.
  void stall(int count, std::uint64_t sent, const std::string& address = "") {
    for (int i = 0; i < count; ++i) {
      stalled_.push_back(std::make_unique<WsTestClient>(seconds(30)));
      const std::string from =
          address.empty() ? "127.0.0." + std::to_string(2 + stalled_.size()) : address;
      ASSERT_FALSE(stalled_.back()->connect(node_.ws_port(), {}, from)) << from;
      ASSERT_FALSE(stalled_.back()->send_partial_text(16 * kMiB, std::string(sent, ' ')));
      // One at a time, so memory holds the first ones and the later ones
      // spill, as in the tests' arithmetic: sent at once, all would spill.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }

  // A write of `body` from 127.0.0.1: its reply, or the close that came
  // instead ({"closed": code, "reason": text}).
  json write(const std::string& block, const std::string& body) {
    WsTestClient client(seconds(60));
    if (client.connect(node_.ws_port())) return nullptr;
    client.send_text(block_write_request(block, body).dump());
    const WsMessage reply = client.read();
    if (reply.ok) return json::parse(reply.data, nullptr, false);
    return {{"closed", reply.close_code}, {"reason", reply.close_reason}};
  }

  std::string read_body(const std::string& block) {
    BlockClient client;
    if (!client.connect(node_.ws_port()).empty()) return "";
    const json read = client.call(block_read_request(block));
    return read.is_object() && read.contains("data_b64") ? read["data_b64"].get<std::string>() : "";
  }

  NodeProcess node_{QEL_BIN_DIR};
  std::vector<std::unique_ptr<WsTestClient>> stalled_;
};

std::string body_of(std::uint64_t size, char fill) {
  std::string body(size, fill);
  for (std::uint64_t i = 0; i < size; i += 4099) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// The room full of stalled halves, honest writes of every size go on: the
// small in what memory is left, the large from disk, each stored whole.
TEST_F(SpilledMessages, HonestWritesBesideStalledHoldersAreStoredFromDisk) {
  ASSERT_EQ(node_.start({.settings = settings()}), "");
  stall(4, 10 * kMiB);
  ASSERT_TRUE(eventually([&] { return spill_files() >= 1; }, seconds(10)))
      << "no staller spilled";
  const std::pair<const char*, std::uint64_t> writes[] = {
      {"5a00000000000001", 64 * 1024}, {"5a00000000000002", kMiB}, {"5a00000000000003", 8 * kMiB}};
  for (const auto& [block, size] : writes) {
    const std::string body = body_of(size, 'h');
    const json reply = write(block, body);
    EXPECT_EQ(reply.value("status", ""), "ok") << size << ": " << reply;
    EXPECT_EQ(read_body(block), to_base64(body)) << size;
  }
  EXPECT_EQ(node_.stderr_text().find("gives way"), std::string::npos) << node_.stderr_text();
  stalled_.clear();
  EXPECT_TRUE(eventually([&] { return spill_files() == 0; }, seconds(10)));
}

// The spill space full of one client's halves, an honest write from
// another client takes space back from it: that client's youngest message
// is told 1013 with the reason, the honest write is stored. The client
// alone asking past the whole space is told it is full.
TEST_F(SpilledMessages, SpillSpaceIsSharedMaxMinByClient) {
  std::map<std::string, std::string> limits = settings(24 * kMiB);
  // Those never told to go end here.
  limits["limits.ws_message_timeout_ms"] = "10000";
  ASSERT_EQ(node_.start({.settings = limits}), "");
  // Memory takes the first two and a half; the rest go to disk from one
  // address until the 24 MiB are full.
  stall(6, 12 * kMiB, "127.0.0.2");
  // Each staller's end, read as it comes: a close read late may find the
  // connection reset.
  std::vector<std::string> ends(stalled_.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < stalled_.size(); ++i) {
    readers.emplace_back([this, &ends, i] {
      const WsMessage end = stalled_[i]->read();
      ends[i] = std::to_string(end.close_code) + " " + end.close_reason;
    });
  }
  ASSERT_TRUE(eventually(
      [&] { return node_.stderr_text().find("the spill space is full") != std::string::npos; },
      seconds(20)))
      << node_.stderr_text();
  const std::string body = body_of(6 * kMiB, 'f');
  const json reply = write("5a00000000000011", body);
  EXPECT_EQ(reply.value("status", ""), "ok") << reply;
  EXPECT_EQ(read_body("5a00000000000011"), to_base64(body));
  for (std::thread& reader : readers) reader.join();
  const std::string told = "1013 Try again later: ";
  EXPECT_EQ(std::count(ends.begin(), ends.end(), told + kOverShare), 1)
      << ::testing::PrintToString(ends);
  EXPECT_GE(std::count(ends.begin(), ends.end(), told + "the spill space is full"), 1)
      << ::testing::PrintToString(ends);
  EXPECT_NE(node_.stderr_text().find("]: message gives way: " + kOverShare), std::string::npos);
}

// A disk that fills while messages spill: each is told 1013 with the
// reason at once, nothing of it stored; healed, the same write is stored.
TEST_F(SpilledMessages, FullDiskWhileSpillingIsAnswered1013WithTheReason) {
  const std::filesystem::path control =
      std::filesystem::temp_directory_path() / ("qel-full-disk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(control);
  const char* asan = std::getenv("ASAN_OPTIONS");
  NodeOptions options{.settings = settings(),
                      .env = {"LD_PRELOAD=" + std::string(QEL_BIN_DIR) +
                                  "/libfailing_disk_preload.so",
                              "QEL_FAILING_DISK=" + control.string(),
                              std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                  ":verify_asan_link_order=0"}};
  ASSERT_EQ(node_.start(options), "");
  std::ofstream(control / "full") << spill_dir();
  stall(4, 10 * kMiB);
  const std::string body = body_of(8 * kMiB, 'd');
  const json refused = write("5a00000000000021", body);
  EXPECT_EQ(refused.value("closed", 0), 1013) << refused;
  EXPECT_EQ(refused.value("reason", ""),
            "Try again later: the disk is full (No space left on device)");
  EXPECT_NE(node_.stderr_text().find(
                "]: message gives way: the disk is full (No space left on device) (received="),
            std::string::npos);
  EXPECT_EQ(read_body("5a00000000000021"), "");
  std::filesystem::remove(control / "full");
  const json stored = write("5a00000000000021", body);
  EXPECT_EQ(stored.value("status", ""), "ok") << stored;
  EXPECT_EQ(read_body("5a00000000000021"), to_base64(body));
  std::filesystem::remove_all(control);
}

// Killed while messages are spilled (and with a file an earlier process
// left in the spill directory), the node starts again with the directory
// empty and every write it acknowledged, from memory or from disk, whole.
TEST_F(SpilledMessages, KillDuringASpillLeavesNoSpillFileAndLosesNoAcknowledgedWrite) {
  ASSERT_EQ(node_.start({.settings = settings()}), "");
  const std::string small = body_of(100 * 1024, 's');
  ASSERT_EQ(write("5a00000000000031", small).value("status", ""), "ok");
  stall(4, 10 * kMiB);
  ASSERT_TRUE(eventually([&] { return spill_files() >= 1; }, seconds(10)));
  const std::string large = body_of(8 * kMiB, 'l');
  ASSERT_EQ(write("5a00000000000032", large).value("status", ""), "ok");
  // One more spilling half as the kill comes.
  stall(1, 12 * kMiB, "127.0.0.9");
  ASSERT_TRUE(eventually([&] { return spill_files() >= 2; }, seconds(10)));
  std::ofstream(spill_dir() + "/4194304.3.spill") << "left by a process long gone";
  node_.signal(SIGKILL);
  node_.wait_exit();
  stalled_.clear();
  ASSERT_EQ(node_.start({.settings = settings()}), "");
  EXPECT_TRUE(std::filesystem::is_directory(spill_dir()));
  EXPECT_TRUE(std::filesystem::is_empty(spill_dir()));
  EXPECT_EQ(spill_files(), 0);
  EXPECT_EQ(read_body("5a00000000000031"), to_base64(small));
  EXPECT_EQ(read_body("5a00000000000032"), to_base64(large));
}

}  // namespace spilled_messages
}  // namespace qel::test
