#include "app/node_budget_sizes.h"

#include <gtest/gtest.h>

#include <cstdint>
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

LimitsConfig configured(std::uint64_t buffered, std::uint64_t staged, std::uint64_t reserve) {
  LimitsConfig limits;
  limits.max_buffered_bytes_total = buffered;
  limits.max_staged_bytes_total = staged;
  limits.staging_free_space_reserve = reserve;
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
        SizeCase{"SizedFromTheHost", LimitsConfig{}, {16 * kGiB, 1000 * kGiB},
                 {4 * kGiB, 500 * kGiB, 100 * kGiB}},
        SizeCase{"SmallVolumeKeepsTheMinimumReserve", LimitsConfig{}, {16 * kGiB, 300 * kMiB},
                 {4 * kGiB, 150 * kMiB, 64 * kMiB}},
        SizeCase{"UnreadableHostFallsBack", LimitsConfig{}, {0, 0},
                 {4 * kGiB, 16 * kGiB, 64 * kMiB}},
        SizeCase{"ConfiguredValuesWin", configured(100, 200, 300), {16 * kGiB, 1000 * kGiB},
                 {100, 200, 300}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeBudgetSizes, ReadsThisHost) {
  const HostCapacity host = read_host_capacity("/");
  EXPECT_GT(host.physical_memory, 0u);
  EXPECT_GT(host.volume_size, 0u);
}

}  // namespace
}  // namespace qel::app
