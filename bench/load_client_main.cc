// Load client: opens N WebSocket connections to a node and runs one action
// (ping, write or read) on each for a fixed time or count, then prints the
// rate, the throughput and the latency distribution as one line of
// key=value pairs. Reads verify a sample of replies against what was written.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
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

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "38991";
  std::string action = "ping";
  unsigned connections = 1;
  std::size_t size = 4096;
  double seconds = 5.0;
  std::uint64_t count = 0;  // operations per connection; 0 means run for `seconds`
  unsigned blocks = 16;     // distinct blocks per connection for write and read
  unsigned id_base = 0;     // the first connection's block ids group
  unsigned verify_every = 16;
  bool expect_echo = false;  // the server answers with the request text itself
  // Messages go out in frames of at most this many bytes, as Beast's client
  // sends them by default; 0: each message in one frame.
  std::size_t frame_bytes = 4096;
  std::size_t pad = 0;  // bytes of padding in each ping
};

void usage() {
  std::cout <<
      "usage: load_client [options]\n"
      "  --host H            node address (127.0.0.1)\n"
      "  --port P            node WebSocket port (38991)\n"
      "  --action A          ping, write or read (ping)\n"
      "  --connections N     concurrent connections, one request in flight each (1)\n"
      "  --size BYTES        block size for write and read (4096)\n"
      "  --seconds S         run time (5)\n"
      "  --count N           operations per connection instead of a run time\n"
      "  --blocks N          distinct blocks per connection (16)\n"
      "  --id-base N         number the connections' block ids from N (0): clients run\n"
      "                      at once with disjoint ranges never touch each other's blocks\n"
      "  --verify-every N    check every Nth read reply against the written bytes (16)\n"
      "  --expect-echo       success is the request sent back unchanged (bare echo servers)\n"
      "  --frame-bytes N     send each message in frames of at most N bytes (4096, as\n"
      "                      Beast and common client libraries do); 0: in one frame\n"
      "  --pad BYTES         pad each ping with this many bytes (0)\n";
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "load_client: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host") o.host = value();
    else if (arg == "--port") o.port = value();
    else if (arg == "--action") o.action = value();
    else if (arg == "--connections") o.connections = std::stoul(value());
    else if (arg == "--size") o.size = std::stoull(value());
    else if (arg == "--seconds") o.seconds = std::stod(value());
    else if (arg == "--count") o.count = std::stoull(value());
    else if (arg == "--blocks") o.blocks = std::stoul(value());
    else if (arg == "--id-base") o.id_base = std::stoul(value());
    else if (arg == "--verify-every") o.verify_every = std::stoul(value());
    else if (arg == "--expect-echo") o.expect_echo = true;
    else if (arg == "--frame-bytes") o.frame_bytes = std::stoull(value());
    else if (arg == "--pad") o.pad = std::stoull(value());
    else if (arg == "--help" || arg == "-h") { usage(); std::exit(0); }
    else { std::cerr << "load_client: unknown option " << arg << "\n"; return false; }
  }
  if (o.action != "ping" && o.action != "write" && o.action != "read") {
    std::cerr << "load_client: unknown action " << o.action << "\n";
    return false;
  }
  return o.connections > 0 && o.blocks > 0;
}

std::string block_id_for(unsigned connection, unsigned block) {
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", 0x10000000u + connection, block);
  return text;
}

// The relay double in development mode approves any well-formed signature, so
// every request carries fresh ids and a constant, syntactically valid one.
json write_request(const std::string& block_id, const std::string& data_b64, std::uint64_t seq) {
  return {{"action", "write"},
          {"protocol", "v3"},
          {"block_id", block_id},
          {"nonce_id", "load-" + std::to_string(seq)},
          {"signature", "c2lnbmF0dXJl-_"},
          {"auth_kind", "block_sig"},
          {"data_b64", data_b64},
          {"request_id", "w-" + std::to_string(seq)}};
}

// The block's base64 needs no escaping: it is spliced into the request text
// rather than copied through the JSON library's escaping writer, which cost
// this client more than the node spent on a large write.
std::string write_text(const std::string& block_id, const std::string& data_b64, std::uint64_t seq) {
  std::string text = write_request(block_id, "", seq).dump();
  static constexpr std::string_view kEmptyData = R"("data_b64":"")";
  text.insert(text.find(kEmptyData) + kEmptyData.size() - 1, data_b64);
  return text;
}

// Parses a reply with its "data_b64" string taken out first, into `data`: the
// JSON library builds a string a character at a time, which made this client,
// not the node, the bound on large reads. Base64 holds no quote or backslash,
// so the string ends at the next quote.
json parse_reply(std::string_view text, std::string_view& data) {
  static constexpr std::string_view kData = R"("data_b64":")";
  data = {};
  const auto at = text.find(kData);
  const auto begin = at == std::string_view::npos ? at : at + kData.size();
  const auto end = begin == std::string_view::npos ? begin : text.find('"', begin);
  json reply;
  if (end == std::string_view::npos) {
    reply = json::parse(text, nullptr, false);
  } else {
    data = text.substr(begin, end - begin);
    std::string rest;
    rest.reserve(text.size() - data.size());
    rest.append(text.substr(0, begin)).append(text.substr(end));
    reply = json::parse(rest, nullptr, false);
  }
  if (reply.is_discarded()) reply = json::object();
  return reply;
}

json read_request(const std::string& block_id, std::uint64_t seq) {
  return {{"action", "read"},
          {"protocol", "v3"},
          {"block_id", block_id},
          {"nonce_id", "load-" + std::to_string(seq)},
          {"signature", "c2lnbmF0dXJl-_"},
          {"auth", {{"kind", "block_sig"}}},
          {"request_id", "r-" + std::to_string(seq)}};
}

struct WorkerResult {
  std::vector<double> latencies_us;
  std::uint64_t errors = 0;
  std::uint64_t verified = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t bytes = 0;
  std::string first_error;
};

class Worker {
 public:
  // `index` counts from the client's id base: it names the connection's
  // blocks and its nonces.
  Worker(const Options& options, unsigned index, const tcp::resolver::results_type& endpoints)
      : options_(options), index_(index), endpoints_(endpoints) {}

  bool connect() {
    beast::error_code ec;
    asio::connect(ws_.next_layer(), endpoints_, ec);
    // A real client sends each request at once; without this a request in
    // two segments waits for the server's delayed acknowledgement.
    if (!ec) ws_.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) ws_.handshake(options_.host + ":" + options_.port, "/", ec);
    if (ec) {
      result_.first_error = "connect: " + ec.message();
      return false;
    }
    ws_.read_message_max(64ull << 20);
    ws_.auto_fragment(options_.frame_bytes != 0);
    if (options_.frame_bytes != 0) ws_.write_buffer_bytes(options_.frame_bytes);
    return true;
  }

  // Writes every block once (untimed) so that reads find them.
  bool prepare() {
    if (options_.action == "ping") return true;
    std::mt19937_64 random(index_ + 1);
    payloads_.resize(options_.blocks);
    for (unsigned b = 0; b < options_.blocks; ++b) {
      payloads_[b].resize(options_.size);
      for (auto& byte : payloads_[b]) byte = static_cast<std::uint8_t>(random());
      encoded_.push_back(qel::protocol::base64_encode(payloads_[b]));
    }
    if (options_.action != "read") return true;
    for (unsigned b = 0; b < options_.blocks; ++b) {
      json reply;
      if (!exchange(write_text(block_id_for(index_, b), encoded_[b], ++seq_), reply) ||
          reply.value("status", "") != "ok") {
        result_.first_error = "prepare: " + reply.dump();
        return false;
      }
    }
    return true;
  }

  void run(Clock::time_point deadline) {
    for (std::uint64_t op = 0;; ++op) {
      if (options_.count ? op >= options_.count : Clock::now() >= deadline) break;
      const unsigned block = static_cast<unsigned>(op % options_.blocks);
      std::string text;
      if (options_.action == "ping") text = ping_text();
      else if (options_.action == "write")
        text = write_text(block_id_for(index_, block), encoded_[block], ++seq_);
      else text = read_request(block_id_for(index_, block), ++seq_).dump();

      json reply;
      const auto start = Clock::now();
      const bool answered = exchange(text, reply);
      const auto end = Clock::now();
      if (!answered) {
        ++result_.errors;
        break;  // the connection is gone
      }
      // Ping answers {"action":"pong"} without a status; everything else says
      // "ok", a write with the byte count it stored, a read with the block's
      // whole text. An echo server must send the request back unchanged.
      bool ok = false;
      if (options_.expect_echo) ok = reply == json::parse(text, nullptr, false);
      else if (options_.action == "ping") ok = reply.value("action", "") == "pong";
      else if (reply.value("status", "") == "ok")
        ok = options_.action == "write"
                 ? reply.value("bytes", std::uint64_t{0}) == options_.size
                 : data_.size() == encoded_[block].size();
      if (!ok) {
        if (result_.first_error.empty()) result_.first_error = reply.dump().substr(0, 400);
        ++result_.errors;
        continue;
      }
      result_.latencies_us.push_back(
          std::chrono::duration<double, std::micro>(end - start).count());
      if (options_.action != "ping") result_.bytes += options_.size;
      if (options_.action == "read" && options_.verify_every && op % options_.verify_every == 0)
        verify(block);
    }
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  WorkerResult& result() { return result_; }

 private:
  bool exchange(const std::string& text, json& reply) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    if (ec) return fail("write: " + ec.message());
    buffer_.clear();
    ws_.read(buffer_, ec);
    if (ec) return fail("read: " + ec.message());
    const auto bytes = buffer_.data();
    reply = parse_reply({static_cast<const char*>(bytes.data()), bytes.size()}, data_);
    return true;
  }

  std::string ping_text() const {
    if (options_.pad == 0) return R"({"action":"ping"})";
    return R"({"action":"ping","pad":")" + std::string(options_.pad, 'p') + R"("})";
  }

  bool fail(const std::string& message) {
    if (result_.first_error.empty()) result_.first_error = message;
    return false;
  }

  void verify(unsigned block) {
    ++result_.verified;
    if (data_ != encoded_[block]) ++result_.mismatches;
  }

  const Options& options_;
  const unsigned index_;
  const tcp::resolver::results_type& endpoints_;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  std::string_view data_;  // the last reply's "data_b64", in buffer_
  std::vector<std::vector<std::uint8_t>> payloads_;
  std::vector<std::string> encoded_;
  std::uint64_t seq_ = static_cast<std::uint64_t>(index_) << 40;
  WorkerResult result_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    usage();
    return 2;
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(options.host, options.port, ec);
  if (ec) {
    std::cerr << "load_client: resolve: " << ec.message() << "\n";
    return 1;
  }

  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < options.connections; ++i) {
    workers.push_back(std::make_unique<Worker>(options, options.id_base + i, endpoints));
    if (!workers.back()->connect() || !workers.back()->prepare()) {
      std::cerr << "load_client: connection " << i << ": " << workers.back()->result().first_error
                << "\n";
      return 1;
    }
  }

  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker, deadline] { worker->run(deadline); });
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> latencies;
  std::uint64_t errors = 0, verified = 0, mismatches = 0, bytes = 0;
  std::string first_error;
  for (auto& worker : workers) {
    auto& r = worker->result();
    latencies.insert(latencies.end(), r.latencies_us.begin(), r.latencies_us.end());
    errors += r.errors;
    verified += r.verified;
    mismatches += r.mismatches;
    bytes += r.bytes;
    if (first_error.empty()) first_error = r.first_error;
  }
  std::sort(latencies.begin(), latencies.end());
  const double ops = static_cast<double>(latencies.size());
  std::printf(
      "action=%s connections=%u size=%zu ops=%.0f seconds=%.2f ops_per_sec=%.1f mb_per_sec=%.2f "
      "p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%llu verified=%llu mismatches=%llu\n",
      options.action.c_str(), options.connections, options.action == "ping" ? 0 : options.size, ops,
      elapsed, ops / elapsed, static_cast<double>(bytes) / elapsed / 1e6,
      percentile(latencies, 0.50) / 1000, percentile(latencies, 0.90) / 1000,
      percentile(latencies, 0.99) / 1000, latencies.empty() ? 0 : latencies.back() / 1000,
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(verified),
      static_cast<unsigned long long>(mismatches));
  if (!first_error.empty()) std::fprintf(stderr, "load_client: first error: %s\n", first_error.c_str());
  return (errors == 0 && mismatches == 0 && ops > 0) ? 0 : 1;
}
