// Buffer flood: drives a node as an attacker who buffers without finishing.
// Opens N connections; each opens write batches, append batches or append
// streams declaring `--bytes` in all, sends every byte in chunk frames and
// never finishes, then holds the connections open for `--hold` seconds so
// that the node's memory and disk can be measured. The "victim" mode is an
// honest client instead: it writes `--count` blocks through finished write
// batches and counts the outcomes by error code.
//
// Prints one line of key=value pairs when the flood is in ("flooded ..."),
// and again when done ("done ...").

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kSignature = "bWwtZHNhLTY1LXNpZw-_";

struct Options {
  std::string port;
  std::string mode = "write_batch";  // write_batch, append_batch, append, victim
  unsigned connections = 1;
  std::uint64_t bytes = 64 * kMiB;          // per connection
  std::uint64_t item_bytes = 64 * kMiB;     // per item, batch or stream
  std::uint64_t chunk = kMiB;
  unsigned count = 10;                      // victim: blocks per connection
  double hold = 5.0;
};

void usage() {
  std::cout << "usage: buffer_flood --port P [--mode write_batch|append_batch|append|victim]\n"
               "  [--connections N] [--bytes PER_CONNECTION] [--item-bytes PER_STREAM]\n"
               "  [--chunk BYTES] [--count BLOCKS] [--hold SECONDS]\n";
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--port") o.port = value;
    else if (arg == "--mode") o.mode = value;
    else if (arg == "--connections") o.connections = std::stoul(value);
    else if (arg == "--bytes") o.bytes = std::stoull(value);
    else if (arg == "--item-bytes") o.item_bytes = std::stoull(value);
    else if (arg == "--chunk") o.chunk = std::stoull(value);
    else if (arg == "--count") o.count = std::stoul(value);
    else if (arg == "--hold") o.hold = std::stod(value);
    else return false;
  }
  return !o.port.empty() && o.chunk > 0 && o.item_bytes > 0 && argc % 2 == 1;
}

// Outcomes of all connections, by name ("opened", an error code...).
class Tally {
 public:
  void add(const std::string& name, std::uint64_t n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[name] += n;
  }
  std::string line() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& [name, n] : counts_) out += " " + name + "=" + std::to_string(n);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;
};

void put_string(std::string& frame, const std::string& text) {
  frame += static_cast<char>(text.size());
  frame += text;
}

void put_number(std::string& frame, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) frame += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string block_id(unsigned connection, unsigned index) {
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", 0xf100d000u + connection, index);
  return text;
}

class Connection {
 public:
  bool open(const std::string& port) {
    beast::error_code ec;
    tcp::resolver resolver(io_);
    auto endpoints = resolver.resolve("127.0.0.1", port, ec);
    if (ec) return false;
    asio::connect(ws_.next_layer(), endpoints, ec);
    if (ec) return false;
    ws_.read_message_max(64 * kMiB);
    ws_.handshake("127.0.0.1", "/", ec);
    return !ec;
  }

  json call(const json& request) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(request.dump()), ec);
    if (ec) return nullptr;
    return read();
  }

  json read() {
    beast::error_code ec;
    beast::flat_buffer buffer;
    ws_.read(buffer, ec);
    if (ec) return nullptr;
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

  bool send_binary(const std::string& frame) {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(frame), ec);
    return !ec;
  }

  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

// Sends `bytes` of payload in chunk frames of at most `o.chunk` bytes, each
// behind the header `header(offset, length)` makes. False when a send fails.
template <typename Header>
bool send_chunks(Connection& c, const Options& o, std::uint64_t bytes, const std::string& payload,
                 Tally* tally, Header header) {
  for (std::uint64_t offset = 0; offset < bytes; offset += o.chunk) {
    const std::uint64_t length = std::min(o.chunk, bytes - offset);
    if (!c.send_binary(header(offset, length) + payload.substr(0, length))) return false;
    if (tally != nullptr) tally->add("sent_bytes", length);
  }
  return true;
}

// "QELW": batch id, item id, 64-bit offset, 32-bit length.
std::string write_chunk_header(const std::string& batch_id, const std::string& item_id,
                               std::uint64_t offset, std::uint64_t length) {
  std::string frame = "QELW";
  put_string(frame, batch_id);
  put_string(frame, item_id);
  put_number(frame, offset, 8);
  put_number(frame, length, 4);
  return frame;
}

std::string outcome(const json& reply, const char* ready_action) {
  if (!reply.is_object()) return "no_reply";
  if (reply.value("action", "") == ready_action) return "opened";
  if (reply.contains("error") && reply["error"].is_object()) {
    return reply["error"].value("code", "error");
  }
  return reply.value("status", "unknown");
}

// One write batch of one item of `bytes`, its chunks sent, never finished.
// Returns whether it opened.
bool flood_write_batch(Connection& c, const Options& o, unsigned index, unsigned n,
                       std::uint64_t bytes, const std::string& payload, Tally& tally) {
  const std::string batch_id = "flood-" + std::to_string(index) + "-" + std::to_string(n);
  const json entry = {{"request_id", "i"},       {"block_id", block_id(index, n)},
                      {"nonce_id", "nonce-" + batch_id}, {"signature", kSignature},
                      {"auth", {{"kind", "block_sig"}}}, {"bytes", bytes}};
  const std::string result = outcome(c.call({{"action", "write_batch"},
                                             {"protocol", "v3"},
                                             {"batch_id", batch_id},
                                             {"transfer", "binary_chunks"},
                                             {"requests", json::array({entry})}}),
                                     "write_batch_ready");
  tally.add(result);
  if (result != "opened") return false;
  return send_chunks(c, o, bytes, payload, &tally, [&](std::uint64_t offset, std::uint64_t length) {
    return write_chunk_header(batch_id, "i", offset, length);
  });
}

bool flood_append_batch(Connection& c, const Options& o, unsigned index, unsigned n,
                        std::uint64_t bytes, const std::string& payload, Tally& tally) {
  const std::string batch_id = "flood-" + std::to_string(index) + "-" + std::to_string(n);
  const std::string result =
      outcome(c.call({{"action", "append_batch"},
                      {"protocol", "v3"},
                      {"batch_id", batch_id},
                      {"nonce_id", "nonce-" + batch_id},
                      {"blocks", json::array({{{"block_id", block_id(index, n)}}})},
                      {"records_count", 1},
                      {"total_bytes", bytes}}),
              "append_batch_ready");
  tally.add(result);
  if (result != "opened") return false;
  // "QELR": batch id, record id, 32-bit record length, offset and length.
  return send_chunks(c, o, bytes, payload, &tally, [&](std::uint64_t offset, std::uint64_t length) {
    std::string frame = "QELR";
    put_string(frame, batch_id);
    put_string(frame, "1");
    put_number(frame, bytes, 4);
    put_number(frame, offset, 4);
    put_number(frame, length, 4);
    return frame;
  });
}

bool flood_append(Connection& c, const Options& o, unsigned index, unsigned n,
                  std::uint64_t bytes, const std::string& payload, Tally& tally) {
  const std::string block = block_id(index, n);
  const std::string result = outcome(c.call({{"action", "append_entries"},
                                             {"protocol", "v3"},
                                             {"block_id", block},
                                             {"batch_id", "flood-" + block},
                                             {"nonce_id", "nonce-" + block},
                                             {"bytes", bytes}}),
                                     "append_ready");
  tally.add(result);
  if (result != "opened") return false;
  // "QELA": block id, 64-bit offset, 32-bit length.
  return send_chunks(c, o, bytes, payload, &tally, [&](std::uint64_t offset, std::uint64_t length) {
    std::string frame = "QELA";
    put_string(frame, block);
    put_number(frame, offset, 8);
    put_number(frame, length, 4);
    return frame;
  });
}

// Honest writes: each block a finished write batch of one item.
void victim(Connection& c, const Options& o, unsigned index, const std::string& payload,
            Tally& tally) {
  for (unsigned n = 0; n < o.count; ++n) {
    const std::string batch_id = "victim-" + std::to_string(index) + "-" + std::to_string(n);
    const std::uint64_t bytes = std::min<std::uint64_t>(o.item_bytes, payload.size());
    const json entry = {{"request_id", "v"},       {"block_id", block_id(0x1000 + index, n)},
                        {"nonce_id", "nonce-" + batch_id}, {"signature", kSignature},
                        {"auth", {{"kind", "block_sig"}}}, {"bytes", bytes}};
    json reply = c.call({{"action", "write_batch"},
                         {"protocol", "v3"},
                         {"batch_id", batch_id},
                         {"transfer", "binary_chunks"},
                         {"requests", json::array({entry})}});
    if (outcome(reply, "write_batch_ready") != "opened") {
      tally.add("refused_" + outcome(reply, "write_batch_ready"));
      continue;
    }
    send_chunks(c, o, bytes, payload, nullptr, [&](std::uint64_t offset, std::uint64_t length) {
      return write_chunk_header(batch_id, "v", offset, length);
    });
    reply = c.call({{"action", "write_batch_finish"}, {"protocol", "v3"}, {"batch_id", batch_id}});
    const json results = reply.is_object() ? reply.value("results", json::array()) : json::array();
    const json first = results.empty() ? json() : results.front();
    if (first.is_object() && first.value("success", false)) {
      tally.add("written");
    } else if (first.is_object() && first.contains("error") && first["error"].is_string()) {
      tally.add("failed_" + first["error"].get<std::string>());
    } else {
      tally.add("failed_" + outcome(reply, "write_batch_complete"));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    usage();
    return 2;
  }
  const std::string payload(std::max(o.chunk, o.mode == "victim" ? o.item_bytes : 0), 'f');
  Tally tally;
  std::vector<Connection> connections(o.connections);
  std::vector<std::thread> threads;
  for (unsigned index = 0; index < o.connections; ++index) {
    threads.emplace_back([&, index] {
      Connection& c = connections[index];
      if (!c.open(o.port)) return tally.add("connect_failed");
      if (o.mode == "victim") return victim(c, o, index, payload, tally);
      std::uint64_t left = o.bytes;
      for (unsigned n = 0; left > 0; ++n) {
        const std::uint64_t bytes = std::min(left, o.item_bytes);
        left -= bytes;
        bool opened = false;
        if (o.mode == "write_batch") opened = flood_write_batch(c, o, index, n, bytes, payload, tally);
        if (o.mode == "append_batch") opened = flood_append_batch(c, o, index, n, bytes, payload, tally);
        if (o.mode == "append") opened = flood_append(c, o, index, n, bytes, payload, tally);
        if (!opened) break;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::cout << "flooded mode=" << o.mode << tally.line() << std::endl;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
  for (auto& c : connections) c.close();
  std::cout << "done mode=" << o.mode << std::endl;
  return 0;
}
