#include "app/io_loop.h"

#include <exception>

namespace qel::app {

void run_io_loop(boost::asio::io_context& io, std::ostream& err) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      err << "io_ctx: uncaught exception: " << e.what() << std::endl;
    } catch (...) {
      err << "io_ctx: unknown uncaught exception" << std::endl;
    }
  }
}

}  // namespace qel::app
