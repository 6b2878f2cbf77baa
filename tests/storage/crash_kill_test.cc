// Runs the crash writer child, kills it with SIGKILL at a random moment,
// recovers the store in this process and checks every acknowledged write;
// repeated over many cycles on the same directories. QEL_CRASH_CYCLES sets
// the number of cycles (default 12).


#include <chrono>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/content_hash.h"
#include "tests/storage/crash_cycle.h"
#include "tests/storage/crash_payload.h"
#include "tests/storage/store_fixture.h"

namespace qel::storage {
namespace {

struct Ack {
  std::uint64_t generation = 0;
  std::string head;
  std::string tag;
};

TEST(CrashKillTest, AcknowledgedWritesSurviveKillNine) {
  test::StoreFixture fixture;
  const std::string program = std::string(QEL_BIN_DIR) + "/store_crash_writer";
  ASSERT_TRUE(fs::exists(program)) << program;
  std::map<std::string, Ack> acked;  // latest acknowledged write per block
  std::mt19937 random(std::random_device{}());
  const int cycles = test::crash_cycles_from_environment();
  std::size_t total_acks = 0;

  for (int cycle = 0; cycle < cycles; ++cycle) {
    auto run_for = std::chrono::milliseconds(20 + random() % 400);
    std::string output = test::run_and_kill(
        {program, fixture.config().blocks_dir, fixture.data_dir(), std::to_string(cycle)}, run_for);
    ASSERT_NE(output.find("ready\n"), std::string::npos) << "cycle " << cycle;
    std::istringstream lines(output);
    std::string word;
    while (lines >> word) {
      if (word != "ack") continue;
      std::string id;
      Ack ack;
      lines >> id >> ack.generation >> ack.head >> ack.tag;
      if (ack.generation > acked[id].generation) acked[id] = ack;
      ++total_acks;
    }

    fixture.open();  // recovery in this process
    for (const auto& [id, ack] : acked) {
      const std::string label = "cycle " + std::to_string(cycle) + " block " + id;
      ReadResult read = fixture.store().do_read(id);
      ASSERT_TRUE(read.ok) << label;
      EXPECT_EQ(read.manifest.head_hash, sha3_256_hex(read.data)) << label;
      EXPECT_GE(read.manifest.generation, ack.generation) << label;
      if (read.manifest.generation == ack.generation) {
        EXPECT_EQ(read.manifest.head_hash, ack.head) << label;
        EXPECT_EQ(read.data, test::crash_payload(ack.tag)) << label;
      } else {
        // A later write that finished on disk without its answer: whole.
        EXPECT_EQ(read.data, test::crash_payload(test::crash_payload_tag(read.data))) << label;
      }
      EXPECT_TRUE(fixture.store().do_scrub(id).ok) << label;
    }
    test::expect_no_temporary_files(fixture.config().blocks_dir);
    if (HasFailure()) break;
  }
  EXPECT_GT(total_acks, 0u);
  RecordProperty("acknowledged_writes", static_cast<int>(total_acks));
}

}  // namespace
}  // namespace qel::storage
