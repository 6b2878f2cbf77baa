#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "storage/storage_records.h"
#include "transport/outgoing_stream.h"

namespace qel::business {

// The bytes of a block body one piece of a streamed reply carries: its
// base64 is 64 KiB (a piece also carries the text before or after it).
inline constexpr std::size_t kPieceBodyBytes = 48 * 1024;

// The most a streamed read reply holds in memory at once, its frame's text
// (the reply's other fields, at most 2 KiB) included: the piece being
// written and the one made behind it.
std::uint64_t streamed_read_reply_bytes();

// The "read" success reply of a block answered held open (result.body), as
// a stream whose pieces, written one after the other, are read_reply_text's
// bytes for the body as it was read: the reply's fields, then the body read
// from its file a piece at a time and encoded, then the fields after it.
// `keep` is let go with the stream. Pieces are made on `filler` (on the
// connection's strand when empty). A body that can no longer be read fails
// the stream, its file and cause written to standard error.
transport::OutgoingStream streamed_read_reply(const std::string& protocol,
                                              const std::string& block_id,
                                              const storage::ReadResult& result,
                                              std::shared_ptr<void> keep,
                                              boost::asio::any_io_executor filler);

}  // namespace qel::business
