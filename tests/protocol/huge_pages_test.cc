/*
 * Checks that huge page advice covers whole 2 MiB pages inside a buffer and nothing outside it,
 * and that growing a byte container keeps its contents. The advice tests map a private area, place
 * buffers around a boundary in it and read the result back from /proc/self/smaps. The area is
 * shared by the cases of one test, so each case clears its advice before the next one runs. The
 * reserve tests need no mapping and look only at capacity, contents and address.
 */
#include "protocol/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qel::protocol {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool huge = false;  // "hg" among its VmFlags: advised MADV_HUGEPAGE
};

// The process's mappings overlapping [begin, end), as /proc/self/smaps
// lists them.
std::vector<Mapping> mappings_in(std::uintptr_t begin, std::uintptr_t end) {
  std::vector<Mapping> found;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping current;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream head(line);
    // Tells a mapping's header, "from-to" in hex, from its attribute lines. A line such as
    // "AnonHugePages:" also starts with a hex digit, but then 'n' stands where the dash should be
    // and no second number follows.
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      current = Mapping{from, to, false};
      inside = from < end && to > begin;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      // The added space lets the flag match at the end of the line too. A mapping is stored only
      // here, so one without a VmFlags line is not returned.
      current.huge = (line + " ").find(" hg ") != std::string::npos;
      found.push_back(current);
    }
  }
  return found;
}

class AdviseHugePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
      GTEST_SKIP() << "the kernel has no transparent huge pages";
    }
    void* area = ::mmap(nullptr, kArea, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    area_ = reinterpret_cast<std::uintptr_t>(area);
    // A 2 MiB boundary well inside the area, for buffers placed around it.
    aligned_ = (area_ + 2 * kHugePage) & ~(kHugePage - 1);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed mmap, when area_ is still 0 and there is nothing
    // to unmap.
    if (area_ != 0) ::munmap(reinterpret_cast<void*>(area_), kArea);
  }

  static constexpr std::size_t kArea = 16 * kHugePage;
  std::uintptr_t area_ = 0;
  std::uintptr_t aligned_ = 0;
};

TEST_F(AdviseHugePagesTest, AdvisesOnlyWholeHugePagesInsideTheBuffer) {
  struct Case {
    const char* name;
    std::ptrdiff_t start;  // from the 2 MiB boundary
    std::size_t size;
    std::size_t advised_pages;  // whole huge pages inside the buffer
  };
  const Case cases[] = {
      {"aligned, two pages", 0, 2 * kHugePage, 2},
      {"starts a byte late", 1, 3 * kHugePage, 2},
      {"ends a byte short", 0, 2 * kHugePage - 1, 1},
      {"unaligned both ends", -4096, 3 * kHugePage + 8192, 3},
      {"smaller than a page", 4096, kHugePage - 8192, 0},
      {"a page's size across a boundary", -4096, kHugePage, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative start wraps in unsigned arithmetic and lands below the boundary. For "unaligned
    // both ends" the buffer runs from -4096 to 3 pages + 4096, which holds 3 whole pages.
    const std::uintptr_t begin = aligned_ + c.start;
    advise_huge_pages(reinterpret_cast<void*>(begin), c.size);
    std::size_t advised = 0;
    for (const Mapping& m : mappings_in(area_, area_ + kArea)) {
      if (!m.huge) continue;
      EXPECT_GE(m.begin, begin) << "advice before the buffer";
      EXPECT_LE(m.end, begin + c.size) << "advice past the buffer";
      advised += (m.end - m.begin) / kHugePage;
    }
    EXPECT_EQ(advised, c.advised_pages);
    // Back to no advice for the next case.
    ASSERT_EQ(::madvise(reinterpret_cast<void*>(area_), kArea, MADV_NOHUGEPAGE), 0);
  }
}

template <typename Bytes>
void expect_reserve_keeps_bytes() {
  struct Case {
    const char* name;
    std::size_t held;
    std::size_t capacity;
  };
  const Case cases[] = {
      {"empty, large", 0, 5 * kHugePage},
      {"bytes held move along", 3000, 3 * kHugePage},
      {"small request", 10, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes;
    // A repeating alphabet makes lost or shifted bytes show up in the comparison.
    for (std::size_t i = 0; i < c.held; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    const Bytes before = bytes;
    reserve_large(bytes, c.capacity);
    EXPECT_GE(bytes.capacity(), c.capacity);
    EXPECT_EQ(bytes, before);
  }
}

TEST(ReserveLarge, KeepsTheBytesHeld) {
  expect_reserve_keeps_bytes<std::string>();
  expect_reserve_keeps_bytes<std::vector<std::uint8_t>>();
}

TEST(ReserveLarge, MemoryLargeEnoughStaysWhereItIs) {
  std::string bytes(1000, 'x');
  // Capacity for four pages already covers the request for three, so the data pointer must not
  // change.
  bytes.reserve(4 * kHugePage);
  const char* data = bytes.data();
  reserve_large(bytes, 3 * kHugePage);
  EXPECT_EQ(bytes.data(), data);
  EXPECT_EQ(bytes, std::string(1000, 'x'));
}

}  // namespace
}  // namespace qel::protocol
