/*
 * Checks how a node's memory and disk budgets are worked out, reported at start-up and applied to
 * the spill directory. Limits and host capacities built by two small helpers go through the sizing
 * function, and the result is compared with expected budgets or passed on to the function that
 * writes the start-up line. One test bounds what clients can make the node hold against the usable
 * memory. The last two touch the real system: one reads this machine's capacities, the other makes
 * a spill space under the temporary directory.
 */
#include "app/node_budget_sizes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "transport/memory_room.h"

namespace qel::app {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Fixed here so that the expected figures can be worked out by hand: with 16 GiB usable, (16384 -
// 256) / 4 gives 4032 MiB buffered.
constexpr std::uint64_t kOwn = 256 * kMiB;

struct SizeCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters and digits.
  const char* name;
  LimitsConfig limits;
  HostCapacity host;
  // Listed as buffered, staged, reserve and spilled, the order of configured()'s arguments. On the
  // 300 MiB volume with 200 MiB free, staged is half the volume, 150 MiB, and spilled a quarter of
  // the free space, 50 MiB, while the reserve is held at 64 MiB.
  NodeBudgetSizes expected;
};

HostCapacity host_of(std::uint64_t physical, std::uint64_t cgroup, std::uint64_t volume,
                     std::uint64_t free) {
  HostCapacity host;
  host.physical_memory = physical;
  // A zero cgroup leaves the field unset, meaning no limit; stored as zero bytes it would be a
  // limit smaller than the host's memory. The text names the source and is quoted in the start-up
  // line.
  if (cgroup != 0) host.cgroup_memory = {cgroup, "cgroup v1 /cg/memory.limit_in_bytes"};
  host.volume_size = volume;
  host.volume_free = free;
  return host;
}

// A limit left at zero is sized from the host, so a row can fix one budget alone, as configured(48
// * kMiB, 0, 0, 0) does.
LimitsConfig configured(std::uint64_t buffered, std::uint64_t staged, std::uint64_t reserve,
                        std::uint64_t spilled) {
  LimitsConfig limits;
  limits.max_buffered_bytes_total = buffered;
  limits.max_staged_bytes_total = staged;
  limits.staging_free_space_reserve = reserve;
  limits.max_spilled_bytes_total = spilled;
  return limits;
}

class NodeBudgetSizesTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(NodeBudgetSizesTest, ConfiguredValuesWinAndZeroIsSizedFromTheHost) {
  const SizeCase& c = GetParam();
  EXPECT_EQ(size_node_budgets(c.limits, c.host, kOwn), c.expected);
}

// Buffered: a quarter of the usable memory (the smaller of the host's and
// the cgroup's) less the node's own 256 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeBudgetSizesTest,
    ::testing::Values(
        SizeCase{"SizedFromTheHost", LimitsConfig{}, host_of(16 * kGiB, 0, 1000 * kGiB, 400 * kGiB),
                 {4032 * kMiB, 500 * kGiB, 100 * kGiB, 100 * kGiB}},
        SizeCase{"CgroupBelowTheHost", LimitsConfig{},
                 host_of(23 * kGiB, 4 * kGiB, 1000 * kGiB, 400 * kGiB),
                 {960 * kMiB, 500 * kGiB, 100 * kGiB, 100 * kGiB}},
        SizeCase{"HostBelowTheCgroup", LimitsConfig{},
                 host_of(4 * kGiB, 16 * kGiB, 1000 * kGiB, 400 * kGiB),
                 {960 * kMiB, 500 * kGiB, 100 * kGiB, 100 * kGiB}},
        SizeCase{"OnlyTheCgroupKnown", LimitsConfig{}, host_of(0, 2 * kGiB, 1000 * kGiB, 400 * kGiB),
                 {448 * kMiB, 500 * kGiB, 100 * kGiB, 100 * kGiB}},
        SizeCase{"TinyCgroupKeepsTheLeastBudget", LimitsConfig{},
                 host_of(16 * kGiB, 200 * kMiB, 1000 * kGiB, 400 * kGiB),
                 {32 * kMiB, 500 * kGiB, 100 * kGiB, 100 * kGiB}},
        SizeCase{"SmallVolumeKeepsTheMinimumReserve", LimitsConfig{},
                 host_of(16 * kGiB, 0, 300 * kMiB, 200 * kMiB),
                 {4032 * kMiB, 150 * kMiB, 64 * kMiB, 50 * kMiB}},
        SizeCase{"UnreadableHostFallsBack", LimitsConfig{}, host_of(0, 0, 0, 0),
                 {4 * kGiB, 16 * kGiB, 64 * kMiB, 1 * kGiB}},
        SizeCase{"ConfiguredValuesWin", configured(100, 200, 300, 400),
                 host_of(16 * kGiB, 4 * kGiB, 1000 * kGiB, 400 * kGiB), {100, 200, 300, 400}}),
    [](const auto& info) { return std::string(info.param.name); });

// What clients can make the node hold, the buffered budget B and the memory
// room R, stays within 3/8 of what the node's own leaves of the usable
// memory, from half a GiB up.
TEST(NodeBudgetSizes, DefaultBoundLeavesTheNodeRoomInItsMemory) {
  const std::uint64_t own = node_own_memory(8 + 64 + 64 + 3);
  for (const std::uint64_t usable : {1 * kGiB, 4 * kGiB, 23 * kGiB, 256 * kGiB}) {
    // The physical memory is above each cgroup figure in the loop, so the cgroup decides what is
    // usable.
    const NodeBudgetSizes sizes =
        size_node_budgets(LimitsConfig{}, host_of(512 * kGiB, usable, 1, 1), own);
    const std::uint64_t buffered = sizes.max_buffered_bytes_total;
    const std::uint64_t room = transport::MemoryRoom::size_for(buffered);
    // With 256 MiB of own memory and 4 GiB usable, the budget is 960 MiB and the room 480: 1440 *
    // 8 / 3 = 3840, plus 256 is 4096, exactly the limit. A larger share for either would break the
    // bound.
    EXPECT_LE(own + (buffered + room) * 8 / 3, usable) << usable / kMiB << " MiB";
  }
}

TEST(NodeBudgetSizes, StartUpLineSaysWhereTheMemoryCameFrom) {
  // In the 320 MiB row a quarter of what is left is (320 - 256) / 4 = 16 MiB, so the 32 MiB floor
  // applies. Budget and room then come to 64 MiB, more than 3/8 of the 64 MiB left, hence the
  // warning.
  const struct {
    LimitsConfig limits;
    HostCapacity host;
    const char* line;
  } cases[] = {
      {LimitsConfig{}, host_of(23 * kGiB, 4 * kGiB, 1, 1),
       "memory: 4096 MiB usable (cgroup v1 /cg/memory.limit_in_bytes; host 23552 MiB), node's "
       "own 256 MiB, buffered budget 960 MiB (a quarter of what the node's own leaves), memory "
       "room 480 MiB"},
      {LimitsConfig{}, host_of(2 * kGiB, 4 * kGiB, 1, 1),
       "memory: 2048 MiB usable (host; cgroup v1 /cg/memory.limit_in_bytes 4096 MiB), node's "
       "own 256 MiB, buffered budget 448 MiB (a quarter of what the node's own leaves), memory "
       "room 224 MiB"},
      {configured(48 * kMiB, 0, 0, 0), host_of(2 * kGiB, 0, 1, 1),
       "memory: 2048 MiB usable (host; no cgroup limit), node's own 256 MiB, buffered budget "
       "48 MiB (configured), memory room 32 MiB"},
      {LimitsConfig{}, host_of(23 * kGiB, 200 * kMiB, 1, 1),
       "memory: 200 MiB usable (cgroup v1 /cg/memory.limit_in_bytes; host 23552 MiB), node's "
       "own 256 MiB, buffered budget 32 MiB (the 32 MiB floor: the limit is below the node's "
       "own needs), memory room 32 MiB; warning: clients may make the node hold more than its "
       "memory limit leaves it: raise the limit, lower threads.file_pool or set "
       "limits.max_buffered_bytes_total"},
      {LimitsConfig{}, host_of(23 * kGiB, 320 * kMiB, 1, 1),
       "memory: 320 MiB usable (cgroup v1 /cg/memory.limit_in_bytes; host 23552 MiB), node's "
       "own 256 MiB, buffered budget 32 MiB (the 32 MiB floor: a quarter of what the node's own "
       "leaves is less), memory room 32 MiB; warning: clients may make the node hold more than "
       "its memory limit leaves it: raise the limit, lower threads.file_pool or set "
       "limits.max_buffered_bytes_total"},
      {LimitsConfig{}, host_of(0, 0, 1, 1),
       "memory: usable unknown, node's own 256 MiB, buffered budget 4096 MiB (fallback), memory "
       "room 2048 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_memory_sizing(c.limits, c.host, kOwn,
                                     size_node_budgets(c.limits, c.host, kOwn)),
              c.line);
  }
}

TEST(NodeBudgetSizes, ReadsThisHost) {
  const HostCapacity host = read_host_capacity("/");
  // The real figures differ between machines, so the test asks only that each was read, zero being
  // the mark of an unknown one.
  EXPECT_GT(host.physical_memory, 0u);
  EXPECT_GT(host.volume_size, 0u);
  EXPECT_GT(host.volume_free, 0u);
}

// The spill directory is made, emptied of what a process no longer running
// left, and given the bound; a directory that cannot be made still gives a
// space (its files then fail to be made). A node without the writer lock
// leaves the directory as it is and spills nothing until it is opened.
TEST(NodeBudgetSizes, SpillSpaceLivesInTheDataDirectory) {
  for (const bool writer : {true, false}) {
    // The process id keeps concurrent test runs apart, but both rounds use the same path, so the
    // removal at the end of a round gives the next one a fresh start.
    const std::string data_dir =
        (std::filesystem::temp_directory_path() / ("qel-budget-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(data_dir + "/spill");
    // No process runs with the largest id there is.
    std::ofstream(data_dir + "/spill/4194304.0.spill") << "left";
    NodeBudgetSizes sizes;
    sizes.max_spilled_bytes_total = 12345;
    const auto space = make_spill_space(sizes, data_dir, writer);
    EXPECT_EQ(space->directory(), data_dir + "/spill");
    EXPECT_EQ(space->bound(), 12345u);
    EXPECT_EQ(space->is_open(), writer);
    // Without the writer lock the leftover file must survive, so the directory is empty exactly
    // when writer is true.
    EXPECT_EQ(std::filesystem::is_empty(data_dir + "/spill"), writer);
    // Runs in both rounds: it opens the space that was left closed, clearing the leftover, and
    // must do no harm to one already open.
    open_spill_space(*space);
    EXPECT_TRUE(space->is_open());
    EXPECT_TRUE(std::filesystem::is_empty(data_dir + "/spill"));
    std::filesystem::remove_all(data_dir);
  }
}

}  // namespace
}  // namespace qel::app
