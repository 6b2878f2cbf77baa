#pragma once

// The storage node run as a separate program for end-to-end tests: a private
// temporary directory with the configuration, data, blocks and telemetry
// folders; free loopback ports; the relay double (bin/relay_double) in
// development mode unless told otherwise; the node's standard output and
// error captured to files; signals; and a small HTTP client for the health
// port. Everything is stopped and removed on destruction.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/relay_double_process.h"

namespace qel::test {

struct HttpReply {
  int status = 0;  // 0: no answer (connection refused, timeout)
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port; gives up after `timeout`.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {},
                       const std::string& body = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t pick_free_port();

struct NodeOptions {
  // Configuration keys as "section.key" (or "key" at the top level) with a
  // YAML value, e.g. {"runtime.slot_role", "\"standby\""}. They replace the
  // fixture's own settings of the same key; the value "~" leaves a key out.
  std::map<std::string, std::string> settings{};
  // Extra environment ("NAME=value"), in place of the test's own value of
  // the same name. The node otherwise sees the test's environment without
  // any STORAGE_*, VELMO_STORAGE_* or QEL_STORAGE_* variable.
  std::vector<std::string> env{};
  // Command-line arguments; by default the configuration file's path.
  std::vector<std::string> args{};
  bool use_default_args = true;
  // Start (once) the relay double and point relay.url and relay.ca_bundle
  // at it.
  bool with_relay = true;
  bool relay_dev_mode = true;
  // More arguments for the relay double when this start starts it.
  std::vector<std::string> relay_args{};
  // Wait for "Сервер запущен" (or the process's exit) before returning.
  bool wait_until_serving = true;
  std::chrono::milliseconds start_timeout = std::chrono::seconds(30);
  // When not 0, the node starts with this soft and hard RLIMIT_NOFILE.
  std::uint64_t open_files_limit = 0;
  // When not empty, the node enters this cgroup before it starts: its
  // "cgroup.procs" file (see MemoryCgroup).
  std::string cgroup_procs{};
};

class NodeProcess {
 public:
  // `bin_dir` holds qel-storage-server and relay_double (tests pass
  // QEL_BIN_DIR). Makes the temporary directory and picks the ports.
  explicit NodeProcess(std::string bin_dir);
  ~NodeProcess();  // kills the node if still running, stops the relay double
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Writes the configuration and runs <bin_dir>/qel-storage-server in the
  // temporary directory. Returns an empty string once the node serves (or,
  // without wait_until_serving, once it runs), else what went wrong, with
  // the node's output. A node that exits during start-up is no failure
  // here: check exit_code(). A node that could not bind its ports (another
  // process took them meanwhile) is started again on fresh ones, unless the
  // settings name the ports.
  std::string start(const NodeOptions& options = {});

  // Sends `signal_number` to the node.
  void signal(int signal_number);
  // Waits for the node to exit: its exit code, or -1 when it was killed by
  // a signal or is still running at the deadline.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The exit code once the node has exited (-1 otherwise); does not wait.
  int exit_code();
  bool running();

  // Waits until the node's standard output (or error) contains `text`.
  bool wait_for_stdout(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool wait_for_stderr(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string stdout_text() const;
  std::string stderr_text() const;

  // GET or POST on the node's health port.
  HttpReply get(const std::string& target) const;
  HttpReply post(const std::string& target,
                 const std::map<std::string, std::string>& headers = {}) const;

  // The node's process id while it runs (-1 before start).
  pid_t pid() const { return pid_; }
  std::uint16_t ws_port() const { return ws_port_; }
  std::uint16_t health_port() const { return health_port_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string data_dir() const { return path("data"); }
  std::string blocks_dir() const { return path("blocks"); }
  std::string telemetry_dir() const { return path("telemetry"); }
  std::string config_path() const { return path("node.conf"); }
  // The configuration text written by the last start().
  const std::string& config_text() const { return config_text_; }
  // The relay double (started by the first start() that wants one).
  RelayDoubleProcess& relay() { return relay_; }

  // The YAML text for `settings` over the fixture's defaults.
  std::string render_config(const std::map<std::string, std::string>& settings);

 private:
  void pick_ports();
  // Forks and execs the node with the configuration of `options`.
  std::string launch(const NodeOptions& options);
  // Waits for "Сервер запущен" or the node's exit.
  std::string wait_until_serving(std::chrono::milliseconds timeout);
  bool wait_for_text(const std::string& file, const std::string& text,
                     std::chrono::milliseconds timeout);
  bool reap(bool wait);

  const std::string bin_dir_;
  std::string dir_;
  std::uint16_t ws_port_ = 0;
  std::uint16_t health_port_ = 0;
  RelayDoubleProcess relay_;
  bool relay_started_ = false;
  std::string config_text_;
  pid_t pid_ = -1;
  int exit_status_ = -1;   // raw wait status once reaped
  bool exited_ = false;
};

}  // namespace qel::test
