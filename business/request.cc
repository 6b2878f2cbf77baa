/*
 * Carries one request from its registration to its single finish, whatever order replies, cuts and
 * destruction come in. Two flags under the mutex steer it: last_claimed_, set when hand_last takes
 * a last reply, and finished_, set by finish. Last replies go through hand_last, whose callback
 * calls finish once the reply's fate is known; cut, finish_unanswered and the destructor reach
 * finish without such a callback. Parts of an answer go straight to the session and touch neither
 * flag.
 */
#include "business/request.h"

#include <optional>
#include <utility>

#include "business/open_requests.h"
#include "business/reply_text.h"
#include "telemetry/log_line.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/mutex_lock.h"
#include "telemetry/request_logger.h"

namespace qel::business {

Request::Request(transport::WsSession::Pointer session, std::shared_ptr<OpenRequests> connection,
                 telemetry::RequestTrace trace, protocol::RequestIds ids, Kind kind, Keep keep)
    : session_(std::move(session)),
      connection_(std::move(connection)),
      action_(trace.action),
      ids_(std::move(ids)),
      kind_(kind),
      trace_(std::move(trace)),
      keep_(std::move(keep)) {
  // Registered as a raw pointer, so finish must take it out again before the object is gone; the
  // destructor makes sure that finish has run.
  connection_->add(this);
}

Request::~Request() {
  bool lost = false;
  {
    telemetry::MutexLock lock(mutex_);
    // Claimed but unfinished means the callback given to the session was destroyed without being
    // called: it held a shared pointer to this request, so the destructor could not run before.
    lost = last_claimed_ && !finished_;
  }
  // Its last reply went with whatever held it, never written.
  if (lost) {
    finish({}, "connection dropped");
  } else {
    finish_unanswered();
  }
}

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
  session_->send_text(business::reply_text(part));
}

template <typename Send>
void Request::hand_last(std::string_view refusal, Send send) {
  Keep keep;
  {
    // The claim is decided under the lock, so of two threads answering at once just one gets past
    // it. The lock is released before `send`, which may call finish at once, as no_reply_due does,
    // and finish locks the same mutex.
    telemetry::MutexLock lock(mutex_);
    // Cut meanwhile: its client no longer reads.
    if (finished_ && !last_claimed_) return;
    if (last_claimed_) {
      telemetry::write_stderr_line("request: a second last reply to " + action_ + " on " +
                                   session_->id() + " not sent (a fault of the node)");
      return;
    }
    last_claimed_ = true;
    // Moved out, so finish later finds nothing left to release.
    keep = std::move(keep_);
  }
  // The callback owns the request until the reply's fate is known, and copies the refusal because
  // the view may not outlive this call. An empty `dropped` means written: refusal "X" then
  // finishes as failed with X, an empty refusal as ok.
  send([self = shared_from_this(), refusal = std::string(refusal)](const std::string& dropped) {
    self->finish(refusal, dropped);
  });
  // Let go of once the reply is queued (or posted ahead of the release): a
  // close waiting on the count finds it in the queue.
  keep = {};
}

void Request::reply(const nlohmann::json& reply) {
  // A refusal handed over as ok would log a failure as a success.
  if (reply.is_object()) {
    const auto status = reply.find("status");
    if (status != reply.end() && *status == "error") {
      telemetry::write_stderr_line("request: an error reply to " + action_ + " on " +
                                   session_->id() + " answered as ok (a fault of the node)");
    }
  }
  std::string text = business::reply_text(reply);
  hand_last({}, [&](transport::SendDone done) { session_->send_text(text, std::move(done)); });
}

void Request::reply_text(const std::string& text) {
  hand_last({}, [&](transport::SendDone done) { session_->send_text(text, std::move(done)); });
}

void Request::reply_text(std::string text, std::uint64_t reserved) {
  hand_last({}, [&](transport::SendDone done) {
    // Moving out of the captured text is fine because hand_last calls its `send` at most once.
    session_->send_text(std::move(text), reserved, std::move(done));
  });
}

void Request::reply_stream(transport::OutgoingStream stream, std::uint64_t reserved) {
  hand_last({}, [&](transport::SendDone done) {
    session_->send_stream(std::move(stream), reserved, std::move(done));
  });
}

void Request::refuse(protocol::ErrorCode code, const nlohmann::json& reply) {
  refuse(protocol::error_code_name(code), business::reply_text(reply));
}

void Request::refuse(std::string_view code, std::string text) {
  hand_last(code, [&](transport::SendDone done) { session_->send_text(text, std::move(done)); });
}

void Request::no_reply_due() {
  // Claims the last reply like the others, then reports it as written on the spot, so a later
  // reply counts as a second one.
  hand_last({}, [](transport::SendDone done) { done({}); });
}

void Request::cut(const std::string& cause) {
  {
    telemetry::MutexLock lock(mutex_);
    if (last_claimed_) return;
  }
  finish({}, cause);
}

void Request::finish_unanswered() {
  {
    telemetry::MutexLock lock(mutex_);
    // Its last reply's fate finishes it.
    if (last_claimed_) return;
  }
  const std::string cause = drop_cause();
  // The connection's own cause comes before the kind, so even a chunk frame is logged as dropped
  // once its connection has ended.
  if (!cause.empty()) return finish({}, cause);
  if (kind_ == Kind::chunk_frame) return finish({}, {});
  finish({}, "unanswered");
}

bool Request::answered() const {
  telemetry::MutexLock lock(mutex_);
  return last_claimed_ || finished_;
}

void Request::begin_handler() {
  telemetry::MutexLock lock(mutex_);
  // finish moves the trace away, so a step must not be added to it afterwards.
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
  // The returned pointer shares ownership of the holder but points at the request inside it. The
  // raw pointer is read first because the holder is moved from here.
  return Pointer(std::move(holder), raw);
}

std::string Request::drop_cause() const { return session_->end_cause(); }

void Request::finish(std::string refusal, std::string dropped) {
  Keep keep;
  std::optional<telemetry::RequestTrace> done;
  {
    telemetry::MutexLock lock(mutex_);
    // The first caller wins; later ones, such as the destructor after a written reply, change
    // nothing.
    if (finished_) return;
    finished_ = true;
    // A drop outranks a refusal: when both are given, the outcome is "dropped" and the refusal
    // code is not recorded.
    if (!dropped.empty()) {
      trace_.finish(false, "dropped");
      trace_.dropped = std::move(dropped);
    } else {
      trace_.finish(refusal.empty(), refusal);
    }
    done.emplace(std::move(trace_));
    keep = std::move(keep_);
  }
  // Called outside the lock, with the trace and the held tokens already moved to locals that no
  // other thread can reach.
  connection_->finish(*done);
  connection_->remove(this);
  // Let go last: a drain or a close waiting on these sees a request whose
  // line is written.
  keep = {};
}

}  // namespace qel::business
