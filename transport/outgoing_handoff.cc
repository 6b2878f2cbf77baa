/*
 * Takes outgoing messages on whatever thread sends them and moves them onto the connection's
 * strand, where the queue writes them. A send first has its bytes on the outbound account, either
 * charged here or reserved by the caller, and then goes through hand_over or straight to enqueue,
 * which pushes it on the queue. The posted_ counter, shared by the sends and by posted work,
 * decides whether a message may skip the post without overtaking earlier ones. Two separate limits
 * end the connection with 1008: bytes on the account, checked while sending, and messages in the
 * queue, checked on the strand.
 */
#include "transport/outgoing_handoff.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace qel::transport {

namespace asio = boost::asio;

OutgoingHandoff::OutgoingHandoff(OutgoingQueue& queue, asio::any_io_executor executor,
                                 std::shared_ptr<OutboundAccount> outbound,
                                 std::uint32_t write_queue_max, Hooks hooks)
    : queue_(queue),
      executor_(std::move(executor)),
      outbound_(std::move(outbound)),
      write_queue_max_(write_queue_max),
      hooks_(std::move(hooks)) {}

void OutgoingHandoff::set_record(std::function<void(const std::string&, bool)> record,
                                 bool written_when_recorded) {
  // Neither field is atomic and the send calls read both without a lock, so they must be in place
  // before the first send.
  record_ = std::move(record);
  written_when_recorded_ = written_when_recorded;
}

void OutgoingHandoff::send_text(const std::string& text, SendDone done) {
  if (accepting()) {
    // Counted before it is posted: messages waiting for the strand hold
    // memory as much as queued ones.
    if (!outbound_->try_add(text.size())) {
      record_sent(text, false);
      // Closing comes before end_cause is asked, so own_close_code already holds 1008 unless an
      // earlier code was set.
      close_for_overflow();
      if (done) done(hooks_.end_cause());
      return;
    }
    hand_over(Message{text, {}, false, text.size(), nullptr, std::move(done)});
  } else if (done) {
    done(hooks_.end_cause());
  }
  record_sent(text, false);
}

void OutgoingHandoff::send_binary(std::vector<std::uint8_t> data, SendDone done) {
  // One block copy: building the text from the byte iterators would copy
  // byte by byte.
  const std::string record =
      record_ ? std::string(reinterpret_cast<const char*>(data.data()), data.size())
              : std::string();
  if (accepting()) {
    // Read before the move: the initializer below is evaluated left to right, so data.size() there
    // would be taken from a vector already emptied.
    const std::uint64_t counted = data.size();
    if (!outbound_->try_add(counted)) {
      record_sent(record, true);
      close_for_overflow();
      if (done) done(hooks_.end_cause());
      return;
    }
    hand_over(Message{{}, std::move(data), true, counted, nullptr, std::move(done)});
  } else if (done) {
    done(hooks_.end_cause());
  }
  record_sent(record, true);
}

void OutgoingHandoff::send_stream(OutgoingStream stream, std::uint64_t reserved,
                                  SendDone done) {
  const std::string preview = std::move(stream.preview);
  if (!accepting()) {
    // The caller's reservation is already on the account, so a refused stream has to give it back;
    // the refusals in the calls that charge for themselves have nothing to release.
    outbound_->release(reserved);
    if (done) done(hooks_.end_cause());
  } else {
    auto write = std::make_shared<OutgoingQueue::StreamWrite>();
    write->source = std::move(stream);
    hand_over(Message{{}, {}, false, reserved, std::move(write), std::move(done)});
  }
  record_sent(preview, false);
}

void OutgoingHandoff::send_text(std::string text, std::uint64_t reserved, SendDone done) {
  // Corrects the reservation to the real size, so that exactly text.size() stays counted from here
  // on. With 100 reserved, a text of 130 adds 30 and a text of 80 gives back 20.
  if (text.size() > reserved) {
    outbound_->force_add(text.size() - reserved);
  } else {
    outbound_->release(reserved - text.size());
  }
  if (!accepting()) {
    record_sent(text, false);
    outbound_->release(text.size());
    if (done) done(hooks_.end_cause());
    return;
  }
  const std::uint64_t counted = text.size();
  if (written_when_recorded_ || !enqueue_now()) {
    // Recorded before the text moves to the strand's thread.
    record_sent(text, false);
    return hand_over(Message{std::move(text), {}, false, counted, nullptr, std::move(done)});
  }
  const Message* queued =
      enqueue(Message{std::move(text), {}, false, counted, nullptr, std::move(done)});
  if (queued) record_sent(queued->text, false);
}

void OutgoingHandoff::hand_over(Message message) {
  if (written_when_recorded_) {
    // Nothing will be written, so the bytes leave the account now and done hears the empty string,
    // the same answer as for an acknowledged message.
    outbound_->release(message.counted);
    if (message.done) message.done({});
    return;
  }
  if (enqueue_now()) {
    enqueue(std::move(message));
    return;
  }
  post(std::move(message));
}

bool OutgoingHandoff::enqueue_now() {
  // Counted as posted either way (enqueue takes it back). Only on the
  // session's own strand, behind nothing posted before it, may a message
  // skip the post: its write then starts before its records are made.
  return posted_.fetch_add(1) == 0 && on_own_strand();
}

bool OutgoingHandoff::on_own_strand() const {
  // target gives null when the executor wraps any other type; messages are then always posted.
  const auto* strand = executor_.target<asio::strand<asio::io_context::executor_type>>();
  return strand != nullptr && strand->running_in_this_thread();
}

void OutgoingHandoff::post(Message message) {
  // The lambda is mutable so that the message can be moved out of it; owner keeps the session, and
  // with it this object, alive until it has run.
  asio::post(executor_, [this, owner = hooks_.keep_alive(),
                         message = std::move(message)]() mutable {
    enqueue(std::move(message));
  });
}

void OutgoingHandoff::post_in_turn(std::function<void()> work) {
  posted_.fetch_add(1);
  asio::post(executor_, [this, owner = hooks_.keep_alive(), work = std::move(work)] {
    // Lowered before the work runs, so a message sent from inside it can be queued directly if
    // nothing else is posted.
    posted_.fetch_sub(1);
    work();
  });
}

void OutgoingHandoff::record_sent(const std::string& frame, bool binary) {
  if (record_) record_(frame, binary);
}

void OutgoingHandoff::stop_accepting(std::uint16_t code) {
  std::uint16_t none = 0;
  // The first nonzero code stays: after 1008, a later 1000 changes nothing. A code of 0 leaves the
  // place free for a later one.
  if (code != 0) own_close_code_.compare_exchange_strong(none, code);
  accepting_.store(false);
}

void OutgoingHandoff::close_for_overflow() {
  stop_accepting(1008);
  if (!overflow_logged_.exchange(true)) {
    hooks_.log("write queue overflow (limit=" + std::to_string(outbound_->max_bytes()) +
               " bytes), closing 1008");
  }
  // The waiting messages go at once: a client that stopped reading would
  // otherwise hold them until the close deadline. On the strand, those
  // queued already go before a write's end can start the next.
  if (on_own_strand()) drop_waiting(hooks_.end_cause());
  // Messages posted earlier reach the queue before this work runs, so the second drop catches
  // those that the first could not see.
  post_in_turn([this] {
    hooks_.close(1008, "Write queue overflow");
    drop_waiting(hooks_.end_cause());
  });
}

void OutgoingHandoff::drop_waiting(const std::string& cause) {
  outbound_->drop_waiting();
  queue_.drop_waiting(cause);
}

void OutgoingHandoff::drop_message(Message& message) {
  OutgoingQueue::drop(message, hooks_.end_cause(), *outbound_);
}

const OutgoingHandoff::Message* OutgoingHandoff::enqueue(Message message) {
  posted_.fetch_sub(1);
  // Asked again on the strand, because closing may have started after the sender saw accepting()
  // as true.
  if (hooks_.closing()) {
    drop_message(message);
    return nullptr;
  }
  // push leaves the message untouched when it returns null, so drop_message can still release its
  // bytes and call its done. The one being written counts too: with a limit of 2, one in writing
  // and one waiting make the third refused.
  const Message* queued = queue_.push(message);
  if (queued == nullptr) {
    hooks_.log("write queue overflow (limit=" + std::to_string(write_queue_max_) +
               "), closing 1008");
    hooks_.close(1008, "Write queue overflow");
    drop_message(message);
  }
  return queued;
}

}  // namespace qel::transport
