// The floor of a block write request on this machine: a bare Beast
// WebSocket server that does only what the format needs for each write
// request it receives. It receives the whole message, finds the data field in
// the received text and decodes it in place (OpenSSL's block decoder), hashes
// the body twice side by side (the format's two SHA3-256 hashes), writes the
// block's files in the format's four durable rounds (bench/durable_rounds.h)
// and answers {"status":"ok","bytes":<body file's size on disk>}. No relay
// check, journal, routing or logging. The payload chunk is named by the
// payload's hash and written only when no such file exists, as in the
// node. One context per I/O thread, each connection on one, as in the node.
//
//   write_floor ADDRESS PORT THREADS DIR

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>

#include "app/io_context_pool.h"
#include "bench/durable_rounds.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kDataKey = "\"data_b64\":\"";

// The field's text inside the message, empty when there is none.
std::string_view data_field(std::string_view message) {
  const auto start = message.find(kDataKey);
  if (start == std::string_view::npos) return {};
  const auto from = start + kDataKey.size();
  const auto end = message.find('"', from);
  if (end == std::string_view::npos) return {};
  return message.substr(from, end - from);
}

// Standard base64 with padding; empty when the text is not.
std::vector<char> decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::vector<char> body(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(body.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  body.resize(static_cast<std::size_t>(n) - padding);
  return body;
}

bool sha3_256(std::string_view prefix, const std::vector<char>& body, unsigned char* digest) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = context && EVP_DigestInit_ex(context, EVP_sha3_256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, prefix.data(), prefix.size()) == 1 &&
                  EVP_DigestUpdate(context, body.data(), body.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest, nullptr) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

std::string hex(const unsigned char (&digest)[32]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

class FloorSession : public std::enable_shared_from_this<FloorSession> {
 public:
  FloorSession(tcp::socket socket, const std::filesystem::path& dir, unsigned index)
      : ws_(std::move(socket)) {
    ws_.read_message_max(64ull << 20);
    plan_ = qel::bench::block_write_plan(dir, index, 0);
  }

  void run() {
    ws_.async_accept(beast::bind_front_handler(&FloorSession::on_accept, shared_from_this()));
  }

 private:
  void on_accept(beast::error_code ec) {
    if (!ec) do_read();
  }

  void do_read() {
    buffer_.clear();
    ws_.async_read(buffer_, beast::bind_front_handler(&FloorSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return;
    const auto data = buffer_.data();
    reply_ = handle_write(std::string_view(static_cast<const char*>(data.data()), data.size()));
    ws_.text(true);
    ws_.async_write(asio::buffer(reply_),
                    beast::bind_front_handler(&FloorSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (!ec) do_read();
  }

  std::string handle_write(std::string_view message) {
    const std::vector<char> body = decode(data_field(message));
    if (body.empty()) return R"({"status":"error","error":"no data"})";
    unsigned char content[32], payload[32];
    hasher_.start([&] { return sha3_256("qel-storage-block-content-v1|linear|", body, content); });
    const bool payload_hashed = sha3_256({}, body, payload);
    const bool hashed = hasher_.wait() && payload_hashed;
    // The chunk and the body carry the block; the records keep their sizes.
    // The chunk is named by the payload's hash and, as in the node, written
    // only when no file of that name is there yet.
    auto plan = plan_;
    plan[0][0].target = plan[0][0].target.parent_path() / hex(payload);
    plan[0][0].size = body.size();
    plan[1][0].size = body.size();
    if (std::filesystem::exists(plan[0][0].target)) plan[0].erase(plan[0].begin());
    if (!hashed || body.size() < 1500 || !qel::bench::four_rounds(plan, body, rounds_helper_)) {
      return R"({"status":"error","error":"store"})";
    }
    struct stat written {};
    if (::stat(plan[1][0].target.c_str(), &written) != 0) {
      return R"({"status":"error","error":"stat"})";
    }
    return R"({"status":"ok","bytes":)" + std::to_string(written.st_size) + "}";
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string reply_;
  std::vector<std::vector<qel::bench::File>> plan_;
  qel::bench::Helper hasher_;
  qel::bench::Helper rounds_helper_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(qel::app::IoContextPool& pool, tcp::endpoint endpoint, std::filesystem::path dir)
      : pool_(pool), acceptor_(pool.main(), endpoint), dir_(std::move(dir)) {}

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void do_accept() {
    acceptor_.async_accept(asio::make_strand(pool_.next()),
                           beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
  }

 private:
  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<FloorSession>(std::move(socket), dir_, sessions_++)->run();
    do_accept();
  }

  qel::app::IoContextPool& pool_;
  tcp::acceptor acceptor_;
  const std::filesystem::path dir_;
  unsigned sessions_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: write_floor ADDRESS PORT THREADS DIR\n";
    return 2;
  }
  const auto address = asio::ip::make_address(argv[1]);
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  qel::app::IoContextPool pool(static_cast<std::uint32_t>(std::max(1, std::atoi(argv[3]))));
  auto listener = std::make_shared<Listener>(pool, tcp::endpoint{address, port}, argv[4]);
  listener->do_accept();
  std::cout << "write_floor listening on " << argv[1] << ":" << listener->port() << std::endl;
  pool.start_threads(std::cerr);
  pool.run_main(std::cerr);
  pool.join();
}
