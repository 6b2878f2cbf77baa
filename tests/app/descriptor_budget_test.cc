// The open-file limit at start-up: the reserve kept back from client and
// probe connections, the caps fitted into the rest, raising the soft limit,
// and the line that reports it.

#include "app/descriptor_budget.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qel::app {
namespace {

// threads.file_pool 64 on 8 cores, the relay pool of 4, no fallback relays.
constexpr DescriptorNeeds kDefaultNode{64, 8, 1, 4};
// What the end-to-end tests run: 2 workers, 2 I/O threads.
constexpr DescriptorNeeds kTestNode{2, 2, 1, 4};

struct ReserveCase {
  const char* name;
  DescriptorNeeds needs;
  std::uint64_t reserve;
};

class DescriptorReserveTest : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(DescriptorReserveTest, CoversStoreIoRelayAndLogs) {
  EXPECT_EQ(descriptor_reserve(GetParam().needs), GetParam().reserve);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorReserveTest,
    ::testing::Values(
        // 64 + 10 x 64 + 2 x 10 + 5 x 8 + (4 + 8) x 1 + 32
        ReserveCase{"DefaultNode", kDefaultNode, 808},
        ReserveCase{"TestNode", kTestNode, 158},
        // Pool off, two fallback relays: one-shot requests of three clients.
        ReserveCase{"PoolOffTwoFallbacks", {4, 2, 3, 0}, 64 + 40 + 20 + 10 + 24 + 32},
        ReserveCase{"Nothing", {0, 0, 0, 0}, 116}),
    [](const auto& info) { return std::string(info.param.name); });

struct FitCase {
  const char* name;
  std::uint64_t limit;
  DescriptorNeeds needs;
  std::uint32_t ws;    // configured
  std::uint32_t http;  // configured
  std::uint32_t fitted_ws;
  std::uint32_t fitted_http;
  bool clamped;
};

class DescriptorFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(DescriptorFitTest, CapsFitTheLimitLessTheReserve) {
  const FitCase& c = GetParam();
  const DescriptorBudget budget = size_descriptor_budget(c.limit, c.needs, c.ws, c.http);
  EXPECT_EQ(budget.limit, c.limit);
  EXPECT_EQ(budget.reserve, descriptor_reserve(c.needs));
  EXPECT_EQ(budget.ws_connections, c.fitted_ws);
  EXPECT_EQ(budget.http_connections, c.fitted_http);
  EXPECT_EQ(budget.clamped, c.clamped);
  if (c.limit > budget.reserve + 1) {
    EXPECT_LE(std::uint64_t{budget.ws_connections} + budget.http_connections,
              c.limit - budget.reserve);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorFitTest,
    ::testing::Values(
        FitCase{"RaisedLimitKeepsTheDefaults", 20000, kDefaultNode, 10000, 128, 10000, 128, false},
        FitCase{"ExactFitIsKept", 808 + 10128, kDefaultNode, 10000, 128, 10000, 128, false},
        FitCase{"OneShortLowersTheWebSocketCap", 808 + 10127, kDefaultNode, 10000, 128, 9999, 128,
                true},
        // 216 left: an eighth (27) for probes, the rest for clients.
        FitCase{"SoftLimit1024WithDefaults", 1024, kDefaultNode, 10000, 128, 189, 27, true},
        FitCase{"SmallWebSocketCapLeavesRoomToProbes", 158 + 200, kTestNode, 10, 500, 10, 190,
                true},
        FitCase{"ZeroCapStaysZero", 158 + 100, kTestNode, 0, 500, 0, 100, true},
        FitCase{"LimitBelowTheReserveLeavesOneEach", 100, kTestNode, 10000, 128, 1, 1, true},
        FitCase{"NoCapsFitAnything", 100, kTestNode, 0, 0, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct LineCase {
  const char* name;
  DescriptorReport report;
  const char* line;
};

class DescriptorLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(DescriptorLineTest, NamesLimitReserveAndCaps) {
  EXPECT_EQ(describe_descriptor_report(GetParam().report), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorLineTest,
    ::testing::Values(
        LineCase{"Raised",
                 {{1024, 20000, ""}, {20000, 380, 10000, 128, false}, 10000, 128},
                 "descriptors: limit 20000 (raised from 1024), reserve 380, connections: "
                 "websocket 10000, http 128"},
        LineCase{"AlreadyAtTheHardLimit",
                 {{4096, 4096, ""}, {4096, 120, 3000, 128, false}, 3000, 128},
                 "descriptors: limit 4096, reserve 120, connections: websocket 3000, http 128"},
        LineCase{"NotRaisedAndLowered",
                 {{1024, 1024, "Operation not permitted"},
                  {1024, 380, 564, 80, true},
                  10000,
                  128},
                 "descriptors: limit 1024, reserve 380, connections: websocket 564, http 80; "
                 "soft limit not raised: Operation not permitted; caps lowered to fit "
                 "(configured: websocket 10000, http 128)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max == RLIM_INFINITY || original.rlim_max <= 256) {
    GTEST_SKIP() << "hard limit " << original.rlim_max;
  }
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const OpenFileLimit raised = raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_EQ(raised.before, 256u);
  EXPECT_EQ(raised.after, original.rlim_max);
  EXPECT_EQ(raised.error, "");
  EXPECT_EQ(now.rlim_cur, original.rlim_max);

  // At the hard limit already: nothing changes.
  const OpenFileLimit again = raise_open_file_limit();
  EXPECT_EQ(again.before, again.after);
  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace qel::app
