#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace qel::transport {

// A text message written as it is produced, a piece at a time, each piece
// one frame of the message: what it holds in memory is the piece being
// written and the one made ready behind it, not the whole text.
struct OutgoingStream {
  enum class Piece { more, last, failed };
  // Replaces `piece`'s content with the message's next bytes and says
  // whether they were its last; failed ends the connection (the message
  // cannot be finished; `next` has said why where it reports). Runs on
  // `filler` (on the session's strand when empty), one call at a time, in
  // order, until it answers last or failed; not called again once the
  // session dropped the message. Whatever it holds is let go when the
  // message is written or dropped.
  std::function<Piece(std::string& piece)> next;
  boost::asio::any_io_executor filler;
  // Handed to on_send in place of the text, whose bytes do not exist yet.
  std::string preview;
};

}  // namespace qel::transport
