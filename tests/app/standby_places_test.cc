// A standby's telemetry directory must lie outside the store's roots,
// however the paths are spelt.

#include "app/standby_places.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace qel::app {
namespace {

TEST(StandbyPlaces, ATelemetryDirectoryInsideARootIsRefused) {
  struct Row {
    const char* telemetry;
    const char* refused_root;  // "" when allowed
  };
  const Row rows[] = {
      {"var/data/telemetry", "storage.data_dir \"var/data\""},
      {"var/./data/", "storage.data_dir \"var/data\""},
      {"var/blocks/t/../telemetry", "storage.blocks_dir \"var/blocks\""},
      {"var/telemetry", ""},
      {"var/data2/telemetry", ""},
      {"var/data/../telemetry", ""},
  };
  for (const Row& row : rows) {
    Config config;
    config.storage.data_dir = "var/data";
    config.storage.blocks_dir = "var/blocks";
    config.telemetry.json_dir = row.telemetry;
    const std::string refusal = standby_telemetry_refusal(config);
    if (std::string(row.refused_root).empty()) {
      EXPECT_EQ(refusal, "") << row.telemetry;
    } else {
      EXPECT_EQ(refusal, "telemetry.json_dir \"" + std::string(row.telemetry) + "\" lies inside " +
                             row.refused_root +
                             ": a standby writes nothing there until promoted; give it a "
                             "telemetry directory of its own")
          << row.telemetry;
    }
  }
}

// Compared by identity too: a telemetry directory that reaches a root
// through a link (to the root, to a directory inside it, or to a directory
// not made yet inside it) lies inside it; one whose link leads elsewhere does
// not. A bind mount shows its source's device and inode and is caught the
// same way (checked by hand where mounts are allowed).
TEST(StandbyPlaces, ATelemetryDirectoryReachingARootThroughALinkIsRefused) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(::testing::TempDir()) / ("standby_places_" +
                                                          std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "store/data/inner");
  fs::create_directories(base / "store/blocks");
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "store/data", base / "data-alias");
  fs::create_directory_symlink(base / "store/data/inner", base / "inner-alias");
  fs::create_directory_symlink(base / "elsewhere", base / "elsewhere-alias");
  const struct {
    std::string telemetry;
    const char* refused_key;  // "" when allowed
  } rows[] = {
      {(base / "data-alias").string(), "storage.data_dir"},
      {(base / "data-alias/telemetry").string(), "storage.data_dir"},
      {(base / "inner-alias").string(), "storage.data_dir"},
      {(base / "inner-alias/not/made/yet").string(), "storage.data_dir"},
      {(base / "elsewhere-alias/telemetry").string(), ""},
      {(base / "elsewhere").string(), ""},
  };
  for (const auto& row : rows) {
    Config config;
    config.storage.data_dir = (base / "store/data").string();
    config.storage.blocks_dir = (base / "store/blocks").string();
    config.telemetry.json_dir = row.telemetry;
    const std::string refusal = standby_telemetry_refusal(config);
    if (std::string(row.refused_key).empty()) {
      EXPECT_EQ(refusal, "") << row.telemetry;
    } else {
      EXPECT_EQ(refusal.rfind("telemetry.json_dir \"" + row.telemetry + "\" lies inside " +
                                  row.refused_key + " \"" + config.storage.data_dir + "\"",
                              0),
                0u)
          << row.telemetry << ": " << refusal;
    }
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace qel::app
