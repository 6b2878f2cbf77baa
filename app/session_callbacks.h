#pragma once

// What happens to each WebSocket connection between open and close: its
// request state enters the registry, its traffic reaches the session logger,
// its text messages reach the router and its binary messages the chunk frame
// dispatch.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "business/open_requests.h"
#include "business/peer_trust.h"
#include "business/session_budget.h"
#include "telemetry/capped_lines.h"
#include "transport/memory_room.h"
#include "transport/spill_space.h"
#include "transport/ws_session.h"

namespace qel::telemetry {
class MetricsCollector;
class RequestLogger;
class WsSessionLogger;
}
namespace qel::transport {
class ConnectionLimiter;
}

namespace qel::app {

class SessionRegistry;

// Create with std::make_shared: the callbacks installed on each session keep
// this object alive for as long as the session holds them.
class SessionCallbacks : public std::enable_shared_from_this<SessionCallbacks> {
 public:
  // Hands one text message, parsed as json_input::parse_bounded_json
  // parses, to the router (a discarded value: the text was not JSON, or it
  // was refused unread for the reason `unread`).
  // `requests` are those its connection has open.
  using TextDispatch = std::function<void(const transport::WsSession::Pointer& session,
                                          nlohmann::json message, std::string_view unread,
                                          const std::shared_ptr<business::OpenRequests>& requests)>;
  // Hands one binary message to the chunk frame dispatch; must not throw.
  using BinaryDispatch = std::function<void(const transport::WsSession::Pointer& session,
                                            const std::vector<std::uint8_t>& message,
                                            const std::shared_ptr<business::OpenRequests>& requests)>;
  // Whether a new connection speaks for a configured storage peer, from its
  // TCP peer address and the upgrade's Authorization header.
  using PeerTrustDecision = std::function<business::PeerTrust(
      const boost::asio::ip::address& peer_address, const std::string& authorization)>;

  struct Parts {
    TextDispatch dispatch;
    BinaryDispatch binary_dispatch;  // empty: binary messages are only logged
    std::shared_ptr<SessionRegistry> registry;
    std::shared_ptr<transport::ConnectionLimiter> limiter;
    std::shared_ptr<telemetry::WsSessionLogger> session_logger;
    std::shared_ptr<telemetry::MetricsCollector> metrics;  // may be null
    // Each connection gets its own budget with these limits.
    business::SessionBudgetLimits budget_limits;
    // The node-wide bounds all connections' budgets draw on.
    business::NodeBudgets node_budgets;
    // Empty: no connection is a trusted peer.
    PeerTrustDecision peer_trust;
    // Where messages that memory cannot hold go (null: every message is
    // received in memory, nothing counted).
    std::shared_ptr<transport::SpillSpace> spill_space;
    // Parses text messages over kStrandParseMax and writes spill files off
    // the connection's thread (null: on its strand).
    boost::asio::any_io_executor parse_workers;
    // Memory for messages being received; null: sized from
    // node_budgets.buffered (MemoryRoom::size_for).
    std::shared_ptr<transport::MemoryRoom> memory_room;
    // Where each connection's requests are logged once answered (null: not
    // logged); must outlive every connection.
    const telemetry::RequestLogger* request_logger = nullptr;
    // The caps on the lines sessions write, shared by every connection
    // (null: uncapped); must outlive every connection.
    telemetry::CappedLines* capped_lines = nullptr;
  };

  // The longest text message parsed on its connection's strand. A longer
  // one (a large write) is parsed and logged on parse_workers while its
  // session holds its reading and its room (WsSession::hold_reading); it is
  // dispatched back on the strand, so the requests behind it keep their
  // order, and a light request on the same thread does not wait for a
  // parse of many megabytes (mostly spent touching fresh memory).
  static constexpr std::size_t kStrandParseMax = std::size_t{4} << 20;

  // The most values a text message may hold (see json_input::scan_json):
  // those of a batch of `max_batch_items` items of the largest kind (a
  // write's, about twenty members each), and half as many again as margin.
  static constexpr std::size_t kValuesPerItem = 32;
  static constexpr std::size_t kRequestValues = 1024;
  static std::size_t max_request_values(std::uint32_t max_batch_items) {
    return std::size_t{max_batch_items} * kValuesPerItem + kRequestValues;
  }

  explicit SessionCallbacks(Parts parts);

  // The listener's session-open callback. On the new session's strand,
  // before the session reads its first message: counts the connection,
  // registers a fresh SessionState under the session id (with the
  // connection's peer trust, decided here once), logs the connect,
  // installs the text, binary, spilled, close and send callbacks (the
  // connection's requests, OpenRequests, go with its messages to the
  // dispatches) and gives the session
  // the node's memory room and spill space.
  void on_session_open(const transport::WsSession::Pointer& session);

  // Closes every open connection once the requests it has taken are
  // answered (WsSession::close_when_answered). Any thread.
  void close_all_when_answered(std::uint16_t code, const std::string& reason);
  // Connections opened and not yet ended. Any thread.
  std::size_t open_connections() const;
  // The node stops, its threads joined: a change's turn that ends from now
  // on, on any connection (closed ones included), starts no further change
  // (BlockChangeOrder).
  void stop_changes();

  // The session callbacks, public for tests. Text, binary and close run on
  // the session's strand; on_send on whichever thread sends.
  // Parses the message once: the log preview and the router read the same
  // parse, and the text is freed before the router runs. A text of more
  // values than max_request_values is refused before anything is built;
  // what a parse builds (json_input::JsonScan::built_bytes) counts in the
  // memory room until the router has returned. A message over
  // kStrandParseMax is parsed on parse_workers and dispatched back on the
  // strand; a session that stopped accepting meanwhile drops it unanswered.
  void on_text(const transport::WsSession::Pointer& session, std::string text,
               const std::shared_ptr<business::OpenRequests>& requests = nullptr);
  // Logs the message, then hands it to the binary dispatch.
  void on_binary(const transport::WsSession::Pointer& session,
                 const std::vector<std::uint8_t>& message,
                 const std::shared_ptr<business::OpenRequests>& requests = nullptr);
  // A message that came whole on disk, in its turn: a text one is parsed
  // from its mapping as on_text parses, a binary one is copied into memory
  // and handed on as on_binary.
  void on_spilled(const transport::WsSession::Pointer& session,
                  transport::SpilledMessage message,
                  const std::shared_ptr<business::OpenRequests>& requests = nullptr);
  // The only place that drops the state and gives the limiter slot back;
  // the requests the connection still has open are written dropped.
  void on_close(const transport::WsSession::Pointer& session,
                const std::shared_ptr<business::OpenRequests>& requests = nullptr);
  void on_send(const transport::WsSession::Pointer& session, const std::string& frame,
               bool binary);
  // A small text that came while the connection closes and still reads: a
  // read_batch_ack goes to the router as on_text sends it, so the read
  // batches the connection owes can finish; anything else is dropped.
  void on_late_text(const transport::WsSession::Pointer& session, std::string text,
                    const std::shared_ptr<business::OpenRequests>& requests = nullptr);
  // The connection can read nothing more: its read batches waiting for
  // acknowledgements are cut (dropped "closed <code>") at once.
  void on_reading_ended(const transport::WsSession::Pointer& session, std::uint16_t code);

 private:
  // Hands a text message, whose bytes `text` owns, to the router: parsed
  // on the strand, or off it when longer than kStrandParseMax.
  template <typename Text>
  void dispatch_text(const transport::WsSession::Pointer& session, Text text,
                     const std::shared_ptr<business::OpenRequests>& requests);
  // A text message read, ready for the router.
  struct ParsedText {
    nlohmann::json message;
    std::string unread;             // why it was refused unread, if it was
    std::shared_ptr<void> counted;  // its parse on the memory room
    std::shared_ptr<business::OpenRequests> requests;  // its connection's
  };
  // Parses `text`, logs it and frees it; the parse to dispatch.
  template <typename Text>
  ParsedText parse_and_log(const transport::WsSession::Pointer& session, Text text);
  // Hands a parse to the router, then lets its count on the room go.
  void dispatch_parsed(const transport::WsSession::Pointer& session, ParsedText parsed);
  // Dispatches a message parsed off the strand, on the strand; `hold`
  // keeps the session's reading held until it has returned.
  void do_dispatch_parsed(const transport::WsSession::Pointer& session, ParsedText parsed,
                          std::shared_ptr<void> hold);
  // Answers, on the strand, a message whose parse threw: INTERNAL_ERROR,
  // and its one requests line, as a request of action "unknown".
  void refuse_unparsed(const transport::WsSession::Pointer& session,
                       const std::shared_ptr<business::OpenRequests>& requests,
                       std::shared_ptr<void> hold);

  // Set at construction.
  const Parts parts_;
  // Memory for the messages being received on every connection.
  const std::shared_ptr<transport::MemoryRoom> memory_room_;
  const std::size_t max_values_;
  // Shared by every connection's change order; set by stop_changes().
  const std::shared_ptr<std::atomic<bool>> changes_stopped_ =
      std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qel::app
