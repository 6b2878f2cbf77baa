// A stop is prompt and final: SIGTERM or SIGINT at any moment of the start
// is a drain and exit 0 (the signal waits for the drain's handler); while the
// node stops, no admin command takes the writer lock back; and of two
// writers started on one store at the same instant, the one refused names
// the live holder's pid.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/shared_store_nodes.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Waits until the node holds SIGINT and SIGTERM (its first act, before any
// initialiser: /proc/<pid>/status shows them in SigBlk), at most 10 s. A
// signal before that, while the system's loader still maps the program,
// takes the system's default.
bool wait_until_signals_held(pid_t pid) {
  constexpr unsigned long long kHeld = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) & kHeld) == kHeld) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Files left by writes that never ended: "<name>.<digits>" temporaries of
// the atomic replaces, "*.tmp*", the merkle cache's.
std::vector<std::string> temporary_files(const std::vector<std::string>& roots) {
  std::vector<std::string> found;
  for (const std::string& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.rfind("merkle_roots.json.", 0) == 0 ||
          name.rfind("merkle_status.json.", 0) == 0 ||
          name.find(".processing.") != std::string::npos) {
        found.push_back(it->path().string());
      }
    }
  }
  return found;
}

TEST(NodeStop, ASignalAtAnyMomentOfTheStartIsADrainWithExitZero) {
  struct Row {
    int delay_ms;  // after the node holds the signals
    int signal_number;
  };
  const Row rows[] = {{0, SIGTERM}, {20, SIGTERM}, {50, SIGINT}, {100, SIGTERM}, {300, SIGTERM}};
  for (const Row& row : rows) {
    NodeProcess node(QEL_BIN_DIR);
    ASSERT_EQ(node.start({.wait_until_serving = false}), "");
    ASSERT_TRUE(wait_until_signals_held(node.pid())) << row.delay_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(row.delay_ms));
    node.signal(row.signal_number);
    EXPECT_EQ(node.wait_exit(std::chrono::seconds(60)), 0)
        << row.delay_ms << " ms\n"
        << node.stdout_text() << node.stderr_text();
    const std::string out = node.stdout_text();
    EXPECT_NE(out.find("\nСигнал " + std::to_string(row.signal_number) + ", drain...\n"),
              std::string::npos)
        << row.delay_ms << " ms: " << out;
    EXPECT_NE(out.find("Сервер остановлен.\n"), std::string::npos) << row.delay_ms << " ms";
    EXPECT_EQ(temporary_files({node.data_dir(), node.blocks_dir()}),
              std::vector<std::string>{})
        << row.delay_ms << " ms";
  }
}

TEST(NodeStop, CancelAndPromoteWhileStoppingAreRefused) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start({.settings = admin_settings()}), "");
  node.signal(SIGTERM);
  ASSERT_TRUE(node.wait_for_stdout("\nСигнал 15, drain...\n")) << node.stdout_text();
  for (const char* target : {"/internal/drain/cancel", "/internal/promote"}) {
    const json refused = admin(node, target);
    EXPECT_EQ(refused["http_status"], 409) << target << ": " << refused;
    EXPECT_EQ(refused.value("error", ""), "stopping: the node is shutting down; a stop is final")
        << refused;
    EXPECT_EQ(refused.value("writer_locked", true), false) << refused;
  }
  // Still refused a while later: no change is taken for the rest of the drain.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(admin(node, "/internal/drain/cancel")["http_status"], 409);
  EXPECT_EQ(node.wait_exit(std::chrono::seconds(30)), 0) << node.stderr_text();
}

// Two writers started at once on one store: exactly one serves, and the
// other's refusal names the pid of the one that holds the store.
TEST(NodeStop, OfTwoWritersStartedAtOnceTheRefusedOneNamesTheLiveHolder) {
  for (int round = 0; round < 20; ++round) {
    NodeProcess first(QEL_BIN_DIR);
    NodeProcess second(QEL_BIN_DIR);
    auto settings = admin_settings();
    settings["storage.data_dir"] = "\"" + first.data_dir() + "\"";
    settings["storage.blocks_dir"] = "\"" + first.blocks_dir() + "\"";
    // No relay double to wait for: the two starts are a fork apart.
    settings["relay.url"] = "\"https://127.0.0.1:1\"";
    const NodeOptions options{.settings = settings, .with_relay = false,
                              .wait_until_serving = false};
    ASSERT_EQ(first.start(options), "");
    ASSERT_EQ(second.start(options), "");
    NodeProcess* refused = nullptr;
    NodeProcess* holder = nullptr;
    ASSERT_TRUE(eventually([&] {
      if (!first.running()) refused = &first, holder = &second;
      else if (!second.running()) refused = &second, holder = &first;
      return refused != nullptr;
    }, std::chrono::seconds(30)))
        << first.stderr_text() << second.stderr_text();
    EXPECT_EQ(refused->wait_exit(), 1);
    EXPECT_NE(refused->stderr_text().find("store root busy: storage.data_dir \"" +
                                          first.data_dir() + "\" is held by another writer (pid " +
                                          std::to_string(holder->pid()) + ")"),
              std::string::npos)
        << round << ": " << refused->stderr_text();
    EXPECT_TRUE(holder->running()) << holder->stderr_text();
  }
}

}  // namespace
}  // namespace qel::test
