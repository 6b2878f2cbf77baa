// The README's client example (examples/store_and_read.py) run as the README
// shows it, against the real node and the relay double, so that what a
// newcomer runs first stays true; and its exit status when the node refuses
// or is not there.

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_process.h"

namespace qel::test {
namespace {

struct ExampleRun {
  int exit_code = -1;
  std::string output;
};

ExampleRun run_example(std::uint16_t ws_port) {
  const std::string command = std::string(QEL_SOURCE_DIR) +
                              "/examples/store_and_read.py --url ws://127.0.0.1:" +
                              std::to_string(ws_port) + " 2>&1";
  ExampleRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

TEST(ClientExample, StoresReadsAndAppendsThroughTheRelayDouble) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  const ExampleRun run = run_example(node.ws_port());
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("written, read back, appended to and read again"), std::string::npos)
      << run.output;
}

TEST(ClientExample, ExitsNonZeroWhenRefusedOrUnreachable) {
  struct Case {
    const char* name;
    bool start_node;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      // A relay outside development mode refuses the write's validation.
      {"relay refuses", true, 1, "RELAY_REJECTED"},
      {"nothing listening", false, 2, "cannot talk to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProcess node(QEL_BIN_DIR);
    std::uint16_t port = pick_free_port();
    if (c.start_node) {
      ASSERT_EQ(node.start({.relay_dev_mode = false}), "");
      port = node.ws_port();
    }
    const ExampleRun run = run_example(port);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace qel::test
