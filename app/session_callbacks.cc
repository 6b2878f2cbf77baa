/*
 * Connects each new connection's events to the registry, the session logger and the dispatchers,
 * and carries its messages from arrival to dispatch. Text held in memory and text mapped from disk
 * share one template path: scan, count in the memory room, build, log, free, dispatch. Short texts
 * take it on the strand; long ones are parsed by the workers and posted back with a hold that
 * keeps later messages unread. One OpenRequests object per connection is captured by the handlers
 * that dispatch or close, so closing can drop what is still open. on_session_open registers the
 * state that on_close later looks up and erases.
 */
#include "app/session_callbacks.h"

#include <optional>

#include <boost/asio/post.hpp>

#include "app/session_registry.h"

#include "business/pool_job.h"
#include "business/read_batch_stream.h"
#include "business/request.h"
#include "business/request_factory.h"
#include "business/session_state.h"
#include "protocol/error_code.h"
#include "protocol/error_response.h"
#include "protocol/json_fields.h"
#include "telemetry/mutex_lock.h"
#include "json_input/bounded_json.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/ws_session_logger.h"
#include "transport/client_address.h"
#include "transport/connection_limiter.h"

namespace qel::app {

namespace {

// These overloads let the templates below read a string and a spilled message alike. The view
// points at bytes the argument owns, so take it afresh and don't keep it past the point where the
// message is moved or freed.
std::string_view text_of(const std::string& text) { return text; }
std::string_view text_of(const transport::SpilledMessage& message) { return message.text(); }

}  // namespace

// The later initialisers read parts_, so it must stay declared before memory_room_ and
// max_values_. Without a given room and without a buffered budget, the room is sized from 0. With
// max_batch_items at 1000, a text may hold 1000 * 32 + 1024 = 33024 values.
SessionCallbacks::SessionCallbacks(Parts parts)
    : parts_(std::move(parts)),
      memory_room_(parts_.memory_room
                       ? parts_.memory_room
                       : std::make_shared<transport::MemoryRoom>(transport::MemoryRoom::size_for(
                             parts_.node_budgets.buffered ? parts_.node_budgets.buffered->limit()
                                                          : 0))),
      max_values_(max_request_values(parts_.budget_limits.max_batch_items)) {}

void SessionCallbacks::on_session_open(const transport::WsSession::Pointer& session) {
  if (parts_.metrics) parts_.metrics->connections_total.fetch_add(1);
  const std::string id = session->id();
  business::PeerTrust trust;
  if (parts_.peer_trust) trust = parts_.peer_trust(session->peer_address(), session->authorization());
  // Keyed on the node's buffered budget as the limiter keys clients.
  auto budget = std::make_shared<business::SessionBudget>(
      parts_.budget_limits, parts_.node_budgets,
      business::ClientBufferBudget::Holder{transport::client_key(session->remote_address()), id});
  // The state gets the shared stop flag itself, not its present value, so a later stop_changes()
  // also reaches states that have already left the registry.
  auto state = std::make_shared<business::SessionState>(id, session->remote_address(), budget,
                                                        std::move(trust), changes_stopped_);
  // Registered before the handlers are installed, because on_close and on_reading_ended find the
  // state by this id.
  parts_.registry->insert(id, state, session);
  parts_.session_logger->log_connect(id, session->remote_address());

  auto self = shared_from_this();
  // Created once here and shared by the handlers: a request opened by a text, binary, spilled or
  // late message lands in the same set that on_close drops.
  auto requests =
      std::make_shared<business::OpenRequests>(parts_.request_logger, parts_.metrics.get());
  transport::WsSession::Handlers handlers;
  handlers.on_text = [self, requests](const transport::WsSession::Pointer& s, std::string text) {
    self->on_text(s, std::move(text), requests);
  };
  handlers.on_binary = [self, requests](const transport::WsSession::Pointer& s,
                                        std::vector<std::uint8_t> message) {
    self->on_binary(s, message, requests);
  };
  handlers.on_close = [self, requests](const transport::WsSession::Pointer& s) {
    self->on_close(s, requests);
  };
  handlers.on_send = [self](const transport::WsSession::Pointer& s, const std::string& frame,
                            bool binary) { self->on_send(s, frame, binary); };
  handlers.on_late_text = [self, requests](const transport::WsSession::Pointer& s,
                                           std::string text) {
    self->on_late_text(s, std::move(text), requests);
  };
  handlers.on_reading_ended = [self](const transport::WsSession::Pointer& s, std::uint16_t code) {
    self->on_reading_ended(s, code);
  };
  handlers.on_spilled = [self, requests](const transport::WsSession::Pointer& s,
                                         transport::SpilledMessage message) {
    self->on_spilled(s, std::move(message), requests);
  };
  session->set_handlers(std::move(handlers));
  session->set_capped_lines(parts_.capped_lines);
  // Without a spill space the session is given no receiving room at all; parse_and_log still
  // counts its parses in memory_room_.
  if (parts_.spill_space) {
    // The client as the connection limiter counts it: behind a trusted
    // proxy, the address it forwards; an IPv6 client by its /64.
    session->set_receiving({memory_room_, parts_.spill_space,
                            transport::client_key(session->remote_address()), {},
                            parts_.parse_workers});
  }
}

void SessionCallbacks::close_all_when_answered(std::uint16_t code, const std::string& reason) {
  // sessions() returns a copy of strong pointers, so the registry's lock is not held while the
  // sessions are told to close, and none of them can be destroyed during the loop.
  for (const auto& session : parts_.registry->sessions()) session->close_when_answered(code, reason);
}

std::size_t SessionCallbacks::open_connections() const {
  return parts_.registry->size();
}

void SessionCallbacks::stop_changes() { changes_stopped_->store(true); }

void SessionCallbacks::on_text(const transport::WsSession::Pointer& session, std::string text,
                               const std::shared_ptr<business::OpenRequests>& requests) {
  dispatch_text(session, std::move(text), requests);
}

void SessionCallbacks::on_spilled(const transport::WsSession::Pointer& session,
                                  transport::SpilledMessage message,
                                  const std::shared_ptr<business::OpenRequests>& requests) {
  // The message moves on as it is, so the parse reads the mapping directly and no string copy of
  // the text is made.
  if (!message.binary()) return dispatch_text(session, std::move(message), requests);
  // The chunk dispatch reads a vector; the message's turn (its size)
  // counts the copy.
  const auto bytes = message.bytes();
  on_binary(session, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), requests);
}

template <typename Text>
void SessionCallbacks::dispatch_text(const transport::WsSession::Pointer& session, Text text,
                                     const std::shared_ptr<business::OpenRequests>& requests) {
  // The limit is inclusive: a text of exactly 4194304 bytes is parsed here, one of 4194305 goes to
  // the workers. Without workers every text is parsed on the strand, whatever its size.
  if (text_of(text).size() <= kStrandParseMax || !parts_.parse_workers) {
    ParsedText parsed = parse_and_log(session, std::move(text));
    parsed.requests = requests;
    return dispatch_parsed(session, std::move(parsed));
  }
  // The room stays counted, and later messages unread, until the dispatch
  // on the strand has returned and the hold is gone. A parse that throws is
  // answered INTERNAL_ERROR on the strand as a request of its own.
  auto job = [self = shared_from_this(), session, requests, hold = session->hold_reading(),
              text = std::move(text)]() mutable {
    // Stays empty when the parse throws; that is how the strand tells a failed parse from a text
    // that was read but refused, which does yield a ParsedText.
    std::optional<ParsedText> parsed;
    business::run_guarded(
        "session_callbacks", [&] { parsed = self->parse_and_log(session, std::move(text)); },
        [] {});
    // Back to the session's executor, since the dispatch must run on the strand. The hold moves
    // along with the result, so reading stays held across the gap between the worker finishing and
    // the strand picking this up.
    boost::asio::post(session->executor(), [self, session, requests = std::move(requests),
                                            hold = std::move(hold),
                                            parsed = std::move(parsed)]() mutable {
      if (!parsed) return self->refuse_unparsed(session, requests, std::move(hold));
      parsed->requests = std::move(requests);
      self->do_dispatch_parsed(session, std::move(*parsed), std::move(hold));
    });
  };
  boost::asio::post(parts_.parse_workers, std::move(job));
}

template <typename Text>
SessionCallbacks::ParsedText SessionCallbacks::parse_and_log(
    const transport::WsSession::Pointer& session, Text text) {
  // The scan comes first because it yields the size of the parse and any refusal before memory is
  // spent on building values.
  json_input::JsonScan scan = json_input::scan_json(text_of(text), max_values_);
  ParsedText parsed;
  // Counted before it is built: meanwhile arriving messages go to disk.
  parsed.counted = memory_room_->take_while_held(scan.built_bytes());
  parsed.message = json_input::parse_scanned_json(text_of(text), scan);
  // Moved out only now, as the parse above still reads the scan.
  parsed.unread = std::move(scan.refusal);
  // Logging needs both the parse and the raw text, so it has to come before the text is freed
  // below.
  parts_.session_logger->log_in_parsed(session->id(), session->remote_address(), parsed.message,
                                       text_of(text));
  // The request's strings now live in the parse; a large message would
  // otherwise be held twice while its handler decodes it.
  { const Text gone = std::move(text); }
  return parsed;
}

void SessionCallbacks::dispatch_parsed(const transport::WsSession::Pointer& session,
                                       ParsedText parsed) {
  // `parsed` is held by value until the router returns: that keeps its count on the memory room
  // and the characters `unread` points to alive for the whole call. A router that needs the reason
  // later must copy it.
  parts_.dispatch(session, std::move(parsed.message), parsed.unread, parsed.requests);
}

void SessionCallbacks::do_dispatch_parsed(const transport::WsSession::Pointer& session,
                                          ParsedText parsed, std::shared_ptr<void> hold) {
  // Nothing it answered would reach the peer.
  if (!session->accepting()) return;
  // The hold is let go only after the callback has returned, so the next message cannot overtake
  // this one. On the early return above, the hold ends with the parameter instead.
  session->run_callback([&] { dispatch_parsed(session, std::move(parsed)); });
  hold.reset();
}

void SessionCallbacks::refuse_unparsed(const transport::WsSession::Pointer& session,
                                       const std::shared_ptr<business::OpenRequests>& requests,
                                       std::shared_ptr<void> hold) {
  if (!session->accepting()) return;
  session->run_callback([&] {
    // Taken through the factory with the connection's open requests, so that this failure is
    // tracked and logged like an ordinary request although its action was never learned.
    const auto request =
        business::RequestFactory{parts_.request_logger, parts_.metrics.get()}.take(
            session, requests, telemetry::RequestTrace("unknown", session->id(), ""), {},
            business::Request::Kind::message);
    if (parts_.metrics) parts_.metrics->errors.fetch_add(1);
    constexpr auto kCode = protocol::ErrorCode::INTERNAL_ERROR;
    request->refuse(kCode, protocol::make_error_response(kCode, "", {},
                                                         {{"reason", "message not read"}}, "v3"));
  });
  hold.reset();
}

void SessionCallbacks::on_binary(const transport::WsSession::Pointer& session,
                                 const std::vector<std::uint8_t>& message,
                                 const std::shared_ptr<business::OpenRequests>& requests) {
  // The logger writes only the size of a binary body: the message is handed
  // over whole, uncopied.
  const std::string_view body(reinterpret_cast<const char*>(message.data()), message.size());
  // `body` only views the message's bytes, and the logger is done with it before the dispatch gets
  // the same vector.
  parts_.session_logger->log_in(session->id(), session->remote_address(), body, true);
  if (parts_.binary_dispatch) parts_.binary_dispatch(session, message, requests);
}

void SessionCallbacks::on_close(const transport::WsSession::Pointer& session,
                                const std::shared_ptr<business::OpenRequests>& requests) {
  // The order matters: open requests are dropped while the state is still registered, and the
  // budget's waits are ended before erase() makes the state unfindable. `requests` may be null,
  // its default.
  if (requests) requests->drop_all();
  // Its reads waiting for the node's room give up now, not when room frees.
  if (const auto state = parts_.registry->find(session->id())) state->budget->end_waits();
  if (parts_.metrics) parts_.metrics->disconnections.fetch_add(1);
  parts_.session_logger->log_disconnect(session->id(), session->remote_address(), "");
  parts_.registry->erase(session->id());
  parts_.limiter->release(session->remote_address());
}

void SessionCallbacks::on_late_text(const transport::WsSession::Pointer& session,
                                    std::string text,
                                    const std::shared_ptr<business::OpenRequests>& requests) {
  // Parsed on the strand whatever its length, and logged before the action is checked, so a late
  // text that is then dropped still shows in the session log.
  ParsedText parsed = parse_and_log(session, std::move(text));
  if (protocol::json_value_string(parsed.message, "action", "") != "read_batch_ack") return;
  parsed.requests = requests;
  dispatch_parsed(session, std::move(parsed));
}

void SessionCallbacks::on_reading_ended(const transport::WsSession::Pointer& session,
                                        std::uint16_t code) {
  const std::shared_ptr<business::SessionState> state = parts_.registry->find(session->id());
  // The state is gone if the connection has already been closed; there is nothing left to cut
  // then.
  if (!state) return;
  // The streams are copied under the state's mutex and cut after it is released. The copies keep
  // each stream alive even if it leaves read_batches meanwhile, and cut() never runs with this
  // lock held.
  std::vector<std::shared_ptr<business::ReadBatchStream>> batches;
  {
    telemetry::MutexLock lock(state->mutex);
    for (const auto& [id, batch] : state->read_batches) batches.push_back(batch);
  }
  // Code 1001, for example, gives the cause "closed 1001".
  const std::string cause = "closed " + std::to_string(code);
  for (const auto& batch : batches) {
    if (batch && batch->request) batch->request->cut(cause);
  }
}

void SessionCallbacks::on_send(const transport::WsSession::Pointer& session,
                               const std::string& frame, bool binary) {
  parts_.session_logger->log_out(session->id(), session->remote_address(), frame, binary);
}

}  // namespace qel::app
