/*
 * Runs the relay double as a child process and drives it over HTTP. start() spawns the program
 * with its standard output on a pipe and learns the two ports and the CA path from the lines it
 * prints. The control calls need the port found there, so they come after a successful start();
 * each opens a fresh connection through control() and judges the result by the status. stop() ends
 * and reaps the child.
 */
#include "tests/support/relay_double_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

extern char** environ;

namespace qel::test {
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// Reads one line from fd, giving up at the deadline.
bool read_line(int fd, std::string& line, std::chrono::steady_clock::time_point deadline) {
  line.clear();
  while (true) {
    // Worked out anew for each byte, so the deadline bounds the whole line and not a single wait.
    // Less than one millisecond left rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    // Reading one byte at a time leaves what follows the newline in the pipe for the next call. A
    // child that exits closes its end, read returns 0, and the caller stops waiting before the
    // deadline.
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// Searches from the right, because an IPv6 listen address has colons of its own. A line ending in
// ":4433" gives 4433.
std::uint16_t port_after_colon(const std::string& line) {
  return static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
}

}  // namespace

RelayDoubleProcess::~RelayDoubleProcess() { stop(); }

std::string RelayDoubleProcess::start(const std::string& program, const std::string& cert_dir,
                                      bool dev_mode, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {program, "--cert-dir", cert_dir};
  if (dev_mode) args.push_back("--dev");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not be changed or destroyed before
  // posix_spawn returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe. The parent closes its own copy
  // of that end after the spawn; otherwise it would never see end of file when the child exits.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns the error number itself. The pid goes back to -1 so that stop() has
  // nothing to signal.
  if (spawned != 0) {
    ::close(out[0]);
    pid_ = -1;
    return "cannot start " + program;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string line;
  std::string error;
  // One deadline of 20 seconds covers all the lines, and lines with other openings are skipped.
  // Both ports and the CA path are required, so extra_args that pass --cert, which suppresses the
  // CA line, make start() fail.
  while (read_line(out[0], line, deadline)) {
    if (line.rfind("relay_double listening on ", 0) == 0) port_ = port_after_colon(line);
    if (line.rfind("relay_double control on ", 0) == 0) control_port_ = port_after_colon(line);
    // 16 is the length of "relay_double ca ", so the rest of the line is the path, spaces
    // included.
    if (line.rfind("relay_double ca ", 0) == 0) ca_file_ = line.substr(16);
    if (port_ && control_port_ && !ca_file_.empty()) break;
  }
  // The program writes nothing more to stdout; closing our end is safe.
  ::close(out[0]);
  if (port_ && control_port_ && !ca_file_.empty()) return {};
  stop();
  return "relay_double did not report its ports";
}

// The guard matters because kill() with 0 or a negative pid addresses process groups. waitpid
// blocks until the child has gone and leaves no zombie; setting -1 makes a second call do nothing.
void RelayDoubleProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string RelayDoubleProcess::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// A failure to connect, write or read gives 0, which is no HTTP status, so callers need just one
// comparison. `response_body` is assigned only after a complete response.
int RelayDoubleProcess::control(const std::string& method, const std::string& target,
                                const std::string& body, std::string& response_body) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), control_port_), ec);
  if (ec) return 0;
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request, ec);
  if (ec) return 0;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec) return 0;
  response_body = std::move(response.body());
  return static_cast<int>(response.result_int());
}

bool RelayDoubleProcess::script(const std::string& path, const ScriptedAnswer& answer,
                                std::uint32_t times) {
  nlohmann::json body = answer.to_json();
  // The endpoint takes the path and the count from the same object as the answer fields, so both
  // are added to the answer's JSON.
  body["path"] = path;
  body["times"] = times;
  std::string ignored;
  return control("POST", "/script", body.dump(), ignored) == 204;
}

bool RelayDoubleProcess::clear_scripts() {
  std::string ignored;
  return control("DELETE", "/script", "", ignored) == 204;
}

nlohmann::json RelayDoubleProcess::requests() {
  std::string body;
  // Null tells a failed call apart from an empty array, which means that nothing was recorded.
  if (control("GET", "/requests", "", body) != 200) return nullptr;
  return nlohmann::json::parse(body, nullptr, false);
}

nlohmann::json RelayDoubleProcess::stats() {
  std::string body;
  if (control("GET", "/stats", "", body) != 200) return nullptr;
  return nlohmann::json::parse(body, nullptr, false);
}

bool RelayDoubleProcess::clear_requests() {
  std::string ignored;
  return control("DELETE", "/requests", "", ignored) == 204;
}

bool RelayDoubleProcess::close_connections() {
  std::string ignored;
  return control("POST", "/close-connections", "", ignored) == 204;
}

}  // namespace qel::test
