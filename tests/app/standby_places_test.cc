// A standby's telemetry directory must lie outside the store's roots,
// however the paths are spelt.

#include "app/standby_places.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qel::app
