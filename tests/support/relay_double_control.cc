/*
 * Serves HTTP requests that inspect and steer a running RelayDouble while its own clients use it.
 * start() opens a loopback acceptor and runs the io_context on one thread, so accepting, reading
 * and answering take turns there. An accepted socket moves into a ControlSession, which reads one
 * request, passes it to handle() and writes the Reply back. The relay is held by reference and
 * must outlive this object.
 */
#include "tests/support/relay_double_control.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>

namespace qel::test {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using nlohmann::json;
using tcp = net::ip::tcp;

namespace {

struct Reply {
  http::status status = http::status::ok;
  std::string body;
};

Reply json_reply(const json& value) { return Reply{http::status::ok, value.dump()}; }
Reply no_content() { return Reply{http::status::no_content, {}}; }
Reply bad_request(const std::string& why) {
  return Reply{http::status::bad_request, json{{"error", why}}.dump()};
}

// Matches the whole target, so a query string or trailing slash ends in 404, as does a known
// target with a method not listed for it. Bad script input gets 400 and leaves the relay's scripts
// untouched, because relay.script() runs after the checks.
Reply handle(RelayDouble& relay, const http::request<http::string_body>& request) {
  const std::string target(request.target());
  const auto method = request.method();
  if (target == "/requests" && method == http::verb::get) {
    json list = json::array();
    for (const auto& recorded : relay.requests()) list.push_back(recorded.to_json());
    return json_reply(list);
  }
  if (target == "/requests" && method == http::verb::delete_) {
    relay.clear_requests();
    return no_content();
  }
  if (target == "/script" && method == http::verb::post) {
    // With exceptions off, malformed text gives a discarded value, which is tested before
    // from_json sees it, so bad input becomes a 400 instead of an exception on the control thread.
    const json body = json::parse(request.body(), nullptr, false);
    ScriptedAnswer answer;
    if (body.is_discarded() || !ScriptedAnswer::from_json(body, answer)) {
      return bad_request("body must be a JSON object of answer fields");
    }
    const auto path = body.find("path");
    if (path == body.end() || !path->is_string()) return bad_request("\"path\" is required");
    const auto times = body.find("times");
    if (times != body.end() && !times->is_number_unsigned()) {
      return bad_request("\"times\" must be an unsigned integer");
    }
    // A missing "times" means 1, so the answer serves one request; an explicit 0 is passed on as
    // it is.
    relay.script(*path, std::move(answer), times == body.end() ? 1 : times->get<std::uint32_t>());
    return no_content();
  }
  if (target == "/script" && method == http::verb::delete_) {
    relay.clear_scripts();
    return no_content();
  }
  if (target == "/stats" && method == http::verb::get) {
    return json_reply({{"tcp_connections", relay.tcp_connections()},
                       {"tls_handshakes", relay.tls_handshakes()},
                       {"requests", relay.requests().size()}});
  }
  if (target == "/close-connections" && method == http::verb::post) {
    relay.close_connections();
    return no_content();
  }
  return Reply{http::status::not_found, json{{"error", "unknown control request"}}.dump()};
}

// One control connection: read one request, answer, close.
struct ControlSession : std::enable_shared_from_this<ControlSession> {
  ControlSession(RelayDouble& relay, tcp::socket socket) : relay(relay), socket(std::move(socket)) {}

  void run() {
    // The captured shared pointer keeps the session, and with it the socket and buffers, alive
    // until the handler has run. The write handler takes it over; when that one ends, the session
    // is destroyed and the socket closes.
    http::async_read(socket, buffer, request, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      const Reply reply = handle(self->relay, self->request);
      self->response.result(reply.status);
      self->response.version(11);
      self->response.set(http::field::content_type, "application/json");
      self->response.keep_alive(false);
      self->response.body() = reply.body;
      // Must follow the body assignment, since it derives the Content-Length from the body.
      self->response.prepare_payload();
      http::async_write(self->socket, self->response, [self](error_code, std::size_t) {
        error_code ignored;
        self->socket.shutdown(tcp::socket::shutdown_send, ignored);
      });
    });
  }

  RelayDouble& relay;
  tcp::socket socket;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
};

}  // namespace

RelayDoubleControl::RelayDoubleControl(RelayDouble& relay) : relay_(relay), acceptor_(io_context_) {}

RelayDoubleControl::~RelayDoubleControl() { stop(); }

std::string RelayDoubleControl::start(std::uint16_t port) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "control listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
  // Read back from the socket, because port 0 lets the system choose the number.
  port_ = acceptor_.local_endpoint().port();
  // An accept must be pending before the thread starts: run() returns at once when the io_context
  // has no work.
  do_accept();
  thread_ = std::thread([this] { io_context_.run(); });
  return {};
}

// Does nothing when no thread was started or it was already joined, so the destructor may follow
// an explicit call. The join comes before the close, so the acceptor is not touched by two threads
// at once.
void RelayDoubleControl::stop() {
  if (!thread_.joinable()) return;
  io_context_.stop();
  thread_.join();
  error_code ignored;
  acceptor_.close(ignored);
}

void RelayDoubleControl::do_accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    // An aborted accept ends the loop. After another error no session is made, but the next accept
    // is still queued, so one failed connection does not end the service.
    if (ec == net::error::operation_aborted) return;
    if (!ec) std::make_shared<ControlSession>(relay_, std::move(socket))->run();
    do_accept();
  });
}

}  // namespace qel::test
