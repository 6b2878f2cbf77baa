// A bare WebSocket echo server: the baseline the node's ping round trip is
// compared against (same client, same thread count, no routing or logging).

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Listener accepts TCP connections and hands each socket to an EchoSession, which does the
// WebSocket handshake and then alternates one read and one write until an operation fails. Each
// pending handler holds a shared_ptr to its object, so a session ends once no operation is
// outstanding. Every thread started by main runs the same io_context.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {}

  // The session must already be owned by a shared_ptr, since shared_from_this() throws otherwise;
  // this is why the constructor cannot start the handshake.
  void run() {
    ws_.async_accept(beast::bind_front_handler(&EchoSession::on_accept, shared_from_this()));
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&EchoSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return;
    // Answers in the kind of frame received, text or binary.
    ws_.text(ws_.got_text());
    // The write sends straight from buffer_, so the next read waits for on_write.
    ws_.async_write(buffer_.data(),
                    beast::bind_front_handler(&EchoSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) return;
    // async_read appends to the buffer; without this the next echo would repeat the previous
    // message.
    buffer_.consume(buffer_.size());
    do_read();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, tcp::endpoint endpoint) : io_(io), acceptor_(io, endpoint) {}

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void do_accept() {
    // Each socket gets its own strand, so one session's handlers never overlap even with several
    // threads.
    acceptor_.async_accept(asio::make_strand(io_),
                           beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
  }

 private:
  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<EchoSession>(std::move(socket))->run();
    do_accept();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: echo_server ADDRESS PORT [THREADS]\n";
    return 2;
  }
  const auto address = asio::ip::make_address(argv[1]);
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  // The count includes the main thread: 4 starts three pool threads, and 0 or non-numeric text
  // becomes 1.
  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  asio::io_context io(threads);
  auto listener = std::make_shared<Listener>(io, tcp::endpoint{address, port});
  listener->do_accept();
  std::cout << "echo_server listening on " << argv[1] << ":" << listener->port() << std::endl;
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
