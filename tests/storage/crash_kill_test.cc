// Runs the crash writer child, kills it with SIGKILL at a random moment,
// recovers the store in this process and checks every acknowledged write;
// repeated over many cycles on the same directories. QEL_CRASH_CYCLES sets
// the number of cycles (default 12).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/content_hash.h"
#include "tests/storage/crash_payload.h"
#include "tests/storage/store_fixture.h"

extern char** environ;

namespace qel::storage {
namespace {

struct Ack {
  std::uint64_t generation = 0;
  std::string head;
  std::string tag;
};

int cycles_from_environment() {
  const char* value = std::getenv("QEL_CRASH_CYCLES");
  int cycles = value ? std::atoi(value) : 0;
  return cycles > 0 ? cycles : 12;
}

// Starts the child, lets it run for `run_for` after it is ready, kills it and
// returns everything it printed.
std::string run_and_kill(const std::vector<std::string>& args, std::chrono::milliseconds run_for) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  std::string output;
  auto deadline = std::chrono::steady_clock::time_point::max();
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{pipe_fds[0], POLLIN, 0};
    if (::poll(&fd, 1, 5) > 0) {
      ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    if (deadline == std::chrono::steady_clock::time_point::max() &&
        output.find("ready\n") != std::string::npos) {
      deadline = std::chrono::steady_clock::now() + run_for;
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  return output;
}

TEST(CrashKillTest, AcknowledgedWritesSurviveKillNine) {
  test::StoreFixture fixture;
  const std::string program = std::string(QEL_BIN_DIR) + "/store_crash_writer";
  ASSERT_TRUE(fs::exists(program)) << program;
  std::map<std::string, Ack> acked;  // latest acknowledged write per block
  std::mt19937 random(std::random_device{}());
  const int cycles = cycles_from_environment();
  std::size_t total_acks = 0;

  for (int cycle = 0; cycle < cycles; ++cycle) {
    auto run_for = std::chrono::milliseconds(20 + random() % 400);
    std::string output = run_and_kill(
        {program, fixture.config().blocks_dir, fixture.data_dir(), std::to_string(cycle)}, run_for);
    ASSERT_NE(output.find("ready\n"), std::string::npos) << "cycle " << cycle;
    std::istringstream lines(output);
    std::string word;
    while (lines >> word) {
      if (word != "ack") continue;
      std::string id;
      Ack ack;
      lines >> id >> ack.generation >> ack.head >> ack.tag;
      if (ack.generation > acked[id].generation) acked[id] = ack;
      ++total_acks;
    }

    fixture.open();  // recovery in this process
    for (const auto& [id, ack] : acked) {
      const std::string label = "cycle " + std::to_string(cycle) + " block " + id;
      ReadResult read = fixture.store().do_read(id);
      ASSERT_TRUE(read.ok) << label;
      EXPECT_EQ(read.manifest.head_hash, sha3_256_hex(read.data)) << label;
      EXPECT_GE(read.manifest.generation, ack.generation) << label;
      if (read.manifest.generation == ack.generation) {
        EXPECT_EQ(read.manifest.head_hash, ack.head) << label;
        EXPECT_EQ(read.data, test::crash_payload(ack.tag)) << label;
      } else {
        // A later write that finished on disk without its answer: whole.
        EXPECT_EQ(read.data, test::crash_payload(test::crash_payload_tag(read.data))) << label;
      }
      EXPECT_TRUE(fixture.store().do_scrub(id).ok) << label;
    }
    std::error_code ec;  // no blocks directory yet when killed before the first write
    for (const auto& entry : fs::recursive_directory_iterator(fixture.config().blocks_dir, ec)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
          << entry.path();
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(total_acks, 0u);
  RecordProperty("acknowledged_writes", static_cast<int>(total_acks));
}

}  // namespace
}  // namespace qel::storage
