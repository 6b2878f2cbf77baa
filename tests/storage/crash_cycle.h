#pragma once

// Helpers of the kill -9 tests: run a child program, let it work for a while
// after it prints "ready", kill it with SIGKILL and collect what it printed;
// then check that recovery left nothing temporary among the blocks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/storage/recovery_checks.h"

extern char** environ;

namespace qel::storage::test {

// QEL_CRASH_CYCLES sets the number of kill cycles (default 12).
inline int crash_cycles_from_environment() {
  const char* value = std::getenv("QEL_CRASH_CYCLES");
  int cycles = value ? std::atoi(value) : 0;
  return cycles > 0 ? cycles : 12;
}

// Starts the child, lets it run for `run_for` after it is ready, kills it and
// returns everything it printed.
inline std::string run_and_kill(const std::vector<std::string>& args,
                                std::chrono::milliseconds run_for) {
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

// No ".tmp." name is left under the blocks directory (which may not exist
// yet when the child was killed before its first change).
inline void expect_no_temporary_files(const std::string& blocks_dir) {
  expect_no_temporaries(blocks_dir, "after recovery");
}

}  // namespace qel::storage::test
