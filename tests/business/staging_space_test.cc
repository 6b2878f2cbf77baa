/*
 * Checks the limiter that grants staging bytes on a volume. A request must fit under the
 * configured maximum and also into the free space the probe reports, less the reserve and what is
 * already granted. Fake probes fix the free space, so the edges can be tested to the byte, and one
 * test asks the real file system.
 */
#include "business/staging_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::business {
namespace {

struct SpaceCase {
  const char* name;
  std::optional<std::uint64_t> free;  // what the volume reports
  std::uint64_t max_staged;
  std::uint64_t reserve;
  std::uint64_t held;  // already reserved by other batches
  std::uint64_t asked;
  bool fits;
};

class StagingSpaceTest : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(StagingSpaceTest, RefusesWhatWouldPassTheBudgetOrEatTheReserve) {
  const SpaceCase& c = GetParam();
  std::string probed;
  StagingSpace space("/data", c.max_staged, c.reserve,
                     VolumeProbe{[&](const std::string& path) {
                       probed = path;
                       return c.free;
                     }});
  // The held bytes pass the same checks, so a case's held amount must itself fit or the case ends
  // here.
  if (c.held != 0) {
    ASSERT_TRUE(space.try_reserve(c.held));
  }
  EXPECT_EQ(space.try_reserve(c.asked), c.fits);
  EXPECT_EQ(space.used(), c.held + (c.fits ? c.asked : 0));
  if (c.free) {
    EXPECT_EQ(probed, "/data");
  }
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// 300 MiB free less 64 in reserve leaves 236; with 200 held, 36 remain and 37 is refused. With 10
// MiB free, subtracting the reserve would go below zero and wrap, so even one byte must be
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, StagingSpaceTest,
    ::testing::Values(
        SpaceCase{"FitsAboveTheReserve", 300 * kMiB, 1024 * kMiB, 64 * kMiB, 0, 236 * kMiB, true},
        SpaceCase{"OneByteIntoTheReserve", 300 * kMiB, 1024 * kMiB, 64 * kMiB, 0,
                  236 * kMiB + 1, false},
        // Held reservations may still be written: they count against the
        // free space even before their bytes arrive.
        SpaceCase{"OthersReservationsCount", 300 * kMiB, 1024 * kMiB, 64 * kMiB, 200 * kMiB,
                  37 * kMiB, false},
        SpaceCase{"OverTheNodeBudget", 1024 * kMiB, 100 * kMiB, 0, 60 * kMiB, 41 * kMiB, false},
        SpaceCase{"VolumeAlreadyUnderTheReserve", 10 * kMiB, 1024 * kMiB, 64 * kMiB, 0, 1, false},
        SpaceCase{"UnreadableVolumeRefuses", std::nullopt, 1024 * kMiB, 0, 0, 1, false},
        SpaceCase{"HugeAskDoesNotWrap", 300 * kMiB, UINT64_MAX, 0, 1, UINT64_MAX, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StagingSpace, ReleasedBytesMakeRoomAgain) {
  StagingSpace space("/data", 100, 0,
                     VolumeProbe{[](const std::string&) { return std::uint64_t{1000}; }});
  ASSERT_TRUE(space.try_reserve(100));
  EXPECT_FALSE(space.try_reserve(1));
  // Releasing more than the 100 held must stop at zero, since an unsigned count taken below it
  // would turn huge and block later reservations.
  space.release(500);
  EXPECT_EQ(space.used(), 0u);
  EXPECT_TRUE(space.try_reserve(100));
}

TEST(StagingSpace, RealVolumeReportsSomething) {
  EXPECT_TRUE(VolumeProbe::statvfs_free_bytes("/").has_value());
  EXPECT_GT(VolumeProbe::statvfs_total_bytes("/").value_or(0), 0u);
  EXPECT_FALSE(VolumeProbe::statvfs_free_bytes("/no/such/dir/here").has_value());
}

}  // namespace
}  // namespace qel::business
