#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "transport/write_progress_policy.h"

namespace qel::transport {

// The byte stream under a WebSocket session: a TCP basic_stream whose small
// reads are served from one larger read.
//
// The WebSocket reader asks for a frame header and then for the rest of the
// frame, so a message a client sent in 4 KiB frames (the default of common
// client libraries) took two system calls and two wakes of the connection's
// strand per 4 KiB: most of a core for a 16 MB message, which every light
// request on the same thread waited behind. A read of less than kReadBytes
// reads up to kReadBytes into memory of its own and hands the rest to the
// reads that follow, which complete at once (posted, never inline). Larger
// reads, with nothing read ahead, go straight into the caller's memory.
// Memory read ahead is given back as soon as it is handed on, so an idle
// connection holds none. The owner bounds the read-ahead by what it may
// hold (limit_read_ahead): a read never takes more off the socket than it
// asked for or than that bound, whichever is more. A read whose bound lets
// it take at most kFrameHeaderMax bytes more than it asked (the rest of a
// frame and the next frame's header) takes them in the same system call,
// into a slot of the stream's own: no memory is taken for them.
//
// While its owner says so (hold_closes_while), the close frame the WebSocket
// stream writes by itself inside a read (failing the connection: 1002, 1007;
// or answering the peer's close) is held back with the teardown after it:
// the owner answers what it took, then sends the close itself.
//
// Threads: as basic_stream: operations start on the stream's executor (the
// session's strand), at most one read and one write pending.
// Lifetime: the stream must outlive its pending operations.
class CoalescedReadStream {
 public:
  using Tcp = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor,
                                         WriteProgressPolicy>;
  using executor_type = Tcp::executor_type;
  using next_layer_type = Tcp;

  static constexpr std::size_t kReadBytes = 64 * 1024;
  // The longest WebSocket frame header: 2 bytes, an 8-byte length, a mask.
  static constexpr std::size_t kFrameHeaderMax = 14;

  explicit CoalescedReadStream(boost::asio::ip::tcp::socket socket);

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Tcp& next_layer() noexcept { return next_; }
  const Tcp& next_layer() const noexcept { return next_; }

  // The most one read may take off the socket when it asks for less
  // (kReadBytes at most; 0: a read takes just what it asks for). kReadBytes
  // until set; holds for the reads started after.
  void limit_read_ahead(std::size_t bytes) noexcept { read_ahead_limit_ = bytes; }
  // Bytes read ahead and not yet handed on.
  std::size_t read_ahead() const noexcept { return end_ - begin_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) { this->do_read(into, std::move(handler)); },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bytes) {
          if (!holds_close_ || !holds_close_()) {
            return next_.async_write_some(bytes, std::move(handler));
          }
          hold_close(boost::asio::buffer_copy(boost::asio::buffer(held_head_), bytes));
          auto on = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::post(on, boost::beast::bind_front_handler(
                                    std::move(handler), boost::system::error_code{},
                                    boost::asio::buffer_size(bytes)));
        },
        token, buffers);
  }

  // `holds` says, for each write, whether it is the close frame the
  // WebSocket stream writes by itself: such a write (and the teardown after
  // it) is reported done and nothing goes out. Empty: every write goes out.
  // Set on the stream's executor.
  void hold_closes_while(std::function<bool()> holds) { holds_close_ = std::move(holds); }
  // A close frame was held back; its code (1000 when it had none).
  bool close_held() const noexcept { return close_held_; }
  std::uint16_t held_close_code() const noexcept { return held_close_code_; }

 private:
  template <class MutableBuffers, class Handler>
  void do_read(const MutableBuffers& into, Handler handler) {
    auto on = boost::asio::get_associated_executor(handler, get_executor());
    if (begin_ < end_) {
      const std::size_t taken = hand_on(into);
      boost::asio::post(on, boost::beast::bind_front_handler(
                                std::move(handler), boost::system::error_code{}, taken));
      return;
    }
    const std::size_t ahead = std::min(read_ahead_limit_, kReadBytes);
    const std::size_t asked = boost::asio::buffer_size(into);
    if (asked >= ahead) {
      next_.async_read_some(into, std::move(handler));
      return;
    }
    if (ahead - asked <= kFrameHeaderMax) {
      // The few bytes past what was asked go to the stream's own slot.
      next_.async_read_some(
          boost::beast::buffers_cat(into, boost::asio::buffer(slot_.data(), ahead - asked)),
          boost::asio::bind_executor(on, [this, asked, handler = std::move(handler)](
                                             boost::system::error_code ec,
                                             std::size_t bytes) mutable {
            if (bytes > asked) {
              held_ = slot_.data();
              begin_ = 0;
              end_ = bytes - asked;
            }
            handler(ec, std::min(bytes, asked));
          }));
      return;
    }
    ahead_ = std::make_unique_for_overwrite<char[]>(ahead);
    next_.async_read_some(
        boost::asio::buffer(ahead_.get(), ahead),
        boost::asio::bind_executor(on, [this, into, handler = std::move(handler)](
                                           boost::system::error_code ec,
                                           std::size_t bytes) mutable {
          held_ = ahead_.get();
          begin_ = 0;
          end_ = bytes;
          handler(ec, hand_on(into));
        }));
  }

  // Copies what was read ahead into `into`, as much as fits; gives the
  // memory back once all is handed on.
  template <class MutableBuffers>
  std::size_t hand_on(const MutableBuffers& into) {
    const std::size_t copied =
        boost::asio::buffer_copy(into, boost::asio::buffer(held_ + begin_, end_ - begin_));
    begin_ += copied;
    if (begin_ == end_) drop_ahead();
    return copied;
  }
  void drop_ahead();
  // The first `bytes` of a held close frame are in held_head_.
  void hold_close(std::size_t bytes);

  Tcp next_;
  std::function<bool()> holds_close_;
  // The held close frame's header and code.
  std::array<std::uint8_t, 4> held_head_{};
  bool close_held_ = false;
  std::uint16_t held_close_code_ = 0;
  // Read ahead: held_[begin_, end_), in ahead_ or in slot_.
  std::unique_ptr<char[]> ahead_;
  std::array<char, kFrameHeaderMax> slot_{};
  char* held_ = nullptr;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t read_ahead_limit_ = kReadBytes;
};

// The WebSocket stream's closing shuts the TCP stream down as it would
// without this layer, unless its close frame was held back: then nothing is
// done, and the owner shuts the connection down after its own close.
void teardown(boost::beast::role_type role, CoalescedReadStream& stream,
              boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, CoalescedReadStream& stream,
                    TeardownHandler&& handler) {
  if (stream.close_held()) {
    auto on = boost::asio::get_associated_executor(handler, stream.get_executor());
    boost::asio::post(on, boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                           boost::system::error_code{}));
    return;
  }
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace qel::transport
