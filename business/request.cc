#include "business/request.h"

#include <optional>
#include <utility>

#include "business/open_requests.h"
#include "business/reply_text.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/mutex_lock.h"
#include "telemetry/request_logger.h"

namespace qel::business {

namespace {

// The "error"."code" of a reply whose "status" is "error"; "" otherwise.
std::string refusal_of(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  const auto status = reply.find("status");
  if (status == reply.end() || *status != "error") return {};
  const auto error = reply.find("error");
  if (error != reply.end() && error->is_object()) {
    const auto code = error->find("code");
    if (code != error->end() && code->is_string()) return code->get<std::string>();
  }
  return "INTERNAL_ERROR";
}

}  // namespace

Request::Request(transport::WsSession::Pointer session, std::shared_ptr<OpenRequests> connection,
                 telemetry::RequestTrace trace, protocol::RequestIds ids, Kind kind, Keep keep)
    : session_(std::move(session)),
      connection_(std::move(connection)),
      action_(trace.action),
      ids_(std::move(ids)),
      kind_(kind),
      trace_(std::move(trace)),
      keep_(std::move(keep)) {
  connection_->add(this);
}

Request::~Request() { finish_unanswered(); }

void Request::send_text(const std::string& text) { session_->send_text(text); }

void Request::send_text(std::string text, std::uint64_t reserved) {
  session_->send_text(std::move(text), reserved);
}

void Request::send_binary(std::vector<std::uint8_t> data) {
  session_->send_binary(std::move(data));
}

void Request::send_stream(transport::OutgoingStream stream, std::uint64_t reserved) {
  session_->send_stream(std::move(stream), reserved);
}

void Request::send_part(const nlohmann::json& part) {
  const std::string refusal = refusal_of(part);
  if (!refusal.empty()) note_refusal(refusal);
  session_->send_text(business::reply_text(part));
}

template <typename Send>
void Request::hand_last(std::string_view refusal, Send send) {
  // A connection that takes no more replies drops this one: the client
  // never gets it.
  if (!session_->accepting()) {
    send();
    return finish({}, drop_cause());
  }
  {
    // The reply may reach the client, and its close end the connection,
    // before finish below runs: the drop that ending makes is not this
    // request's outcome.
    telemetry::MutexLock lock(mutex_);
    handed_ = true;
    handed_refusal_ = std::string(refusal);
  }
  send();
  finish(std::string(refusal), {});
}

void Request::reply(const nlohmann::json& reply) {
  std::string text = business::reply_text(reply);
  hand_last(refusal_of(reply), [&] { session_->send_text(text); });
}

void Request::reply_text(const std::string& text) {
  hand_last({}, [&] { session_->send_text(text); });
}

void Request::reply_text(std::string text, std::uint64_t reserved) {
  hand_last({}, [&] { session_->send_text(std::move(text), reserved); });
}

void Request::reply_stream(transport::OutgoingStream stream, std::uint64_t reserved) {
  hand_last({}, [&] { session_->send_stream(std::move(stream), reserved); });
}

void Request::refuse(std::string_view code, std::string text) {
  hand_last(code, [&] { session_->send_text(text); });
}

void Request::note_refusal(std::string_view code) {
  telemetry::MutexLock lock(mutex_);
  if (first_refusal_.empty()) first_refusal_ = std::string(code);
}

void Request::no_reply_due() { finish({}, {}); }

void Request::finish_unanswered() {
  const std::string cause = drop_cause();
  if (!cause.empty()) return finish({}, cause);
  if (kind_ == Kind::chunk_frame) return finish({}, {});
  finish({}, "unanswered");
}

void Request::begin_handler() {
  telemetry::MutexLock lock(mutex_);
  if (!finished_) trace_.step(std::string(telemetry::RequestLogger::kHandlerStep));
}

void Request::end_handler() {
  telemetry::MutexLock lock(mutex_);
  if (!finished_) trace_.end_step();
}

Request::Pointer Request::with_hold(const Pointer& request, std::shared_ptr<void> hold) {
  struct Holder {
    Pointer request;
    std::shared_ptr<void> hold;
  };
  auto holder = std::make_shared<Holder>(Holder{request, std::move(hold)});
  Request* raw = holder->request.get();
  return Pointer(std::move(holder), raw);
}

std::string Request::drop_cause() const { return session_->end_cause(); }

void Request::finish(std::string refusal, std::string dropped) {
  Keep keep;
  std::optional<telemetry::RequestTrace> done;
  {
    telemetry::MutexLock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    if (!dropped.empty() && handed_) {
      dropped.clear();
      refusal = handed_refusal_;
    }
    if (!dropped.empty()) {
      trace_.finish(false, "dropped");
      trace_.dropped = std::move(dropped);
    } else {
      if (!first_refusal_.empty()) refusal = first_refusal_;
      trace_.finish(refusal.empty(), refusal);
    }
    done.emplace(std::move(trace_));
    keep = std::move(keep_);
  }
  connection_->finish(*done);
  connection_->remove(this);
  // Let go last: a drain or a close waiting on these sees a request whose
  // line is written.
  keep = {};
}

}  // namespace qel::business
