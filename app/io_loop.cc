/*
 * Keeps a thread serving its context when handlers throw, logging each exception.
 */
#include "app/io_loop.h"

#include <exception>
#include <string>

#include "telemetry/log_line.h"

namespace qel::app {

void run_io_loop(boost::asio::io_context& io, std::ostream& err) {
  for (;;) {
    try {
      // An escaped exception does not stop the context, so run() resumes without restart().
      io.run();
      return;
    } catch (const std::exception& e) {
      telemetry::write_log_line(err, std::string("io_ctx: uncaught exception: ") + e.what());
    } catch (...) {
      telemetry::write_log_line(err, "io_ctx: unknown uncaught exception");
    }
  }
}

}  // namespace qel::app
