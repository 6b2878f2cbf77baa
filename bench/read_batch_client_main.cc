// Read batch load client: writes the files of a folder as blocks (once), then
// reads them back in read batches on N connections for a fixed time,
// acknowledging every frame as it arrives and comparing every byte with the
// file. Prints one line of key=value pairs: throughput, batches, errors and
// where a batch spends its time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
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

// Default settings of a run. main fills this in before it starts a thread, and the threads then
// share it by const reference, so it must not change while they run.
struct Options {
  std::string port = "38991";
  std::string dir;
  unsigned connections = 1;
  double seconds = 5.0;
  unsigned items = 16;  // items per batch
  bool write = false;
};

// One file held whole in memory, as the reference for every frame received. Batches keep pointers
// to these blocks, so the vector that holds them must not grow or shrink during a run.
struct Block {
  std::string id;
  std::string bytes;
};

// Totals of all connections; guarded by mutex.
struct Totals {
  std::mutex mutex;
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  std::uint64_t batches = 0;
  std::uint64_t errors = 0;
  // The times are sums in milliseconds; main divides them by the matching count when it prints.
  double ready_ms = 0;        // request sent -> read_batch_ready
  double first_begin_ms = 0;  // ready -> first item's begin (nonce check, first open)
  double item_ms = 0;         // begin -> end of one item
  double between_ms = 0;      // one item's end -> the next one's begin (next open)
  std::uint64_t betweens = 0;
  std::string first_error;
};

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Reads the most significant byte first: bytes 01 02 with width 2 give 1, then 1 * 256 + 2 = 258.
// It checks no bounds, and a width above 8 would push out the top bytes.
std::uint64_t big_endian(const std::uint8_t* bytes, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

class Connection {
 public:
  explicit Connection(const Options& options) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    asio::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", options.port));
    // Acks are tiny; with Nagle's algorithm on, they could be held back and the wait would show up
    // in the measured times.
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/");
  }

  void send(const json& message) {
    ws_.text(true);
    // The dumped string is a temporary that lives to the end of this statement. That is long
    // enough only because the write blocks until it is done.
    ws_.write(asio::buffer(message.dump()));
  }

  // The next message; `binary` tells which kind.
  const beast::flat_buffer& read(bool& binary) {
    // The websocket read appends to the buffer, so the last message must go first. This also means
    // a returned buffer is valid only until the next read.
    buffer_.clear();
    ws_.read(buffer_);
    binary = ws_.got_binary();
    return buffer_;
  }

  // Takes the very next message as the reply, so nothing else may be under way on the connection.
  // A reply that is not JSON comes back as a discarded value instead of throwing here.
  json call(const json& message) {
    send(message);
    bool binary = false;
    const auto& buffer = read(binary);
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

 private:
  // Declared before the stream because the stream is built on it and must be destroyed first.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

// Reads one batch to its end. Returns false (with `why`) on anything but a
// complete batch whose every byte matches.
bool run_batch(Connection& connection, const std::vector<const Block*>& blocks,
               const std::string& batch_id, Totals& local, std::string& why) {
  json requests = json::array();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The position in the batch serves as request id. Frames are checked against the same number,
    // so items must arrive in the order requested.
    requests.push_back({{"request_id", std::to_string(i)}, {"block_id", blocks[i]->id}});
  }
  const Clock::time_point sent = Clock::now();
  connection.send({{"action", "read_batch"},
                   {"protocol", "v3"},
                   {"batch_id", batch_id},
                   {"nonce_id", "bench-nonce"},
                   {"requests", requests}});
  Clock::time_point ready, begin, last_end;
  // `item` is the index of the item being received and `received` its bytes so far; together they
  // say which frame must come next.
  std::size_t item = 0;
  std::uint64_t received = 0;
  for (;;) {
    bool binary = false;
    const beast::flat_buffer& buffer = connection.read(binary);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
    const std::size_t size = buffer.size();
    if (binary) {
      // "QEL2", batch id, item id, offset, length, data.
      if (size < 6 || std::memcmp(bytes, "QEL2", 4) != 0) return why = "bad frame", false;
      // Each id is a length byte followed by its text. With batch id "c0-0" and item id "3", `at`
      // goes from 4 to 9 to 11, and the data starts at 23, after 8 bytes of offset and 4 of
      // length.
      std::size_t at = 4;
      at += 1 + bytes[at];
      const std::size_t item_id_at = at;
      at += 1 + bytes[at];
      if (size < at + 12) return why = "short frame", false;
      const std::string item_id(reinterpret_cast<const char*>(bytes + item_id_at + 1),
                                bytes[item_id_at]);
      const std::uint64_t offset = big_endian(bytes + at, 8);
      const std::uint64_t length = big_endian(bytes + at + 8, 4);
      at += 12;
      const std::string& expected = blocks[item]->bytes;
      // The order of the tests matters: the range check must pass before memcmp touches the file's
      // bytes. The sum cannot wrap, since the offset already equals `received` and the length has
      // only 32 bits.
      if (item_id != std::to_string(item) || offset != received || size - at != length ||
          offset + length > expected.size() ||
          std::memcmp(bytes + at, expected.data() + offset, length) != 0) {
        return why = "frame does not match the file", false;
      }
      received += length;
      // Sent only after the bytes matched. The offset is the end of this frame within the item:
      // 4096 bytes at offset 8192 acknowledge 12288.
      connection.send({{"action", "read_batch_ack"},
                       {"protocol", "v3"},
                       {"batch_id", batch_id},
                       {"item_id", item_id},
                       {"next_offset", offset + length}});
      continue;
    }
    const json message =
        json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    // Text that is not a JSON object makes value() throw, which run_connection catches and counts
    // as an error.
    const std::string action = message.value("action", "");
    const Clock::time_point now = Clock::now();
    if (action == "read_batch_ready") {
      ready = now;
      local.ready_ms += ms_since(sent, now);
    } else if (action == "read_batch_item_begin") {
      begin = now;
      // The first item's wait runs from the ready message, later ones from the previous item's
      // end, so a full batch of 16 items adds 15 gaps.
      if (item == 0) {
        local.first_begin_ms += ms_since(ready, now);
      } else {
        local.between_ms += ms_since(last_end, now);
        ++local.betweens;
      }
    } else if (action == "read_batch_item_end") {
      // The bytes counted here must equal both the file's size and the count the server reports.
      // An empty file passes with no frame at all.
      if (received != blocks[item]->bytes.size() ||
          message.value("bytes", std::uint64_t{0}) != received) {
        return why = "item ended short", false;
      }
      local.item_ms += ms_since(begin, now);
      // Bytes count only once their item is complete, so a broken item adds nothing to the
      // throughput.
      local.bytes += received;
      ++local.items;
      last_end = now;
      received = 0;
      ++item;
    } else if (action == "read_batch_complete" && item == blocks.size()) {
      ++local.batches;
      return true;
    } else {
      // Also reached when the batch is declared complete before every item has ended; the raw
      // message becomes the reason.
      return why = message.dump(), false;
    }
  }
}

void run_connection(const Options& options, const std::vector<Block>& blocks, unsigned index,
                    Clock::time_point deadline, Totals& totals) {
  // Only this thread touches the local totals, so the shared lock is taken once, at the end, and
  // never during a batch.
  Totals local;
  std::string why;
  // An exception leaving a thread's function would terminate the whole process, so a failed
  // connect, read or write ends up as one error instead.
  try {
    Connection connection(options);
    // The deadline is looked at between batches only; a batch begun just before it still runs to
    // its end.
    for (std::uint64_t batch = 0; Clock::now() < deadline; ++batch) {
      std::vector<const Block*> chosen;
      for (unsigned i = 0; i < options.items; ++i) {
        // Walks round the blocks, shifted by the connection's index. With 16 items, batch 2 on
        // connection 1 starts at 33, which is block 3 of 10. With fewer blocks than items, a batch
        // asks for the same block more than once.
        chosen.push_back(&blocks[(batch * options.items + i + index) % blocks.size()]);
      }
      if (!run_batch(connection, chosen, "c" + std::to_string(index) + "-" + std::to_string(batch),
                     local, why)) {
        ++local.errors;
        // Messages of the failed batch may still be on their way, so the connection is not used
        // for another.
        break;
      }
    }
  } catch (const std::exception& e) {
    ++local.errors;
    why = e.what();
  }
  std::lock_guard<std::mutex> lock(totals.mutex);
  totals.bytes += local.bytes;
  totals.items += local.items;
  totals.batches += local.batches;
  totals.errors += local.errors;
  totals.ready_ms += local.ready_ms;
  totals.first_begin_ms += local.first_begin_ms;
  totals.item_ms += local.item_ms;
  totals.between_ms += local.between_ms;
  totals.betweens += local.betweens;
  // Keeps the reason of the first failed connection to get here, not necessarily the earliest
  // failure.
  if (totals.first_error.empty()) totals.first_error = why;
}

// Writes one block at a time and stops at the first reply whose status is not "ok".
bool write_blocks(const Options& options, const std::vector<Block>& blocks) {
  Connection connection(options);
  for (const Block& block : blocks) {
    const json reply = connection.call(
        {{"action", "write"},
         {"protocol", "v3"},
         {"block_id", block.id},
         {"nonce_id", "bench-nonce"},
         {"signature", "YmVuY2gtc2lnbmF0dXJl"},
         {"auth_kind", "block_sig"},
         {"data_b64", qel::protocol::base64_encode(
                          std::vector<std::uint8_t>(block.bytes.begin(), block.bytes.end()))}});
    if (reply.value("status", "") != "ok") {
      std::cerr << "read_batch_client: write " << block.id << ": " << reply.dump() << "\n";
      return false;
    }
  }
  return true;
}

// The files of `dir` in name order, each as block "00000000000000NN".
std::vector<Block> load_blocks(const std::string& dir) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path());
  // Directory order is unspecified, and the ids come from the position. Sorting lets a later run
  // without --write find the same ids, as long as the set of files is unchanged.
  std::sort(paths.begin(), paths.end());
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    char id[17];
    // Sixteen hex digits and the terminator fill the 17 bytes. Counting starts at 1, so the tenth
    // file ends in "0a".
    std::snprintf(id, sizeof id, "%016zx", i + 1);
    std::ifstream in(paths[i], std::ios::binary);
    blocks.push_back({id, std::string(std::istreambuf_iterator<char>(in), {})});
  }
  return blocks;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--port") options.port = value;
    else if (arg == "--dir") options.dir = value;
    else if (arg == "--connections") options.connections = std::stoul(value);
    else if (arg == "--seconds") options.seconds = std::stod(value);
    else if (arg == "--items") options.items = std::stoul(value);
    else if (arg == "--write") options.write = value == "1";
    else {
      std::cerr << "usage: read_batch_client --dir FILES [--port P] [--connections N]"
                   " [--seconds S] [--items N] [--write 1]\n";
      return 2;
    }
  }
  const std::vector<Block> blocks = load_blocks(options.dir);
  // Must stop here, because run_connection takes a remainder by the number of blocks.
  if (blocks.empty()) {
    std::cerr << "read_batch_client: no files in " << options.dir << "\n";
    return 2;
  }
  // Done before the clock starts, so loading does not count in the rates.
  if (options.write && !write_blocks(options, blocks)) return 1;

  Totals totals;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < options.connections; ++i) {
    // std::thread copies its arguments unless they are wrapped. The referenced objects live in
    // main, which joins every thread before it reads the totals.
    threads.emplace_back(run_connection, std::cref(options), std::cref(blocks), i, deadline,
                         std::ref(totals));
  }
  for (auto& thread : threads) thread.join();
  // Measured after the joins, so the batches that ran past the deadline are matched by the time
  // they took.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A count can be zero: with one item per batch there are no gaps between items.
  auto mean = [](double sum, std::uint64_t count) { return count ? sum / count : 0.0; };
  std::printf(
      "mb_per_sec=%.1f items_per_sec=%.1f batches=%llu items=%llu errors=%llu ready_ms=%.3f "
      "first_begin_ms=%.3f item_ms=%.3f between_ms=%.3f\n",
      totals.bytes / seconds / 1e6, totals.items / seconds,
      static_cast<unsigned long long>(totals.batches), static_cast<unsigned long long>(totals.items),
      static_cast<unsigned long long>(totals.errors), mean(totals.ready_ms, totals.batches),
      mean(totals.first_begin_ms, totals.batches), mean(totals.item_ms, totals.items),
      mean(totals.between_ms, totals.betweens));
  if (totals.errors != 0) std::cerr << "read_batch_client: " << totals.first_error << "\n";
  return totals.errors == 0 ? 0 : 1;
}
