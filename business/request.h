#pragma once

// One request the node has taken, a JSON text message or a chunk frame, from
// the moment the router or the frame dispatch takes it to its last reply:
// the sending side's counterpart of a message's room on the receiving side
// (transport::IncomingMessage).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "protocol/error_response.h"
#include "telemetry/mutex.h"
#include "telemetry/request_trace.h"
#include "telemetry/thread_annotations.h"
#include "transport/outbound_account.h"
#include "transport/outgoing_stream.h"
#include "transport/ws_session.h"

namespace qel::business {

class OpenRequests;

// Handlers answer through it; the outcome is set where it is decided, by
// the answer itself. Its last reply (reply, reply_text, reply_stream,
// refuse) is claimed once: a second one is not sent, and standard error
// says so as the node's fault. It finishes exactly once, with one
// "requests" line, on whichever thread comes first:
// - its last reply is written whole: ok, or the code it was refused with;
//   the line's duration runs to the write;
// - its last reply is dropped instead (the connection stopped taking
//   replies, before or after it was queued): "dropped" with the cause the
//   connection gave (the client closed, the answer deadline, the node
//   stopping, ...), never ok;
// - its last handle goes with no last reply claimed: a chunk frame needs no
//   reply and is ok; a JSON request is "dropped", "unanswered" (a
//   handler's fault), or the connection's cause once it has ended.
// Claiming the last reply lets go of what the request holds: the
// connection's count that close_when_answered waits on, and a mutation's
// in-flight token that the drain waits on. A handle kept by mistake holds
// neither past its connection: the connection's end finishes every request
// it still has open (OpenRequests::drop_all), and the drain's end closes
// every connection (a close of the node's own ends the connection within
// the close handshake's deadline), so no handle holds the writer lock past
// the drain by more than that deadline.
//
// Threads: the answering calls and the forwarders, any thread; the request
// and the connection's logger and metrics must outlive nothing beyond the
// connection's OpenRequests (which the request keeps alive).
class Request : public std::enable_shared_from_this<Request> {
 public:
  using Pointer = std::shared_ptr<Request>;

  enum class Kind {
    message,      // a JSON text message: owes a last reply
    chunk_frame,  // a "QELW", "QELA" or "QELR" frame: replies only to refuse
  };

  // What the request holds until it finishes.
  struct Keep {
    std::shared_ptr<void> answered;   // WsSession::open_request
    std::shared_ptr<void> in_flight;  // a mutation's, or null
  };

  // The trace started when the request arrived and names its action;
  // `ids` are those the request named. Registered in `connection`.
  Request(transport::WsSession::Pointer session, std::shared_ptr<OpenRequests> connection,
          telemetry::RequestTrace trace, protocol::RequestIds ids, Kind kind, Keep keep);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The request's identity, fixed at construction.
  const std::string& action() const { return action_; }
  const protocol::RequestIds& ids() const { return ids_; }
  Kind kind() const { return kind_; }

  // Parts of an answer given in several messages (ready messages, items,
  // chunks): queued as WsSession's calls of the same names queue them.
  void send_text(const std::string& text);
  void send_text(std::string text, std::uint64_t reserved);
  void send_binary(std::vector<std::uint8_t> data);
  void send_stream(transport::OutgoingStream stream, std::uint64_t reserved);
  // A part of an answer that goes on, as its wire text. An item's error
  // (read_batch_item_error) is such a part, not a refusal: the batch goes on
  // and its outcome is its last reply's.
  void send_part(const nlohmann::json& part);

  // The last reply; each finishes the request. The reply calls answer ok,
  // whatever the reply says: an error reply handed to `reply` is still sent
  // and ok, and standard error says so as the node's fault. A refusal says
  // its code through refuse: `code` is the outcome, `reply` (or `text`) what
  // goes on the wire.
  void reply(const nlohmann::json& reply);
  void reply_text(const std::string& text);
  void reply_text(std::string text, std::uint64_t reserved);
  void reply_stream(transport::OutgoingStream stream, std::uint64_t reserved);
  void refuse(protocol::ErrorCode code, const nlohmann::json& reply);
  void refuse(std::string_view code, std::string text);
  // Ends a request that no reply answers (read_batch_ack): ok.
  void no_reply_due();
  // Ends a request that waits on its client when nothing the client sends
  // can be read any more: dropped with `cause` unless its last reply is
  // on its way; nothing it sends later goes out.
  void cut(const std::string& cause);
  // Ends the request now unless its last reply is on its way: dropped with
  // its connection's cause when the connection takes no more replies; else
  // ok for a chunk frame, dropped "unanswered" for a message.
  void finish_unanswered();

  // Its last reply was claimed, or it finished without one. Any thread.
  bool answered() const EXCLUDES(mutex_);

  // The handler's own call on the dispatching thread, timed as a step.
  void begin_handler();
  void end_handler();

  // The session's, forwarded.
  const transport::WsSession::Pointer& session() const { return session_; }
  std::string id() const { return session_->id(); }
  const std::string& remote_address() const { return session_->remote_address(); }
  const std::shared_ptr<transport::OutboundAccount>& outbound() const {
    return session_->outbound();
  }
  bool accepting() const { return session_->accepting(); }
  boost::asio::any_io_executor executor() { return session_->executor(); }
  void close_for_overflow() { session_->close_for_overflow(); }

  // A pointer to `request` that also keeps `hold` alive until its last copy
  // is gone (see WsSession::with_hold).
  static Pointer with_hold(const Pointer& request, std::shared_ptr<void> hold);

 private:
  friend class OpenRequests;

  // Claims the last reply (else writes the fault on standard error and
  // sends nothing), lets go of what the request holds and hands it over through `send`, called with
  // the transport::SendDone that finishes the request with `refusal` ("" for
  // ok) once it is written, or as dropped.
  template <typename Send>
  void hand_last(std::string_view refusal, Send send);
  // Writes the line (once) and lets go of what the request holds. `dropped`:
  // why, for a request whose last reply never went.
  void finish(std::string refusal, std::string dropped) EXCLUDES(mutex_);
  std::string drop_cause() const;

  // Set at construction.
  const transport::WsSession::Pointer session_;
  const std::shared_ptr<OpenRequests> connection_;
  const std::string action_;
  const protocol::RequestIds ids_;
  const Kind kind_;

  mutable telemetry::Mutex mutex_;
  telemetry::RequestTrace trace_ GUARDED_BY(mutex_);
  Keep keep_ GUARDED_BY(mutex_);
  bool finished_ GUARDED_BY(mutex_) = false;
  // Its last reply was claimed: what finishes it is that reply's fate.
  bool last_claimed_ GUARDED_BY(mutex_) = false;
};

}  // namespace qel::business
