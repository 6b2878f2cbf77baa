#include "app/session_callbacks.h"

#include "app/session_registry.h"

#include <algorithm>
#include <limits>

#include "business/session_state.h"
#include "json_input/bounded_json.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/ws_session_logger.h"
#include "transport/connection_limiter.h"

namespace qel::app {

namespace {

// Messages still being received may together hold this share of the node's
// buffer budget; the rest stays for the requests already decoded, so a crowd
// of slow senders cannot starve the clients being answered.
constexpr double kIncomingNodeShare = 0.75;

std::uint64_t incoming_cap_for(const business::NodeBudgets& node) {
  if (!node.buffered) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(static_cast<double>(node.buffered->limit()) *
                                    kIncomingNodeShare);
}

}  // namespace

namespace {

std::uint32_t fragmented_slots_for(std::uint64_t incoming_cap) {
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(incoming_cap / transport::WsSession::kMaxMessageBytes, 1,
                                std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

SessionCallbacks::SessionCallbacks(Parts parts)
    : parts_(std::move(parts)),
      incoming_cap_(incoming_cap_for(parts_.node_budgets)),
      fragmented_slots_(fragmented_slots_for(incoming_cap_)) {}

void SessionCallbacks::on_session_open(const transport::WsSession::Pointer& session) {
  if (parts_.metrics) parts_.metrics->connections_total.fetch_add(1);
  const std::string id = session->id();
  business::PeerTrust trust;
  if (parts_.peer_trust) trust = parts_.peer_trust(session->peer_address(), session->authorization());
  auto budget = std::make_shared<business::SessionBudget>(parts_.budget_limits, parts_.node_budgets);
  parts_.registry->insert(
      id, std::make_shared<business::SessionState>(id, session->remote_address(), budget,
                                                   std::move(trust)));
  parts_.session_logger->log_connect(id, session->remote_address());

  auto self = shared_from_this();
  transport::WsSession::Handlers handlers;
  handlers.on_text = [self](const transport::WsSession::Pointer& s, std::string text) {
    self->on_text(s, std::move(text));
  };
  handlers.on_binary = [self](const transport::WsSession::Pointer& s,
                              std::vector<std::uint8_t> message) { self->on_binary(s, message); };
  handlers.on_close = [self](const transport::WsSession::Pointer& s) { self->on_close(s); };
  handlers.on_send = [self](const transport::WsSession::Pointer& s, const std::string& frame,
                            bool binary) { self->on_send(s, frame, binary); };
  // A message being received counts on the connection's budget and the
  // node's, as the requests decoded from it do.
  auto holds_slot = std::make_shared<bool>(false);
  handlers.take_room = [self, budget, holds_slot](std::uint64_t bytes, bool fragmented) {
    return self->take_room(*budget, *holds_slot, bytes, fragmented);
  };
  handlers.give_room = [self, budget, holds_slot](std::uint64_t bytes) {
    self->give_room(*budget, *holds_slot, bytes);
  };
  session->set_handlers(std::move(handlers));
}

bool SessionCallbacks::take_room(business::SessionBudget& budget, bool& holds_slot,
                                 std::uint64_t bytes, bool fragmented) {
  // A message in many frames takes room frame by frame, so several could
  // each hold part of the room and wait for the rest for ever: only
  // fragmented_slots of them go on past their first frame at once, each
  // with room for a largest message among them.
  bool took_slot = false;
  if (fragmented && !holds_slot) {
    std::uint32_t running = fragmented_running_.load();
    do {
      if (running >= fragmented_slots_) return false;
    } while (!fragmented_running_.compare_exchange_weak(running, running + 1));
    took_slot = true;
  }
  std::uint64_t incoming = incoming_held_.load();
  do {
    if (bytes > incoming_cap_ || incoming > incoming_cap_ - bytes) {
      if (took_slot) fragmented_running_.fetch_sub(1);
      return false;
    }
  } while (!incoming_held_.compare_exchange_weak(incoming, incoming + bytes));
  if (budget.try_add_buffered(bytes) != business::BudgetVerdict::granted) {
    incoming_held_.fetch_sub(bytes);
    if (took_slot) fragmented_running_.fetch_sub(1);
    return false;
  }
  holds_slot = holds_slot || took_slot;
  return true;
}

void SessionCallbacks::give_room(business::SessionBudget& budget, bool& holds_slot,
                                 std::uint64_t bytes) {
  budget.release_buffered(bytes);
  incoming_held_.fetch_sub(bytes);
  if (holds_slot) fragmented_running_.fetch_sub(1);
  holds_slot = false;
}

void SessionCallbacks::on_text(const transport::WsSession::Pointer& session, std::string text) {
  nlohmann::json message = json_input::parse_bounded_json(text);
  parts_.session_logger->log_in_parsed(session->id(), session->remote_address(), message, text);
  // The request's strings now live in the parse; a large message would
  // otherwise be held twice while its handler decodes it.
  text = std::string();
  parts_.dispatch(session, std::move(message));
}

void SessionCallbacks::on_binary(const transport::WsSession::Pointer& session,
                                 const std::vector<std::uint8_t>& message) {
  // The logger writes only the size of a binary body: the message is handed
  // over whole, uncopied.
  const std::string_view body(reinterpret_cast<const char*>(message.data()), message.size());
  parts_.session_logger->log_in(session->id(), session->remote_address(), body, true);
  if (parts_.binary_dispatch) parts_.binary_dispatch(session, message);
}

void SessionCallbacks::on_close(const transport::WsSession::Pointer& session) {
  if (parts_.metrics) parts_.metrics->disconnections.fetch_add(1);
  parts_.session_logger->log_disconnect(session->id(), session->remote_address(), "");
  parts_.registry->erase(session->id());
  parts_.limiter->release(session->remote_address());
}

void SessionCallbacks::on_send(const transport::WsSession::Pointer& session,
                               const std::string& frame, bool binary) {
  parts_.session_logger->log_out(session->id(), session->remote_address(), frame, binary);
}

}  // namespace qel::app
