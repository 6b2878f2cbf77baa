// Ping-style round trips through a WebSocket session: the message router with
// a "ping" handler against a bare echo handler on the same listener and client,
// with 1, 16 and 64 connections and 1 and 4 server I/O threads. Prints the
// router's rate as a ratio of the echo rate after the runs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "business/message_router.h"
#include "system/runtime_control.h"
#include "telemetry/metrics_collector.h"
#include "tests/transport/ws_test_server.h"
#include "transport/ws_session.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using qel::transport::WsSession;

// Each benchmark run builds a Node, the server in one of the two modes, and a Clients set
// connected to it over loopback, then times lockstep rounds in which every connection sends one
// message and waits for its reply. The resulting rate goes into the rates() table, which main
// reads after all runs to pair echo with router results. The enumerator values serve both as the
// benchmark argument and as the last part of the table key.
enum Mode { kEcho = 0, kRouter = 1 };

// Round trips per second by (connections, io threads, mode).
std::map<std::tuple<int, int, int>, double>& rates() {
  static std::map<std::tuple<int, int, int>, double> table;
  return table;
}

// The node's side: one listener whose sessions either echo or route.
struct Node {
  explicit Node(Mode mode, int io_threads) : control("single", "standby", "") {
    control.start();
    // The router is given the addresses of this Node's own members, and the routing handler below
    // captures this, so a Node must stay where it was built.
    router.metrics = &metrics;
    router.runtime_control = &control;
    router.register_handler(qel::protocol::MessageType::Ping,
                            [](std::shared_ptr<qel::business::Request> session, const nlohmann::json&) {
                              session->reply_text(R"({"action":"ping","status":"ok"})");
                            });
    WsSession::Handlers handlers;
    if (mode == kEcho) {
      handlers.on_text = [](const WsSession::Pointer& session, std::string text) {
        session->send_text(text);
      };
    } else {
      handlers.on_text = [this](const WsSession::Pointer& session, std::string text) {
        router.dispatch(session, text);
      };
    }
    qel::test::WsTestServer::Setup setup;
    setup.handlers = handlers;
    setup.io_threads = io_threads;
    server = std::make_unique<qel::test::WsTestServer>(setup);
  }
  qel::telemetry::MetricsCollector metrics;
  qel::system::RuntimeControl control;
  qel::business::MessageRouter router;
  // Declared last so that it is destroyed first, while the router, control and metrics its
  // handlers use still exist.
  std::unique_ptr<qel::test::WsTestServer> server;
};

// N client connections driven by one client thread; each does one
// write-then-read per round.
class Clients {
 public:
  Clients(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(ioc_);
      ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      // Turns off Nagle's algorithm, so small pings are not held back waiting for
      // acknowledgements.
      ws->next_layer().set_option(asio::ip::tcp::no_delay(true));
      ws->handshake("127.0.0.1", "/");
      ws->text(true);
      connections_.push_back(std::move(ws));
      buffers_.emplace_back();
    }
  }

  // One round trip on every connection; false when one failed.
  bool round() {
    int pending = static_cast<int>(connections_.size());
    bool ok = true;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      // The handlers refer to the locals pending and ok, which stay valid because the loop below
      // runs them before round() returns; i is copied because it changes with each pass.
      connections_[i]->async_write(asio::buffer(message_), [&, i](beast::error_code ec, std::size_t) {
        if (ec) {
          ok = false;
          --pending;
          return;
        }
        connections_[i]->async_read(buffers_[i], [&, i](beast::error_code ec2, std::size_t) {
          if (ec2) ok = false;
          // Empties the buffer for the next round, as a read appends to what is there.
          buffers_[i].clear();
          --pending;
        });
      });
    }
    // Running out of work leaves the io_context stopped, and run_one() would then return 0 at once
    // in the next round.
    ioc_.restart();
    // One thread runs all handlers, so pending needs no lock. A return of 0 means no work is left,
    // which ends the loop even if some connection never finished.
    while (pending > 0 && ioc_.run_one() > 0) {
    }
    return ok && pending == 0;
  }

 private:
  const std::string message_ = R"({"action":"ping","nonce":"0123456789"})";
  asio::io_context ioc_;
  std::vector<std::unique_ptr<websocket::stream<asio::ip::tcp::socket>>> connections_;
  std::vector<beast::flat_buffer> buffers_;
};

void BM_RoundTrip(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int io_threads = static_cast<int>(state.range(1));
  const Mode mode = static_cast<Mode>(state.range(2));
  Node node(mode, io_threads);
  // Built after the node and so destroyed before it: the client sockets close while the server is
  // still up. Connecting and handshaking happen here, outside the timed loop.
  Clients clients(node.server->port(), connections);
  std::int64_t trips = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!clients.round()) {
      state.SkipWithError("round trip failed");
      break;
    }
    // A round counts one trip per connection, so 10 rounds on 16 connections make 160 trips.
    trips += connections;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(trips);
  state.SetLabel(mode == kEcho ? "echo" : "router");
  // The library may call this function several times with growing iteration counts; each call
  // overwrites the same key, so the last one's rate remains.
  if (seconds > 0) rates()[{connections, io_threads, mode}] = trips / seconds;
}

BENCHMARK(BM_RoundTrip)
    ->ArgNames({"conns", "io", "router"})
    ->ArgsProduct({{1, 16, 64}, {1, 4}, {kEcho, kRouter}})
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nrouter / echo round-trip rate\n%6s %4s %14s %14s %7s\n", "conns", "io",
              "echo/s", "router/s", "ratio");
  // Walks the echo rows and looks up the router row with the same connections and threads; a pair
  // is skipped when a filter left one out. An echo rate of 20000 and a router rate of 15000 print
  // 0.750.
  for (const auto& [key, echo_rate] : rates()) {
    const auto [conns, io, mode] = key;
    if (mode != kEcho) continue;
    const auto routed = rates().find({conns, io, kRouter});
    if (routed == rates().end() || echo_rate <= 0) continue;
    std::printf("%6d %4d %14.0f %14.0f %7.3f\n", conns, io, echo_rate, routed->second,
                routed->second / echo_rate);
  }
  return 0;
}
