#include "app/pool_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <latch>

#include <boost/asio/post.hpp>

namespace qel::app {

void lower_pool_priority(boost::asio::thread_pool& pool, unsigned threads, int steps) {
  // Each job waits for all the others, so every thread of the pool runs
  // exactly one of them.
  std::latch arrived(threads);
  std::latch done(threads);
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(pool, [&arrived, &done, steps] {
      const auto self = static_cast<id_t>(::syscall(SYS_gettid));
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, self);
      if (errno == 0) ::setpriority(PRIO_PROCESS, self, now + steps);
      arrived.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
}

}  // namespace qel::app
