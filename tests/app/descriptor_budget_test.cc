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

// threads.file_pool 64 on 8 cores (and as many work-pool threads), the relay
// pool of 4, no fallback relays.
constexpr DescriptorNeeds kDefaultNode{64, 8, 1, 4, 64};
// What the end-to-end tests run: 2 workers and 2 work-pool threads, 2 I/O
// threads.
constexpr DescriptorNeeds kTestNode{2, 2, 1, 4, 2};

// `reserve` is the number of descriptors to keep back for `needs`, written as a plain total or as
// the sum it comes from.
struct ReserveCase {
  const char* name;
  DescriptorNeeds needs;
  std::uint64_t reserve;
};

class DescriptorReserveTest : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(DescriptorReserveTest, CoversStoreIoRelayAndLogs) {
  EXPECT_EQ(descriptor_reserve(GetParam().needs), GetParam().reserve);
}

// The 8 in (4 + 8) is a constant, not the I/O thread count: TestNode has 2 I/O threads and still
// adds (4 + 8) x 1, giving 64 + 20 + 8 + 20 + 10 + 12 + 32 = 166. With the pool off the same term
// is (0 + 8) x 3 = 24. Rows with four values leave out the work-pool threads, which then add
// nothing. With all needs at zero, 64 + 20 + 32 = 116 remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorReserveTest,
    ::testing::Values(
        // 64 + 10 x 64 + 4 x 64 + 2 x 10 + 5 x 8 + (4 + 8) x 1 + 32
        ReserveCase{"DefaultNode", kDefaultNode, 1064},
        ReserveCase{"TestNode", kTestNode, 166},
        ReserveCase{"NoWorkPool", {64, 8, 1, 4, 0}, 808},
        // Pool off, two fallback relays: one-shot requests of three clients.
        ReserveCase{"PoolOffTwoFallbacks", {4, 2, 3, 0}, 64 + 40 + 20 + 10 + 24 + 32},
        ReserveCase{"Nothing", {0, 0, 0, 0}, 116}),
    [](const auto& info) { return std::string(info.param.name); });

// One sizing: the open-file limit, the node's needs and the two configured caps go in; the caps
// that fit, and whether either was lowered, come out.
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
  // The sum is checked when at least two descriptors are left over. Below that each non-zero cap
  // still stays at one, so the sum may exceed what is left, and with a limit under the reserve the
  // unsigned subtraction would wrap.
  if (c.limit > budget.reserve + 1) {
    EXPECT_LE(std::uint64_t{budget.ws_connections} + budget.http_connections,
              c.limit - budget.reserve);
  }
}

// An eighth of the rest is what probes can count on, not their ceiling. With 200 left and a
// WebSocket cap of 10, probes get the other 190, far over the eighth of 25. With 10127 left the
// eighth is 1265, so the 128 probes stay whole and the WebSocket cap gives up the missing one.
// `clamped` tells whether a cap was lowered, not whether the limit is enough: with both caps at
// zero it is false even below the reserve.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorFitTest,
    ::testing::Values(
        FitCase{"RaisedLimitKeepsTheDefaults", 20000, kDefaultNode, 10000, 128, 10000, 128, false},
        FitCase{"ExactFitIsKept", 1064 + 10128, kDefaultNode, 10000, 128, 10000, 128, false},
        FitCase{"OneShortLowersTheWebSocketCap", 1064 + 10127, kDefaultNode, 10000, 128, 9999,
                128, true},
        // 984 left: an eighth (123) for probes, the rest for clients.
        FitCase{"SoftLimit2048WithDefaults", 2048, kDefaultNode, 10000, 128, 861, 123, true},
        // Below the reserve: one each.
        FitCase{"SoftLimit1024WithDefaults", 1024, kDefaultNode, 10000, 128, 1, 1, true},
        FitCase{"SmallWebSocketCapLeavesRoomToProbes", 166 + 200, kTestNode, 10, 500, 10, 190,
                true},
        FitCase{"ZeroCapStaysZero", 166 + 100, kTestNode, 0, 500, 0, 100, true},
        FitCase{"LimitBelowTheReserveLeavesOneEach", 100, kTestNode, 10000, 128, 1, 1, true},
        FitCase{"NoCapsFitAnything", 100, kTestNode, 0, 0, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// `report` holds the limit before and after raising with any error text, then the fitted budget,
// then the two configured caps.
struct LineCase {
  const char* name;
  DescriptorReport report;
  const char* line;
};

class DescriptorLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(DescriptorLineTest, NamesLimitReserveAndCaps) {
  EXPECT_EQ(describe_descriptor_report(GetParam().report), GetParam().line);
}

// The figures are given by hand and are not recomputed, so a reserve here need not match a real
// node. "raised from" appears when the limit changed, and the error and the lowered caps each add
// a part after a semicolon. The configured caps are printed just in that last part, as otherwise
// they equal the fitted ones.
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

// The open-file limit belongs to the whole process, so the test saves it first and puts it back
// for the tests that follow.
TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The soft limit is about to be set to 256, so the hard limit must be finite and higher for a
  // raise to show.
  if (original.rlim_max == RLIM_INFINITY || original.rlim_max <= 256) {
    GTEST_SKIP() << "hard limit " << original.rlim_max;
  }
  // Copied so that the hard limit stays as it was: a process without privileges could not raise it
  // again.
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const OpenFileLimit raised = raise_open_file_limit();
  // Read while the raised limit is in force; the checks below use this copy, as the original limit
  // is restored first.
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

namespace qel::app {
namespace {

// Every pool thread that runs store jobs is counted: the work pool runs
// large writes and reads as the file and priority pools run the rest.
struct PoolCase {
  const char* name;
  std::uint32_t file_pool;
  bool priority_pools;
  // The expected threads in the order file, work, priority. In these rows the priority pool is
  // half the file pool, rounded down: 64 gives 32 and 3 gives 1. A configured size of 0 still
  // means one thread.
  PoolThreads threads;
};

class DescriptorPoolsTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(DescriptorPoolsTest, ReserveCountsEveryPoolThread) {
  const PoolCase& c = GetParam();
  Config config;
  config.threads.file_pool = c.file_pool;
  config.threads.priority_worker_pools = c.priority_pools;
  // Both functions get the same config, so the test ties the threads the reserve is computed from
  // to the pool sizes.
  const PoolThreads threads = pool_threads(config);
  EXPECT_EQ(threads.file, c.threads.file);
  EXPECT_EQ(threads.work, c.threads.work);
  EXPECT_EQ(threads.priority, c.threads.priority);
  const DescriptorNeeds needs = descriptor_needs(config);
  // File and priority threads are added up, 64 + 32 = 96 in the first row, while work threads stay
  // apart because the reserve weighs them differently: 10 descriptors for a store thread, 4 for a
  // work thread.
  EXPECT_EQ(needs.store_threads, c.threads.file + c.threads.priority);
  EXPECT_EQ(needs.work_threads, c.threads.work);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorPoolsTest,
    ::testing::Values(PoolCase{"Default64WithPriority", 64, true, {64, 64, 32}},
                      PoolCase{"Default64", 64, false, {64, 64, 0}},
                      PoolCase{"ThreeWithPriority", 3, true, {3, 3, 1}},
                      PoolCase{"ZeroRunsOne", 0, false, {1, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::app
