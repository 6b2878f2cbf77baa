/*
 * Checks how the memory limit of the process's cgroup is found, using small made-up /proc and /sys
 * trees instead of the machine's own. Each row of the table lists the files to create; the one
 * test body writes them under a temporary root, hands that root to read_cgroup_memory_limit and
 * compares both the number of bytes and the text naming the file it came from. The rows cover
 * cgroup v1, v2 and both together, and the inputs that must count as no limit.
 */
#include "app/memory_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/telemetry/temp_dir.h"

namespace qel::app {
namespace {

using telemetry::testing::TempDir;
using telemetry::testing::write_file;

// 64 bits are needed: 4 * kCgroupGiB is 4294967296, one more than 32 bits can hold.
constexpr std::uint64_t kCgroupGiB = 1ull << 30;
// What cgroup v1 reports for an unlimited group with 4 KiB pages: the largest multiple of 4096 in
// a signed 64-bit integer. It parses as an ordinary number, so the reader has to recognise it.
constexpr const char* kV1NoLimit = "9223372036854771712\n";

// The fourth field is the cgroup mounted there, the fifth the mount point. After the dash come the
// file system type and, at the end, the v1 controllers, which is how the memory hierarchy is told
// from others.
const char* const kV1Mount =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
const char* const kV2Mount = "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";

// A row without a limit expects 0 bytes together with an empty source.
struct LimitCase {
  const char* name;
  std::map<std::string, std::string> files;  // path under the root: content
  std::uint64_t bytes;
  std::string source;  // "<root>" stands for the fixture's root; "" when none
};

class MemoryLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimitTest, TightestLimitUpTheHierarchy) {
  const LimitCase& c = GetParam();
  TempDir root;
  // The keys start with a slash and are simply appended to the root, so "/proc/self/cgroup" lands
  // inside the temporary directory.
  for (const auto& [path, content] : c.files) write_file(root.path() + path, content);
  const MemoryLimit limit = read_cgroup_memory_limit(root.path());
  EXPECT_EQ(limit.bytes, c.bytes);
  std::string source = c.source;
  // The temporary path is known only at run time, so the 6 characters of the placeholder are
  // swapped for it here. An empty source has no placeholder and is compared as it stands.
  if (const auto at = source.find("<root>"); at != std::string::npos) {
    source.replace(at, 6, root.path());
  }
  EXPECT_EQ(limit.source, source);
}

// In the first row /pods/node says max, so the walk goes on to /pods and takes its 4294967296
// bytes, 4 GiB. In the container row the mount's root equals the process's path, so nothing of
// /docker/abc is left to append and memory.max is read at the mount point itself. \040 is
// mountinfo's octal escape for a space. "12abc" must be refused whole, not read as 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryLimitTest,
    ::testing::Values(
        LimitCase{"V2ParentLimitsAChildWithout",
                  {{"/proc/self/cgroup", "0::/pods/node\n"},
                   {"/proc/self/mountinfo", kV2Mount},
                   {"/sys/fs/cgroup/pods/node/memory.max", "max\n"},
                   {"/sys/fs/cgroup/pods/memory.max", "4294967296\n"}},
                  4 * kCgroupGiB,
                  "cgroup v2 <root>/sys/fs/cgroup/pods/memory.max"},
        LimitCase{"V2ChildTighterThanParent",
                  {{"/proc/self/cgroup", "0::/pods/node\n"},
                   {"/proc/self/mountinfo", kV2Mount},
                   {"/sys/fs/cgroup/pods/node/memory.max", "1073741824\n"},
                   {"/sys/fs/cgroup/pods/memory.max", "4294967296\n"}},
                  kCgroupGiB,
                  "cgroup v2 <root>/sys/fs/cgroup/pods/node/memory.max"},
        LimitCase{"V1WalksUpPastTheNoLimitSentinel",
                  {{"/proc/self/cgroup", "5:devices:/\n4:memory:/jobs/qel\n0::/\n"},
                   {"/proc/self/mountinfo", kV1Mount},
                   {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kV1NoLimit},
                   {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "2147483648\n"},
                   {"/sys/fs/cgroup/memory/jobs/qel/memory.limit_in_bytes", kV1NoLimit}},
                  2 * kCgroupGiB,
                  "cgroup v1 <root>/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes"},
        LimitCase{"V1MemorySharingAHierarchy",
                  {{"/proc/self/cgroup", "3:cpu,memory:/unit\n"},
                   {"/proc/self/mountinfo",
                    "40 31 0:40 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n"},
                   {"/sys/fs/cgroup/cpu,memory/unit/memory.limit_in_bytes", "536870912\n"}},
                  kCgroupGiB / 2,
                  "cgroup v1 <root>/sys/fs/cgroup/cpu,memory/unit/memory.limit_in_bytes"},
        // A container without its own cgroup namespace: the host's path in
        // /proc/self/cgroup, its own cgroup mounted as the root.
        LimitCase{"ContainerSeesItsCgroupAsTheMountRoot",
                  {{"/proc/self/cgroup", "0::/docker/abc\n"},
                   {"/proc/self/mountinfo",
                    "29 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
                   {"/sys/fs/cgroup/memory.max", "3221225472\n"}},
                  3 * kCgroupGiB,
                  "cgroup v2 <root>/sys/fs/cgroup/memory.max"},
        // Both hierarchies mounted (the v2 one without the memory
        // controller): the tighter limit is found in either.
        LimitCase{"HybridTakesTheTighter",
                  {{"/proc/self/cgroup", "4:memory:/a\n0::/a\n"},
                   {"/proc/self/mountinfo",
                    std::string(kV1Mount) +
                        "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
                   {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "8589934592\n"},
                   {"/sys/fs/cgroup/unified/a/memory.max", "6442450944\n"}},
                  6 * kCgroupGiB,
                  "cgroup v2 <root>/sys/fs/cgroup/unified/a/memory.max"},
        LimitCase{"MountPointWithASpace",
                  {{"/proc/self/cgroup", "0::/a\n"},
                   {"/proc/self/mountinfo", "29 23 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
                   {"/cg root/a/memory.max", "1073741824\n"}},
                  kCgroupGiB,
                  "cgroup v2 <root>/cg root/a/memory.max"},
        LimitCase{"MaxAndSentinelEverywhereMeanNone",
                  {{"/proc/self/cgroup", "4:memory:/a\n0::/a\n"},
                   {"/proc/self/mountinfo",
                    std::string(kV1Mount) +
                        "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
                   {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kV1NoLimit},
                   {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", kV1NoLimit},
                   {"/sys/fs/cgroup/unified/a/memory.max", "max\n"}},
                  0,
                  ""},
        LimitCase{"UnparsableValueIsNone",
                  {{"/proc/self/cgroup", "0::/a\n"},
                   {"/proc/self/mountinfo", kV2Mount},
                   {"/sys/fs/cgroup/a/memory.max", "12abc\n"}},
                  0,
                  ""},
        // A cgroup listed but its hierarchy not mounted: nothing to read.
        LimitCase{"UnmountedHierarchyIsNone",
                  {{"/proc/self/cgroup", "4:memory:/a\n"},
                   {"/proc/self/mountinfo", kV2Mount},
                   {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "1073741824\n"}},
                  0,
                  ""},
        LimitCase{"NoProcFilesIsNone", {}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::app
