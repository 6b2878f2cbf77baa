#pragma once

#include <ostream>

#include <boost/asio/io_context.hpp>

namespace qel::app {

// Runs `io` until it is stopped. An exception that escapes a handler is
// written to `err` as one escaped line ("io_ctx: uncaught exception:
// <what>", or "io_ctx: unknown uncaught exception") and the context is run
// again, so a faulty handler never ends an I/O thread. The body of every I/O
// thread, the main thread included.
void run_io_loop(boost::asio::io_context& io, std::ostream& err);

}  // namespace qel::app
