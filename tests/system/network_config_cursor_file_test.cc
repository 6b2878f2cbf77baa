/*
 * Checks how the cursor of a NetworkConfigRuntimeState is written to disk and read back. The tests
 * fill a state through advance(), hand it to persist() and compare the outcome through load() or
 * the raw bytes, in a TempDir wherever a real file is needed. persist() reports failure as a
 * non-empty text, so an empty return means success, while load() answers with an empty optional.
 * Malformed content, a blocked directory and four racing writers cover the edges.
 */
#include "system/network_config_cursor_file.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Shared with the telemetry tests rather than copied.
#include "tests/telemetry/temp_dir.h"

namespace qel::system {
namespace {

using telemetry::testing::read_file;
using telemetry::testing::TempDir;
using telemetry::testing::write_file;

// advance() refuses an empty certificate id even on a fresh state, so a dummy one is passed. The
// check is EXPECT_TRUE because a fatal ASSERT cannot be used in a function that returns a value.
std::unique_ptr<NetworkConfigRuntimeState> initialised_state() {
  auto state = std::make_unique<NetworkConfigRuntimeState>();
  EXPECT_TRUE(state->advance(1, "h", 1, "c"));
  return state;
}

TEST(NetworkConfigCursorFile, WritesExactBytesAndReadsThemBack) {
  TempDir dir;
  // Neither sub nor sub/dir exists yet, so persist() has to create the missing parents too.
  NetworkConfigCursorFile file(dir.file("sub/dir/.network_config_state.json"));
  NetworkConfigRuntimeState state;
  ASSERT_TRUE(state.advance(7, "abc", 12, "cert-1"));
  ASSERT_EQ(file.persist(state), "");

  EXPECT_EQ(read_file(dir.file("sub/dir/.network_config_state.json")),
            "{\"certificate_id\":\"cert-1\",\"config_epoch\":7,\"config_hash\":\"abc\","
            "\"event_cursor\":12,\"schema\":\"velmo.storage.network-config-cursor.v1\"}\n");
  // The temporary name is the target name plus .tmp, and it must be gone after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub/dir/.network_config_state.json.tmp")));

  std::optional<NetworkConfigCursor> loaded = file.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->certificate_id, "cert-1");
  EXPECT_EQ(loaded->config_epoch, 7);
  EXPECT_EQ(loaded->config_hash, "abc");
  EXPECT_EQ(loaded->event_cursor, 12);
}

TEST(NetworkConfigCursorFile, LoadTable) {
  const std::string schema = "\"schema\":\"velmo.storage.network-config-cursor.v1\"";
  struct Row {
    const char* name;
    std::string content;  // empty: no file
    bool loads;
    std::int64_t epoch;
    std::int64_t cursor;
  };
  // Only the schema has to match. After that, quoted numbers are converted, a missing number
  // becomes -1 rather than 0, and text behind the closing brace is ignored. So 100000 open
  // brackets behind a whole object still load as epoch 2 and cursor -1, while the same nesting
  // inside the object is refused.
  const std::vector<Row> rows = {
      {"missing_file", "", false, 0, 0},
      {"not_json", "{oops", false, 0, 0},
      {"other_schema", "{\"schema\":\"v0\",\"config_epoch\":1}", false, 0, 0},
      {"no_schema", "{\"config_epoch\":1}", false, 0, 0},
      {"numbers_as_strings", "{" + schema + ",\"config_epoch\":\"4\",\"event_cursor\":\"9\"}", true, 4, 9},
      {"missing_numbers", "{" + schema + "}", true, -1, -1},
      {"trailing_content", "{" + schema + ",\"config_epoch\":2,\"event_cursor\":3} junk", true, 2, 3},
      {"nested_too_deep", "{" + schema + ",\"x\":" + std::string(100000, '[') + "}", false, 0, 0},
      {"deep_trailing_content", "{" + schema + ",\"config_epoch\":2}" + std::string(100000, '['),
       true, 2, -1},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string path = dir.file("cursor.json");
    if (!row.content.empty()) write_file(path, row.content);
    std::optional<NetworkConfigCursor> loaded = NetworkConfigCursorFile(path).load();
    ASSERT_EQ(loaded.has_value(), row.loads) << row.name;
    if (!loaded) continue;
    EXPECT_EQ(loaded->config_epoch, row.epoch) << row.name;
    EXPECT_EQ(loaded->event_cursor, row.cursor) << row.name;
  }
}

TEST(NetworkConfigCursorFile, EmptyPathNeitherReadsNorWrites) {
  NetworkConfigCursorFile file("");
  EXPECT_FALSE(file.load());
  EXPECT_EQ(file.persist(*initialised_state()), "");
}

TEST(NetworkConfigCursorFile, UncreatableDirectoryIsReportedAndRetriedLater) {
  TempDir dir;
  // A plain file in the place of a directory makes the creation fail even when the tests run as
  // root, which denied permissions would not.
  write_file(dir.file("blocker"), "x");
  NetworkConfigCursorFile file(dir.file("blocker/state.json"));
  std::string error = file.persist(*initialised_state());
  EXPECT_NE(error.find("cannot create directory"), std::string::npos) << error;

  // The same object is used again, so the failed attempt must leave nothing in it that blocks a
  // later one.
  std::filesystem::remove(dir.file("blocker"));
  EXPECT_EQ(file.persist(*initialised_state()), "");
  EXPECT_TRUE(file.load());
}

// Persists racing on several threads share one temporary name; each must
// land whole, and the file must end holding the newest state.
TEST(NetworkConfigCursorFile, ConcurrentPersistsNeverMixSnapshots) {
  TempDir dir;
  NetworkConfigCursorFile file(dir.file("state.json"));
  NetworkConfigRuntimeState state;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::int64_t i = 1; i <= 200; ++i) {
        // With t from 0 to 3 no two threads offer the same epoch: i = 1 gives 4 to 7, i = 200
        // gives 800 to 803.
        const std::int64_t epoch = i * 4 + t;
        // Hashes of different lengths make a mixed file visible.
        state.advance(epoch, std::string(static_cast<std::size_t>(epoch % 37 + 1), 'h'), epoch, "c");
        // advance() may have been refused because another thread is ahead; persist() then writes
        // the newer state and must still succeed.
        if (!file.persist(state).empty()) torn = true;
        if (!file.load()) torn = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  // The highest epoch is 803, whose hash has 803 % 37 + 1 = 27 letters. The thread that persists
  // last need not be the one that set it.
  EXPECT_EQ(read_file(dir.file("state.json")), network_config_cursor_text(state.snapshot()));
}

}  // namespace
}  // namespace qel::system
