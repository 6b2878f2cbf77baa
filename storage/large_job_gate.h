#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace qel::storage {

// Lets at most `running_max` large jobs onto a pool at once; the rest wait
// here in order. The pool's own queue is first come, first served: four
// 12 MB writes posted together would take every thread for their whole
// disk work, and a small write posted after them would wait for all of
// them. With the gate, a pool of more threads than `running_max` always
// has one that no large job holds.
//
// Threads: any. `post` is called without the gate's lock held.
class LargeJobGate {
 public:
  using Job = std::function<void()>;
  using Post = std::function<void(Job)>;

  // `running_max` 0: no bound, every job is posted at once.
  LargeJobGate(Post post, std::uint32_t running_max);
  LargeJobGate(const LargeJobGate&) = delete;
  LargeJobGate& operator=(const LargeJobGate&) = delete;

  // Posts `job`, or keeps it in line while `running_max` are out. A job
  // posted must call leave() once it has finished.
  void enter(Job job);
  // A job let through has finished: the first in line is posted.
  void leave();

  // Jobs posted and not yet finished; jobs waiting in line.
  std::uint32_t running() const;
  std::size_t waiting() const;

 private:
  const Post post_;
  const std::uint32_t running_max_;
  mutable std::mutex mutex_;
  std::uint32_t running_ = 0;
  std::deque<Job> waiting_;
};

}  // namespace qel::storage
