// The merkle cache's files are the writer's: once the writer lock is given
// up, the thread changes no file of the cache (roots, status, marker, rebuild
// lock), and a pass in progress leaves no temporary file.

#include "app/merkle_cache_thread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "system/runtime_control.h"
#include "telemetry/merkle_total_blocks.h"
#include "tests/support/eventually.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// Each entry of `dir` with its size and modification time.
std::map<std::string, std::string> entries_of(const std::string& dir) {
  std::map<std::string, std::string> seen;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    seen[it->path().filename().string()] = std::to_string(st.st_size) + " " +
                                           std::to_string(st.st_mtim.tv_sec) + "." +
                                           std::to_string(st.st_mtim.tv_nsec);
  }
  return seen;
}

TEST(MerkleCacheThread, NothingOfTheCacheChangesOnceTheWriterLockIsGivenUp) {
  telemetry::testing::TempDir dir;
  const std::string blocks = dir.path() + "/blocks";
  const std::string data = dir.path() + "/data";
  const std::string cache = data + "/cache";
  // Enough entries that a rebuild takes a while.
  for (int folder = 0; folder < 40; ++folder) {
    char name[8];
    std::snprintf(name, sizeof name, "%02x", folder);
    fs::create_directories(blocks + "/" + name);
    for (int block = 0; block < 50; ++block) {
      char id[17];
      std::snprintf(id, sizeof id, "%02x%014x", folder, block);
      telemetry::testing::write_file(blocks + "/" + name + "/" + id, "x");
    }
  }
  fs::create_directories(cache);
  telemetry::testing::write_file(cache + "/merkle_cache.dirty", "");
  auto control = std::make_shared<system::RuntimeControl>("s", "active", data + "/writer.lock");
  ASSERT_TRUE(control->start());
  MerkleCacheThread thread(blocks, data, control,
                           std::make_shared<telemetry::MerkleTotalBlocks>(data));
  control->set_release_hook([&thread] { thread.stop_writing(); });
  thread.start();
  // The pass has begun: its claim of the marker is made.
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(cache + "/merkle_cache.dirty"); }));

  control->begin_drain();
  ASSERT_FALSE(control->holds_writer_lock());
  const auto after_release = entries_of(cache);
  for (const auto& [name, seen] : after_release) {
    EXPECT_EQ(name.rfind("merkle_roots.json.", 0), std::string::npos) << name;
    EXPECT_EQ(name.find(".processing."), std::string::npos) << name;
  }
  // Roots rebuilt in full, or the marker back for the next writer.
  EXPECT_TRUE(after_release.count("merkle_roots.json") == 1 ||
              after_release.count("merkle_cache.dirty") == 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(entries_of(cache), after_release);
  thread.stop();
  EXPECT_EQ(entries_of(cache), after_release);
  control->set_release_hook({});
}

}  // namespace
}  // namespace qel::app
