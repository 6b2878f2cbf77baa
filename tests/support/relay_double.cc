/*
 * Serves HTTPS on a listening socket and answers each request with a queued scripted answer or,
 * failing that, a default one. start() arms the accept loop before launching the threads; each
 * accepted connection becomes a Session on its own strand that goes through handshake, read,
 * record, optional delay and write, then reads again or ends. Pending operations own the session
 * while the server's list holds weak pointers, so a session with nothing pending frees itself
 * unless hold() keeps it. One mutex guards the scripts, recorded requests and session lists.
 * stop() joins the threads before it touches the sockets.
 */
#include "tests/support/relay_double.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tests/support/test_certificates.h"

namespace qel::test {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = net::ip::tcp;

// Each header becomes a two-element array rather than an object member, so repeated names and wire
// order survive. The explicit array() makes a request without headers give [] instead of null.
nlohmann::json RecordedRequest::to_json() const {
  nlohmann::json header_list = nlohmann::json::array();
  for (const auto& [name, value] : headers) header_list.push_back({name, value});
  return {{"method", method}, {"target", target},   {"headers", header_list},
          {"body", body},     {"json", json},       {"connection", connection}};
}

// One accepted connection: handshake, then requests one after another.
class RelayDouble::Session : public std::enable_shared_from_this<Session> {
 public:
  // The socket arrives with a strand as its executor (see do_accept) and the timer takes the same
  // one, so one session's handlers do not overlap even with several I/O threads.
  Session(RelayDouble& owner, tcp::socket socket, std::uint64_t id)
      : owner_(owner),
        stream_(std::move(socket), owner.ssl_context_),
        timer_(stream_.get_executor()),
        id_(id) {}

  // Needs a shared_ptr owner already, so it cannot be part of the constructor. After a failed
  // handshake nothing is pending: the last reference goes and destruction closes the socket.
  void run() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stream_.async_handshake(net::ssl::stream_base::server, [self](error_code ec) {
        if (ec) return;
        self->owner_.count_handshake();
        self->do_read();
      });
    });
  }

  // Callable from any thread; returns before the socket is closed.
  void close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  // Only on the session's strand, or when no thread runs the context.
  void close_now() {
    error_code ignored;
    // Drops a delayed answer that is still waiting; its handler then runs with an error and sends
    // nothing.
    timer_.cancel();
    stream_.next_layer().close(ignored);
    open_ = false;
  }

  bool is_open() const { return open_; }

 private:
  void do_read() {
    // The message starts fresh for each request, but buffer_ is kept: it may already hold bytes of
    // a next request sent ahead.
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(error_code ec) {
    // This is also the normal end: a client closing an idle keep-alive connection arrives here as
    // an error.
    if (ec) return do_shutdown();
    RecordedRequest record;
    record.method = std::string(request_.method_string());
    record.target = std::string(request_.target());
    for (const auto& field : request_) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.body = request_.body();
    // With exceptions turned off, an empty or malformed body gives a discarded value, which the
    // next line stores as null.
    record.json = nlohmann::json::parse(record.body, nullptr, false);
    if (record.json.is_discarded()) record.json = nullptr;
    record.connection = id_;
    answer_ = owner_.answer_for(record);
    keep_alive_ = request_.keep_alive() && !answer_.connection_close;
    // Recorded before the delay and before any byte is sent, so a client that has its answer finds
    // its request in requests(). It follows answer_for() because the move empties record.
    owner_.record(std::move(record));
    if (answer_.delay_ms == 0) return do_answer();
    timer_.expires_after(std::chrono::milliseconds(answer_.delay_ms));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->do_answer();
    });
  }

  void do_answer() {
    // Closes the TCP connection without a TLS close_notify, and does so even when never_close is
    // set.
    if (answer_.close_without_answer) return close_now();
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(answer_.status));
    response_.set(http::field::server, "relay_double");
    if (!answer_.content_type.empty()) response_.set(http::field::content_type, answer_.content_type);
    if (!keep_alive_) response_.set(http::field::connection, "close");
    response_.body() = answer_.body;
    if (!answer_.omit_content_length) {
      response_.content_length(answer_.body.size());
    } else {
      keep_alive_ = false;  // the body ends with the stream
    }
    // response_ and answer_ are members because the write, or the delay before it, outlives this
    // call.
    http::async_write(stream_, response_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return;
                        if (self->keep_alive_) return self->do_read();
                        self->do_shutdown();
                      });
  }

  void do_shutdown() {
    // Nothing is pending on the session here, so without hold() it would be destroyed and its
    // socket closed with it.
    if (owner_.never_close()) return owner_.hold(shared_from_this());
    // Sends close_notify and waits for the client's; the socket is then closed whatever the
    // result.
    stream_.async_shutdown([self = shared_from_this()](error_code) { self->close_now(); });
  }

  RelayDouble& owner_;
  beast::ssl_stream<tcp::socket> stream_;
  net::steady_timer timer_;
  std::uint64_t id_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  ScriptedAnswer answer_;
  bool keep_alive_ = true;
  // Atomic because open_connections() reads it from outside the strand.
  std::atomic<bool> open_{true};
};

namespace {

// Equal minimum and maximum pin the protocol to TLS 1.2. The options' key is used just when a
// certificate is given too. A failure goes into `error`, which start() later returns, since the
// constructor has no result.
net::ssl::context make_server_context(const RelayDoubleOptions& options, std::string& error) {
  net::ssl::context context(net::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
  const bool own = !options.cert_pem.empty();
  const std::string cert = own ? options.cert_pem : loopback_certificates().server_cert_pem;
  const std::string key = own ? options.key_pem : loopback_certificates().server_key_pem;
  error_code ec;
  context.use_certificate_chain(net::buffer(cert), ec);
  if (!ec) context.use_private_key(net::buffer(key), net::ssl::context::pem, ec);
  if (ec) error = "certificate or key not usable: " + ec.message();
  return context;
}

}  // namespace

RelayDoubleOptions relay_double_options(const TestCertificates& certificates) {
  RelayDoubleOptions options;
  options.cert_pem = certificates.server_cert_pem;
  options.key_pem = certificates.server_key_pem;
  return options;
}

// Members initialise in their declaration order: options_ and setup_error_ must exist before
// make_server_context() reads the one and writes the other.
RelayDouble::RelayDouble(RelayDoubleOptions options)
    : options_(std::move(options)),
      ssl_context_(make_server_context(options_, setup_error_)),
      acceptor_(io_context_),
      approve_all_(options_.approve_all) {}

RelayDouble::~RelayDouble() { stop(); }

std::string RelayDouble::start() {
  if (!setup_error_.empty()) return setup_error_;
  error_code ec;
  const auto address = net::ip::make_address(options_.address, ec);
  if (ec) return "bad listen address " + options_.address + ": " + ec.message();
  if (options_.approve_all && !address.is_loopback()) {
    return "development mode (approve all) listens on loopback addresses only";
  }
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a fixed port be bound again while earlier connections on it are still in TIME_WAIT.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
                 ec.message();
  // With port 0 the real number is known just after binding, so url() is useful from here on.
  port_ = acceptor_.local_endpoint().port();
  // The pending accept is the work that keeps run() from returning at once, so it must be queued
  // before the threads start.
  do_accept();
  for (int i = 0; i < std::max(1, options_.threads); ++i) {
    threads_.emplace_back([this] { io_context_.run(); });
  }
  return {};
}

void RelayDouble::stop() {
  // Covers a start() that failed or never ran, and the destructor after an explicit stop().
  if (threads_.empty()) return;
  io_context_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // No thread runs the context any more, so the sockets are ours to close.
  error_code ignored;
  acceptor_.close(ignored);
  std::lock_guard lock(mutex_);
  for (const auto& weak : sessions_) {
    // Called directly: a close posted to the strand would not run now that the context has
    // stopped.
    if (auto session = weak.lock()) session->close_now();
  }
  held_.clear();
}

void RelayDouble::hold(std::shared_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  held_.push_back(std::move(session));
}

std::string RelayDouble::url(const std::string& base_path) const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options_.address + "]" : options_.address;
  return "https://" + host + ":" + std::to_string(port_) + base_path;
}

void RelayDouble::do_accept() {
  acceptor_.async_accept(net::make_strand(io_context_), [this](error_code ec, tcp::socket socket) {
    // Ends the loop once the acceptor is closed; other accept errors fall through and a new accept
    // is armed.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      const std::uint64_t id = ++tcp_connections_;
      auto session = std::make_shared<Session>(*this, std::move(socket), id);
      {
        std::lock_guard lock(mutex_);
        // Pruning on each accept keeps the list from growing with connections long gone.
        std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
        sessions_.push_back(session);
      }
      session->run();
    }
    do_accept();
  });
}

void RelayDouble::script(const std::string& path, ScriptedAnswer answer, std::uint32_t times) {
  std::lock_guard lock(mutex_);
  scripts_[path].push_back(Script{std::move(answer), times});
}

void RelayDouble::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

ScriptedAnswer RelayDouble::answer_for(const RecordedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  {
    std::lock_guard lock(mutex_);
    auto found = scripts_.find(path);
    if (found != scripts_.end() && !found->second.empty()) {
      Script& next = found->second.front();
      // Copied before the pop below, which destroys the entry `next` refers to.
      ScriptedAnswer answer = next.answer;
      // With times 2 the first request leaves 1 and the second reaches 0 and removes the entry.
      // With times 0 nothing is counted down, so the entry stays in front and hides later ones for
      // this path until clear_scripts().
      if (next.times > 0 && --next.times == 0) found->second.pop_front();
      return answer;
    }
  }
  return default_relay_answer(path, request.json, approve_all_);
}

void RelayDouble::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

std::vector<RecordedRequest> RelayDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> RelayDouble::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  // requests() returns a copy made under the lock, so moving elements out leaves the record
  // intact.
  for (auto& request : requests()) {
    if (request.target.substr(0, request.target.find('?')) == path) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

void RelayDouble::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::size_t RelayDouble::open_connections() const {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (const auto& weak : sessions_) {
    const auto session = weak.lock();
    // A session already destroyed counts as closed; one kept by hold() still counts as open.
    if (session && session->is_open()) ++open;
  }
  return open;
}

// Polls every 5 ms and takes the lock afresh each round, so sessions can go on meanwhile. Sessions
// kept by hold() make it run to the deadline and return false.
bool RelayDouble::wait_until_all_closed() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_connections() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void RelayDouble::close_connections() {
  // Strong references are gathered under the lock and used after it. The closes are just posted,
  // so follow with wait_until_all_closed() where the result matters.
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (const auto& session : open) session->close();
}

}  // namespace qel::test
