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
// Senders that write their frames' bytes themselves, at their own pace (a
// zero mask: the payload goes as is), answering the node's pings meanwhile;
// every request's outcome is its reply ("ok", "pong", an error code), the
// node's close ("close_1013") or the connection's end without a close frame
// ("dropped"), with the seconds from its first byte:
//
//   slow_senders      honest writes at fixed paces, pauses and fragment
//                     gaps, all at once on their own connections;
//   idle_declarers    N connections (--addresses K) each send the header of
//                     a 16 MiB frame and 2 KiB, then nothing, reconnecting
//                     when dropped, while one client sends --requests writes
//                     of --size bytes at --rate bytes/s one after another;
//                     the same client alone first, as the baseline;
//   large_line_waiters  two connections send 15.9 MiB of a 16 MiB frame and
//                     stall, eight send 1.5 MiB of a message in 4 KiB frames
//                     and stall, while a client writes 64 KiB for --hold s;
//   trickling_holders N connections (--addresses K) each send --sent bytes
//                     of a --size byte frame, then a byte every --trickle s
//                     (reconnecting when closed), while honest writes of
//                     64 KiB, 512 KiB, 1 MiB and 8 MiB go on for --hold s,
//                     each size alone first as the baseline;
//   crossing_holders  two connections stall 300 KiB short of 16 MiB frames,
//                     N send a 1 MiB frame, one byte of a 4 MiB continuation
//                     and nothing more, while honest 64 KiB and 256 KiB
//                     writes go on for --hold s (alone first);
//   edges             a 16 MiB message whose last frame is empty; a slow
//                     reader of a long reply that sends a message with a
//                     ping between its frames while small messages wait for
//                     room (and the same without the ping); an append chunk
//                     over the chunk limit (run the node with
//                     limits.max_chunk_data_bytes 1 MiB).
//   room              one row (--row) of the receiving room's table, hostile
//                     holders beside honest writes, each write's group alone
//                     first: slow_upload, keeper, keeper_fillers (--budget:
//                     the node's, 0 its default), token_holders
//                     (--connections), pause_beside_holders and
//                     burst_then_slow (--connections, --rounds),
//                     unread_replies, stalling_small, on_track_keepers,
//                     window_edge_bursts, grant_gamers, framed_keepers,
//                     floods_objects, floods_arrays, floods_zeros,
//                     floods_number, floods_bad_string (--connections),
//                     small_keepers, swarm
//                     (--connections), deadline_pacers, keepers_3x8m,
//                     keepers_6x4m, keepers_12x4m, small_part_keepers
//                     (paces from --deadline, the node's message deadline),
//                     reconnecting_declarers (--connections), two_frame_large,
//                     control, and honest
//                     pipelining clients: busy_connections and
//                     pipelined_large (--connections, --addresses); honest writes
//                     go on for --hold s, each waited for --cap s at most,
//                     after the holders' head start of --settle s.
//                     Holders come from the --addresses, honest writes from
//                     127.0.0.1; with --proxy 1 every connection comes from
//                     127.0.0.1 naming that address in X-Forwarded-For.
//                     Each group of honest writes passes when every loaded
//                     write is stored within 10 times its unloaded median
//                     plus 5 s; the line gives the node's resident memory
//                     (and of it the anonymous part) once the unloaded
//                     writes are done and its peak after.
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
#include <cmath>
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
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "tests/support/ws_frame_header.h"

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
  double rate = 2 << 20;              // idle_declarers: the honest pace, bytes/s
  std::string row;                    // room: the row
  std::uint64_t budget = 0;           // room: the node's budget (0: its default)
  unsigned rounds = 3;                // room: the paced uploads' rounds
  double cap_seconds = 60;            // room: how long an honest write is waited for
  bool proxy = false;                 // room: every client behind one local proxy
  double deadline_seconds = 120;      // room: the node's message deadline, for paces
  std::uint64_t spill_bound = 0;      // room: the node's spill bound (spill_share)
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
  // Resident anonymous memory: RSS without mapped files' pages, which the
  // kernel can drop (a message parsed from a mapped spill file has them).
  double anon_mib = 0;
};

Memory node_memory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(status, line)) {
    unsigned long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %lu kB", &kib) == 1) memory.rss_mib = kib / 1024.0;
    if (std::sscanf(line.c_str(), "VmHWM: %lu kB", &kib) == 1) memory.hwm_mib = kib / 1024.0;
    if (std::sscanf(line.c_str(), "RssAnon: %lu kB", &kib) == 1) memory.anon_mib = kib / 1024.0;
  }
  return memory;
}

// Samples the node's RSS until `stop`: the highest, and the highest of its
// anonymous part.
class PeakSampler {
 public:
  explicit PeakSampler(int pid) : thread_([this, pid] {
    while (!stop_) {
      const Memory now = node_memory(pid);
      peak_ = std::max(peak_.load(), now.rss_mib);
      anon_peak_ = std::max(anon_peak_.load(), now.anon_mib);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }) {}
  ~PeakSampler() { stop(); }
  double stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }
  // The highest resident anonymous memory; final once stopped.
  double anon_peak() const { return anon_peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::atomic<double> anon_peak_{0};
  std::thread thread_;
};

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
  PeakSampler sampler(options.pid);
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
  sampler.stop();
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
              "rss_before=%.1f hwm=%.1f growth_peak=%.1f anon_growth_peak=%.1f last_reply_s=%.1f",
              options.connections, options.requests, options.write_sizes[0] / 1048576.0,
              before.rss_mib, after.hwm_mib, after.hwm_mib - before.rss_mib,
              sampler.anon_peak() - before.anon_mib,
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
  PeakSampler sampler(options.pid);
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
  sampler.stop();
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
              "rss_before=%.1f rss_peak=%.1f growth_peak=%.1f anon_growth_peak=%.1f rss_end=%.1f "
              "closed_by_node=%u last_closed_s=%.1f served_ok=%u served_failed=%u "
              "wait_median_s=%.2f wait_max_s=%.2f\n",
              options.connections, options.addresses, options.write_sizes[0] / 1048576.0,
              options.sent_bytes / 1048576.0, options.stall_frames ? 1 : 0,
              options.trickle_seconds, options.honest_bytes / 1024.0, options.honest_frames ? 1 : 0,
              before.rss_mib, peak, peak - before.rss_mib, sampler.anon_peak() - before.anon_mib,
              held.rss_mib, closed, last_closed,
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

// ---- Senders that pace their own frames ----

using qel::test::kWsBinary;
using qel::test::kWsContinuation;
using qel::test::kWsPing;
using qel::test::kWsPong;
using qel::test::kWsText;
using qel::test::masked_frame_header;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void sleep_until_s(Clock::time_point start, double seconds) {
  std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds)));
}

// How a message goes out: in frames of frame_bytes (0: one frame), its
// first `burst` bytes at once and the rest at `rate` bytes/s (0: as fast as
// the node reads), `gap` seconds between frames, one pause of `pause`
// seconds halfway, a WebSocket ping after the first frame, an empty final
// frame at the end.
struct Pacing {
  std::size_t frame_bytes = 0;
  double rate = 0;
  std::size_t burst = 0;
  double gap = 0;
  double pause = 0;
  bool ping_after_first = false;
  bool empty_last = false;
  bool binary = false;
};

// What came of a request: "ok", "pong", another reply's error code or
// action, "close_<code>", "dropped" (ended without a close frame) or
// "none" (nothing within the wait).
struct Outcome {
  std::string what = "none";
  double seconds = 0;  // from the request's first byte
  json reply;
  bool answered() const { return what != "none" && what != "dropped"; }
};

// Where a client connects from: `address` (empty: 127.0.0.1) as its source
// address, or, `proxied`, from 127.0.0.1 with `address` in X-Forwarded-For,
// as a local proxy in front of the node forwards its clients.
struct From {
  From(std::string from = "", bool through_proxy = false)
      : address(std::move(from)), proxied(through_proxy) {}
  std::string address;
  bool proxied;
};

// A message sent from pieces that stay where they are (one large body
// shared by many clients).
using Pieces = std::vector<std::string_view>;

// One WebSocket connection on a plain socket: writes go out as given; a
// thread of its own reads (at `read_rate` bytes/s, 0: at once), answers
// pings and keeps the messages that come and how the connection ended.
// Without `reads`, nothing is read after the handshake.
class RawClient {
 public:
  RawClient(const std::string& port, const From& from = {}, int receive_buffer = 0,
            double read_rate = 0, bool reads = true)
      : read_rate_(read_rate) {
    const std::string& local_address = from.proxied ? std::string() : from.address;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!local_address.empty()) {
      address.sin_addr.s_addr = htonl(asio::ip::make_address_v4(local_address).to_uint());
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
      }
    }
    address.sin_port = htons(static_cast<unsigned short>(std::stoul(port)));
    address.sin_addr.s_addr = htonl(0x7f000001);
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (from.proxied) {
      request += "X-Forwarded-For: " + (from.address.empty() ? "127.0.0.1" : from.address) + "\r\n";
    }
    request += "\r\n";
    std::string response;
    char byte = 0;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        !send(request)) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
    while (response.size() < 4 || response.compare(response.size() - 4, 4, "\r\n\r\n") != 0) {
      if (::recv(fd_, &byte, 1, 0) != 1) break;
      response.push_back(byte);
    }
    if (response.find(" 101 ") == std::string::npos) {
      ::close(fd_);
      throw std::runtime_error("handshake");
    }
    if (reads) reader_ = std::thread([this] { read_loop(); });
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  // False once the connection is gone.
  bool send(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    return send_locked(bytes);
  }

  // Sends the start of a frame that stays open: pongs wait for its end,
  // as a client's pong cannot go inside a frame.
  bool send_open_frame(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    mid_frame_ = true;
    return send_locked(bytes);
  }

  // Ends the frame that send_open_frame or send_paced began: a pong held
  // meanwhile goes now.
  bool end_frame() {
    std::lock_guard lock(write_mutex_);
    mid_frame_ = false;
    const std::string pong = std::exchange(held_pong_, "");
    return pong.empty() || send_locked(pong);
  }

  // A pong for `payload`, held while a frame is open.
  void answer_ping(const std::string& payload) {
    std::lock_guard lock(write_mutex_);
    const std::string pong = masked_frame_header(kWsPong, true, payload.size()) + payload;
    if (mid_frame_) held_pong_ = pong;
    else send_locked(pong);
  }

  // Sends `message` as `pacing` says; false once the connection is gone.
  bool send_paced(std::string_view message, const Pacing& pacing) {
    return send_paced(Pieces{message}, pacing);
  }
  bool send_paced(const Pieces& pieces, const Pacing& pacing) {
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    // Sends the message's bytes [from, from + bytes).
    auto send_range = [&](std::size_t from, std::size_t bytes) {
      for (std::string_view piece : pieces) {
        if (bytes == 0) break;
        if (from >= piece.size()) {
          from -= piece.size();
          continue;
        }
        const std::size_t n = std::min(bytes, piece.size() - from);
        if (!send(piece.substr(from, n))) return false;
        from = 0;
        bytes -= n;
      }
      return true;
    };
    const std::size_t frame =
        pacing.frame_bytes == 0 ? std::max<std::size_t>(size, 1) : pacing.frame_bytes;
    const auto start = Clock::now();
    double delay = 0;  // the gaps and the pause so far
    // Waits `extra` seconds more than the pace asks.
    auto hold_back = [&](std::size_t sent, double extra) {
      delay += extra;
      const std::size_t paced = sent - std::min(sent, pacing.burst);
      if (pacing.rate > 0) sleep_until_s(start, delay + paced / pacing.rate);
      else if (extra > 0) std::this_thread::sleep_for(std::chrono::duration<double>(extra));
    };
    std::size_t sent = 0;
    bool paused = pacing.pause <= 0;
    for (bool first = true; first || sent < size; first = false) {
      const std::size_t length = std::min(frame, size - sent);
      const bool last = sent + length == size && !pacing.empty_last;
      const std::uint8_t opcode = !first ? kWsContinuation : pacing.binary ? kWsBinary : kWsText;
      if (!send_open_frame(masked_frame_header(opcode, last, length))) return false;
      for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min<std::size_t>(length - done, 4096);
        if (ended() || !send_range(sent + done, piece)) return false;
        done += piece;
        const bool halfway = !paused && sent + done >= size / 2;
        paused = paused || halfway;
        hold_back(sent + done, halfway ? pacing.pause : 0);
      }
      if (!end_frame()) return false;
      sent += length;
      if (first && pacing.ping_after_first &&
          !send(masked_frame_header(kWsPing, true, 4) + "ping")) {
        return false;
      }
      if (sent < size) hold_back(sent, pacing.gap);
    }
    return !pacing.empty_last || send(masked_frame_header(kWsContinuation, true, 0));
  }

  // The next message, the connection's end, or "none" after `timeout`;
  // `start` is when the request began.
  Outcome await(Clock::time_point start, double timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(timeout),
                      [this] { return !messages_.empty() || !ended_.empty(); });
    Outcome outcome;
    if (!messages_.empty()) {
      auto [at, text] = std::move(messages_.front());
      messages_.pop_front();
      outcome.seconds = std::chrono::duration<double>(at - start).count();
      outcome.reply = json::parse(text, nullptr, false);
      const json& r = outcome.reply;
      if (!r.is_object()) outcome.what = "binary";
      else if (r.value("status", "") == "ok") outcome.what = "ok";
      else if (r.contains("error") && r["error"].is_object()) {
        outcome.what = r["error"].value("code", "error");
      } else outcome.what = r.value("action", "reply");
    } else if (!ended_.empty()) {
      outcome.what = ended_;
      outcome.seconds = std::chrono::duration<double>(ended_at_ - start).count();
    } else {
      outcome.seconds = timeout;
    }
    return outcome;
  }

  bool ended() {
    std::lock_guard lock(mutex_);
    return !ended_.empty();
  }

  // Ends a send blocked on a node that does not read; any thread.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }

  // The TCP connection is still established: the node has not closed it
  // (what a client that does not read can tell).
  bool established() const {
    tcp_info info{};
    socklen_t length = sizeof(info);
    return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_ESTABLISHED;
  }

 private:
  bool send_locked(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool receive(char* into, std::size_t bytes) {
    while (bytes > 0) {
      const std::size_t piece = read_rate_ > 0 ? std::min<std::size_t>(bytes, 4096) : bytes;
      const ssize_t n = ::recv(fd_, into, piece, 0);
      if (n <= 0) return false;
      into += n;
      bytes -= static_cast<std::size_t>(n);
      if (read_rate_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(n / read_rate_));
    }
    return true;
  }

  void read_loop() {
    std::string message;
    std::string end = "dropped";
    for (;;) {
      unsigned char head[2];
      if (!receive(reinterpret_cast<char*>(head), 2)) break;
      std::uint64_t length = head[1] & 0x7f;
      const int extended = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (extended > 0) {
        unsigned char bytes[8];
        if (!receive(reinterpret_cast<char*>(bytes), extended)) break;
        length = 0;
        for (int i = 0; i < extended; ++i) length = length << 8 | bytes[i];
      }
      if ((head[1] & 0x80) != 0) {
        char mask[4];
        if (!receive(mask, 4)) break;  // the node does not mask
      }
      std::string payload(length, '\0');
      if (!receive(payload.data(), length)) break;
      const std::uint8_t opcode = head[0] & 0x0f;
      if (opcode == 0x8) {
        const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8 |
                                                static_cast<unsigned char>(payload[1]))
                                             : 0;
        end = "close_" + std::to_string(code);
        break;
      }
      if (opcode == kWsPing) {
        answer_ping(payload);
        continue;
      }
      if (opcode == kWsPong) continue;
      message += payload;
      if ((head[0] & 0x80) != 0) {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(Clock::now(), std::move(message));
        message.clear();
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = end;
    ended_at_ = Clock::now();
    changed_.notify_all();
  }

  int fd_ = -1;
  const double read_rate_;
  std::mutex write_mutex_;
  bool mid_frame_ = false;  // guarded by write_mutex_
  std::string held_pong_;   // guarded by write_mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Clock::time_point, std::string>> messages_;
  std::string ended_;
  Clock::time_point ended_at_;
  std::thread reader_;
};

// A write request's text of about `bytes` (its body random, seeded by `seed`).
std::string write_text(const std::string& block_id, std::size_t bytes, unsigned seed,
                       std::size_t* body_bytes = nullptr) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> body((bytes > 400 ? bytes - 400 : 0) / 4 * 3);
  for (auto& byte : body) byte = static_cast<std::uint8_t>(random());
  if (body_bytes != nullptr) *body_bytes = body.size();
  return json({{"action", "write"},
               {"protocol", "v3"},
               {"block_id", block_id},
               {"nonce_id", "attack-nonce"},
               {"signature", "YmVuY2gtc2lnbmF0dXJl"},
               {"auth_kind", "block_sig"},
               {"data_b64", qel::protocol::base64_encode(body)}})
      .dump();
}

// Requests on a fresh connection, each sent as `pacing` says right after
// the one before (a client that pipelines), then what came of each within
// `timeout` s of the first one's first byte, in the order the replies came:
// once the connection ends, every request not yet answered takes its end
// ("none" at `timeout`, a send the node still does not read then included).
std::vector<Outcome> paced_requests(const Options& options, const std::vector<Pieces>& messages,
                                    const Pacing& pacing, double timeout,
                                    const std::string& local_address = "") {
  std::vector<Outcome> outcomes;
  try {
    RawClient client(options.port, From(local_address, options.proxy));
    const auto start = Clock::now();
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    std::atomic<bool> timed_out{false};
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      const auto deadline =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
      if (!changed.wait_until(lock, deadline, [&] { return answered; })) {
        timed_out = true;
        client.shut();
      }
    });
    for (const Pieces& message : messages) {
      if (!client.send_paced(message, pacing)) break;
    }
    while (outcomes.size() < messages.size()) {
      outcomes.push_back(client.await(start, std::max(0.0, timeout - seconds_since(start))));
      if (outcomes.back().reply.is_null()) break;  // the connection's end, or nothing in time
    }
    {
      std::lock_guard lock(mutex);
      answered = true;
    }
    changed.notify_all();
    watchdog.join();
    outcomes.resize(messages.size(), outcomes.back());
    for (Outcome& o : outcomes) {
      // Cut off at `timeout`: the end the watchdog made is no answer.
      if (o.what == "none" || (timed_out && o.what == "dropped")) o = {"none", timeout, nullptr};
    }
  } catch (const std::exception&) {
    outcomes.assign(messages.size(), {"refused", 0, nullptr});
  }
  return outcomes;
}

// One request on a fresh connection, as paced_requests.
Outcome paced_request(const Options& options, const std::string& text, const Pacing& pacing,
                      double timeout, const std::string& local_address = "") {
  return paced_requests(options, {Pieces{text}}, pacing, timeout, local_address)[0];
}


struct Waits {
  std::vector<double> seconds;
  std::map<std::string, unsigned> outcomes;
  // Stored writes' waits and the unanswered ones' (at their cap).
  std::vector<double> kept_waiting;
  std::vector<double> shed_after;  // when those closed with 1013 were
  std::vector<double> ok_seconds;  // the stored writes' waits
  void add(const Outcome& outcome) {
    ++outcomes[outcome.what];
    if (outcome.what == "ok") ok_seconds.push_back(outcome.seconds);
    if (outcome.answered()) seconds.push_back(outcome.seconds);
    if (outcome.what == "ok" || outcome.what == "none") kept_waiting.push_back(outcome.seconds);
    if (outcome.what == "close_1013") shed_after.push_back(outcome.seconds);
  }
  void merge(const Waits& other) {
    seconds.insert(seconds.end(), other.seconds.begin(), other.seconds.end());
    kept_waiting.insert(kept_waiting.end(), other.kept_waiting.begin(), other.kept_waiting.end());
    shed_after.insert(shed_after.end(), other.shed_after.begin(), other.shed_after.end());
    ok_seconds.insert(ok_seconds.end(), other.ok_seconds.begin(), other.ok_seconds.end());
    for (const auto& [what, count] : other.outcomes) outcomes[what] += count;
  }
  // Writes stored, shed (1013), refused for the full budget, unanswered
  // within their cap, ended without a close frame and otherwise (and each
  // other outcome, what:count); the median and longest wait of those stored
  // or unanswered (at the cap), and of those shed.
  std::string room_fields(const std::string& prefix) {
    std::sort(kept_waiting.begin(), kept_waiting.end());
    std::sort(shed_after.begin(), shed_after.end());
    const auto median = [](const std::vector<double>& v) { return v.empty() ? 0 : v[v.size() / 2]; };
    const auto longest = [](const std::vector<double>& v) { return v.empty() ? 0 : v.back(); };
    const std::set<std::string> named{"ok", "close_1013", "SERVICE_UNAVAILABLE", "none", "dropped"};
    unsigned other = 0;
    std::string others;
    for (const auto& [what, count] : outcomes) {
      if (named.count(what) == 0) {
        other += count;
        others += (others.empty() ? "" : ",") + what + ":" + std::to_string(count);
      }
    }
    const char* p = prefix.c_str();
    char line[600];
    std::snprintf(line, sizeof(line),
                  " %s_ok=%u %s_shed=%u %s_unavailable=%u %s_unanswered=%u %s_dropped=%u"
                  " %s_other=%u %s_median_s=%.2f %s_max_s=%.2f %s_shed_median_s=%.2f"
                  " %s_shed_max_s=%.2f",
                  p, outcomes["ok"], p, outcomes["close_1013"], p, outcomes["SERVICE_UNAVAILABLE"],
                  p, outcomes["none"], p, outcomes["dropped"], p, other, p, median(kept_waiting), p,
                  longest(kept_waiting), p, median(shed_after), p, longest(shed_after));
    return line + (" " + prefix + "_others=" + (others.empty() ? "-" : others));
  }
  // The median wait of the stored writes (-1: none stored).
  double stored_median() const {
    std::vector<double> stored = ok_seconds;
    if (stored.empty()) return -1;
    std::sort(stored.begin(), stored.end());
    return stored[stored.size() / 2];
  }
  std::string summary(const std::string& prefix) {
    std::sort(seconds.begin(), seconds.end());
    char line[160];
    std::snprintf(line, sizeof(line), "%s_answered=%zu %s_median_s=%.2f %s_max_s=%.2f",
                  prefix.c_str(), seconds.size(), prefix.c_str(),
                  seconds.empty() ? 0 : seconds[seconds.size() / 2], prefix.c_str(),
                  seconds.empty() ? 0 : seconds.back());
    std::string text = line;
    for (const auto& [what, count] : outcomes) {
      text += " " + prefix + "_" + what + "=" + std::to_string(count);
    }
    return text;
  }
};

// Threads that each hold a connection open until stopped: stop() ends the
// sends of the connections still open and waits for every thread.
class HeldClients {
 public:
  ~HeldClients() { stop(); }
  void start(std::function<void()> run) { threads_.emplace_back(std::move(run)); }
  // Counts `client` open; false once stopping.
  bool open(RawClient& client) {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    open_.insert(&client);
    return true;
  }
  // Counts `client` closed; false once stopping.
  bool close(RawClient& client) {
    std::lock_guard lock(mutex_);
    open_.erase(&client);
    return !stop_;
  }
  bool stopping() const { return stop_; }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      for (RawClient* client : open_) client->shut();
    }
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<RawClient*> open_;
  std::vector<std::thread> threads_;
};

// What a staller sends of the frame left open after its head: `bytes` every
// `every` s (0: nothing), at most `most` in all; with `spread`, the
// stallers' sends spread evenly over `every` rather than all at once; with
// `on`, only in the first `on` s of every `on` + `off` s.
struct Trickle {
  double every = 0;
  std::size_t bytes = 1;
  std::size_t most = SIZE_MAX;
  bool spread = false;
  double on = 0;
  double off = 0;
};

// Connections that send `head` (one buffer shared by all) and then nothing,
// or a trickle of the frame left open, until the node ends them; each
// connects again (from `addresses` source addresses) while `reconnect`,
// until stopped; how their connections ended.
class Stallers {
 public:
  // Connection c comes from source_address(options, first + c).
  Stallers(const Options& options, unsigned count, std::string head, bool reconnect,
           Trickle trickle = {}, unsigned first = 0) {
    auto shared = std::make_shared<const std::string>(std::move(head));
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(trickle.every));
    for (unsigned c = 0; c < count; ++c) {
      const auto phase = trickle.spread ? every * c / count : Clock::duration::zero();
      held_.start([this, &options, c, first, shared, reconnect, every, trickle, phase] {
        const auto start = Clock::now();
        do {
          try {
            RawClient client(options.port,
                             From(source_address(options, first + c), options.proxy));
            if (!held_.open(client)) break;
            bool sending = client.send_open_frame(*shared);
            const auto began = Clock::now();
            auto next = began + phase;
            std::size_t trickled = 0;
            while (!held_.stopping() && !client.ended()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              if (trickle.on > 0 &&
                  std::fmod(seconds_since(began), trickle.on + trickle.off) >= trickle.on) {
                next = Clock::now();  // resting: the next send one `every` after it
                continue;
              }
              if (sending && every > Clock::duration::zero() && trickled < trickle.most &&
                  Clock::now() >= next + every) {
                next += every;
                const std::size_t bytes = std::min(trickle.bytes, trickle.most - trickled);
                trickled += bytes;
                sending = client.send(std::string(bytes, ' '));
              }
            }
            if (!held_.close(client)) break;
            const Outcome end = client.await(start, 0);
            std::lock_guard lock(mutex_);
            ++ends_[end.what];
            last_end_s_ = std::max(last_end_s_, end.seconds);
          } catch (const std::exception&) {
            std::lock_guard lock(mutex_);
            ++ends_["refused"];
          }
          if (!held_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (reconnect && !held_.stopping());
      });
    }
  }
  void stop() { held_.stop(); }
  // How many connections ended as `what` ("close_1013": gave way).
  unsigned ended(const std::string& what) {
    std::lock_guard lock(mutex_);
    return ends_[what];
  }
  std::string summary(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [what, count] : ends_) {
      text += " " + prefix + "_" + what + "=" + std::to_string(count);
    }
    char last[64];
    std::snprintf(last, sizeof(last), " %s_last_end_s=%.1f", prefix.c_str(), last_end_s_);
    return text + last;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, unsigned> ends_;
  double last_end_s_ = 0;
  HeldClients held_;  // last: its threads go before what they count into
};

int slow_senders(const Options& options) {
  struct Case {
    const char* name;
    std::size_t bytes;
    Pacing pacing;
  };
  const std::vector<Case> cases = {
      {"4MiB_100KiBps_1frame", 4 << 20, {.rate = 100 << 10}},
      {"4MiB_100KiBps_4KiB_frames", 4 << 20, {.frame_bytes = 4096, .rate = 100 << 10}},
      {"2MiB_120KiBps_4KiB_frames", 2 << 20, {.frame_bytes = 4096, .rate = 120 << 10}},
      {"512KiB_24KiBps", 512 << 10, {.rate = 24 << 10}},
      {"512KiB_200KiBps_3s_pause", 512 << 10, {.rate = 200 << 10, .pause = 3}},
      {"4MiB_400KiBps_3s_pause", 4 << 20, {.rate = 400 << 10, .pause = 3}},
      {"2MiB_8_fragments_2.5s_apart", 2 << 20, {.frame_bytes = 256 << 10, .gap = 2.5}},
  };
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::size_t> body_bytes(cases.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    senders.emplace_back([&, i] {
      const std::string text =
          write_text(numbered_block(0x2000 + i), cases[i].bytes, 100 + i, &body_bytes[i]);
      outcomes[i] = paced_request(options, text, cases[i].pacing, 150);
    });
  }
  for (auto& sender : senders) sender.join();
  unsigned answered = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Outcome& o = outcomes[i];
    const bool ok = o.what == "ok" && o.reply.value("bytes", 0ul) == body_bytes[i];
    answered += ok ? 1 : 0;
    std::printf("scenario=slow_senders case=%s outcome=%s%s after_s=%.1f\n", cases[i].name,
                o.what.c_str(), o.what == "ok" && !ok ? "(bytes differ)" : "", o.seconds);
  }
  std::printf("scenario=slow_senders stored=%u of %zu\n", answered, cases.size());
  return 0;
}

// The honest client of idle_declarers: --requests writes one after another.
Waits honest_writes(const Options& options, unsigned first_block, double until_s,
                    Clock::time_point start) {
  Waits waits;
  const std::size_t size = options.write_sizes[0];
  for (unsigned r = 0; r < options.requests && seconds_since(start) < until_s; ++r) {
    std::size_t body = 0;
    const std::string text = write_text(numbered_block(first_block + r), size, r, &body);
    Outcome o = paced_request(options, text, {.frame_bytes = 0, .rate = options.rate}, 130);
    if (o.what == "ok" && o.reply.value("bytes", 0ul) != body) o.what = "bytes_differ";
    waits.add(o);
  }
  return waits;
}

int idle_declarers(const Options& options) {
  const auto start = Clock::now();
  Waits alone = honest_writes(options, 0x3000, 1e9, start);
  PeakSampler sampler(options.pid);
  const auto attack = Clock::now();
  Stallers declarers(options, options.connections,
                     masked_frame_header(kWsText, true, 16 << 20) + std::string(2048, ' '), true);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Waits loaded = honest_writes(options, 0x3100, options.hold_seconds, attack);
  declarers.stop();
  const double peak = sampler.stop();
  std::printf("scenario=idle_declarers connections=%u addresses=%u write_mib=%.1f rate_mibps=%.1f "
              "%s %s rss_peak=%.1f%s\n",
              options.connections, options.addresses, options.write_sizes[0] / 1048576.0,
              options.rate / 1048576.0, alone.summary("alone").c_str(),
              loaded.summary("loaded").c_str(), peak, declarers.summary("declarers").c_str());
  return 0;
}

int large_line_waiters(const Options& options) {
  PeakSampler sampler(options.pid);
  const auto start = Clock::now();
  Stallers large(options, 2,
                 masked_frame_header(kWsText, true, 16 << 20) + std::string(16672358, ' '), false);
  std::string fragments;
  for (std::size_t sent = 0; sent < (1536u << 10); sent += 4096) {
    fragments += masked_frame_header(sent == 0 ? kWsText : kWsContinuation, false, 4096);
    fragments += std::string(4096, sent == 0 ? '{' : ' ');
  }
  Stallers waiters(options, 8, fragments, false);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Waits honest;
  for (unsigned r = 0; seconds_since(start) < options.hold_seconds; ++r) {
    honest.add(paced_request(options, write_text(numbered_block(0x4000 + r), 64 << 10, r), {},
                             std::max(1.0, options.hold_seconds - seconds_since(start))));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  large.stop();
  waiters.stop();
  const double peak = sampler.stop();
  std::printf("scenario=large_line_waiters %s rss_peak=%.1f%s%s\n",
              honest.summary("honest").c_str(), peak, large.summary("large").c_str(),
              waiters.summary("waiters").c_str());
  return 0;
}

// Honest writers: `clients` connections at once, each writing blocks of
// `body` bytes one after another (at most `most`), sent as `pacing` says;
// each write followed on its connection, before any reply is read, by the
// requests `then` lists (a body's bytes, 0: a read of the 4 MiB block).
// From 127.0.0.1, or from `addresses` addresses 127.0.1.1 and up.
struct Writers {
  std::size_t body = 0;
  unsigned clients = 1;
  Pacing pacing{};
  unsigned most = 1000;
  std::vector<std::size_t> then{};
  unsigned addresses = 0;
};

std::string size_name(std::size_t bytes) {
  return bytes >= (1 << 20) && bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + "MiB"
                                                      : std::to_string(bytes >> 10) + "KiB";
}

// A write request's text with the block id left to fill in: the text, the
// offset of its 16-character id and the body's bytes.
struct WriteTemplate {
  std::string text;
  std::size_t id_at = 0;
  std::size_t body = 0;
};

WriteTemplate write_template(std::size_t body) {
  WriteTemplate t;
  const std::string id(16, '0');
  t.text = write_text(id, body / 3 * 4 + 400, static_cast<unsigned>(body), &t.body);
  t.id_at = t.text.find(R"("block_id":")" + id) + 12;
  return t;
}

// Every group's clients at once, their writes 200 ms apart until `until_s`,
// each answered within `cap` s or counted unanswered; a stored write whose
// reply names another byte count counts as "bytes_differ". The waits of
// each group.
std::vector<Waits> write_loops(const Options& options, const std::vector<Writers>& groups,
                               unsigned first_block, double until_s, double cap) {
  // One text of each size, shared by every write of it.
  std::map<std::size_t, WriteTemplate> templates;
  for (const Writers& group : groups) {
    for (const std::size_t body : group.then) {
      if (body > 0 && templates.count(body) == 0) templates[body] = write_template(body);
    }
    if (templates.count(group.body) == 0) templates[group.body] = write_template(group.body);
  }
  const std::string read = read_request(kBigBlock).dump();
  std::vector<Waits> waits(groups.size());
  std::mutex mutex;
  std::vector<std::thread> writers;
  const auto start = Clock::now();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (unsigned c = 0; c < groups[g].clients; ++c) {
      writers.emplace_back([&, g, c] {
        const Writers& group = groups[g];
        std::vector<std::size_t> sizes{group.body};
        sizes.insert(sizes.end(), group.then.begin(), group.then.end());
        const std::string from =
            group.addresses == 0 ? "" : "127.0.1." + std::to_string(1 + c % group.addresses);
        for (unsigned r = 0; r < group.most && seconds_since(start) < until_s; ++r) {
          std::vector<std::string> heads(sizes.size());
          std::vector<Pieces> messages;
          std::map<std::string, std::size_t> bytes;  // what each block's reply names
          for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (sizes[i] == 0) {
              messages.push_back({read});
              bytes[kBigBlock] = 4 << 20;
              continue;
            }
            const WriteTemplate& t = templates.at(sizes[i]);
            const std::string block =
                numbered_block(first_block + (static_cast<unsigned>(g) * 128 + c) * 0x10000 +
                               r * 8 + static_cast<unsigned>(i));
            heads[i] = t.text.substr(0, t.id_at) + block;
            messages.push_back({heads[i], std::string_view(t.text).substr(t.id_at + 16)});
            bytes[block] = t.body;
          }
          std::vector<Outcome> outcomes = paced_requests(options, messages, group.pacing, cap, from);
          for (Outcome& o : outcomes) {
            const auto named = bytes.find(o.reply.is_object() ? o.reply.value("block_id", "") : "");
            if (o.what == "ok" &&
                (named == bytes.end() || o.reply.value("bytes", 0ul) != named->second)) {
              o.what = "bytes_differ";
            }
            std::lock_guard lock(mutex);
            waits[g].add(o);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
    }
  }
  for (auto& writer : writers) writer.join();
  return waits;
}

// Honest writes of each of `bodies` (body bytes), each size by a client of
// its own one after another until `until_s` after `start`: alone first
// (three each), then beside `attack` once it is under way.
std::string honest_writes_beside(const Options& options, const std::vector<std::size_t>& bodies,
                                 const std::function<std::function<std::string()>()>& attack) {
  std::vector<Writers> alone_groups;
  std::vector<Writers> groups;
  for (const std::size_t body : bodies) {
    alone_groups.push_back({.body = body, .most = 3});
    groups.push_back({.body = body});
  }
  std::vector<Waits> alone = write_loops(options, alone_groups, 0x100000, 1e9, 130);
  PeakSampler sampler(options.pid);
  const std::function<std::string()> stop_attack = attack();
  std::vector<Waits> loaded = write_loops(options, groups, 0x200000, options.hold_seconds, 130);
  const std::string holders = stop_attack();
  const double peak = sampler.stop();
  std::string text;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string size = std::to_string(bodies[i] >> 10) + "KiB";
    text += " " + alone[i].summary("alone_" + size) + " " + loaded[i].summary("loaded_" + size);
  }
  char line[64];
  std::snprintf(line, sizeof(line), " rss_peak=%.1f", peak);
  return text + line + holders;
}

// --connections holders each send --sent bytes of a --size byte frame, then
// a byte every --trickle s (reconnecting when closed), while honest writes
// of 64 KiB, 512 KiB, 1 MiB and 8 MiB go on for --hold s.
int trickling_holders(const Options& options) {
  const std::string head = masked_frame_header(kWsText, true, options.write_sizes[0]) +
                           std::string(options.sent_bytes, ' ');
  const std::string text = honest_writes_beside(
      options, {64 << 10, 512 << 10, 1 << 20, 8 << 20}, [&]() -> std::function<std::string()> {
        auto holders = std::make_shared<Stallers>(options, options.connections, head, true,
                                                  Trickle{.every = options.trickle_seconds});
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return [holders] {
          holders->stop();
          return holders->summary("holders");
        };
      });
  std::printf("scenario=trickling_holders connections=%u frame_mib=%.2f sent_mib=%.2f%s\n",
              options.connections, options.write_sizes[0] / 1048576.0,
              options.sent_bytes / 1048576.0, text.c_str());
  return 0;
}

// Two connections stall 300 KiB short of a 16 MiB frame; --connections send
// a 1 MiB frame of a message, the header of a 4 MiB continuation and one
// byte of it, then nothing; honest 64 KiB and 256 KiB writes for --hold s.
int crossing_holders(const Options& options) {
  const std::string large = masked_frame_header(kWsText, true, 16 << 20) +
                            std::string((16 << 20) - (300 << 10), ' ');
  const std::string crossing = masked_frame_header(kWsText, false, 1 << 20) +
                               std::string(1 << 20, ' ') +
                               masked_frame_header(kWsContinuation, false, 4 << 20) + " ";
  const std::string text = honest_writes_beside(
      options, {64 << 10, 256 << 10}, [&]() -> std::function<std::string()> {
        auto holders = std::make_shared<Stallers>(options, 2, large, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto crossers = std::make_shared<Stallers>(options, options.connections, crossing, true);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return [holders, crossers] {
          holders->stop();
          crossers->stop();
          return holders->summary("large") + crossers->summary("crossing");
        };
      });
  std::printf("scenario=crossing_holders connections=%u%s\n", options.connections, text.c_str());
  return 0;
}

// Connections that ask for a 4 MiB block's read reply and never read, then
// send a `frame` byte frame that does not end its message and a ping (whose
// pong waits behind the unread reply), and nothing more; how many the node
// ended (as TCP tells a client that does not read).
class UnreadReplies {
 public:
  UnreadReplies(const Options& options, unsigned count, std::size_t frame) {
    auto payload = std::make_shared<const std::string>(frame, ' ');
    for (unsigned c = 0; c < count; ++c) {
      held_.start([this, &options, c, payload] {
        try {
          RawClient client(options.port, From(source_address(options, c), options.proxy), 4096, 0,
                           false);
          if (!held_.open(client)) return;
          const std::string read = read_request(kBigBlock).dump();
          client.send(masked_frame_header(kWsText, true, read.size()) + read);
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          if (client.send_open_frame(masked_frame_header(kWsText, false, payload->size())) &&
              client.send(*payload) && client.end_frame()) {
            client.send(masked_frame_header(kWsPing, true, 4) + "ping");
          }
          while (!held_.stopping() && client.established()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          if (!held_.close(client)) return;
          std::lock_guard lock(mutex_);
          ++ended_;
        } catch (const std::exception&) {
          std::lock_guard lock(mutex_);
          ++refused_;
        }
      });
    }
  }
  void stop() { held_.stop(); }
  unsigned ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  unsigned refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  std::mutex mutex_;
  unsigned ended_ = 0;
  unsigned refused_ = 0;
  HeldClients held_;  // last: its threads go before what they count into
};

// Connections, each from its own address, that send 16 MiB text messages
// of one tiny JSON value repeated (`[{},{},...]`, `[[],[],...]`,
// `[0,0,...]`) back to back, each once the one before was answered,
// connecting again when ended: what a parse of many values costs the node.
class FloodSenders {
 public:
  FloodSenders(const Options& options, unsigned count, const std::string& text) {
    auto message = std::make_shared<const std::string>(
        masked_frame_header(kWsText, true, text.size()) + text);
    for (unsigned c = 0; c < count; ++c) {
      held_.start([this, &options, c, message] {
        while (!held_.stopping()) {
          try {
            RawClient client(options.port, From(source_address(options, c), options.proxy));
            if (!held_.open(client)) return;
            while (!held_.stopping() && client.send(*message)) {
              const Outcome outcome = client.await(Clock::now(), 130);
              note(outcome.what);
              if (!outcome.answered()) break;
            }
            if (!held_.close(client)) return;
          } catch (const std::exception&) {
            note("refused");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }
      });
    }
  }
  void stop() { held_.stop(); }
  std::string summary() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [what, count] : answers_) text += " flood_" + what + "=" + std::to_string(count);
    return text;
  }

 private:
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    ++answers_[what];
  }
  std::mutex mutex_;
  std::map<std::string, unsigned> answers_;
  HeldClients held_;  // last: its threads go before what they count into
};

// A 16 MiB flood text: an array of tiny values ("{}", "[]", "0") as many
// as fit, one number of 16 million digits ("number": too large for any
// number type), or one string of as many characters whose last escape is
// bad ("bad_string"). Each is answered INVALID_INPUT or refused for its
// values; the long ones make the parser keep their whole token.
std::string flood_text(const std::string& kind) {
  constexpr std::size_t kMost = 16 << 20;
  if (kind == "number") return "[" + std::string(kMost - 2, '1') + "]";
  if (kind == "bad_string") return "[\"" + std::string(kMost - 6, 'a') + "\\q\"]";
  const std::string value = kind == "objects" ? "{}" : kind == "arrays" ? "[]" : "0";
  const std::size_t values = (kMost - 1) / (value.size() + 1);
  std::string text = "[";
  text.reserve(kMost);
  for (std::size_t i = 0; i < values; ++i) text += (i == 0 ? "" : ",") + value;
  text += "]";
  return text;
}

// The receiving room's two parts for a node budget (0: the node's default,
// a quarter of the host's memory), as the node sizes them.
struct RoomParts {
  std::uint64_t small = 0;
  std::uint64_t large = 0;
};

RoomParts room_parts(std::uint64_t budget) {
  if (budget == 0) {
    budget = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
             static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)) / 4;
  }
  return {std::max<std::uint64_t>(8u << 20, budget / 8),
          std::max<std::uint64_t>(32u << 20, budget / 8 * 3)};
}

// The head of a text frame of `declared` bytes and `sent` bytes of it.
std::string open_frame(std::uint64_t declared, std::size_t sent) {
  return masked_frame_header(kWsText, true, declared) + std::string(sent, ' ');
}

// A row of the receiving room's table: hostile holders beside honest writes.
// Each group's writes run alone first (`alone` each), then beside the
// holders; the row line gives both and the holders that gave way.
class RoomRow {
 public:
  explicit RoomRow(const Options& options) : options_(options) {}

  void alone(const std::vector<Writers>& groups, unsigned each) {
    std::vector<Writers> once = groups;
    for (Writers& group : once) group.most = each;
    std::vector<Waits> waits = write_loops(options_, once, 0x100000, 1e9, options_.cap_seconds);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::string name = "alone_" + group_name(groups[g]);
      text_ += waits[g].room_fields(name);
      alone_.merge(waits[g]);
      unloaded_s_[group_name(groups[g])] = waits[g].stored_median();
    }
    // What the node holds once the unloaded writes are done: the base of
    // the growth the holders and the loaded writes cause.
    base_ = node_memory(options_.pid);
    if (!sampler_) sampler_ = std::make_unique<PeakSampler>(options_.pid);
  }

  // Holders the row owns until it ends; with `reconnect`, each connects
  // again once the node ended it. The first comes from address `first`.
  Stallers& hold(unsigned count, std::string head, Trickle trickle = {}, bool reconnect = false,
                 unsigned first = 0) {
    holders_ += count;
    stallers_.push_back(std::make_unique<Stallers>(options_, count, std::move(head), reconnect,
                                                   trickle, first));
    return *stallers_.back();
  }
  void flood(unsigned count, const std::string& text) {
    holders_ += count;
    floods_ = std::make_unique<FloodSenders>(options_, count, text);
  }
  UnreadReplies& hold_unread(unsigned count, std::size_t frame) {
    holders_ += count;
    unread_ = std::make_unique<UnreadReplies>(options_, count, frame);
    return *unread_;
  }

  void beside(const std::vector<Writers>& groups, double until_s, unsigned first_block = 0x200000) {
    std::vector<Waits> waits = write_loops(options_, groups, first_block, until_s,
                                           options_.cap_seconds);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::string name = group_name(groups[g]);
      text_ += waits[g].room_fields(name);
      text_ += verdict(name, waits[g]);
      honest_.merge(waits[g]);
    }
  }

  void note(const std::string& fields) { text_ += " " + fields; }

  // Holders that send whole messages as `group` says, until `until_s`
  // (each one then cut off); counted as holders, not honest writes.
  void pace(const Writers& group, double until_s) {
    holders_ += group.clients;
    paced_ = std::thread([this, group, until_s] {
      paced_waits_ = write_loops(options_, {group}, 0x300000, until_s, until_s)[0];
    });
  }

  // Stops the holders and prints the row: holders_ended counts those
  // closed with 1013, and those that read nothing the node ended at all.
  int finish(const std::string& row) {
    const double rss_peak = sampler_ ? sampler_->stop() : 0;
    const double anon_peak = sampler_ ? sampler_->anon_peak() : 0;
    char rss[192];
    std::snprintf(rss, sizeof(rss),
                  " rss_base=%.1f rss_peak=%.1f rss_growth=%.1f anon_base=%.1f anon_peak=%.1f"
                  " anon_growth=%.1f pass=%d",
                  base_.rss_mib, rss_peak, std::max(0.0, rss_peak - base_.rss_mib), base_.anon_mib,
                  anon_peak, std::max(0.0, anon_peak - base_.anon_mib), pass_ ? 1 : 0);
    text_ += rss;
    unsigned gave_way = 0;
    unsigned refused = 0;
    std::string ends;
    for (std::size_t i = 0; i < stallers_.size(); ++i) {
      stallers_[i]->stop();
      gave_way += stallers_[i]->ended("close_1013");
      refused += stallers_[i]->ended("refused");
      ends += stallers_[i]->summary("holders" + std::to_string(i));
    }
    if (floods_) {
      floods_->stop();
      ends += floods_->summary();
    }
    if (unread_) {
      unread_->stop();
      gave_way += unread_->ended();
      refused += unread_->refused();
    }
    if (paced_.joinable()) {
      paced_.join();
      for (const auto& [what, count] : paced_waits_.outcomes) {
        gave_way += what == "close_1013" ? count : 0;
        refused += what == "refused" ? count : 0;
      }
      ends += paced_waits_.room_fields("paced");
    }
    // Alone, every request is stored or refused by the budgets (a block
    // over the largest, the node's buffered bytes full).
    unsigned alone_bad = 0;
    for (const auto& [what, count] : alone_.outcomes) {
      const bool answered = what == "ok" || what == "BLOCK_TOO_LARGE" || what == "SERVICE_UNAVAILABLE";
      alone_bad += answered ? 0 : count;
    }
    std::printf("scenario=room row=%s%s%s alone_bad=%u holders=%u holders_ended=%u "
                "holders_refused=%u%s%s\n",
                row.c_str(), honest_.room_fields("honest").c_str(),
                alone_.room_fields("alone").c_str(), alone_bad, holders_, gave_way, refused,
                text_.c_str(), ends.c_str());
    return 0;
  }

 private:
  // Whether a group's loaded writes kept within the bound: every one
  // answered, stored or refused by the budgets (a block over the largest,
  // the node's buffered bytes full), within 10
  // times the group's unloaded median plus 5 s; none shed (1013), dropped,
  // unanswered or answered otherwise. A group that did not run alone (a
  // paced upload whose time is its own pace) has no baseline: -1, and the
  // row's verdict goes by the others.
  std::string verdict(const std::string& name, const Waits& loaded) {
    const auto unloaded = unloaded_s_.find(name);
    const double base = unloaded == unloaded_s_.end() ? -1 : unloaded->second;
    const double bound = 10 * base + 5;
    unsigned kept = 0;
    unsigned all = 0;
    for (const auto& [what, count] : loaded.outcomes) {
      all += count;
      kept += what == "ok" || what == "BLOCK_TOO_LARGE" || what == "SERVICE_UNAVAILABLE" ? count : 0;
    }
    const double longest =
        loaded.seconds.empty() ? 0 : *std::max_element(loaded.seconds.begin(), loaded.seconds.end());
    const bool pass = all > 0 && kept == all && longest <= bound;
    if (base > 0) pass_ = pass_ && pass;
    char fields[160];
    std::snprintf(fields, sizeof(fields), " %s_unloaded_s=%.2f %s_bound_s=%.1f %s_pass=%d",
                  name.c_str(), base, name.c_str(), bound, name.c_str(),
                  base > 0 ? (pass ? 1 : 0) : -1);
    return fields;
  }

  static std::string group_name(const Writers& group) {
    std::string name = size_name(group.body);
    if (group.pacing.rate > 0) name += "_at_" + size_name(static_cast<std::size_t>(group.pacing.rate)) + "ps";
    if (group.pacing.frame_bytes > 0) name += "_in_" + size_name(group.pacing.frame_bytes);
    return name;
  }

  const Options& options_;
  std::vector<std::unique_ptr<Stallers>> stallers_;
  std::unique_ptr<UnreadReplies> unread_;
  std::unique_ptr<FloodSenders> floods_;
  std::thread paced_;
  Waits paced_waits_;
  unsigned holders_ = 0;
  Waits alone_;
  Waits honest_;
  std::string text_;
  // Each group's median unloaded wait of its stored writes (-1: none).
  std::map<std::string, double> unloaded_s_;
  bool pass_ = true;
  Memory base_;
  std::unique_ptr<PeakSampler> sampler_;
};

// A sender that declares a frame and brings 250 B/s of it, without a break.
constexpr Trickle kKeeperPace{.every = 0.1, .bytes = 25};
// A holder of a 65 KiB frame bringing 145 bytes every 2.3 s.
constexpr std::size_t kTokenFrame = 65 << 10;
constexpr Trickle kTokenPace{.every = 2.3, .bytes = 145, .most = kTokenFrame - 145,
                             .spread = true};

// 1.05 times the pace that brings a 16 MiB frame's last 4 MiB in 120 s.
constexpr Trickle kOnTrackPace{.every = 0.1, .bytes = 3670};
// Every 6 s (the least pace's window) a burst of 1.05 times what a 16 MiB
// frame's last 8 MiB need to end by its deadline.
constexpr Trickle kWindowEdgeBursts{.every = 6, .bytes = 440402};
// 1 MiB in 1.9 s, then 4 s of rest.
constexpr Trickle kGrantGamer{.every = 0.1, .bytes = 55188, .on = 1.9, .off = 4};

// The rest of a frame, `rest` bytes, at the pace that brings it in
// `seconds`, a tenth of a second's worth at a time.
Trickle paced_rest(std::size_t rest, double seconds) {
  const double per_tenth = static_cast<double>(rest) / seconds / 10;
  return {.every = 0.1, .bytes = std::max<std::size_t>(1, static_cast<std::size_t>(per_tenth)),
          .most = rest};
}

// Holders of one frame each, every one from its own address, that send 3/4
// of it at once and the rest at the pace that ends it `within` of the
// message deadline; the honest writes beside them.
struct DeadlineKeepers {
  unsigned count = 0;
  std::size_t frame = 0;
  double within = 1;
  std::vector<std::size_t> honest;
};

const std::map<std::string, DeadlineKeepers>& deadline_keeper_rows() {
  // deadline_pacers ends its frames at 94% of the deadline (9.3 KB/s of a
  // 4 MiB frame for 120 s); the keepers at 1.05 times the pace that ends
  // them by it, sized to stay under their share of a 48 MiB budget.
  static const std::map<std::string, DeadlineKeepers> rows{
      {"deadline_pacers", {6, 4 << 20, 0.94, {64 << 10, 512 << 10, 8 << 20}}},
      {"keepers_3x8m", {3, 8 << 20, 1 / 1.05, {64 << 10, 512 << 10, 8 << 20}}},
      {"keepers_6x4m", {6, 4 << 20, 1 / 1.05, {64 << 10, 512 << 10, 8 << 20}}},
      {"keepers_12x4m", {12, 4 << 20, 1 / 1.05, {64 << 10, 512 << 10, 8 << 20}}},
      {"small_part_keepers", {12, 643000, 1 / 1.05, {512 << 10}}},
  };
  return rows;
}

int room_row(const Options& options) {
  RoomRow row(options);
  const std::string& name = options.row;
  const double hold = options.hold_seconds;
  const Writers w64k{.body = 64 << 10};
  const Writers w512k{.body = 512 << 10};
  const Writers w8m{.body = 8 << 20};
  // The holders' head start before the honest writes.
  const auto settle = [&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settle_seconds));
  };
  if (name == "slow_upload") {
    // A 3 MiB upload at 100 KiB/s, then three clients writing 8 MiB in a loop.
    const std::vector<Writers> loops{{.body = 8 << 20, .clients = 3}};
    row.alone(loops, 1);
    Outcome upload;
    std::size_t body = 0;
    std::thread uploader([&] {
      const std::string text = write_text(numbered_block(0x0f0000), (3 << 20) / 3 * 4 + 400, 1,
                                          &body);
      upload = paced_request(options, text, {.rate = 100 << 10}, 150);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    row.beside(loops, hold);
    uploader.join();
    const bool stored = upload.what == "ok" && upload.reply.value("bytes", 0ul) == body;
    char fields[128];
    std::snprintf(fields, sizeof(fields), "upload=%s upload_s=%.1f",
                  stored ? "ok" : upload.what == "ok" ? "bytes_differ" : upload.what.c_str(),
                  upload.seconds);
    row.note(fields);
  } else if (name == "keeper") {
    const std::vector<Writers> paced{{.body = 512 << 10, .clients = 8, .pacing = {.rate = 200 << 10}}};
    row.alone(paced, 1);
    row.hold(1, open_frame(1 << 20, 0), kKeeperPace);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    row.beside(paced, hold);
  } else if (name == "keeper_fillers") {
    // A keeper in each part, then quiet fillers up to just under its half.
    const std::vector<Writers> groups{w64k, w512k, w8m};
    row.alone(groups, 3);
    row.hold(1, open_frame(1 << 20, 0), kKeeperPace);
    row.hold(1, open_frame(16 << 20, 0), kKeeperPace);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const RoomParts parts = room_parts(options.budget);
    std::uint64_t filled = 0;
    unsigned fillers = 0;
    for (const bool small : {true, false}) {
      const std::uint64_t target = (small ? parts.small : parts.large) / 2 - (96 << 10);
      const std::uint64_t most = small ? std::clamp<std::uint64_t>(target / 16, 64 << 10, 1 << 20)
                                       : std::clamp<std::uint64_t>(target / 8, 2 << 20, 16 << 20);
      const std::uint64_t count = (target + most - 1) / most;
      const std::uint64_t frame = target / count;
      // All but the last byte: each holds its whole frame.
      row.hold(static_cast<unsigned>(count), open_frame(frame, frame - 1));
      filled += count * frame;
      fillers += static_cast<unsigned>(count);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(3 + filled / 400e6));
    row.note("fillers=" + std::to_string(fillers));
    row.beside(groups, hold);
  } else if (name == "token_holders") {
    const std::vector<Writers> groups{w64k, w512k};
    row.alone(groups, 3);
    row.hold(options.connections, open_frame(kTokenFrame, 145), kTokenPace);
    settle();
    row.beside(groups, hold);
  } else if (name == "pause_beside_holders" || name == "burst_then_slow") {
    // Beside token holders, --rounds uploads one after another and 512 KiB
    // writes meanwhile: 700 KiB at 200 KiB/s pausing 4 s halfway, or
    // 860 KiB, 800 KiB of it at once and the rest at 4 KiB/s (done in 15 s).
    const bool pause = name == "pause_beside_holders";
    Writers upload{.body = 700 << 10, .pacing = {.rate = 200 << 10, .pause = 4}};
    if (!pause) upload = {.body = 645 << 10, .pacing = {.rate = 4 << 10, .burst = 800 << 10}};
    // Alone, the burst's upload goes unpaced: done, not timed.
    row.alone({pause ? upload : Writers{.body = upload.body}, w512k}, 1);
    row.hold(options.connections, open_frame(kTokenFrame, 145), kTokenPace);
    settle();
    upload.most = options.rounds;
    row.beside({upload, w512k}, hold);
  } else if (name == "unread_replies") {
    if (!write_block(options, kBigBlock, 4 << 20)) return 1;
    row.alone({w8m}, 3);
    row.hold_unread(2, 15 << 20);
    settle();
    row.beside({w8m}, hold);
  } else if (name == "stalling_small") {
    // 12 holders of 1 MiB frames less 1 KiB that stall: 5 from the start,
    // 7 arriving with the honest writes.
    const std::vector<Writers> groups{w64k, w512k};
    row.alone(groups, 3);
    const std::string head = open_frame(1 << 20, (1 << 20) - 1024);
    row.hold(5, head);
    settle();
    row.hold(7, head);
    row.beside(groups, hold);
  } else if (name == "on_track_keepers") {
    // Two holders, each from its own address, of a 16 MiB frame: 12 MiB at
    // once, the rest at 1.05 times the pace that ends it by its deadline.
    const std::vector<Writers> groups{w64k, w512k, w8m};
    row.alone(groups, 3);
    row.hold(2, open_frame(16 << 20, 12 << 20), kOnTrackPace);
    settle();
    row.beside(groups, hold);
  } else if (name == "window_edge_bursts" || name == "grant_gamers") {
    // Holders of 16 MiB frames, each from its own address: two sending half
    // at once and then bursts at the window's edge, or three sending 1 MiB
    // in 1.9 s and resting 4 s; both on track to end by their deadline.
    const std::vector<Writers> groups{w64k, w512k, w8m};
    row.alone(groups, 3);
    if (name == "window_edge_bursts") row.hold(2, open_frame(16 << 20, 8 << 20), kWindowEdgeBursts);
    else row.hold(3, open_frame(16 << 20, 0), kGrantGamer);
    settle();
    row.beside(groups, hold);
  } else if (name == "framed_keepers" || name == "small_keepers") {
    // Whole messages on track to end by their deadline (3/4 at once, the
    // rest at 1.05 times the pace that ends it in 120 s), from
    // --addresses: two of 16 MiB in 4 KiB frames, or ten of 1000 KiB.
    const bool framed = name == "framed_keepers";
    const std::vector<Writers> groups =
        framed ? std::vector<Writers>{w64k, w512k, w8m} : std::vector<Writers>{w64k, w512k};
    row.alone(groups, 3);
    const double message = framed ? 16 << 20 : 1000 << 10;
    row.pace({.body = static_cast<std::size_t>((message - 400) / 4 * 3),
              .clients = framed ? 2u : 10u,
              .pacing = {.frame_bytes = framed ? 4096u : 0u,
                         .rate = 1.05 * message / 4 / 120,
                         .burst = static_cast<std::size_t>(message / 4 * 3)},
              .addresses = options.addresses},
             hold + options.settle_seconds);
    settle();
    row.beside(groups, hold);
  } else if (deadline_keeper_rows().count(name) > 0) {
    const DeadlineKeepers& keepers = deadline_keeper_rows().at(name);
    std::vector<Writers> groups;
    for (const std::size_t body : keepers.honest) groups.push_back({.body = body});
    row.alone(groups, 3);
    const std::size_t burst = keepers.frame / 4 * 3;
    row.hold(keepers.count, open_frame(keepers.frame, burst),
             paced_rest(keepers.frame - burst, keepers.within * options.deadline_seconds));
    settle();
    row.beside(groups, hold);
  } else if (name == "reconnecting_declarers") {
    // --connections holders, each from its own address, send a 16 MiB
    // frame's header and 2 KiB, then nothing, connecting again once ended;
    // three clients write 8 MiB at 2 MiB/s (one alone first).
    const Writers paced{.body = 8 << 20, .pacing = {.rate = 2 << 20}};
    row.alone({paced}, 3);
    row.hold(options.connections, open_frame(16 << 20, 2 << 10), {}, true);
    settle();
    Writers three = paced;
    three.clients = 3;
    row.beside({three}, hold);
  } else if (name == "swarm") {
    // --connections holders, each from its own address, of a 28 KiB frame:
    // 2 KiB at once, then 250 B/s; each connects again once ended.
    const std::vector<Writers> groups{w64k, w512k};
    row.alone(groups, 3);
    row.hold(options.connections, open_frame(28 << 10, 2 << 10), kKeeperPace, true);
    settle();
    row.beside(groups, hold);
  } else if (name.rfind("floods_", 0) == 0) {
    // --connections flooders, each from its own address, of 16 MiB texts
    // (floods_objects, floods_arrays, floods_zeros, floods_number,
    // floods_bad_string: see flood_text), beside honest 64 KiB and 8 MiB
    // writes.
    const std::vector<Writers> groups{w64k, w8m};
    row.alone(groups, 3);
    std::string kind = name.substr(std::string("floods_").size());
    row.flood(options.connections, flood_text(kind));
    settle();
    row.beside(groups, hold);
  } else if (name == "busy_connections" || name == "pipelined_large") {
    // --connections honest clients from --addresses addresses at once, each
    // pipelining an 11 MiB write and a 3.9 MiB one (run it behind a slow
    // relay, blocks up to 4 MiB: the 11 MiB write is refused), or three
    // 11 MiB writes (14.7 MiB messages) and a read.
    const bool busy = name == "busy_connections";
    if (!busy && !write_block(options, kBigBlock, 4 << 20)) return 1;
    const Writers one{.body = 11 << 20, .most = 1,
                      .then = busy ? std::vector<std::size_t>{4089446}
                                   : std::vector<std::size_t>{11 << 20, 11 << 20, 0}};
    row.alone({one}, 1);
    Writers clients = one;
    clients.clients = options.connections;
    clients.addresses = options.addresses;
    row.beside({clients}, 1e9);
  } else if (name == "two_frame_large") {
    // Ten honest clients at once, each one 10 MiB write (a 13.4 MiB
    // message) in two frames.
    const Writers large{.body = 10 << 20, .clients = 10, .pacing = {.frame_bytes = 7 << 20},
                        .most = 1};
    row.alone({Writers{.body = 10 << 20, .pacing = {.frame_bytes = 7 << 20}}}, 1);
    row.beside({large}, 1e9);
  } else if (name == "spill_share") {
    // --addresses filler addresses hold the memory room and the whole spill
    // bound (--spill) in 2 MiB messages sent but for their last byte, one
    // after another so that the first ones fill the memory room and the
    // rest spill; then 8 MiB writes (10.7 MiB messages) from 127.0.0.1.
    row.alone({w8m}, 3);
    const std::uint64_t room = std::max<std::uint64_t>(32u << 20, options.budget / 2);
    constexpr std::uint64_t kPiece = 2 << 20;
    // Two pieces short of full, so that no filler is refused.
    const std::uint64_t pieces = (room + options.spill_bound) / kPiece - 2;
    for (std::uint64_t i = 0; i < pieces; ++i) {
      row.hold(1, open_frame(kPiece, kPiece - 1), {}, false, static_cast<unsigned>(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    settle();
    row.note("fillers=" + std::to_string(pieces));
    row.beside({w8m}, hold);
  } else if (name == "control") {
    // Honest writers only, all at once.
    const std::vector<Writers> groups{{.body = 8 << 20, .clients = 16, .most = 1},
                                      {.body = 8 << 20, .clients = 16,
                                       .pacing = {.frame_bytes = 64 << 10}, .most = 1},
                                      {.body = 512 << 10, .clients = 24, .most = 1}};
    std::vector<Writers> one = groups;
    for (Writers& group : one) group.clients = 1;
    row.alone(one, 1);
    row.beside(groups, 1e9);
  } else {
    std::cerr << "memory_attack: unknown row " << name << "\n";
    return 2;
  }
  return row.finish(name);
}

void print_edge(const char* name, const Outcome& o) {
  std::printf("scenario=edges case=%s outcome=%s after_s=%.2f\n", name, o.what.c_str(), o.seconds);
}

// A slow reader (small receive buffer) of a 4 MiB block's read reply sends a
// 512 KiB message in 64 KiB frames (with a ping after the first) while
// small messages fill and wait for room.
void slow_reader_edge(const Options& options, bool ping) {
  Stallers pressure(options, 12,
                    masked_frame_header(kWsText, true, 1000000) + std::string(700000, ' '), true);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  try {
    RawClient reader(options.port, {}, 4096, 256 << 10);
    reader.send(masked_frame_header(kWsText, true, read_request(kBigBlock).dump().size()) +
                read_request(kBigBlock).dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    reader.send_paced(padded_ping(512 << 10), {.frame_bytes = 64 << 10, .ping_after_first = ping});
    Outcome read = reader.await(start, options.hold_seconds);
    Outcome pong = read.what == "ok" ? reader.await(start, options.hold_seconds) : read;
    print_edge(ping ? "slow_reader_ping_between_frames_read" : "slow_reader_no_ping_read", read);
    print_edge(ping ? "slow_reader_ping_between_frames_message" : "slow_reader_no_ping_message",
               pong);
  } catch (const std::exception& e) {
    std::printf("scenario=edges case=slow_reader outcome=refused (%s)\n", e.what());
  }
  pressure.stop();
  std::printf("scenario=edges case=slow_reader_pressure%s\n", pressure.summary("pressure").c_str());
}

std::string append_chunk(const std::string& block_id, std::uint64_t offset,
                         const std::string& data) {
  std::string frame = "QELA";
  frame += static_cast<char>(block_id.size());
  frame += block_id;
  for (int i = 7; i >= 0; --i) frame += static_cast<char>(offset >> (8 * i));
  for (int i = 3; i >= 0; --i) frame += static_cast<char>(data.size() >> (8 * i));
  return frame + data;
}

int edges(const Options& options) {
  if (!write_block(options, kBigBlock, 4 << 20)) return 1;
  // (a) Exactly a largest message, its last frame empty.
  print_edge("16MiB_empty_last_frame",
             paced_request(options, padded_ping(16 << 20),
                           {.frame_bytes = 8 << 20, .empty_last = true}, options.hold_seconds));
  // (b) A ping between frames while the node writes to a slow reader.
  slow_reader_edge(options, false);
  slow_reader_edge(options, true);
  // (d) An append chunk over the chunk limit, twice, then the stream in
  // chunks within it.
  try {
    RawClient client(options.port);
    const std::string block = "a1b2c3d4e5f60718";
    const std::size_t declared = 3 << 20;
    auto call = [&](const std::string& text) {
      const auto start = Clock::now();
      client.send(masked_frame_header(kWsText, true, text.size()) + text);
      return client.await(start, 30);
    };
    Outcome ready = call(json({{"action", "append_entries"}, {"protocol", "v3"},
                               {"block_id", block}, {"batch_id", "batch-1"},
                               {"nonce_id", "wallet-nonce"}, {"bytes", declared}})
                             .dump());
    print_edge("append_entries", ready);
    const std::string big = append_chunk(block, 0, std::string(2 << 20, 'a'));
    for (const char* name : {"append_chunk_2MiB_over_limit", "append_chunk_2MiB_again"}) {
      const auto start = Clock::now();
      client.send_paced(big, {.binary = true});
      Outcome o = client.await(start, 10);
      print_edge(name, o);
      if (o.reply.is_object()) std::printf("  reply=%s\n", o.reply.dump().substr(0, 300).c_str());
    }
    for (std::size_t offset = 0; offset < declared; offset += 1 << 20) {
      client.send_paced(append_chunk(block, offset, std::string(1 << 20, 'a')), {.binary = true});
    }
    Outcome done = call(json({{"action", "append_finish"}, {"protocol", "v3"},
                              {"block_id", block}, {"batch_id", "batch-1"}})
                            .dump());
    print_edge("append_1MiB_chunks_finish", done);
    if (done.reply.is_object()) std::printf("  reply=%s\n", done.reply.dump().substr(0, 300).c_str());
  } catch (const std::exception& e) {
    std::printf("scenario=edges case=append outcome=refused (%s)\n", e.what());
  }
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
    else if (arg == "--rate") options.rate = std::stod(value);
    else if (arg == "--row") options.row = value;
    else if (arg == "--budget") options.budget = std::stoull(value);
    else if (arg == "--rounds") options.rounds = std::stoul(value);
    else if (arg == "--cap") options.cap_seconds = std::stod(value);
    else if (arg == "--proxy") options.proxy = value == "1";
    else if (arg == "--deadline") options.deadline_seconds = std::stod(value);
    else if (arg == "--spill") options.spill_bound = std::stoull(value);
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
    if (options.scenario == "slow_senders") return slow_senders(options);
    if (options.pid > 0 && options.scenario == "idle_declarers") return idle_declarers(options);
    if (options.pid > 0 && options.scenario == "large_line_waiters") {
      return large_line_waiters(options);
    }
    if (options.scenario == "edges") return edges(options);
    if (options.pid > 0 && options.scenario == "trickling_holders") {
      return trickling_holders(options);
    }
    if (options.pid > 0 && options.scenario == "crossing_holders") return crossing_holders(options);
    if (options.scenario == "room") return room_row(options);
  } catch (const std::exception& e) {
    std::cerr << "memory_attack: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: memory_attack --pid NODE_PID --scenario pipelined_reads|read_batches|"
               "finished_batches|pipelined_writes|stalled_messages|idle_after_message|slow_senders|"
               "idle_declarers|large_line_waiters|edges|trickling_holders|crossing_holders|room"
               " [--port P] [--connections N] [--requests R] [--hold S] [--settle S]"
               " [--size BYTES[,BYTES...]] [--sent BYTES] [--addresses K] [--stall-frames 0|1]"
               " [--trickle S] [--honest BYTES] [--honest-frames 0|1] [--rate BYTES_PER_S]"
               " [--row ROW] [--budget BYTES] [--rounds N] [--cap S] [--proxy 0|1]"
               " [--deadline S] [--spill BYTES]\n";
  return 2;
}
