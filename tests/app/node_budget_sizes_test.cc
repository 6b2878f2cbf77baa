#include "app/node_budget_sizes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace qel::app {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

struct SizeCase {
  const char* name;
  LimitsConfig limits;
  HostCapacity host;
  NodeBudgetSizes expected;
};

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
  EXPECT_EQ(size_node_budgets(c.limits, c.host), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeBudgetSizesTest,
    ::testing::Values(
        SizeCase{"SizedFromTheHost", LimitsConfig{}, {16 * kGiB, 1000 * kGiB, 400 * kGiB},
                 {4 * kGiB, 500 * kGiB, 100 * kGiB, 100 * kGiB}},
        SizeCase{"SmallVolumeKeepsTheMinimumReserve", LimitsConfig{},
                 {16 * kGiB, 300 * kMiB, 200 * kMiB},
                 {4 * kGiB, 150 * kMiB, 64 * kMiB, 50 * kMiB}},
        SizeCase{"UnreadableHostFallsBack", LimitsConfig{}, {0, 0, 0},
                 {4 * kGiB, 16 * kGiB, 64 * kMiB, 1 * kGiB}},
        SizeCase{"ConfiguredValuesWin", configured(100, 200, 300, 400),
                 {16 * kGiB, 1000 * kGiB, 400 * kGiB}, {100, 200, 300, 400}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeBudgetSizes, ReadsThisHost) {
  const HostCapacity host = read_host_capacity("/");
  EXPECT_GT(host.physical_memory, 0u);
  EXPECT_GT(host.volume_size, 0u);
  EXPECT_GT(host.volume_free, 0u);
}

// The spill directory is made, emptied of what a process no longer running
// left, and given the bound; a directory that cannot be made still gives a
// space (its files then fail to be made).
TEST(NodeBudgetSizes, SpillSpaceLivesInTheDataDirectory) {
  const std::string data_dir =
      (std::filesystem::temp_directory_path() / ("qel-budget-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(data_dir + "/spill");
  // No process runs with the largest id there is.
  std::ofstream(data_dir + "/spill/4194304.0.spill") << "left";
  NodeBudgetSizes sizes;
  sizes.max_spilled_bytes_total = 12345;
  const auto space = make_spill_space(sizes, data_dir);
  EXPECT_EQ(space->directory(), data_dir + "/spill");
  EXPECT_EQ(space->bound(), 12345u);
  EXPECT_TRUE(std::filesystem::is_empty(data_dir + "/spill"));
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace qel::app
