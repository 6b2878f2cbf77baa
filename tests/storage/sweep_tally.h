#pragma once

// Counting for the store's sweeps: how many sequences (images, kills...) a
// sweep ran and how many of them broke a property, recorded as test
// properties; and whether the full sweep was asked for (QEL_FULL_SWEEPS=1),
// else a sweep too long for every run takes a fixed sample of its cases.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qel::storage::test {

// Failed expectations so far in the running test.
inline int failed_parts() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  }
  return failed;
}

struct Tally {
  int swept = 0;
  int faulted = 0;
  // One sequence ran; it faulted when expectations failed since `failed_before`.
  void count(int failed_before) {
    ++swept;
    if (failed_parts() > failed_before) ++faulted;
  }
  void record(const char* what) const {
    ::testing::Test::RecordProperty(std::string(what) + "_swept", swept);
    ::testing::Test::RecordProperty(std::string(what) + "_faulted", faulted);
  }
};

inline bool full_sweeps() {
  const char* value = std::getenv("QEL_FULL_SWEEPS");
  return value != nullptr && std::string(value) == "1";
}

// Whether the case numbered `n` runs: every case in a full sweep, else one
// in `every`, by a fixed spread over the numbers.
inline bool sampled(long n, long every) {
  if (full_sweeps() || every <= 1) return true;
  return (static_cast<unsigned long>(n) * 2654435761UL >> 7) % static_cast<unsigned long>(every) ==
         0;
}

}  // namespace qel::storage::test
