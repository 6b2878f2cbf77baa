// The settings the entry point works out itself: configuration path choice,
// writer lock default, banner and the relay URL files.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/banner.h"
#include "app/entry_settings.h"
#include "app/url_files.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::app {
namespace {

using telemetry::testing::TempDir;
using telemetry::testing::exists;
using telemetry::testing::read_file;

// A null env and an empty one are different inputs, yet the rows below expect both to end in the
// default path.
struct PathCase {
  const char* name;
  std::vector<const char*> args;  // after the program name
  const char* env;                // QEL_STORAGE_CONFIG, null: unset
  const char* expected;
};

class ConfigurationPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ConfigurationPathTest, ArgumentThenEnvironmentThenDefault) {
  const PathCase& c = GetParam();
  // The program name counts as in main, so a row without arguments still passes an argc of 1, and
  // {"a.conf", "b.conf"} passes 3. No null ends the vector, so configuration_path must stay within
  // argc.
  std::vector<const char*> argv{"qel-storage-server"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // Stands in for the process environment and gives null for other names, so looking up a
  // different variable would fail the row that expects e.conf.
  const EnvLookup env = [&c](const char* name) {
    return std::string(name) == "QEL_STORAGE_CONFIG" ? c.env : nullptr;
  };
  EXPECT_EQ(configuration_path(static_cast<int>(argv.size()), argv.data(), env), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ConfigurationPathTest,
    ::testing::Values(
        PathCase{"ArgumentBeatsEnvironment", {"a.conf"}, "e.conf", "a.conf"},
        PathCase{"ExtraArgumentsIgnored", {"a.conf", "b.conf"}, nullptr, "a.conf"},
        PathCase{"EnvironmentWithoutArgument", {}, "e.conf", "e.conf"},
        PathCase{"EmptyEnvironmentGivesDefault", {}, "", "config/qel-storage.conf"},
        PathCase{"NothingGivesDefault", {}, nullptr, "config/qel-storage.conf"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first two rows differ only in a trailing slash and expect the same path, so joining must not
// double the slash. The third keeps a relative directory relative.
TEST(WriterLockDefault, JoinsRuntimeDirectoryUnderDataDir) {
  const std::map<std::string, std::string> cases{
      {"/srv/data", "/srv/data/runtime/active-writer.lock"},
      {"/srv/data/", "/srv/data/runtime/active-writer.lock"},
      {"./var/data", "./var/data/runtime/active-writer.lock"},
  };
  for (const auto& [data_dir, expected] : cases) {
    EXPECT_EQ(default_writer_lock_path(data_dir), expected) << data_dir;
  }
}

// Completes one Config twice. data_dir is set before the first call because the lock path is
// derived from it.
TEST(CompleteSettings, FillsOnlyAnEmptyWriterLockPathAndKeepsAConfiguredWalletId) {
  Config config;
  config.storage.data_dir = "/srv/data";
  config.wallet.wallet_id = "w-configured";
  complete_settings(config);
  EXPECT_EQ(config.runtime.writer_lock_path, "/srv/data/runtime/active-writer.lock");
  EXPECT_EQ(config.wallet.wallet_id, "w-configured");

  // A path outside data_dir makes the second call telling: deriving the lock path again would
  // bring back the one under /srv/data.
  config.runtime.writer_lock_path = "/run/qel/lock";
  complete_settings(config);
  EXPECT_EQ(config.runtime.writer_lock_path, "/run/qel/lock");
}

// No wallet id is configured here, so the file supplies it. Its second line checks that reading
// stops at the first line end and drops that line end.
TEST(CompleteSettings, WalletIdComesFromTheDataDirectoryFile) {
  TempDir dir;
  telemetry::testing::write_file(dir.file(".wallet_id"), "w-from-file\nsecond line\n");
  Config config;
  config.storage.data_dir = dir.path();
  complete_settings(config);
  EXPECT_EQ(config.wallet.wallet_id, "w-from-file");
}

// Related settings get different values, such as ports 4001 and 4002, so that two fields swapped
// in the banner change the text. relay.console_url stays unset.
Config banner_config() {
  Config config;
  config.domain = "node.example";
  config.ws_bind = "0.0.0.0";
  config.ws_port = 4001;
  config.health_bind = "127.0.0.1";
  config.health_port = 4002;
  config.relay.url = "https://relay.example";
  config.threads.file_pool = 6;
  config.runtime.slot = "blue";
  config.runtime.slot_role = "standby";
  config.storage.blocks_dir = "/srv/blocks";
  config.storage.data_dir = "/srv/data";
  return config;
}

const std::string kBox =
    "╔══════════════════════════════════════════╗\n"
    "║     QEL Storage Server v0.1.0            ║\n"
    "║     Protocol v3 (PQ) + v2 compat         ║\n"
    "╚══════════════════════════════════════════╝\n";

TEST(Banner, WithoutConsoleUrl) {
  std::ostringstream out;
  // The 3 is the I/O thread count, passed as an argument, whereas the file pool's 6 comes from the
  // configuration. Of the three build values, only the second and third appear in the expected
  // text.
  print_banner(out, banner_config(), 3, {"0.6.08.160417", "0123abcd", "2026-12-16T04:30:00+00:00"});
  EXPECT_EQ(out.str(), kBox +
                           "  Сборка:       0123abcd (2026-12-16T04:30:00+00:00)\n"
                           "  Домен:        node.example\n"
                           "  WS:           0.0.0.0:4001\n"
                           "  Health:       127.0.0.1:4002\n"
                           "  Relay API:    https://relay.example\n"
                           "  IO потоки:    3\n"
                           "  File pool:    6 потоков\n"
                           "  Slot:         blue (standby)\n"
                           "  Блоки:        /srv/blocks\n"
                           "  Данные:       /srv/data\n"
                           "\n");
}

TEST(Banner, ConsoleUrlAddsItsLineAfterTheRelay) {
  Config config = banner_config();
  config.relay.console_url = "https://console.example";
  std::ostringstream out;
  print_banner(out, config, 1, {});
  const std::string text = out.str();
  // Searching for the three lines as one string pins their order and that nothing stands between
  // them.
  EXPECT_NE(text.find("  Relay API:    https://relay.example\n"
                      "  Relay console: https://console.example\n"
                      "  IO потоки:    1\n"),
            std::string::npos)
      << text;
}

TEST(UrlFiles, RelayUrlWithoutLineEndAndConsoleFileOnlyWhileSet) {
  TempDir dir;
  RelayConfig relay;
  relay.url = "https://relay.example/api";
  write_url_files(relay, dir.path());
  EXPECT_EQ(read_file(dir.file("relay_url")), "https://relay.example/api");
  EXPECT_FALSE(exists(dir.file("relay_console_url")));

  // This URL is shorter than the first, 10 characters against 25, so overwriting the file without
  // truncating it would leave the old tail behind.
  relay.url = "https://r2";
  relay.console_url = "https://console.example";
  write_url_files(relay, dir.path());
  EXPECT_EQ(read_file(dir.file("relay_url")), "https://r2");
  EXPECT_EQ(read_file(dir.file("relay_console_url")), "https://console.example");

  // The console dropped from the configuration: no file names it any more.
  relay.console_url.clear();
  // The call before left relay_console_url on disk, so skipping the write is not enough: the file
  // has to be removed.
  write_url_files(relay, dir.path());
  EXPECT_FALSE(exists(dir.file("relay_console_url")));
}

TEST(UrlFiles, MissingDataDirectoryIsSkippedSilently) {
  TempDir dir;
  RelayConfig relay;
  relay.url = "https://relay.example";
  relay.console_url = "https://console.example";
  // Both URLs are set, so each file would have content to write. The call must neither throw nor
  // create the directory.
  write_url_files(relay, dir.file("absent"));
  EXPECT_FALSE(exists(dir.file("absent")));
}

}  // namespace
}  // namespace qel::app
