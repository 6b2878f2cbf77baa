// The server binary's configuration path choice and fatal start-up line,
// checked by running it as a child process with a controlled environment.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/config_test_fixture.h"

namespace qel {
namespace {

using testing::ConfigTempDir;

// exit_code keeps -1 when the fork or the wait fails or a signal kills the child, so a run that
// never exited normally cannot match an expected code.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the server in `cwd` with only `env` (plus PATH) in its environment.
RunResult run_server(const ConfigTempDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  const std::string binary = std::string(QEL_BIN_DIR) + "/qel-storage-server";
  const std::string out_path = dir.file("stdout.txt");
  const std::string err_path = dir.file("stderr.txt");
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, so the vector must be complete before the loop and must
  // not change until execve has run. The same holds for envp and env_text.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  env_text.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The files are opened before chdir. O_TRUNC empties what an earlier run in the same directory
    // left, since one test may start the server twice.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and buffered output copied from the test process. Code 127
    // differs from the 1 that the tests expect.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(dir.path().c_str()) != 0) {
      ::_exit(127);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  RunResult result;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  result.out = read_all(out_path);
  result.err = read_all(err_path);
  return result;
}

class ConfigEntryTest : public ::testing::Test {
 protected:
  // Expects the loading line for `path` and a fatal load error naming it.
  void expect_load_failure(const RunResult& run, const std::string& path) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "Загрузка конфигурации: " + path + "\n");
    // rfind with position 0 matches only at the start of the text. What follows the prefix is left
    // unchecked.
    EXPECT_EQ(run.err.rfind("Фатальная ошибка: Ошибка загрузки конфига " + path + ": ", 0),
              0u)
        << run.err;
  }

  ConfigTempDir dir_;
};

// Neither file is created, so loading fails and the message shows which path was chosen.
TEST_F(ConfigEntryTest, PathComesFromTheArgumentBeforeTheEnvironment) {
  expect_load_failure(
      run_server(dir_, {"from-arg.conf"}, {"QEL_STORAGE_CONFIG=from-env.conf"}),
      "from-arg.conf");
}

TEST_F(ConfigEntryTest, PathComesFromTheEnvironmentWithoutAnArgument) {
  expect_load_failure(run_server(dir_, {}, {"QEL_STORAGE_CONFIG=from-env.conf"}),
                      "from-env.conf");
}

TEST_F(ConfigEntryTest, EmptyOrMissingEnvironmentGivesTheDefaultPath) {
  // A variable that is set but empty counts as unset. The relative default path is looked up in
  // the temporary directory, because the child has changed into it.
  expect_load_failure(run_server(dir_, {}, {"QEL_STORAGE_CONFIG="}),
                      "config/qel-storage.conf");
  expect_load_failure(run_server(dir_, {}, {}), "config/qel-storage.conf");
}

TEST_F(ConfigEntryTest, LoaderMessageFollowsTheFatalPrefix) {
  // This file can be read but names no relay, so the message has no path prefix.
  const std::string path = dir_.write("norelay.conf", "domain: d.example\n");
  const RunResult run = run_server(dir_, {path}, {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "Фатальная ошибка: relay.url или STORAGE_RELAY_API_BASE_URL обязателен\n");
}

}  // namespace
}  // namespace qel
