/*
 * Runs a program and collects its standard output through a pipe. The parent alternates poll and
 * read until the output ends or the time is up, then reaps the child. The exit status is not
 * passed on, so an empty result can also come from a program that ran and printed nothing.
 */
#include "telemetry/command_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace qel::telemetry {
namespace {

// The parent's environment with LC_ALL=C, so tool output is not localised.
std::vector<std::string> c_locale_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An inherited LC_ALL is left out, so the one added below is the only entry; 7 is the length
    // of "LC_ALL=".
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// The pointers lead into the strings' own buffers, so `strings` must stay alive and unchanged
// while they are used. The closing null marks the end of the array for the spawn call.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string command_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           std::size_t max_bytes) {
  if (argv.empty()) return {};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = c_locale_environment();
  auto arg_ptrs = c_strings(args);
  auto env_ptrs = c_strings(env);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(),
                                env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return {};
  }

  // A hung tool must not hold the I/O thread that samples: wait at most
  // `timeout` for its output to end, then kill it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    // Past the deadline the wait is 0, never negative, which poll would take as no limit.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of output shows only once every write end is closed, hence the parent's close of its own
    // copy after the spawn.
    if (n <= 0) break;
    // Past the limit keep draining so the child is not blocked on a full pipe.
    if (out.size() < max_bytes) out.append(buffer, std::min<std::size_t>(n, max_bytes - out.size()));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child, killed or not, so that no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace qel::telemetry
