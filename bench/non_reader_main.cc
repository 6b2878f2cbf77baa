// Drives a running node with clients that do not take their replies, while
// one well-behaved client writes a 64 KiB block every half second:
//
//   reads       N connections with a 4 KiB receive buffer each send R "read"
//               requests for one 4 MiB block and never read;
//   heartbeats  N connections each send R heartbeats whose message id is
//               --size bytes and never read;
//   pipelined   N connections each send two reads of one --size block and
//               two writes of --size bodies at once, then read the four
//               replies (a client that reads only once it has sent).
//   large_reads N connections, each from its own address (127.0.1.x), send
//               R reads of one --size block and never read; meanwhile one
//               client writes 64 KiB and another 8 MiB blocks one after the
//               other and a third pings, each also alone first as the
//               baseline. Prints the node's anonymous resident memory
//               (RssAnon) before and at its peak, and the honest requests'
//               median and longest times with and without the load, and
//               pass=1 when every loaded request was answered (stored,
//               or refused SERVICE_UNAVAILABLE for the node's budget)
//               within 10 times its kind's unloaded median plus 5 s.
//   large_batches as large_reads, each connection opening R read batches
//               of 64 items of the block and never acknowledging a frame.
//   nonacking_batches as large_batches, but each connection reads what it
//               is sent (so it answers the node's pings) and still never
//               acknowledges a frame.
//   For these three, --addresses A puts the N connections on A addresses
//   (default: each its own), and the honest requests go on, one after the
//   other, until --hold ends; pass=1 also needs at least 95 % of each kind
//   of honest write stored.
//
// Prints one line of key=value pairs: when the node closed each connection
// (seconds from the first requests, from the node's sockets in /proc; "open"
// when still open at the end of --hold),
// how the pipelining clients fared, and the well-behaved client's write
// times (median and largest, in seconds) and how many were answered.

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "tests/support/socket_count.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kReadBlock = "00000000000000c4";
constexpr std::size_t kHonestBytes = 64 * 1024;

struct Options {
  std::string port = "38991";
  int pid = 0;
  std::string scenario;
  unsigned connections = 1;
  unsigned requests = 12;
  std::size_t size = 4 << 20;
  double hold_seconds = 45;
  unsigned addresses = 0;  // 0: each connection its own
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Connection {
 public:
  Connection(const std::string& port, int receive_buffer = 0, const std::string& from = "")
      : ws_(ioc_) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    if (receive_buffer != 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    if (!from.empty()) socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"),
                    static_cast<unsigned short>(std::stoul(port))});
    ws_.read_message_max(32 << 20);
    ws_.handshake("127.0.0.1", "/");
    local_port_ = socket.local_endpoint().port();
  }

  void send(const json& message) {
    const std::string text = message.dump();
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  // The next text reply, or null at the close or after `timeout`.
  // Kept from the connect: the socket may be closed by now.
  std::uint16_t local_port() const { return local_port_; }

  // Reads and drops every message until the connection ends (pings are
  // answered meanwhile).
  void drain() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) {
      buffer.clear();
      ws_.read(buffer, ec);
    }
  }

  json read_json(std::chrono::seconds timeout) {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(timeout);
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return nullptr;
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::uint16_t local_port_ = 0;
};

json write_request(const std::string& block_id, std::size_t size, char fill) {
  return {{"action", "write"},
          {"protocol", "v3"},
          {"block_id", block_id},
          {"nonce_id", "non-reader-nonce"},
          {"signature", "YmVuY2gtc2lnbmF0dXJl"},
          {"auth_kind", "block_sig"},
          {"data_b64", qel::protocol::base64_encode(std::vector<std::uint8_t>(size, fill))}};
}

json read_request(const std::string& block_id) {
  return {{"action", "read"}, {"protocol", "v3"}, {"block_id", block_id}, {"nonce_id", "n"}};
}

json read_batch_request(const std::string& batch_id, const std::string& block_id) {
  json requests = json::array();
  for (int i = 0; i < 64; ++i) {
    requests.push_back({{"request_id", std::to_string(i)}, {"block_id", block_id}});
  }
  return {{"action", "read_batch"}, {"protocol", "v3"}, {"batch_id", batch_id},
          {"nonce_id", "n"},        {"requests", requests}};
}

bool is_ok(const json& reply) {
  return reply.is_object() && reply.value("status", "") == "ok";
}

// The well-behaved client's write times, or -1 for a write that got no
// reply (still waiting counts so at the end), and how each of the
// scenario's pipelining clients fared.
struct Outcomes {
  std::mutex mutex;
  std::vector<double> times;
  bool waiting = false;
  std::vector<std::string> pipelined;
};

// A 64 KiB write every half second until the end.
void honest_writes(const Options& options, Outcomes& honest) {
  Connection connection(options.port);
  for (int i = 0;; ++i) {
    const auto start = Clock::now();
    char block[17];
    std::snprintf(block, sizeof(block), "00000000%08x", 0xe000 + i);
    {
      std::lock_guard<std::mutex> lock(honest.mutex);
      honest.waiting = true;
    }
    connection.send(write_request(block, kHonestBytes, 'h'));
    const json reply = connection.read_json(std::chrono::seconds(150));
    {
      std::lock_guard<std::mutex> lock(honest.mutex);
      honest.waiting = false;
      honest.times.push_back(is_ok(reply) ? seconds_since(start) : -1);
    }
    if (!is_ok(reply)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// The node's anonymous resident memory in MiB (RssAnon), or -1.
double anon_mib(int pid) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::sscanf(line, "RssAnon: %lf kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib < 0 ? -1 : kib / 1024;
}

// One kind of honest request, one after the other until `until` (or
// `count` of them): the seconds of each answered ok, of each refused for
// the node's budget (SERVICE_UNAVAILABLE: answered, not stored), and how
// many got no answer or another (the first such ends the run).
struct Answers {
  std::vector<double> ok;
  std::vector<double> unavailable;
  unsigned failed = 0;
};

Answers honest_requests(const Options& options, const json& request, const std::string& expect,
                        int count, Clock::time_point until) {
  Answers answers;
  try {
    Connection connection(options.port);
    for (int i = 0; i < count && Clock::now() < until; ++i) {
      const auto start = Clock::now();
      connection.send(request);
      const json reply = connection.read_json(std::chrono::seconds(150));
      const bool ok = reply.is_object() &&
                      (reply.value("status", "") == "ok" || reply.value("action", "") == expect);
      if (ok) {
        answers.ok.push_back(seconds_since(start));
      } else if (reply.is_object() && reply.contains("error") &&
                 reply["error"].value("code", "") == "SERVICE_UNAVAILABLE") {
        answers.unavailable.push_back(seconds_since(start));
      } else {
        ++answers.failed;
        break;
      }
    }
  } catch (const std::exception&) {
    ++answers.failed;
  }
  return answers;
}

std::string times_text(const char* name, const Answers& answers) {
  std::vector<double> times = answers.ok;
  std::ostringstream out;
  out.precision(3);
  std::sort(times.begin(), times.end());
  out << name << "=" << times.size() << "ok/" << answers.unavailable.size() << "unavailable/"
      << answers.failed << "failed";
  if (!times.empty()) out << ",median_s=" << times[times.size() / 2] << ",max_s=" << times.back();
  if (!answers.unavailable.empty()) {
    out << ",unavailable_max_s="
        << *std::max_element(answers.unavailable.begin(), answers.unavailable.end());
  }
  return out.str();
}

// Each kind's answers in one honest round: 64 KiB writes, 8 MiB writes, pings.
using Round = std::array<Answers, 3>;

std::string round_text(const Round& round) {
  return times_text("w64k", round[0]) + " " + times_text("w8m", round[1]) + " " +
         times_text("ping", round[2]);
}

// Every loaded request of each kind answered (stored, or refused for the
// node's budget), within 10 times the kind's unloaded median plus 5 s; and
// with `stored`, at least 95 % of each kind of write stored.
bool within_bound(const Round& alone, const Round& loaded, bool stored) {
  for (std::size_t kind = 0; kind < alone.size(); ++kind) {
    std::vector<double> base = alone[kind].ok;
    if (base.empty() || loaded[kind].failed != 0) return false;
    const std::size_t answered = loaded[kind].ok.size() + loaded[kind].unavailable.size();
    if (stored && kind < 2 && (answered == 0 || loaded[kind].ok.size() * 100 < answered * 95)) {
      return false;
    }
    std::sort(base.begin(), base.end());
    const double bound = 10 * base[base.size() / 2] + 5;
    for (const auto* times : {&loaded[kind].ok, &loaded[kind].unavailable}) {
      for (const double t : *times) {
        if (t > bound) return false;
      }
    }
  }
  return true;
}

// Honest 64 KiB writes, 8 MiB writes and pings at once, `count` of each at
// most, until `until`.
Round honest_round(const Options& options, int count, Clock::time_point until) {
  Answers small, large, pings;
  std::thread a([&] {
    small = honest_requests(options, write_request("00000000000e1001", kHonestBytes, 's'), "",
                            count, until);
  });
  std::thread b([&] {
    large = honest_requests(options, write_request("00000000000e1002", 8 << 20, 'l'), "", count,
                            until);
  });
  std::thread c([&] {
    pings = honest_requests(options, {{"action", "ping"}}, "pong", count, until);
  });
  a.join();
  b.join();
  c.join();
  return {small, large, pings};
}

int run_large_reads(const Options& options) {
  const bool draining = options.scenario == "nonacking_batches";
  const bool batches = options.scenario == "large_batches" || draining;
  {
    Connection writer(options.port);
    writer.send(write_request(kReadBlock, options.size, 'r'));
    if (!is_ok(writer.read_json(std::chrono::seconds(60)))) {
      std::cerr << "non_reader: the block to read was not written\n";
      return 1;
    }
  }
  const auto far = Clock::now() + std::chrono::hours(1);
  const Round alone = honest_round(options, 5, far);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = anon_mib(options.pid);
  std::vector<std::unique_ptr<Connection>> clients;
  for (unsigned c = 0; c < options.connections; ++c) {
    const unsigned address = options.addresses == 0 ? c : c % options.addresses;
    const std::string from = "127.0.1." + std::to_string(1 + address % 250);
    clients.push_back(std::make_unique<Connection>(options.port, 4096, from));
    for (unsigned r = 0; r < options.requests; ++r) {
      clients.back()->send(batches ? read_batch_request("b" + std::to_string(r), kReadBlock)
                                   : read_request(kReadBlock));
    }
  }
  if (draining) {
    for (auto& client : clients) std::thread([&connection = *client] { connection.drain(); }).detach();
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<int>(options.hold_seconds * 1000));
  double peak = before;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak = std::max(peak, anon_mib(options.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Round loaded = honest_round(options, 100000, end);
  while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::size_t open = 0;
  for (auto& client : clients) open += qel::test::count_sockets_to(options.pid, client->local_port()) != 0;
  sampling.store(false);
  sampler.join();
  std::ostringstream out;
  out.precision(4);
  out << "scenario=" << options.scenario << " connections=" << options.connections
      << (batches ? " batches=" : " reads=") << options.requests
      << " block_mib=" << options.size / 1048576.0 << " anon_before_mib=" << before
      << " anon_peak_mib=" << peak << " growth_mib=" << peak - before
      << " open_at_end=" << open << " node_alive=" << (::kill(options.pid, 0) == 0 ? 1 : 0)
      << " addresses=" << (options.addresses == 0 ? options.connections : options.addresses)
      << " pass=" << (within_bound(alone, loaded, true) ? 1 : 0) << "\n  alone: " << round_text(alone)
      << "\n  loaded: " << round_text(loaded);
  std::cout << out.str() << std::endl;
  std::_Exit(0);
}

std::string summary(const std::vector<double>& times) {
  std::vector<double> answered;
  for (double t : times) {
    if (t >= 0) answered.push_back(t);
  }
  std::ostringstream out;
  out << "honest_answered=" << answered.size() << "/" << times.size();
  if (!answered.empty()) {
    std::sort(answered.begin(), answered.end());
    out.precision(3);
    out << " honest_median_s=" << answered[answered.size() / 2]
        << " honest_max_s=" << answered.back();
  }
  return out.str();
}

int run(const Options& options) {
  if (options.scenario == "large_reads" || options.scenario == "large_batches" ||
      options.scenario == "nonacking_batches") {
    return run_large_reads(options);
  }
  const bool pipelined = options.scenario == "pipelined";
  const std::size_t block_size = pipelined ? options.size : 4 << 20;
  {
    Connection writer(options.port);
    writer.send(write_request(kReadBlock, block_size, 'r'));
    if (!is_ok(writer.read_json(std::chrono::seconds(60)))) {
      std::cerr << "non_reader: the block to read was not written\n";
      return 1;
    }
  }
  Outcomes honest;
  honest.pipelined.assign(options.connections, "pending");
  std::thread([&] { honest_writes(options, honest); }).detach();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<std::unique_ptr<Connection>> clients;
  for (unsigned c = 0; c < options.connections; ++c) {
    clients.push_back(std::make_unique<Connection>(options.port, pipelined ? 0 : 4096));
  }
  std::vector<std::uint16_t> ports;
  for (auto& client : clients) ports.push_back(client->local_port());
  const auto start = Clock::now();
  for (unsigned c = 0; c < options.connections; ++c) {
    std::thread([&, c] {
      Connection& client = *clients[c];
      try {
        if (options.scenario == "reads") {
          for (unsigned r = 0; r < options.requests; ++r) client.send(read_request(kReadBlock));
        } else if (options.scenario == "heartbeats") {
          for (unsigned r = 0; r < options.requests; ++r) {
            client.send({{"action", "heartbeat"},
                         {"message_id", std::string(options.size, 'a' + r % 26)}});
          }
        } else {
          client.send(read_request(kReadBlock));
          client.send(read_request(kReadBlock));
          for (int w = 0; w < 2; ++w) {
            char block[17];
            std::snprintf(block, sizeof(block), "00000000%08x", 0xf000 + c * 2 + w);
            client.send(write_request(block, options.size, 'p'));
          }
          int ok = 0;
          for (int r = 0; r < 4; ++r) {
            if (!is_ok(client.read_json(std::chrono::seconds(150)))) break;
            ++ok;
          }
          std::ostringstream out;
          out.precision(3);
          out << ok << "ok@" << seconds_since(start) << "s";
          std::lock_guard<std::mutex> lock(honest.mutex);
          honest.pipelined[c] = out.str();
        }
      } catch (const std::exception&) {
        std::ostringstream out;
        out.precision(3);
        out << "failed@" << seconds_since(start) << "s";
        std::lock_guard<std::mutex> lock(honest.mutex);
        honest.pipelined[c] = out.str();
      }
    }).detach();
  }
  // The node's socket to each client, until it closes.
  std::vector<double> closed_at(options.connections, -1);
  while (seconds_since(start) < options.hold_seconds) {
    for (unsigned c = 0; c < options.connections; ++c) {
      if (closed_at[c] < 0 && qel::test::count_sockets_to(options.pid, ports[c]) == 0) {
        closed_at[c] = seconds_since(start);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::ostringstream out;
  out.precision(3);
  out << "scenario=" << options.scenario << " connections=" << options.connections
      << " closed_at_s=";
  for (unsigned c = 0; c < options.connections; ++c) {
    out << (c ? "," : "");
    if (closed_at[c] >= 0) {
      out << closed_at[c];
    } else {
      out << "open";
    }
  }
  {
    std::lock_guard<std::mutex> lock(honest.mutex);
    if (pipelined) {
      out << " pipelined=";
      for (unsigned c = 0; c < options.connections; ++c) {
        out << (c ? "," : "") << honest.pipelined[c];
      }
    }
    if (honest.waiting) honest.times.push_back(-1);
    out << " " << summary(honest.times);
  }
  std::cout << out.str() << std::endl;
  // Threads may still wait on the node: end without joining them.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--port") options.port = value;
    else if (arg == "--pid") options.pid = std::stoi(value);
    else if (arg == "--scenario") options.scenario = value;
    else if (arg == "--connections") options.connections = std::stoul(value);
    else if (arg == "--requests") options.requests = std::stoul(value);
    else if (arg == "--size") options.size = std::stoul(value);
    else if (arg == "--hold") options.hold_seconds = std::stod(value);
    else if (arg == "--addresses") options.addresses = std::stoul(value);
    else options.scenario.clear();
  }
  const bool known = options.scenario == "reads" || options.scenario == "heartbeats" ||
                     options.scenario == "pipelined" || options.scenario == "large_reads" ||
                     options.scenario == "large_batches" ||
                     options.scenario == "nonacking_batches";
  if (options.pid <= 0 || !known) {
    std::cerr << "usage: non_reader --pid NODE_PID --scenario "
                 "reads|heartbeats|pipelined|large_reads|large_batches|nonacking_batches"
                 " [--port P] [--connections N] [--requests R] [--size BYTES] [--hold S]"
                 " [--addresses A]\n";
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "non_reader: " << e.what() << "\n";
    return 1;
  }
}
