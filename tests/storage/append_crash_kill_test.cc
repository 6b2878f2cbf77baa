// Runs the append crash writer child, kills it with SIGKILL at a random
// moment, recovers the store in this process and checks every acknowledged
// append and applied commit; repeated over many cycles on the same
// directories, each cycle with another append path. QEL_CRASH_CYCLES sets
// the number of cycles (default 12).

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/content_hash.h"
#include "tests/storage/crash_cycle.h"
#include "tests/storage/store_fixture.h"

namespace qel::storage {
namespace {

struct LinearAck {
  std::uint64_t size = 0;
  std::string head;
};

TEST(AppendCrashKillTest, AcknowledgedAppendsAndAppliedCommitsSurviveKillNine) {
  test::StoreFixture fixture;
  fixture.config().max_block_bytes = 64u << 20;
  const std::string program = std::string(QEL_BIN_DIR) + "/append_crash_writer";
  ASSERT_TRUE(fs::exists(program)) << program;
  std::map<std::string, LinearAck> linear;  // largest acknowledged size per block
  std::map<std::string, std::set<std::string>> entries;
  std::mt19937 random(std::random_device{}());
  const int cycles = test::crash_cycles_from_environment();
  std::size_t total_acks = 0;

  for (int cycle = 0; cycle < cycles; ++cycle) {
    auto run_for = std::chrono::milliseconds(20 + random() % 400);
    std::string output = test::run_and_kill(
        {program, fixture.config().blocks_dir, fixture.data_dir(), std::to_string(cycle)},
        run_for);
    ASSERT_NE(output.find("ready\n"), std::string::npos) << "cycle " << cycle;
    std::istringstream lines(output);
    std::string kind;
    while (lines >> kind) {
      std::string id;
      if (kind == "linear") {
        LinearAck ack;
        lines >> id >> ack.size >> ack.head;
        if (ack.size >= linear[id].size) linear[id] = ack;
        ++total_acks;
      } else if (kind == "entry") {
        std::string hash;
        lines >> id >> hash;
        entries[id].insert(hash);
        ++total_acks;
      }
    }

    fixture.open();  // recovery in this process
    for (const auto& [id, ack] : linear) {
      const std::string label = "cycle " + std::to_string(cycle) + " block " + id;
      ReadResult read = fixture.store().do_read(id);
      ASSERT_TRUE(read.ok) << label;
      EXPECT_EQ(read.manifest.head_hash, sha3_256_hex(read.data)) << label;
      // Appends only extend: the acknowledged body is a prefix of today's.
      ASSERT_GE(read.data.size(), ack.size) << label;
      EXPECT_EQ(sha3_256_hex(read.data.data(), ack.size), ack.head) << label;
      EXPECT_TRUE(fixture.store().do_scrub(id).ok) << label;
    }
    for (const auto& [id, hashes] : entries) {
      const std::string label = "cycle " + std::to_string(cycle) + " block " + id;
      ReadResult read = fixture.store().do_read(id);
      ASSERT_TRUE(read.ok) << label;
      std::set<std::string> stored;
      for (const auto& entry : read.manifest.append_entries) stored.insert(entry.entry_hash);
      for (const auto& hash : hashes) EXPECT_EQ(stored.count(hash), 1u) << label << " " << hash;
      EXPECT_TRUE(fixture.store().do_scrub(id).ok) << label;
    }
    test::expect_no_temporary_files(fixture.config().blocks_dir);
    if (HasFailure()) break;
  }
  EXPECT_GT(total_acks, 0u);
  RecordProperty("acknowledged_changes", static_cast<int>(total_acks));
}

}  // namespace
}  // namespace qel::storage
