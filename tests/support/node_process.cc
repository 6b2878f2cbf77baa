/*
 * Runs the storage server as a child process in a temporary directory and talks to it over HTTP on
 * the loopback address. Starting renders a config, forks, and polls the child's captured standard
 * output until it reports serving or the child has ended, with new ports when the old ones were
 * taken. The child's state is pid_, exited_ and exit_status_: launch resets them and reap fills in
 * the end of the process, so questions about it go through reap. Destruction kills a child that
 * still runs before its directory is deleted.
 */
#include "tests/support/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

extern char** environ;

namespace qel::test {
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Variables with these prefixes in the test's own environment are not passed on, so the node sees
// only those a test gives in its options.
bool is_node_variable(const std::string& entry) {
  for (const char* prefix : {"STORAGE_", "VELMO_STORAGE_", "QEL_STORAGE_"}) {
    if (entry.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Whether `extra` sets the variable `entry` sets: the first of two is the
// one a program reads, so the test's own would win.
bool set_again(const std::string& entry, const std::vector<std::string>& extra) {
  // The "=" stays in the name, so "PORT=1" is matched by "PORT=2" but not by "PORTS=2".
  const std::string name = entry.substr(0, entry.find('=') + 1);
  return std::any_of(extra.begin(), extra.end(),
                     [&name](const std::string& other) { return other.rfind(name, 0) == 0; });
}

// Nothing is escaped, so the text must hold no quote or backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Blocks until the exchange ends. The reply is filled in only after the whole response was read,
// so a refused connection, a timeout or a broken answer all return it as it was constructed.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers,
                       const std::string& body, std::chrono::milliseconds timeout) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a caller's own Host header wins over the one above.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is set.
  request.prepare_payload();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  HttpReply reply;

  // Set once, so connecting, writing and reading share this one time limit. The stream applies it
  // to asynchronous operations only, which is why a blocking function uses them.
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                       [&](boost::beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, request, [&](boost::beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, response, [&](boost::beast::error_code ec, std::size_t) {
        if (ec) return;
        reply.status = static_cast<int>(response.result_int());
        reply.body = response.body();
      });
    });
  });
  // Returns when no handler is left to run, so the locals the handlers refer to outlive them.
  io.run();
  return reply;
}

std::uint16_t pick_free_port() {
  // Below the kernel's ephemeral range (32768 and up by default): a port
  // taken from there can meanwhile become the source port of some outgoing
  // connection, and the node's listener then fails to bind.
  static std::mt19937 generator(std::random_device{}());
  std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto port = static_cast<std::uint16_t>(below_ephemeral(generator));
    // Closed again at the end of each round, so a returned port was free at that moment but is not
    // reserved.
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  // After 64 failed draws the kernel chooses, even if that gives an ephemeral port.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

NodeProcess::NodeProcess(std::string bin_dir) : bin_dir_(std::move(bin_dir)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-node-XXXXXX").string();
  // mkdtemp writes the name it made into the pattern itself. On failure dir_ stays empty, which
  // start reports.
  if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  pick_ports();
}

void NodeProcess::pick_ports() {
  ws_port_ = pick_free_port();
  // The first port is not held while the second is drawn, so the same number can come up twice.
  do {
    health_port_ = pick_free_port();
  } while (health_port_ == ws_port_);
}

NodeProcess::~NodeProcess() {
  // The child may have ended unnoticed. Once it is reaped its pid can belong to another process,
  // so it is signalled only if this call finds it unreaped.
  if (pid_ > 0 && !reap(false)) {
    ::kill(pid_, SIGKILL);
    // Waits for the end, so the child no longer writes into the directory when it is removed
    // below.
    reap(true);
  }
  relay_.stop();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string NodeProcess::render_config(const std::map<std::string, std::string>& settings) {
  std::map<std::string, std::string> merged{
      {"ws_port", std::to_string(ws_port_)},
      {"health_port", std::to_string(health_port_)},
      {"storage.blocks_dir", quoted(blocks_dir())},
      {"storage.data_dir", quoted(data_dir())},
      {"telemetry.json_dir", quoted(telemetry_dir())},
      {"threads.io", "2"},
      {"threads.file_pool", "2"},
      // Keeps the wallet id hint lines out of standard error.
      {"wallet.wallet_id", "\"e2e-wallet\""},
  };
  if (relay_started_) {
    merged["relay.url"] = quoted(relay_.url());
    merged["relay.ca_bundle"] = quoted(relay_.ca_file());
  }
  // Applied last, so a test's settings override the defaults and the relay's values.
  for (const auto& [key, value] : settings) merged[key] = value;

  // Top-level keys first, then one mapping per section.
  std::string top;
  std::map<std::string, std::string> sections;
  for (const auto& [key, value] : merged) {
    // "~" leaves the key out of the config altogether, which is how a test drops a default.
    if (value == "~") continue;
    const std::size_t dot = key.find('.');
    if (dot == std::string::npos) {
      top += key + ": " + value + "\n";
    } else {
      // Only the first dot splits: "storage.data_dir" becomes "data_dir" indented under "storage",
      // and "a.b.c" would become "b.c" under "a".
      sections[key.substr(0, dot)] += "  " + key.substr(dot + 1) + ": " + value + "\n";
    }
  }
  std::string text = top;
  for (const auto& [section, body] : sections) text += section + ":\n" + body;
  return text;
}

std::string NodeProcess::start(const NodeOptions& options) {
  if (dir_.empty()) return "no temporary directory";
  if (options.with_relay && !relay_started_) {
    // Started at most once per object: later starts of the node reuse the same relay, and their
    // relay options have no effect.
    const std::string error = relay_.start(bin_dir_ + "/relay_double", path("relay-certs"),
                                           options.relay_dev_mode, options.relay_args);
    if (!error.empty()) return error;
    relay_started_ = true;
  }
  // Ports picked free can be taken by another test before the node binds
  // them: such a start is retried on fresh ports.
  const bool own_ports =
      options.settings.count("ws_port") == 0 && options.settings.count("health_port") == 0;
  for (int attempt = 1;; ++attempt) {
    std::string error = launch(options);
    if (!error.empty() || !options.wait_until_serving) return error;
    // Also "" when the node ended by itself, so a caller expecting it to run should check
    // running() or exit_code().
    error = wait_until_serving(options.start_timeout);
    const bool port_taken = exited_ && stderr_text().find("Address already in use") != std::string::npos;
    // At most five launches. Ports fixed by the test are not retried, since the config would carry
    // the same numbers again.
    if (!port_taken || !own_ports || attempt == 5) return error;
    pick_ports();
  }
}

std::string NodeProcess::launch(const NodeOptions& options) {
  config_text_ = render_config(options.settings);
  // Written on each launch, so ports picked anew reach the node. The temporary stream closes the
  // file at the end of this statement, before the fork.
  std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << config_text_;

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  const std::string binary = bin_dir_ + "/qel-storage-server";
  std::vector<std::string> args{binary};
  if (options.use_default_args) args.push_back(config_path());
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_node_variable(*entry) && !set_again(*entry, options.env)) env.emplace_back(*entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, and envp's into env, so neither vector may
  // change from here to execve.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string out_path = path("node.stdout");
  const std::string err_path = path("node.stderr");

  // Emptied here, not only in the child, so that waiting below never reads
  // the output of an earlier run.
  std::ofstream(out_path, std::ios::trunc);
  std::ofstream(err_path, std::ios::trunc);
  // The state of the previous child is overwritten here, so it must have been reaped before
  // another launch.
  exited_ = false;
  exit_status_ = -1;
  pid_ = ::fork();
  if (pid_ == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed step ends the child with 127, the same code as a failed execve. _exit skips the
    // exit handlers and stream buffers copied from the test process.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(dir_.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.open_files_limit != 0) {
      // Soft and hard limit are both set, so an unprivileged node cannot raise its own limit
      // again.
      const rlimit files{options.open_files_limit, options.open_files_limit};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
    }
    // Entered before execve, so the node's memory counts against the limit from its first
    // instruction.
    if (!options.cgroup_procs.empty()) {
      // "0": the writing process itself.
      const int procs = ::open(options.cgroup_procs.c_str(), O_WRONLY);
      if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(127);
      ::close(procs);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // pid_ is then -1, which signal, reap and running treat as no child.
  if (pid_ < 0) return "fork failed";
  return {};
}

std::string NodeProcess::wait_until_serving(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (stdout_text().find("Сервер запущен") != std::string::npos) return {};
    // Checked after the output, so a child that has ended stops the waiting at once instead of
    // using up the timeout.
    if (!running()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "node did not start in time; stdout:\n" + stdout_text() + "\nstderr:\n" + stderr_text();
}

void NodeProcess::signal(int signal_number) {
  if (pid_ > 0 && !exited_) ::kill(pid_, signal_number);
}

bool NodeProcess::reap(bool wait) {
  // waitpid hands out an ended child's status only once, so it is remembered and later calls
  // answer from here.
  if (exited_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG the result is 0 while the child still runs, which the next line reports as not
  // ended.
  const pid_t done = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  if (done != pid_) return false;
  exited_ = true;
  exit_status_ = status;
  return true;
}

int NodeProcess::exit_code() {
  if (!reap(false)) return -1;
  // -1 stands for a child ended by a signal as well as for one still running: after SIGKILL, reap
  // is true but WIFEXITED is false.
  return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
}

bool NodeProcess::running() { return pid_ > 0 && !reap(false); }

int NodeProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Reaping comes before the deadline check, so a child that has already ended gives its code even
  // with a zero timeout.
  while (!reap(false)) {
    if (pid_ <= 0 || Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_code();
}

bool NodeProcess::wait_for_text(const std::string& file, const std::string& text,
                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The whole file is read each time, so text that arrives in two writes is still found, and a
    // zero timeout still looks once.
    if (read_file(file).find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool NodeProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_text(path("node.stdout"), text, timeout);
}

bool NodeProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_text(path("node.stderr"), text, timeout);
}

std::string NodeProcess::stdout_text() const { return read_file(path("node.stdout")); }
std::string NodeProcess::stderr_text() const { return read_file(path("node.stderr")); }

HttpReply NodeProcess::get(const std::string& target) const {
  // Goes to the picked port: a health_port given in the settings changes the config but not
  // health_port_.
  return http_request(health_port_, "GET", target);
}

HttpReply NodeProcess::post(const std::string& target,
                            const std::map<std::string, std::string>& headers) const {
  return http_request(health_port_, "POST", target, headers);
}

}  // namespace qel::test
