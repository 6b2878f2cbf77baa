// The node serves its allocations from jemalloc with the settings main.cc
// gives it: jemalloc starts its background purge thread only when it serves
// allocations and has read background_thread:true, so a link that dropped
// the library (the linker's --as-needed) or a setting it never read shows
// as a node without that thread.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/node_process.h"

namespace qel::test {
namespace node_allocator {

// The names of the process's threads, from /proc.
std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

TEST(NodeAllocator, ServesFromJemallocWithItsBackgroundPurge) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build keeps the sanitizer's allocator";
#endif
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  std::set<std::string> names;
  EXPECT_TRUE(eventually([&] {
    names = thread_names(node.pid());
    return names.count("jemalloc_bg_thd") > 0;
  })) << "threads: " << ::testing::PrintToString(names);
}

}  // namespace node_allocator
}  // namespace qel::test
