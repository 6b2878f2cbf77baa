#pragma once

// Session handlers that take requests and answer them when the test says:
// "hold:<x>" is answered "re:<x>"; "stream:<x>" is answered by a reply
// streamed in three pieces "<x>1", "<x>2", "<x>3", the second made only once
// `gate` opens; "close" asks the session to close 1013 "bye" once answered;
// anything else is answered "re:<text>" at once.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "tests/transport/ws_test_server.h"
#include "transport/ws_session.h"

namespace qel::test {

struct AnsweringPeer {
  using WsSession = transport::WsSession;

  struct Held {
    WsSession::Pointer session;
    std::string text;
    std::shared_ptr<void> request;
  };

  WsTestServer::Setup setup(transport::WsTimers timers = {}) {
    WsTestServer::Setup setup;
    setup.options.session_timers = timers;
    // The filler's last job and the held requests may hold a session: they
    // go before the server's context does (a session destroyed after it
    // would reach a dead service).
    setup.before_stop = [this] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        held.clear();
      }
      try {
        gate.set_value();
      } catch (const std::future_error&) {
        // opened by the test already
      }
      filler_.join();
    };
    setup.handlers.on_text = [this](const WsSession::Pointer& session, std::string text) {
      std::shared_ptr<void> request = session->open_request();
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(text);
      if (text.rfind("hold:", 0) == 0 || text.rfind("stream:", 0) == 0) {
        held.push_back({session, std::move(text), std::move(request)});
      } else if (text == "close") {
        session->close_when_answered(1013, "bye");
      } else {
        session->send_text("re:" + text);
      }
    };
    return setup;
  }

  // Answers the held requests, oldest first.
  void answer_held() {
    std::vector<Held> answering;
    {
      std::lock_guard<std::mutex> lock(mutex);
      answering.swap(held);
    }
    for (Held& h : answering) {
      if (h.text.rfind("stream:", 0) == 0) {
        h.session->send_stream(pieces(h.text.substr(7)), 0);
      } else {
        h.session->send_text("re:" + h.text.substr(5));
      }
      h.request.reset();
    }
  }

  bool saw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& s : seen) {
      if (s == text) return true;
    }
    return false;
  }

  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<Held> held;
  std::promise<void> gate;
  std::atomic<bool> second_asked{false};

 private:
  transport::OutgoingStream pieces(const std::string& name) {
    transport::OutgoingStream stream;
    stream.filler = filler_.get_executor();
    stream.next = [this, name, made = 0](std::string& piece) mutable {
      ++made;
      if (made == 2) {
        second_asked.store(true);
        gate_opened_.wait();
      }
      piece = name + std::to_string(made);
      return made == 3 ? transport::OutgoingStream::Piece::last
                       : transport::OutgoingStream::Piece::more;
    };
    return stream;
  }

  std::shared_future<void> gate_opened_ = gate.get_future().share();
  boost::asio::thread_pool filler_{1};
};

}  // namespace qel::test
