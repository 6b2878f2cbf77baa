// The real server started on loopback ports against the relay double: the
// loading line, the banner, the URL files, the configuration path, the
// merkle cache thread by role, and the start-ups that must fail with exit 1.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// A file that cannot be opened leaves the stream failed, so the range is empty and the result is
// "", the same as for an empty file. Callers can therefore poll a path before the server has
// created it.
std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The cache's log line can come before its files are on disk.
bool appears(const std::string& path) {
  // 500 rounds of 20 ms give a limit of about 10 s. A file that is already there costs no sleep,
  // and the check after the loop catches one that arrives during the last sleep.
  for (int i = 0; i < 500 && !exists(path); ++i) std::this_thread::sleep_for(20ms);
  return exists(path);
}

// The stdout of a node that started on `config_path`, up to its running line.
std::string expected_start_output(NodeProcess& node, const std::string& config_path,
                                  const std::string& console_line) {
  const std::string relay = node.relay().url();
  // The build's own stamp, as "/version" reports it.
  const auto version = nlohmann::json::parse(node.get("/version").body, nullptr, false);
  // Parsing runs with exceptions turned off, so a body that is not JSON yields a value that is not
  // an object and the build becomes "?". With commit "abc" and build_time "T" it is "abc (T)".
  const std::string build = version.is_object() ? version.value("commit", "?") + " (" +
                                                      version.value("build_time", "?") + ")"
                                                : "?";
  // The order of these lines is part of what the tests check. `console_line` brings its own
  // newline, so passing "" removes that row without leaving a blank one.
  return "Загрузка конфигурации: " + config_path + "\n" +
         "╔══════════════════════════════════════════╗\n"
         "║     QEL Storage Server v0.1.0            ║\n"
         "║     Protocol v3 (PQ) + v2 compat         ║\n"
         "╚══════════════════════════════════════════╝\n"
         "  Сборка:       " + build + "\n" +
         "  Домен:        storage.qel.network\n"
         "  WS:           127.0.0.1:" + std::to_string(node.ws_port()) + "\n" +
         "  Health:       127.0.0.1:" + std::to_string(node.health_port()) + "\n" +
         "  Relay API:    " + relay + "\n" + console_line +
         "  IO потоки:    2\n"
         "  File pool:    2 потоков\n"
         "  Slot:         single (active)\n"
         "  Блоки:        " + node.blocks_dir() + "\n" +
         "  Данные:       " + node.data_dir() + "\n" +
         "\n"
         "relay_client: 127.0.0.1:" + std::to_string(node.relay().port()) + "\n" +
         "WebSocket listener started on 127.0.0.1:" + std::to_string(node.ws_port()) + "\n" +
         "Сервер запущен (io=2, file_pool=2)\n";
}

TEST(NodeStartup, BannerUrlFileAndProbesWithoutConsoleUrl) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  ASSERT_TRUE(node.running()) << node.stderr_text();
  // A prefix match, because the server may print more after its running line.
  EXPECT_THAT(node.stdout_text(),
              StartsWith(expected_start_output(node, node.config_path(), "")));
  // The whole content is compared, so even a trailing newline in the file would fail this.
  EXPECT_EQ(file_contents(node.data_dir() + "/relay_url"), node.relay().url());
  EXPECT_FALSE(exists(node.data_dir() + "/relay_console_url"));
  EXPECT_EQ(node.get("/healthz").status, 200);
  EXPECT_EQ(node.get("/readyz").status, 200);
  EXPECT_TRUE(exists(node.data_dir() + "/runtime/active-writer.lock"));
}

TEST(NodeStartup, ConsoleUrlGetsItsBannerLineAndFile) {
  NodeProcess node(QEL_BIN_DIR);
  // The escaped quotes are part of the setting's value, while the banner and the file show the URL
  // without them.
  ASSERT_EQ(node.start({.settings = {{"relay.console_url", "\"https://console.test/x\""}}}), "");
  EXPECT_THAT(node.stdout_text(),
              StartsWith(expected_start_output(node, node.config_path(),
                                               "  Relay console: https://console.test/x\n")));
  EXPECT_EQ(file_contents(node.data_dir() + "/relay_console_url"), "https://console.test/x");
}

TEST(NodeStartup, ConfigurationPathFromEnvironmentAndDefault) {
  NodeProcess node(QEL_BIN_DIR);
  // First run only to start the relay double and learn the configuration.
  ASSERT_EQ(node.start({.args = {"absent.conf"}, .use_default_args = false}), "");
  // An empty string from start() does not mean that the server stays up: here it is returned and
  // the process still exits with 1. Waiting for that exit also frees `node` for the next start.
  ASSERT_EQ(node.wait_exit(), 1);
  const std::string config = node.config_text();

  // With no arguments given and the default ones off, the path has to come from the environment.
  ASSERT_EQ(node.start({.env = {"QEL_STORAGE_CONFIG=" + node.config_path()},
                        .use_default_args = false}),
            "");
  // Searching backwards from position 0 can match at index 0 or not at all, which makes this a
  // prefix test.
  EXPECT_EQ(node.stdout_text().rfind("Загрузка конфигурации: " + node.config_path() + "\n", 0),
            0u);
  EXPECT_TRUE(node.running());
  // The same object is started again below, so this process has to be gone first. SIGKILL ends it
  // at once, and its exit status is of no interest.
  node.signal(SIGKILL);
  node.wait_exit();

  std::filesystem::create_directories(node.path("config"));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(node.path("config/qel-storage.conf")) << config;
  // The variable is set but empty, which must lead to the default path just as if it were unset.
  // The expected loading line shows that path in its relative form.
  ASSERT_EQ(node.start({.env = {"QEL_STORAGE_CONFIG="}, .use_default_args = false}), "");
  EXPECT_THAT(node.stdout_text(),
              StartsWith(expected_start_output(node, "config/qel-storage.conf", "")));
}

TEST(NodeStartup, MissingRelayUrlIsFatal) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.with_relay = false}), "");
  EXPECT_EQ(node.wait_exit(), 1);
  // Equality rather than a prefix: the error must be all that reaches stderr.
  EXPECT_EQ(node.stderr_text(),
            "Фатальная ошибка: relay.url или STORAGE_RELAY_API_BASE_URL обязателен\n");
}

TEST(NodeStartup, WriterLockHeldByAnotherProcessIsFatal) {
  NodeProcess node(QEL_BIN_DIR);
  const std::string lock_path = node.path("held.lock");
  // lock_holder keeps the lock until its stdin closes.
  int to_holder[2];
  int from_holder[2];
  // Close-on-exec keeps these ends out of programs started later; an inherited write end would
  // hold the holder's stdin open. The copies that dup2 makes at 0 and 1 do not carry the flag, so
  // they survive the exec.
  ASSERT_EQ(::pipe2(to_holder, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_holder, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  // The child leaves this branch through exec or _exit, so it cannot run on as a second copy of
  // the test.
  if (holder == 0) {
    ::dup2(to_holder[0], 0);
    ::dup2(from_holder[1], 1);
    ::close(to_holder[1]);
    ::close(from_holder[0]);
    const std::string program = std::string(QEL_BIN_DIR) + "/lock_holder";
    ::execl(program.c_str(), program.c_str(), lock_path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_holder[0]);
  ::close(from_holder[1]);
  // Six bytes for the word and a zero that terminates it for the string comparison.
  char locked[7] = {};
  // Blocks until the holder reports its lock, so the server cannot start before it is held. If the
  // holder exits early, the read returns 0 instead of hanging, because the parent has closed its
  // own copy of the write end.
  ASSERT_EQ(::read(from_holder[0], locked, 6), 6);
  ASSERT_STREQ(locked, "locked");

  ASSERT_EQ(node.start({.settings = {{"runtime.writer_lock_path", "\"" + lock_path + "\""}}}),
            "");
  EXPECT_EQ(node.wait_exit(), 1);
  const std::string err = node.stderr_text();
  // The text after "busy: " is left open, and `err` is printed when the check fails.
  EXPECT_EQ(err.rfind("Фатальная ошибка: runtime control start failed: writer lock busy: ", 0),
            0u)
      << err;
  // The first newline is the last character, so the error is exactly one line. Empty text would
  // pass here, as both sides wrap to the same value, but the prefix check above rejects it.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  // The lock must be refused before the listener opens.
  EXPECT_EQ(node.stdout_text().find("WebSocket listener"), std::string::npos);

  ::close(to_holder[1]);
  ::close(from_holder[0]);
  // The wait can end because closing `to_holder[1]` above gave the holder end of file on its
  // stdin.
  int status = 0;
  ::waitpid(holder, &status, 0);
}

TEST(NodeStartup, WebSocketPortInUseIsFatalAfterTheEarlierComponentsStop) {
  NodeProcess node(QEL_BIN_DIR);
  // The context is never run: constructing the acceptor already binds the port and listens on it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                         node.ws_port()));
  // Not inherited by the relay double, which outlives this socket.
  ::fcntl(taken.native_handle(), F_SETFD, FD_CLOEXEC);
  // Named in the settings, the port is kept even though it is taken.
  ASSERT_EQ(node.start({.settings = {{"ws_port", std::to_string(node.ws_port())}}}), "");
  EXPECT_EQ(node.wait_exit(), 1);
  // The system's own error text follows this prefix and is not compared.
  const std::string prefix =
      "Фатальная ошибка: ws_listener: bind 127.0.0.1:" + std::to_string(node.ws_port()) + ": ";
  EXPECT_EQ(node.stderr_text().rfind(prefix, 0), 0u) << node.stderr_text();
  // The writer lock was released on the way out: a new node can take it.
  taken.close();
  ASSERT_EQ(node.start(), "");
  EXPECT_TRUE(node.running()) << node.stderr_text();
}

TEST(NodeStartup, MerkleCacheFilesOnlyWhileActiveWriter) {
  NodeProcess standby(QEL_BIN_DIR);
  std::filesystem::create_directories(standby.blocks_dir());
  ASSERT_EQ(standby.start({.settings = {{"runtime.slot_role", "\"standby\""}}}), "");
  NodeProcess active(QEL_BIN_DIR);
  std::filesystem::create_directories(active.blocks_dir());
  ASSERT_EQ(active.start(), "");

  // The log line is awaited first, then the files, each with its own time limit.
  EXPECT_TRUE(active.wait_for_stderr("merkle_cache: обновлён: activation"))
      << active.stderr_text();
  EXPECT_TRUE(appears(active.data_dir() + "/cache/merkle_status.json"));
  EXPECT_TRUE(appears(active.data_dir() + "/cache/merkle_roots.json"));

  // The standby node has had as long as the active one, plus a pass.
  std::this_thread::sleep_for(1500ms);
  // Without this, a standby that had crashed would pass the absence checks below.
  EXPECT_TRUE(standby.running());
  EXPECT_FALSE(exists(standby.data_dir() + "/cache/merkle_status.json"));
  EXPECT_FALSE(exists(standby.data_dir() + "/cache/merkle_roots.json"));
  EXPECT_EQ(standby.stderr_text().find("merkle_cache"), std::string::npos);
}

// The count in "host_stats.json" comes from the roots file through the
// merkle cache thread, which reads it on a standby too.
TEST(NodeStartup, HostStatsCountsTheBlocksOfTheRootsFile) {
  NodeProcess standby(QEL_BIN_DIR);
  std::filesystem::create_directories(standby.blocks_dir());
  std::filesystem::create_directories(standby.data_dir() + "/cache");
  // `roots` is empty and the other numbers are 1 and 9, so a reported 7 must come from the
  // `total_blocks` field and not from counting entries.
  std::ofstream(standby.data_dir() + "/cache/merkle_roots.json")
      << "{\"directories_count\":1,\"total_size\":9,\"total_blocks\":7,\"roots\":[]}";
  // A snapshot every second leaves room for several within the 5 s that the loop below allows.
  ASSERT_EQ(standby.start({.settings = {{"runtime.slot_role", "\"standby\""},
                                        {"telemetry.snapshot_interval_sec", "1"}}}),
            "");
  const std::string host_stats = standby.telemetry_dir() + "/host_stats.json";
  std::string text;
  // `text` starts empty, so at least one sleep and read take place. A missing or incomplete file
  // simply leads to another round, up to 250 of 20 ms.
  for (int i = 0; i < 250 && text.find("\"total_blocks\":7") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    text = file_contents(host_stats);
  }
  EXPECT_THAT(text, ::testing::HasSubstr("\"total_blocks\":7")) << standby.stderr_text();
}

}  // namespace
}  // namespace qel::test
