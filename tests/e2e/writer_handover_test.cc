// Two node processes on one store handing the writer lock back and forth:
// a writer that drains touches none of the store's files once its lock is
// free (its sweep would remove the next writer's temporary files), and one
// that takes the lock back settles what the writer in between left.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "tests/e2e/append_client.h"
#include "tests/e2e/block_client.h"
#include "tests/e2e/peer_sync_fixture.h"
#include "tests/e2e/shared_store_nodes.h"
#include "tests/support/eventually.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Temporary files of writer sessions that are not the node's: a dead one
// (leftovers a sweep removes) and a live one (another writer mid-commit).
const std::string kDeadSession = "dead0000";
const std::string kLiveSession = "11fe11fe";

std::string temp_name(const std::string& target, const std::string& session, int n) {
  char random[9];
  std::snprintf(random, sizeof random, "%08x", n);
  return target + ".tmp." + session + random;
}

int count_temps(const fs::path& root, const std::string& session) {
  int count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(".tmp." + session) != std::string::npos) ++count;
  }
  return count;
}

int count_all_temps(const fs::path& root) { return count_temps(root, ""); }

std::size_t inflight_markers(const std::string& data_dir) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(fs::path(data_dir) / "sync" / "inflight", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Leftovers of a dead session spread over the blocks directory: the sweep
// of a writer that starts has all of them to remove.
void place_dead_leftovers(const fs::path& blocks, int dirs, int per_dir) {
  for (int d = 0; d < dirs; ++d) {
    char dir[8];
    std::snprintf(dir, sizeof dir, "%04x", d);
    fs::create_directories(blocks / dir);
    for (int i = 0; i < per_dir; ++i) {
      std::ofstream(blocks / dir / temp_name("00000000deadbeef", kDeadSession, d * per_dir + i));
    }
  }
}

// Holds the writer lock the way another writer process does (a separate
// open file description, so the node's flock conflicts with it).
class WriterLock {
 public:
  explicit WriterLock(const std::string& data_dir)
      : fd_(::open((data_dir + "/runtime/active-writer.lock").c_str(), O_RDWR | O_CLOEXEC)) {
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~WriterLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

std::string sha3_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha3_256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// A writer started on a store whose sweep has much to do, drained at once:
// from the moment its lock is free it removes nothing, not even the dead
// session's leftovers it was sweeping, and another session's live
// temporary files stay. Given the lock back, it sweeps again.
TEST(WriterHandover, WriterDrainedDuringItsSweepRemovesNothingOnceTheLockIsFree) {
  NodeProcess writer(QEL_BIN_DIR);
  const fs::path blocks = writer.blocks_dir();
  const fs::path data = writer.data_dir();
  constexpr int kDirs = 200;
  constexpr int kPerDir = 150;
  place_dead_leftovers(blocks, kDirs, kPerDir);
  ASSERT_EQ(writer.start({.settings = admin_settings()}), "");

  const auto drain_sent = Clock::now();
  const json drained = admin(writer, "/internal/drain/start");
  const auto drain_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - drain_sent).count();
  ASSERT_EQ(drained["http_status"], 200) << drained;
  ASSERT_EQ(drained["writer_locked"], false) << drained;
  const int dead_at_release = count_temps(blocks, kDeadSession);
  // The drain came while the sweep was still at work.
  ASSERT_GT(dead_at_release, 0) << "the sweep finished before the drain";

  // Another writer holds the lock and commits: its temporary files sit in
  // the block directories and the journal directories the sweep walks.
  int placed = 0;
  int live_left = 0;
  {
    WriterLock other(data.string());
    ASSERT_TRUE(other.locked());
    for (const fs::path& dir : {data / "sync" / "commits", data / "sync" / "outbox", data / "cache"}) {
      fs::create_directories(dir);
      for (int i = 0; i < 100; ++i) std::ofstream(dir / temp_name("record.json", kLiveSession, placed++));
    }
    for (int d = 0; d < kDirs; d += 2) {
      char dir[8];
      std::snprintf(dir, sizeof dir, "%04x", d);
      for (int i = 0; i < 5; ++i) {
        std::ofstream(blocks / dir / temp_name("00000000000000ab", kLiveSession, placed++));
      }
    }
    // Whatever a sweep left running would remove within this time: the
    // whole sweep takes less on this store.
    const bool something_removed = eventually(
        [&] {
          return count_temps(blocks, kDeadSession) != dead_at_release ||
                 count_temps(blocks, kLiveSession) + count_temps(data, kLiveSession) != placed;
        },
        std::chrono::milliseconds(1500));
    EXPECT_FALSE(something_removed);
    EXPECT_EQ(count_temps(blocks, kDeadSession), dead_at_release);
    live_left = count_temps(blocks, kLiveSession) + count_temps(data, kLiveSession);
    EXPECT_EQ(live_left, placed);
  }

  // The other writer is gone; the node takes the lock back and, prepared
  // as a new writer, sweeps every leftover.
  const json resumed = admin(writer, "/internal/drain/cancel");
  ASSERT_EQ(resumed["http_status"], 200) << resumed;
  EXPECT_TRUE(eventually([&] { return count_all_temps(blocks) + count_all_temps(data) == 0; },
                         std::chrono::seconds(30)))
      << count_all_temps(blocks) << " + " << count_all_temps(data) << " left";
  std::cout << "[ figures ] drain release " << drain_ms << " ms with "
            << kDirs * kPerDir - dead_at_release << " of " << kDirs * kPerDir
            << " leftovers swept; live temporary files removed once the lock was free: "
            << placed - live_left << " of " << placed << std::endl;
}

constexpr int kHandoverWriters = 4;
constexpr int kCycles = 3;

std::string block_of(int writer) {
  char id[17];
  std::snprintf(id, sizeof id, "4a0d0fe500000%03x", writer);
  return id;
}

// Bodies large enough that a commit takes a while: a kill often lands in one.
std::string body_of(int cycle, int writer, int n) {
  std::string body = "cycle " + std::to_string(cycle) + " writer " + std::to_string(writer) +
                     " write " + std::to_string(n) + "\n";
  body.resize(48 * 1024, static_cast<char>('a' + writer));
  return body;
}

// Each writer writes its own block, one request at a time, until stopped or
// the node is gone.
struct CycleWriters {
  std::atomic<bool> stop{false};
  std::array<std::atomic<int>, kHandoverWriters> acked{};  // last acknowledged write, 0: none
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;

  void start(std::uint16_t port, int cycle) {
    for (int w = 0; w < kHandoverWriters; ++w) {
      threads.emplace_back([this, port, cycle, w] {
        BlockClient client;
        if (!client.connect(port).empty()) return;
        for (int n = 1; !stop.load(); ++n) {
          const json reply = client.call(block_write_request(block_of(w), body_of(cycle, w, n)));
          if (reply.is_null()) return;  // killed
          if (reply.value("status", "") != "ok") {
            ++failed;
            return;
          }
          acked[w] = n;
        }
      });
    }
  }
  bool each_acked(int at_least) const {
    for (const auto& n : acked) {
      if (n.load() < at_least) return false;
    }
    return true;
  }
  void join() {
    stop = true;
    for (auto& thread : threads) thread.join();
  }
};

// Node A writes and reads (its manifest cache holds its manifests), drains;
// node B is promoted, writes and is killed mid-write; A cancels its drain.
// Every block then reads as B's last acknowledged write or the one in
// flight, under that body's own head hash, and no in-flight marker is left.
TEST(WriterHandover, DrainPromoteKillCancelCyclesReadOnlyWhatWasWritten) {
  NodeProcess a(QEL_BIN_DIR);
  ASSERT_EQ(a.start({.settings = admin_settings()}), "");
  BlockClient a_client;
  ASSERT_EQ(a_client.connect(a.ws_port()), "");
  int markers_at_kill = 0;
  int in_flight_read = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    for (int w = 0; w < kHandoverWriters; ++w) {
      const std::string body = body_of(cycle * 100, w, 0);
      ASSERT_EQ(a_client.call(block_write_request(block_of(w), body))["status"], "ok");
      ASSERT_EQ(decoded(a_client.call(block_read_request(block_of(w)))), body);
    }
    ASSERT_TRUE(drain_until_unlocked(a));

    NodeProcess b(QEL_BIN_DIR);
    ASSERT_EQ(b.start({.settings = shared_store_settings(a, "standby")}), "");
    const json promoted = admin(b, "/internal/promote");
    ASSERT_EQ(promoted["http_status"], 200) << promoted;
    CycleWriters writers;
    writers.start(b.ws_port(), cycle);
    const bool wrote = eventually([&] { return writers.each_acked(3); }, std::chrono::seconds(30));
    b.signal(SIGKILL);
    b.wait_exit();
    writers.join();
    ASSERT_TRUE(wrote) << "a writer on the promoted node wrote too little";
    EXPECT_EQ(writers.failed.load(), 0);
    markers_at_kill += static_cast<int>(inflight_markers(a.data_dir()));

    const json resumed = admin(a, "/internal/drain/cancel");
    ASSERT_EQ(resumed["http_status"], 200) << resumed;
    EXPECT_EQ(inflight_markers(a.data_dir()), 0u);
    for (int w = 0; w < kHandoverWriters; ++w) {
      const json read = a_client.call(block_read_request(block_of(w)));
      ASSERT_EQ(read["status"], "ok") << read;
      const std::string data = decoded(read);
      const int last = writers.acked[w].load();
      const bool acked = data == body_of(cycle, w, last);
      const bool in_flight = data == body_of(cycle, w, last + 1);
      EXPECT_TRUE(acked || in_flight)
          << "writer " << w << " acked " << last << ", read " << data.substr(0, 40);
      EXPECT_EQ(read["head_hash"], sha3_hex(data)) << "writer " << w;
      in_flight_read += in_flight ? 1 : 0;
    }
  }
  std::cout << "[ figures ] " << kCycles << " cycles, in-flight markers at the kills "
            << markers_at_kill << ", in-flight writes read back " << in_flight_read
            << ", markers left after the resumes " << inflight_markers(a.data_dir())
            << std::endl;
}

// The active node overwrites a block with bodies of one size while a
// standby on the same store, hash cache on, reads it: every read answers
// the head hash of the bytes it returns. A cached manifest passes a size
// check and would carry the hash of an older body.
TEST(WriterHandover, StandbyReadsAnswerTheHeadHashOfTheBytesRead) {
  NodeProcess active(QEL_BIN_DIR);
  auto settings = admin_settings();
  settings["storage.hash_cache"] = "true";
  ASSERT_EQ(active.start({.settings = settings}), "");
  NodeProcess standby(QEL_BIN_DIR);
  auto standby_settings = shared_store_settings(active, "standby");
  standby_settings["storage.hash_cache"] = "true";
  ASSERT_EQ(standby.start({.settings = standby_settings}), "");
  BlockClient writer;
  ASSERT_EQ(writer.connect(active.ws_port()), "");
  BlockClient reader;
  ASSERT_EQ(reader.connect(standby.ws_port()), "");

  const std::string block = block_of(20);
  int reads = 0;
  int stale = 0;
  for (int n = 0; n < 6; ++n) {
    const std::string body = body_of(n, 0, n);  // every body 48 KiB
    ASSERT_EQ(writer.call(block_write_request(block, body))["status"], "ok");
    for (int again = 0; again < 2; ++again) {
      const json read = reader.call(block_read_request(block));
      ASSERT_EQ(read["status"], "ok") << read;
      const std::string data = decoded(read);
      EXPECT_EQ(data, body) << "write " << n;
      EXPECT_EQ(read["head_hash"], sha3_hex(data)) << "write " << n << " read " << again;
      ++reads;
      stale += read["head_hash"] == sha3_hex(data) ? 0 : 1;
    }
  }
  std::cout << "[ figures ] standby reads with hash_cache on: " << stale << " of " << reads
            << " answered a head hash not of their bytes" << std::endl;
}

json append_entries(const std::string& block_id, std::size_t bytes) {
  return {{"action", "append_entries"}, {"protocol", "v3"},  {"block_id", block_id},
          {"batch_id", "batch-1"},      {"nonce_id", "wallet-nonce"}, {"bytes", bytes}};
}

json append_finish(const std::string& block_id) {
  return {{"action", "append_finish"}, {"protocol", "v3"}, {"block_id", block_id},
          {"batch_id", "batch-1"}};
}

std::string piece_of(int client, int n) {
  std::string piece = "[" + std::to_string(client) + ":" + std::to_string(n) + "]";
  piece.resize(2048, '.');
  return piece;
}

// The old writer is drained at once after its start, while its sweep has a
// store full of leftovers to walk; the promoted writer's appends meanwhile
// all succeed, and each block holds exactly what was acknowledged.
TEST(WriterHandover, AppendsOnThePromotedWriterBesideADrainedOneAllLand) {
  NodeProcess a(QEL_BIN_DIR);
  NodeProcess b(QEL_BIN_DIR);
  // Where the appends commit: beside their blocks and in the journal.
  const fs::path leaf = fs::path(a.blocks_dir()) / "4a" / "0d" / "0f" / "e5" / "00" / "00" / "00";
  for (const fs::path& dir : {leaf, fs::path(a.data_dir()) / "sync" / "commits"}) {
    fs::create_directories(dir);
    for (int i = 0; i < 15000; ++i) {
      std::ofstream(dir / temp_name("00000000deadbeef", kDeadSession, i));
    }
  }
  ASSERT_EQ(b.start({.settings = shared_store_settings(a, "standby")}), "");
  ASSERT_EQ(a.start({.settings = admin_settings()}), "");
  ASSERT_TRUE(drain_until_unlocked(a));
  const json promoted = admin(b, "/internal/promote");
  ASSERT_EQ(promoted["http_status"], 200) << promoted;

  constexpr int kClients = 4;
  constexpr int kAppends = 40;
  std::array<std::string, kClients> stored;  // what each client's block must hold
  std::array<int, kClients> failed{};
  std::array<int, kClients> refused{};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      AppendClient client;
      if (!client.connect(b.ws_port()).empty()) {
        refused[c] = kAppends;
        return;
      }
      for (int n = 0; n < kAppends; ++n) {
        const std::string piece = piece_of(c, n);
        const json ready = client.call(append_entries(block_of(10 + c), piece.size()));
        if (ready.value("action", "") != "append_ready") {
          ++refused[c];
          continue;
        }
        client.send_append_chunk(block_of(10 + c), 0, piece);
        const json done = client.call(append_finish(block_of(10 + c)));
        if (done.value("action", "") == "append_complete") {
          stored[c] += piece;
        } else {
          ++failed[c];
        }
      }
    });
  }
  for (auto& thread : clients) thread.join();

  BlockClient reader;
  ASSERT_EQ(reader.connect(b.ws_port()), "");
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(refused[c], 0) << "client " << c;
    EXPECT_EQ(failed[c], 0) << "client " << c;
    const json read = reader.call(block_read_request(block_of(10 + c)));
    ASSERT_EQ(read["status"], "ok") << read;
    // Nothing reported failed is in the block, nothing acknowledged missing.
    const std::string data = decoded(read);
    int failed_yet_stored = 0;
    for (int n = 0; n < kAppends; ++n) {
      const std::string piece = piece_of(c, n);
      if (stored[c].find(piece) == std::string::npos && data.find(piece) != std::string::npos) {
        ++failed_yet_stored;
      }
    }
    EXPECT_EQ(failed_yet_stored, 0) << "client " << c;
    EXPECT_TRUE(data == stored[c]) << "client " << c << ": " << data.size() << " bytes stored, "
                                   << stored[c].size() << " acknowledged";
  }
}

}  // namespace
}  // namespace qel::test
