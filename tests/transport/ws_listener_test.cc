/*
 * Drives WsListener over real loopback connections and checks what clients receive, what the
 * admission and close callbacks record, and what reaches stderr. Each test sets up its callbacks
 * and options, starts a server, and acts as the peer through a WebSocket client or a bare TCP
 * socket. The callbacks run while the test thread blocks in client calls, so what both sides touch
 * is atomic, locked or read only after a reply shows the write is done. Server effects that no
 * reply confirms are polled with wait_for before they are asserted. Objects the callbacks capture
 * are declared ahead of the server so that they outlive it.
 */
#include "transport/ws_listener.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/ws_test_client.h"
#include "tests/transport/ws_test_server.h"
#include "transport/connection_limiter.h"

namespace qel::transport {
namespace {

using test::WsTestClient;
using test::WsTestServer;
namespace asio = boost::asio;

// Handlers other than on_text stay unset, so a test can take this result and add its own on_close
// before the server is built.
WsSession::Handlers text_echo_handlers() {
  WsSession::Handlers handlers;
  handlers.on_text = [](const WsSession::Pointer& session, std::string text) {
    session->send_text(text);
  };
  return handlers;
}

// The client must already be connected. A failed read and a reply with different text both give
// false, and just one message is read, so no earlier reply may be pending.
bool echoes(WsTestClient& client, const std::string& text) {
  client.send_text(text);
  auto reply = client.read();
  return reply.ok && reply.data == text;
}

// Connects a raw TCP socket, writes `bytes` and reads until the server closes;
// returns what the server sent.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  // The error_code overload keeps a server that closes early from throwing here. If the write
  // fails, the loop below is skipped and the result is empty, the same as when the server closes
  // without answering.
  asio::write(socket, asio::buffer(bytes), ec);
  std::string received;
  char buffer[4096];
  // End of file and a connection reset both set ec and end the loop. The failing read yields n =
  // 0, so the append after it adds nothing.
  while (!ec) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    received.append(buffer, n);
  }
  return received;
}

TEST(WsListenerTest, BindingAPortInUseFailsWithTheBindText) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports. The second
  // listener asks for that same number while first still holds it.
  const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto first = std::make_shared<WsListener>(io, any, nullptr, nullptr, 16);
  const auto port = first->local_endpoint().port();
  try {
    WsListener second(io, {asio::ip::make_address("127.0.0.1"), port}, nullptr, nullptr, 16);
    FAIL() << "bind succeeded";
  } catch (const std::runtime_error& e) {
    const std::string prefix = "ws_listener: bind 127.0.0.1:" + std::to_string(port) + ": ";
    // rfind with start position 0 can match only at the beginning, so this is a starts-with check.
    // The size check after it demands some reason text behind the prefix.
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), prefix.size());
  }
}

TEST(WsListenerTest, AdmitSeesProxyAddressOnlyFromLoopbackAndSessionKeepsIt) {
  std::mutex mutex;
  std::vector<std::string> admitted;
  std::vector<std::string> remotes;
  WsSession::Handlers handlers;
  handlers.on_text = [&](const WsSession::Pointer& session, std::string) {
    {
      // The address is stored before "ok" is sent, so once the client has read its reply the entry
      // is in place. The lock is let go before the send.
      std::lock_guard<std::mutex> guard(mutex);
      remotes.push_back(session->remote_address());
    }
    session->send_text("ok");
  };
  WsTestServer server({handlers, [&](const std::string& address) {
                         std::lock_guard<std::mutex> guard(mutex);
                         admitted.push_back(address);
                         return true;
                       }});
  for (const auto& headers : std::vector<WsTestClient::Headers>{
           {{"X-Real-IP", "10.0.0.5"}, {"X-Forwarded-For", "1.2.3.4"}},
           {{"X-Forwarded-For", " 1.2.3.4 , 5.6.7.8"}},
           {}}) {
    WsTestClient client;
    // connect returns an error that is true on failure, so ASSERT_FALSE means the upgrade
    // succeeded and EXPECT_TRUE, elsewhere, that the client was turned away.
    ASSERT_FALSE(client.connect(server.port(), headers));
    client.send_text("x");
    ASSERT_TRUE(client.read().ok);
  }
  const std::vector<std::string> expected{"10.0.0.5", "1.2.3.4", "127.0.0.1"};
  EXPECT_EQ(admitted, expected);
  EXPECT_EQ(remotes, expected);
}

TEST(WsListenerTest, RefusedClientIsClosedWithoutResponseAndNextIsServed) {
  std::atomic<bool> refuse{true};
  WsTestServer server({text_echo_handlers(), [&](const std::string&) { return !refuse.load(); }});
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // The request is a complete, valid upgrade, so only the admission callback can turn it down. The
  // raw socket shows that not even an HTTP status line is sent.
  EXPECT_EQ(raw_exchange(server.port(), upgrade), "");
  refuse = false;
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  EXPECT_TRUE(echoes(client, "hi"));
  // Counting one session proves that the refused connection never became one.
  EXPECT_EQ(server.sessions.load(), 1);
}

// The limiter wired as the node wires it: acquire on admission, release on
// close with the session's remote address.
struct LimitedServer {
  explicit LimitedServer(std::uint32_t total, std::uint32_t per_ip)
      : limiter(total, per_ip),
        server({[this] {
                  // The lambda is called on the spot, because the handlers must be complete before
                  // the server member is constructed from them.
                  auto handlers = text_echo_handlers();
                  handlers.on_close = [this](const WsSession::Pointer& session) {
                    // The key must be the one try_acquire was given on admission, otherwise the
                    // slot would stay taken. This relies on the session reporting the address it
                    // was admitted under.
                    limiter.release(session->remote_address());
                  };
                  return handlers;
                }(),
                [this](const std::string& address) { return limiter.try_acquire(address); }}) {}
  // Declared before the server, so it is built first and destroyed last: the server's callbacks
  // reach it through the captured this.
  ConnectionLimiter limiter;
  WsTestServer server;
};

TEST(WsListenerTest, PerAddressCapCountsHostsNotConnections) {
  // The total of 100 is out of reach here, so each refusal below comes from the cap of 2 per
  // address.
  LimitedServer fixture(100, 2);
  WsTestClient a, b, c;
  ASSERT_FALSE(a.connect(fixture.server.port()));
  ASSERT_FALSE(b.connect(fixture.server.port()));
  EXPECT_TRUE(c.connect(fixture.server.port()));  // third from 127.0.0.1
  // A local proxy naming other clients gets their own caps.
  WsTestClient proxied1, proxied2, proxied3;
  ASSERT_FALSE(proxied1.connect(fixture.server.port(), {{"X-Real-IP", "10.0.0.1"}}));
  ASSERT_FALSE(proxied2.connect(fixture.server.port(), {{"X-Forwarded-For", "10.0.0.1"}}));
  EXPECT_TRUE(proxied3.connect(fixture.server.port(), {{"X-Real-IP", "10.0.0.1"}}));
  EXPECT_EQ(fixture.limiter.count("127.0.0.1"), 2u);
  EXPECT_EQ(fixture.limiter.count("10.0.0.1"), 2u);
  // Closing one frees its slot under the same key.
  a.close();
  // The server handles the close on its own time, so the count is polled; connecting d sooner
  // could find both slots still taken.
  ASSERT_TRUE(WsTestServer::wait_for([&] { return fixture.limiter.count("127.0.0.1") == 1; }));
  WsTestClient d;
  ASSERT_FALSE(d.connect(fixture.server.port()));
  EXPECT_TRUE(echoes(d, "ok"));
}

TEST(WsListenerTest, TotalCapRefusesEveryAddress) {
  // The caps are the other way round: with 100 per address and a different address for each
  // client, only the total of 2 can refuse c.
  LimitedServer fixture(2, 100);
  WsTestClient a, b, c;
  ASSERT_FALSE(a.connect(fixture.server.port(), {{"X-Real-IP", "10.0.0.1"}}));
  ASSERT_FALSE(b.connect(fixture.server.port(), {{"X-Real-IP", "10.0.0.2"}}));
  EXPECT_TRUE(c.connect(fixture.server.port(), {{"X-Real-IP", "10.0.0.3"}}));
  b.reset();
  ASSERT_TRUE(WsTestServer::wait_for([&] { return fixture.limiter.total() == 1; }));
  WsTestClient d;
  EXPECT_FALSE(d.connect(fixture.server.port(), {{"X-Real-IP", "10.0.0.3"}}));
}

// Connections still in their handshake count against the total from their
// accept (each under a key of its own): one over the total is closed at
// once, and a handshake's slot passes to its session.
TEST(WsListenerTest, HandshakesCountAgainstTheTotalFromAccept) {
  auto limiter = std::make_shared<ConnectionLimiter>(2, 1);
  auto handlers = text_echo_handlers();
  handlers.on_close = [limiter](const WsSession::Pointer& session) {
    limiter->release(session->remote_address());
  };
  WsTestServer::Setup setup{handlers,
                            [limiter](const std::string& address) {
                              return limiter->try_acquire(address);
                            }};
  setup.options.upgrade_slots = limiter;
  // Long enough that the silent sockets do not time out during the test and give their slots back
  // by themselves.
  setup.options.upgrade_timeout = std::chrono::seconds(60);
  WsTestServer server(setup);

  asio::io_context ioc;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(std::make_unique<asio::ip::tcp::socket>(ioc));
    silent.back()->connect({asio::ip::make_address("127.0.0.1"), server.port()});
  }
  // A connect can complete in the system's backlog before the server accepts it. Both slots must
  // be counted before the next socket arrives, or that one might not be the one over the total.
  ASSERT_TRUE(WsTestServer::wait_for([&] { return limiter->total() == 2; }));
  asio::ip::tcp::socket over(ioc);
  over.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  const timeval limit{10, 0};
  ::setsockopt(over.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char byte;
  boost::system::error_code ec;
  over.read_some(asio::buffer(&byte, 1), ec);
  // Either way of ending the connection counts as closed.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  // Ending one handshake takes the total from 2 to 1, which leaves room for exactly one real
  // client.
  silent.front()->close();
  ASSERT_TRUE(WsTestServer::wait_for([&] { return limiter->total() == 1; }));
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  EXPECT_TRUE(echoes(client, "in"));
  EXPECT_EQ(limiter->total(), 2u);
  EXPECT_EQ(limiter->count("127.0.0.1"), 1u);
  EXPECT_EQ(limiter->key_count(), 2u);
}

TEST(WsListenerTest, SilentClientHoldsNobodyBackAndTimesOut) {
  WsTestServer::Setup setup{text_echo_handlers()};
  setup.options.upgrade_timeout = std::chrono::milliseconds(200);
  WsTestServer server(setup);
  // Capturing starts before the silent socket connects, so its timeout line cannot be missed.
  testing::internal::CaptureStderr();
  asio::io_context ioc;
  asio::ip::tcp::socket silent(ioc);
  silent.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  WsTestClient client;
  ASSERT_FALSE(client.connect(server.port()));
  // The echo arrives while the silent handshake may still be pending, so accepting does not wait
  // for one handshake to finish before starting the next.
  EXPECT_TRUE(echoes(client, "still served"));
  // The silent connection is dropped once its time is up.
  char byte;
  boost::system::error_code ec;
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  // The socket closes at the deadline; the line follows in the completion.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ws_listener: read handshake: "),
            std::string::npos);
}

TEST(WsListenerTest, OversizeHeaderOrABodyIsRefusedWithALine) {
  WsTestServer server({text_echo_handlers()});
  // The first request fails on the size of its header, the second because it carries a body.
  // Neither gets an HTTP error in return, only the close and the log line.
  const std::vector<std::string> requests{
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
  };
  for (const auto& request : requests) {
    // Capturing starts afresh for each request, so one refusal's line cannot stand in for the
    // other's.
    testing::internal::CaptureStderr();
    EXPECT_EQ(raw_exchange(server.port(), request), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ws_listener: read handshake: "),
              std::string::npos);
  }
  EXPECT_EQ(server.sessions.load(), 0);
}

TEST(WsListenerTest, StopAcceptingKeepsOpenSessionsAndLogsNothing) {
  WsTestServer server({text_echo_handlers()});
  WsTestClient open;
  ASSERT_FALSE(open.connect(server.port()));
  testing::internal::CaptureStderr();
  server.listener().stop_accepting();
  EXPECT_FALSE(server.listener().is_accepting());
  // Stopping may take effect a little later, so new clients are tried until one fails. The short
  // timeout bounds an attempt that gets no answer.
  ASSERT_TRUE(WsTestServer::wait_for([&] {
    WsTestClient late(std::chrono::milliseconds(500));
    return static_cast<bool>(late.connect(server.port()));
  }));
  EXPECT_TRUE(echoes(open, "still open"));
  EXPECT_EQ(server.listener().active_connections(), 1);
  open.close();
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.listener().active_connections() == 0; }));
  // The accept that was pending when the listener stopped must not be reported as an error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WsListenerTest, SessionCountsUntilItsLastHolderLetsGo) {
  std::mutex mutex;
  WsSession::Pointer kept;
  WsSession::Handlers handlers = text_echo_handlers();
  handlers.on_close = [&](const WsSession::Pointer& session) {
    std::lock_guard<std::mutex> guard(mutex);
    // The copy keeps the session alive after its close callback returns, which is the state the
    // count is checked in.
    kept = session;
  };
  WsTestServer server({handlers});
  {
    WsTestClient client;
    ASSERT_FALSE(client.connect(server.port()));
    EXPECT_EQ(server.listener().active_connections(), 1);
    client.close();
  }
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 1; }));
  // Gives the listener time to lower its count too early, if it tied the count to the close
  // instead of to the session's lifetime.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.listener().active_connections(), 1);
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Drops the reference that the test kept; the count may reach zero only after this.
    kept.reset();
  }
  EXPECT_TRUE(WsTestServer::wait_for([&] { return server.listener().active_connections() == 0; }));
}

TEST(WsListenerTest, EveryAdmittedConnectionEndsExactlyOnceEvenWhenReset) {
  std::atomic<int> admitted{0};
  WsTestServer server({text_echo_handlers(), [&](const std::string&) {
                         admitted.fetch_add(1);
                         return true;
                       }});
  testing::internal::CaptureStderr();
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::io_context ioc;
  for (int i = 0; i < 30; ++i) {
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(socket, asio::buffer(upgrade));
    // Linger with a zero timeout makes close() send a reset instead of an orderly end, so the
    // server can meet the failure at any point of the handshake or the session.
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  }
  WsTestClient last;
  ASSERT_FALSE(last.connect(server.port()));
  last.close();
  // With no connection left, the counters have settled and can be compared.
  ASSERT_TRUE(WsTestServer::wait_for([&] { return server.listener().active_connections() == 0; }));
  // Resets may or may not log something, so the output is taken and discarded.
  testing::internal::GetCapturedStderr();
  // The comparison is with the admitted count, not with 31, because a connection reset early may
  // never reach admission. Each one that does must open and close once.
  EXPECT_EQ(server.closes.load(), admitted.load());
  EXPECT_EQ(server.sessions.load(), admitted.load());
}

// Connection contexts run by one thread each, handed out in turn.
struct ConnectionContexts {
  ConnectionContexts() {
    for (auto& context : contexts) {
      // The guard keeps run() from returning while its context has no work, which would end the
      // thread before the first connection.
      guards.push_back(asio::make_work_guard(context));
      threads.emplace_back([&context] { context.run(); });
    }
  }
  ~ConnectionContexts() {
    // The guards still hold work at this point, so without stop() the joins would wait forever.
    for (auto& context : contexts) context.stop();
    for (auto& thread : threads) thread.join();
  }
  // The index of the context whose thread this is, -1 when none.
  int current() {
    for (int i = 0; i < 2; ++i) {
      if (contexts[i].get_executor().running_in_this_thread()) return i;
    }
    return -1;
  }

  asio::io_context contexts[2];
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  // Counts the picks made so far; modulo 2 it gives the contexts 0, 1, 0, 1 in turn.
  std::atomic<unsigned> next{0};
};

TEST(WsListenerTest, EachConnectionLivesOnThePickedContextFromHandshakeToClose) {
  ConnectionContexts pool;
  std::mutex mutex;
  // Per session: the contexts its admission, opening, messages and close ran on.
  std::map<std::string, std::set<int>> seen;
  // A set keeps repeated visits to one context as a single entry, so any callback on another
  // context, or on none (-1), leaves a second one.
  auto note = [&](const std::string& remote) {
    std::lock_guard<std::mutex> guard(mutex);
    seen[remote].insert(pool.current());
  };
  WsSession::Handlers handlers;
  handlers.on_text = [&](const WsSession::Pointer& session, std::string text) {
    note(session->remote_address());
    session->send_text(text);
  };
  handlers.on_close = [&](const WsSession::Pointer& session) { note(session->remote_address()); };
  WsTestServer::Setup setup{handlers};
  setup.options.connection_context = [&pool]() -> asio::io_context& {
    return pool.contexts[pool.next.fetch_add(1) % 2];
  };
  setup.admit = [&](const std::string& address) {
    note(address);
    return true;
  };
  setup.on_open = [&](const WsSession::Pointer& session) { note(session->remote_address()); };
  {
    WsTestServer server(setup);
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<WsTestClient>());
      // A source address of its own tells the sessions apart.
      ASSERT_FALSE(clients.back()->connect(server.port(), {}, "127.0.0." + std::to_string(i + 2)));
    }
    for (int round = 0; round < 3; ++round) {
      for (auto& client : clients) EXPECT_TRUE(echoes(*client, "hi"));
    }
    for (auto& client : clients) client->close();
    ASSERT_TRUE(WsTestServer::wait_for([&] { return server.closes.load() == 4; }));
  }
  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_EQ(seen.size(), 4u);
  std::map<int, int> sessions_on;
  for (const auto& [remote, contexts] : seen) {
    ASSERT_EQ(contexts.size(), 1u) << remote << " ran on more than one context";
    ++sessions_on[*contexts.begin()];
  }
  // Four connections handed out in turn leave two on each context. This also rules out sessions
  // that ran wholly outside the pool, since those would appear under -1.
  EXPECT_EQ(sessions_on, (std::map<int, int>{{0, 2}, {1, 2}}));
}

TEST(WsListenerTest, AcceptErrorIsLoggedAndTheLoopGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own inside the handlers
  // that run while this test leaves none free, and aborts when it cannot.
  GTEST_SKIP() << "needs free descriptors that this test takes away";
#endif
  WsTestServer::Setup setup{text_echo_handlers()};
  // Well below the 100 ms sleep further down, so the loop can fail and retry several times while
  // no descriptor is free.
  setup.options.accept_retry_delay = std::chrono::milliseconds(20);
  WsTestServer server(setup);
  WsTestClient first;
  ASSERT_FALSE(first.connect(server.port()));

  // Leave no descriptor for the next accept (the client's own socket is made
  // before the limit drops), so the server's accept fails with EMFILE.
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  asio::io_context ioc;
  asio::ip::tcp::socket waiting(ioc);
  waiting.open(asio::ip::tcp::v4());
  // dup returns the lowest free number, so every descriptor below it is in use. If it gives 14,
  // then 0 to 13 are taken, and a limit of 14 allows no number above 13.
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  // Capturing needs descriptors of its own, so it has to start before the limit drops; the
  // captured text is likewise fetched only after the limit is restored.
  testing::internal::CaptureStderr();
  rlimit lowered = original;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again.
  lowered.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The system completes this connection from the listen backlog, so connect succeeds although the
  // server cannot accept it yet.
  waiting.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ws_listener: accept: "), std::string::npos) << err;

  WsTestClient second;
  ASSERT_FALSE(second.connect(server.port()));
  EXPECT_TRUE(echoes(second, "after the error"));
  EXPECT_TRUE(server.listener().is_accepting());
}

}  // namespace
}  // namespace qel::transport
