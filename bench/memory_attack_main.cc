// Drives a running node as a client that wants to make it hold memory, and
// measures the node's resident memory (/proc/<pid>/status) while it does:
//
//   pipelined_reads   N connections each send R "read" requests for one
//                     4 MiB block and never read their socket;
//   read_batches      N connections each open B read batches of 64 items of
//                     that block and never read;
//   finished_batches  one connection runs B read batches of 64 items with
//                     255-byte ids to their end (acknowledging every frame),
//                     so only what a finished batch leaves behind remains;
//   pipelined_writes  N connections each send R "write" requests of --size
//                     bytes at once (meant for a relay that answers slowly),
//                     then read every reply: the node's peak memory, how
//                     the writes were answered and when the last reply came.
//                     --size may list several sizes (comma-separated), taken
//                     in turn;
//   stalled_messages  N connections each send the header of a --size text
//                     frame and --sent bytes of it, then stall (with
//                     --stall-frames 1 the frame is not its message's last;
//                     with --trickle S they send one more byte every S
//                     seconds), while one well-behaved client writes and
//                     reads a small block every half second (with --honest
//                     BYTES: sends a padded ping of that size, in 4 KiB
//                     frames with --honest-frames 1; one that is not
//                     answered reconnects): the node's peak memory, how many
//                     stalled connections it closed and when the last went,
//                     how the well-behaved client was answered and its
//                     answers' median and longest wait;
//   idle_after_message  N connections each send one --size message (a
//                     padded ping), read its answer and stay open: the
//                     node's memory once they are idle.
//
// --addresses K spreads the connections over the source addresses
// 127.0.0.2 ... 127.0.0.(K+1) (the node caps connections per address).
//
// The never-reading scenarios hold their sockets for a while, then read what
// the node sent until it closes (to see whether it closed with 1008), close
// their connections and measure again after the node had time to give
// memory back. Prints one line of key=value pairs (sizes in MiB).

#include <algorithm>
#include <array>
#include <functional>
#include <sstream>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "protocol/base64.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBigBlock = "00000000000000a4";    // 4 MiB
constexpr const char* kSmallBlock = "00000000000000b1";  // 1 KiB
constexpr std::size_t kBatchItems = 64;

struct Options {
  std::string port = "38991";
  int pid = 0;
  std::string scenario;
  unsigned connections = 1;
  unsigned requests = 1000;  // reads per connection, or batches
  double hold_seconds = 5.0;
  double settle_seconds = 3.0;
  std::vector<std::size_t> write_sizes{11 << 20};  // bodies, or message sizes
  std::size_t sent_bytes = 15 << 20;  // stalled_messages: bytes sent of each
  unsigned addresses = 0;             // 0: every connection from 127.0.0.1
  bool stall_frames = false;          // stalled_messages: a frame not the last
  double trickle_seconds = 0;         // 0: the stalled send nothing more
  std::size_t honest_bytes = 0;       // 0: the well-behaved client writes and reads
  bool honest_frames = false;
};

// The source address of connection `c`: "" (the default) without --addresses.
std::string source_address(const Options& options, unsigned c) {
  if (options.addresses == 0) return "";
  return "127.0.0." + std::to_string(2 + c % options.addresses);
}

// Opens a TCP connection to the node's port from `local_address`.
void connect_from(tcp::socket& socket, const std::string& port, const std::string& local_address) {
  socket.open(tcp::v4());
  if (!local_address.empty()) socket.bind({asio::ip::make_address(local_address), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"),
                  static_cast<unsigned short>(std::stoul(port))});
}

struct Memory {
  double rss_mib = 0;
  double hwm_mib = 0;
};

Memory node_memory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(status, line)) {
    unsigned long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %lu kB", &kib) == 1) memory.rss_mib = kib / 1024.0;
    if (std::sscanf(line.c_str(), "VmHWM: %lu kB", &kib) == 1) memory.hwm_mib = kib / 1024.0;
  }
  return memory;
}

class Connection {
 public:
  explicit Connection(const std::string& port, const std::string& local_address = "")
      : ws_(ioc_) {
    connect_from(beast::get_lowest_layer(ws_).socket(), port, local_address);
    ws_.handshake("127.0.0.1", "/");
  }

  void send(const json& message) { send_text(message.dump()); }
  // One text message of the three pieces, not joined first.
  void send_pieces(const std::string& head, const std::string& middle, const std::string& tail) {
    ws_.text(true);
    ws_.write(std::array<asio::const_buffer, 3>{asio::buffer(head), asio::buffer(middle),
                                                asio::buffer(tail)});
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  // Messages go out in frames of `bytes` (0: each in one frame).
  void fragment_into(std::size_t bytes) {
    ws_.auto_fragment(bytes != 0);
    if (bytes != 0) ws_.write_buffer_bytes(bytes);
  }

  // The next message, or false at the close (its code in close_code) or
  // when nothing came within `timeout`.
  bool read(std::chrono::seconds timeout, bool& binary) {
    buffer_.clear();
    beast::get_lowest_layer(ws_).expires_after(timeout);
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) {
      if (ec == websocket::error::closed) close_code = ws_.reason().code;
      return false;
    }
    binary = ws_.got_binary();
    return true;
  }

  json read_json(std::chrono::seconds timeout) {
    bool binary = true;
    while (read(timeout, binary)) {
      if (!binary) return json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
      last_frame.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    }
    return nullptr;
  }

  // Reads what the node sends until it closes, goes quiet or `quiet` has
  // passed in all (a node that holds further replies back sends on while
  // the client reads); the bytes read.
  std::uint64_t drain(std::chrono::seconds quiet) {
    std::uint64_t bytes = 0;
    bool binary = false;
    const auto end = Clock::now() + quiet;
    while (Clock::now() < end && read(quiet, binary)) bytes += buffer_.size();
    return bytes;
  }

  std::string last_frame;
  int close_code = 0;

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

bool write_block(const Options& options, const std::string& block_id, std::size_t size) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  Connection connection(options.port);
  connection.send({{"action", "write"},
                   {"protocol", "v3"},
                   {"block_id", block_id},
                   {"nonce_id", "attack-nonce"},
                   {"signature", "YmVuY2gtc2lnbmF0dXJl"},
                   {"auth_kind", "block_sig"},
                   {"data_b64", qel::protocol::base64_encode(bytes)}});
  const json reply = connection.read_json(std::chrono::seconds(30));
  if (reply.is_object() && reply.value("status", "") == "ok") return true;
  std::cerr << "memory_attack: write " << block_id << ": " << reply.dump() << "\n";
  return false;
}

json read_request(const std::string& block_id) {
  return {{"action", "read"}, {"protocol", "v3"}, {"block_id", block_id}, {"nonce_id", "n"}};
}

json batch_request(const std::string& batch_id, const std::string& block_id,
                   const std::string& item_prefix) {
  json requests = json::array();
  for (std::size_t i = 0; i < kBatchItems; ++i) {
    // Ids are at most 255 bytes (frames carry them with a one-byte length).
    std::string item_id = std::to_string(i) + "-" + item_prefix;
    if (item_id.size() > 255) item_id.resize(255);
    requests.push_back({{"request_id", item_id}, {"block_id", block_id}});
  }
  return {{"action", "read_batch"},
          {"protocol", "v3"},
          {"batch_id", batch_id},
          {"nonce_id", "n"},
          {"requests", requests}};
}

// Samples the node's memory every 50 ms for `seconds`; the highest RSS.
double peak_rss_during(int pid, double seconds) {
  double peak = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    peak = std::max(peak, node_memory(pid).rss_mib);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return peak;
}

int never_reading(const Options& options, bool batches) {
  if (!write_block(options, kBigBlock, 4 << 20)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory before = node_memory(options.pid);
  std::vector<std::unique_ptr<Connection>> connections;
  for (unsigned c = 0; c < options.connections; ++c) {
    connections.push_back(std::make_unique<Connection>(options.port));
  }
  // Sent from one thread per connection, as fast as the node takes them.
  std::vector<std::thread> senders;
  for (unsigned c = 0; c < options.connections; ++c) {
    senders.emplace_back([&, c] {
      try {
        for (unsigned r = 0; r < options.requests; ++r) {
          connections[c]->send(batches ? batch_request("b" + std::to_string(r), kBigBlock, "i")
                                       : read_request(kBigBlock));
        }
      } catch (const std::exception&) {
        // The node closed the connection: the rest is not needed.
      }
    });
  }
  const double peak = peak_rss_during(options.pid, options.hold_seconds);
  for (auto& sender : senders) sender.join();
  const Memory held = node_memory(options.pid);
  unsigned closed_1008 = 0;
  std::uint64_t drained = 0;
  for (auto& connection : connections) {
    drained += connection->drain(std::chrono::seconds(2));
    if (connection->close_code == 1008) ++closed_1008;
  }
  connections.clear();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.settle_seconds));
  const Memory after = node_memory(options.pid);
  std::printf(
      "scenario=%s connections=%u requests=%u rss_before=%.1f rss_peak=%.1f growth_peak=%.1f "
      "rss_held=%.1f hwm=%.1f closed_1008=%u drained_mib=%.1f rss_after=%.1f kept_after=%.1f\n",
      options.scenario.c_str(), options.connections, options.requests, before.rss_mib, peak,
      peak - before.rss_mib, held.rss_mib, after.hwm_mib, closed_1008, drained / 1048576.0,
      after.rss_mib, after.rss_mib - before.rss_mib);
  return 0;
}

// Runs one batch to its end, acknowledging every frame.
bool finish_batch(Connection& connection, const std::string& batch_id, const std::string& prefix) {
  connection.send(batch_request(batch_id, kSmallBlock, prefix));
  for (;;) {
    const json message = connection.read_json(std::chrono::seconds(30));
    if (!message.is_object()) return false;
    const std::string action = message.value("action", "");
    if (action == "read_batch_complete") return true;
    if (action == "read_batch_item_begin") {
      // One frame per 1 KiB item; it follows the begin message.
      bool binary = false;
      if (!connection.read(std::chrono::seconds(30), binary) || !binary) return false;
      connection.send({{"action", "read_batch_ack"},
                       {"protocol", "v3"},
                       {"batch_id", batch_id},
                       {"item_id", message.value("item_id", "")},
                       {"next_offset", message.value("bytes", 0)}});
    } else if (action != "read_batch_ready" && action != "read_batch_item_end") {
      std::cerr << "memory_attack: " << message.dump() << "\n";
      return false;
    }
  }
}

int finished_batches(const Options& options) {
  if (!write_block(options, kSmallBlock, 1024)) return 1;
  Connection connection(options.port);
  // Warm up so that the first batches' one-off allocations are not counted.
  for (int i = 0; i < 20; ++i) {
    if (!finish_batch(connection, "warm" + std::to_string(i), "w")) return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory before = node_memory(options.pid);
  const std::string long_id(240, 'i');
  for (unsigned b = 0; b < options.requests; ++b) {
    std::string batch_id = std::to_string(b) + "-";
    batch_id.resize(255, 'b');
    if (!finish_batch(connection, batch_id, long_id)) {
      std::cerr << "memory_attack: batch " << b << " failed\n";
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory after = node_memory(options.pid);
  std::printf("scenario=finished_batches batches=%u rss_before=%.1f rss_after=%.1f growth=%.1f "
              "per_batch_kib=%.2f\n",
              options.requests, before.rss_mib, after.rss_mib, after.rss_mib - before.rss_mib,
              (after.rss_mib - before.rss_mib) * 1024.0 / options.requests);
  return 0;
}

std::string numbered_block(unsigned n) {
  char id[17];
  std::snprintf(id, sizeof(id), "%016x", 0xc0000u + n);
  return id;
}

int pipelined_writes(const Options& options) {
  std::mt19937 random(11);
  std::vector<std::string> bodies_b64;
  for (const std::size_t size : options.write_sizes) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    bodies_b64.push_back(qel::protocol::base64_encode(bytes));
  }
  const Memory before = node_memory(options.pid);
  // Outcome counts by reply: "ok", an error code, or "none" (no reply).
  std::vector<std::map<std::string, unsigned>> outcomes(options.connections);
  std::vector<double> last_reply(options.connections, 0);
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < options.connections; ++c) {
    clients.emplace_back([&, c] {
      try {
        Connection connection(options.port, source_address(options, c));
        for (unsigned r = 0; r < options.requests; ++r) {
          // The body is sent from the one shared copy: a hundred clients
          // would otherwise hold gigabytes of request text.
          json head = {{"action", "write"},
                       {"protocol", "v3"},
                       {"block_id", numbered_block(c * options.requests + r)},
                       {"nonce_id", "attack-nonce"},
                       {"signature", "YmVuY2gtc2lnbmF0dXJl"},
                       {"auth_kind", "block_sig"}};
          std::string text = head.dump();
          text.pop_back();  // the closing brace
          text += R"(,"data_b64":")";
          connection.send_pieces(text, bodies_b64[r % bodies_b64.size()], "\"}");
        }
        for (unsigned r = 0; r < options.requests; ++r) {
          const json reply = connection.read_json(std::chrono::seconds(300));
          if (!reply.is_object()) break;
          const std::string outcome = reply.value("status", "") == "ok"
                                          ? "ok"
                                          : reply["error"].value("code", "error");
          ++outcomes[c][outcome];
          last_reply[c] = std::chrono::duration<double>(Clock::now() - start).count();
        }
      } catch (const std::exception& e) {
        std::cerr << "memory_attack: connection " << c << ": " << e.what() << "\n";
      }
    });
  }
  for (auto& client : clients) client.join();
  const Memory after = node_memory(options.pid);
  std::map<std::string, unsigned> total;
  unsigned answered = 0;
  for (const auto& counts : outcomes) {
    for (const auto& [outcome, count] : counts) {
      total[outcome] += count;
      answered += count;
    }
  }
  total["none"] = options.connections * options.requests - answered;
  std::printf("scenario=pipelined_writes connections=%u requests=%u write_mib=%.1f "
              "rss_before=%.1f hwm=%.1f growth_peak=%.1f last_reply_s=%.1f",
              options.connections, options.requests, options.write_sizes[0] / 1048576.0,
              before.rss_mib, after.hwm_mib, after.hwm_mib - before.rss_mib,
              *std::max_element(last_reply.begin(), last_reply.end()));
  for (const auto& [outcome, count] : total) std::printf(" %s=%u", outcome.c_str(), count);
  std::printf("\n");
  return 0;
}

// A text message of `bytes` the node answers at once, whatever its size.
std::string padded_ping(std::size_t bytes) {
  const std::string head = R"({"action":"ping","pad":")";
  const std::string tail = R"("})";
  return head + std::string(bytes - std::min(bytes, head.size() + tail.size()), 'p') + tail;
}

// The header of a masked text frame of `bytes` (a zero mask: the payload
// goes as is); not `final`: more frames of its message follow.
std::string frame_header(std::uint64_t bytes, bool final = true) {
  std::string header = {final ? '\x81' : '\x01', '\xff'};
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>(bytes >> shift));
  header.append(4, '\0');
  return header;
}

int stalled_messages(const Options& options) {
  if (!write_block(options, kSmallBlock, 1024)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory before = node_memory(options.pid);
  // All connections on one I/O context and thread, all sending from one
  // buffer: the client itself holds one message.
  asio::io_context ioc;
  const std::string header = frame_header(options.write_sizes[0], !options.stall_frames);
  const std::string payload(options.sent_bytes, ' ');
  struct Stalled {
    explicit Stalled(asio::io_context& ioc) : ws(ioc), trickle(ioc) {}
    websocket::stream<tcp::socket> ws;
    asio::steady_timer trickle;
    char byte = 0;
    double closed_s = -1;
  };
  std::vector<std::unique_ptr<Stalled>> stalled;
  for (unsigned c = 0; c < options.connections; ++c) {
    auto connection = std::make_unique<Stalled>(ioc);
    connect_from(connection->ws.next_layer(), options.port, source_address(options, c));
    connection->ws.handshake("127.0.0.1", "/");
    stalled.push_back(std::move(connection));
  }
  const auto start = Clock::now();
  for (auto& connection : stalled) {
    Stalled* s = connection.get();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload)};
    asio::async_write(s->ws.next_layer(), buffers, [](beast::error_code, std::size_t) {});
    // The node sends nothing but pings and, at the end, closes: the read
    // ends when the connection does.
    auto reader = std::make_shared<std::function<void(beast::error_code, std::size_t)>>();
    *reader = [s, reader, &start](beast::error_code ec, std::size_t) {
      if (ec) {
        s->closed_s = std::chrono::duration<double>(Clock::now() - start).count();
        return;
      }
      s->ws.next_layer().async_read_some(asio::buffer(&s->byte, 1), *reader);
    };
    s->ws.next_layer().async_read_some(asio::buffer(&s->byte, 1), *reader);
    if (options.trickle_seconds > 0) {
      auto trickle = std::make_shared<std::function<void(beast::error_code)>>();
      *trickle = [s, trickle, &options](beast::error_code ec) {
        if (ec || s->closed_s >= 0) return;
        static const char kByte = ' ';
        asio::async_write(s->ws.next_layer(), asio::buffer(&kByte, 1),
                          [](beast::error_code, std::size_t) {});
        s->trickle.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.trickle_seconds)));
        s->trickle.async_wait(*trickle);
      };
      s->trickle.expires_after(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(options.trickle_seconds)));
      s->trickle.async_wait(*trickle);
    }
  }
  std::thread io([&ioc] { ioc.run(); });

  // The well-behaved client, and the node's memory meanwhile.
  std::map<std::string, unsigned> served;
  std::vector<double> waits;
  double peak = 0;
  auto client = std::make_unique<Connection>(options.port);
  if (options.honest_bytes > 0) client->fragment_into(options.honest_frames ? 4096 : 0);
  const std::string honest = padded_ping(options.honest_bytes);
  const auto end = start + std::chrono::duration<double>(options.hold_seconds);
  for (unsigned n = 0; Clock::now() < end; ++n) {
    peak = std::max(peak, node_memory(options.pid).rss_mib);
    const auto asked = Clock::now();
    bool ok = false;
    if (options.honest_bytes > 0) {
      client->send_text(honest);
      const json pong = client->read_json(std::chrono::seconds(
          static_cast<long>(options.hold_seconds) + 1));
      ok = pong.is_object() && pong.value("action", "") == "pong";
    } else {
      const std::string block = numbered_block(0x1000 + n);
      client->send({{"action", "write"},
                    {"protocol", "v3"},
                    {"block_id", block},
                    {"nonce_id", "attack-nonce"},
                    {"signature", "YmVuY2gtc2lnbmF0dXJl"},
                    {"auth_kind", "block_sig"},
                    {"data_b64", qel::protocol::base64_encode(std::vector<std::uint8_t>(512, 7))}});
      const json written = client->read_json(std::chrono::seconds(30));
      client->send(read_request(block));
      const json read = client->read_json(std::chrono::seconds(30));
      ok = written.is_object() && written.value("status", "") == "ok" && read.is_object() &&
           read.value("status", "") == "ok";
    }
    ++served[ok ? "ok" : "failed"];
    if (ok) {
      waits.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    } else if (Clock::now() < end) {
      client = std::make_unique<Connection>(options.port);
      if (options.honest_bytes > 0) client->fragment_into(options.honest_frames ? 4096 : 0);
    }
    for (int i = 0; i < 10 && Clock::now() < end; ++i) {
      peak = std::max(peak, node_memory(options.pid).rss_mib);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const Memory held = node_memory(options.pid);
  for (auto& connection : stalled) {
    beast::error_code ignored;
    connection->ws.next_layer().close(ignored);
  }
  io.join();
  unsigned closed = 0;
  double last_closed = 0;
  for (const auto& connection : stalled) {
    // Closed by the node within the hold (our own close comes after it).
    if (connection->closed_s >= 0 && connection->closed_s < options.hold_seconds) {
      ++closed;
      last_closed = std::max(last_closed, connection->closed_s);
    }
  }
  std::sort(waits.begin(), waits.end());
  const double median_wait = waits.empty() ? 0 : waits[waits.size() / 2];
  const double longest_wait = waits.empty() ? 0 : waits.back();
  std::printf("scenario=stalled_messages connections=%u addresses=%u message_mib=%.1f "
              "sent_mib=%.1f frames=%d trickle_s=%.1f honest_kib=%.0f honest_frames=%d "
              "rss_before=%.1f rss_peak=%.1f growth_peak=%.1f rss_end=%.1f "
              "closed_by_node=%u last_closed_s=%.1f served_ok=%u served_failed=%u "
              "wait_median_s=%.2f wait_max_s=%.2f\n",
              options.connections, options.addresses, options.write_sizes[0] / 1048576.0,
              options.sent_bytes / 1048576.0, options.stall_frames ? 1 : 0,
              options.trickle_seconds, options.honest_bytes / 1024.0, options.honest_frames ? 1 : 0,
              before.rss_mib, peak, peak - before.rss_mib, held.rss_mib, closed, last_closed,
              served["ok"], served["failed"], median_wait, longest_wait);
  return 0;
}

int idle_after_message(const Options& options) {
  {
    Connection warm(options.port);
    warm.send_text(padded_ping(64));
    warm.read_json(std::chrono::seconds(30));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory before = node_memory(options.pid);
  const std::string message = padded_ping(options.write_sizes[0]);
  std::vector<std::unique_ptr<Connection>> connections;
  unsigned answered = 0;
  for (unsigned c = 0; c < options.connections; ++c) {
    connections.push_back(std::make_unique<Connection>(options.port, source_address(options, c)));
    connections.back()->send_text(message);
    const json reply = connections.back()->read_json(std::chrono::seconds(60));
    if (reply.is_object() && reply.value("action", "") == "pong") ++answered;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(options.settle_seconds));
  const Memory idle = node_memory(options.pid);
  std::printf("scenario=idle_after_message connections=%u message_mib=%.1f answered=%u "
              "rss_before=%.1f hwm=%.1f rss_idle=%.1f held_idle=%.1f\n",
              options.connections, options.write_sizes[0] / 1048576.0, answered,
              before.rss_mib, idle.hwm_mib, idle.rss_mib, idle.rss_mib - before.rss_mib);
  return 0;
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
    else if (arg == "--hold") options.hold_seconds = std::stod(value);
    else if (arg == "--settle") options.settle_seconds = std::stod(value);
    else if (arg == "--size") {
      options.write_sizes.clear();
      std::stringstream sizes(value);
      for (std::string size; std::getline(sizes, size, ',');) {
        options.write_sizes.push_back(std::stoul(size));
      }
    }
    else if (arg == "--sent") options.sent_bytes = std::stoul(value);
    else if (arg == "--addresses") options.addresses = std::stoul(value);
    else if (arg == "--stall-frames") options.stall_frames = value == "1";
    else if (arg == "--trickle") options.trickle_seconds = std::stod(value);
    else if (arg == "--honest") options.honest_bytes = std::stoul(value);
    else if (arg == "--honest-frames") options.honest_frames = value == "1";
    else options.scenario.clear();
  }
  try {
    if (options.pid > 0 && options.scenario == "pipelined_reads") return never_reading(options, false);
    if (options.pid > 0 && options.scenario == "read_batches") return never_reading(options, true);
    if (options.pid > 0 && options.scenario == "finished_batches") return finished_batches(options);
    if (options.pid > 0 && options.scenario == "pipelined_writes") return pipelined_writes(options);
    if (options.pid > 0 && options.scenario == "stalled_messages") return stalled_messages(options);
    if (options.pid > 0 && options.scenario == "idle_after_message") {
      return idle_after_message(options);
    }
  } catch (const std::exception& e) {
    std::cerr << "memory_attack: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: memory_attack --pid NODE_PID --scenario pipelined_reads|read_batches|"
               "finished_batches|pipelined_writes|stalled_messages|idle_after_message [--port P]"
               " [--connections N] [--requests R] [--hold S] [--settle S] [--size BYTES[,BYTES...]]"
               " [--sent BYTES] [--addresses K] [--stall-frames 0|1] [--trickle S] [--honest BYTES]"
               " [--honest-frames 0|1]\n";
  return 2;
}
