#pragma once

// A WebSocket session that never connects: every text handed to send_text
// (and every binary message, apart) is recorded through the session's send
// hook. Its strand belongs to one
// process-wide I/O context that never runs: what is sent counts as written
// once recorded, or stays queued (Sent::queued); or, for work a handler posts to the session's strand, to a given executor
// that runs: the first write there fails and ends the session, after its
// text was recorded.
// The sink and the record outlive the test object, because a reply's
// send_text may still be returning on an I/O thread when the test has
// already seen the text and moved on.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "business/open_requests.h"
#include "business/request.h"
#include "transport/ws_session.h"

namespace qel::business::test {

class RecordingSession {
 public:
  // `outbound` bounds the bytes the session may hold (none when null).
  // What is sent counts as written once recorded (its request finishes
  // ok); `queued`: it stays queued, holding its bytes, and never finishes.
  enum class Sent { written, queued };
  explicit RecordingSession(std::shared_ptr<transport::OutboundAccount> outbound = nullptr,
                            Sent sent = Sent::written)
      : RecordingSession(sink().get_executor(), std::move(outbound), sent == Sent::written) {}
  // The session's strand on `strand`, which must outlive it.
  explicit RecordingSession(boost::asio::any_io_executor strand,
                            std::shared_ptr<transport::OutboundAccount> outbound = nullptr,
                            bool written_when_recorded = false)
      : record_(std::make_shared<Record>()),
        session_(std::make_shared<transport::WsSession>(
            boost::asio::ip::tcp::socket(std::move(strand)), nullptr, 1u << 20, nullptr,
            transport::WsTimers{}, std::move(outbound))) {
    transport::WsSession::Handlers handlers;
    // A session with no connection behind it: recorded is written.
    handlers.written_when_recorded = written_when_recorded;
    handlers.on_send = [record = record_](const transport::WsSession::Pointer&,
                                          const std::string& text, bool binary) {
      std::lock_guard lock(record->mutex);
      (binary ? record->binaries : record->texts).push_back(text);
      record->changed.notify_all();
    };
    session_->set_handlers(std::move(handlers));
  }

  const std::shared_ptr<transport::WsSession>& session() const { return session_; }

  // A request taken on the session, for a handler called directly; nothing
  // logs it.
  std::shared_ptr<Request> request() const {
    return std::make_shared<Request>(session_, std::make_shared<OpenRequests>(nullptr, nullptr),
                                     telemetry::RequestTrace("", session_->id(), ""),
                                     protocol::RequestIds{}, Request::Kind::message,
                                     Request::Keep{});
  }

  std::vector<std::string> texts() const {
    std::lock_guard lock(record_->mutex);
    return record_->texts;
  }

  std::vector<std::string> binaries() const {
    std::lock_guard lock(record_->mutex);
    return record_->binaries;
  }

  std::vector<nlohmann::json> replies() const {
    std::vector<nlohmann::json> parsed;
    for (const auto& text : texts()) parsed.push_back(nlohmann::json::parse(text));
    return parsed;
  }

  // Waits until `count` texts were sent; throws after 20 s so that a hang
  // fails the test instead of the suite.
  std::vector<nlohmann::json> wait_replies(std::size_t count) const {
    std::unique_lock lock(record_->mutex);
    if (!record_->changed.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return record_->texts.size() >= count; })) {
      throw std::runtime_error("timed out waiting for a reply");
    }
    lock.unlock();
    return replies();
  }

  nlohmann::json wait_reply() const { return wait_replies(1).front(); }

  // Waits until `count` binary messages were sent; throws after 20 s.
  std::vector<std::string> wait_binaries(std::size_t count) const {
    std::unique_lock lock(record_->mutex);
    if (!record_->changed.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return record_->binaries.size() >= count; })) {
      throw std::runtime_error("timed out waiting for a binary message");
    }
    return record_->binaries;
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
  };

  // Never run and never destroyed (reachable, so no leak is reported).
  static boost::asio::io_context& sink() {
    static auto* context = new boost::asio::io_context;
    return *context;
  }

  std::shared_ptr<Record> record_;
  std::shared_ptr<transport::WsSession> session_;
};

}  // namespace qel::business::test
