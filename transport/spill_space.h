#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::transport {

// Disk for the messages being received that memory cannot hold: the node's
// own directory for spill files on the data disk, and a bound on the bytes
// they hold together, shared max-min fairly by client (keyed as the
// connection limiter keys clients). While the bound has space anyone takes
// it; once it has none, a client asking for more than its share is refused,
// and one within its share takes the space back from the clients furthest
// over theirs, their youngest messages first, which are then told to go.
//
// Thread-safe: one mutex, held only to count; callbacks run outside it.
// Create with std::make_shared: claims keep the space alive.
class SpillSpace : public std::enable_shared_from_this<SpillSpace> {
 public:
  // Reasons a message is refused or taken back (told 1013).
  static constexpr const char* kOverShare =
      "its client holds more than its share of the spill space while others need it";
  static constexpr const char* kFull = "the spill space is full";

  class Claim;

  // `directory` is on the data disk and used by nothing else.
  SpillSpace(std::string directory, std::uint64_t bound);
  SpillSpace(const SpillSpace&) = delete;
  SpillSpace& operator=(const SpillSpace&) = delete;

  const std::string& directory() const { return directory_; }
  // Whether messages may spill into the directory (from construction on
  // unless closed): a node that does not hold its store's writer lock
  // writes nothing there, and its messages stay in memory or are refused.
  bool is_open() const { return open_.load(); }
  void set_open(bool open) { open_.store(open); }
  std::uint64_t bound() const { return bound_; }
  std::uint64_t held() const EXCLUDES(mutex_);
  // What `client` holds in all.
  std::uint64_t held_by(const std::string& client) const EXCLUDES(mutex_);

  // A claim on the space for one message of `client`, holding nothing yet.
  // `taken_back` is called at most once, with the reason, when another
  // client takes the claim's space back: from then on the claim holds
  // nothing and takes nothing. It runs on the thread of the take that took
  // it back, outside the space's lock, and may outlive the claim.
  std::unique_ptr<Claim> claim(std::string client,
                               std::function<void(const std::string& why)> taken_back);

 private:
  struct Holder {
    std::string client;
    std::uint64_t held = 0;
    bool taken_back = false;
    bool kept = false;
    std::function<void(const std::string& why)> on_taken_back;
  };
  struct TakenBack {
    std::function<void(const std::string& why)> call;
  };

  // "" and counted, or the reason nothing was.
  std::string take(std::uint64_t seq, std::uint64_t bytes) EXCLUDES(mutex_);
  void release(std::uint64_t seq) EXCLUDES(mutex_);
  void keep(std::uint64_t seq) EXCLUDES(mutex_);
  // Frees at least `needed` from the clients over their `shares`, most
  // over first, youngest message first; never `asker`'s client. False when
  // that cannot free enough (nothing is taken back then).
  bool take_back(const std::map<std::string, std::uint64_t>& shares, const std::string& asker,
                 std::uint64_t needed, std::vector<TakenBack>& calls) REQUIRES(mutex_);

  const std::string directory_;
  const std::uint64_t bound_;
  std::atomic<bool> open_{true};
  mutable telemetry::Mutex mutex_;
  std::uint64_t held_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_seq_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, Holder> holders_ GUARDED_BY(mutex_);  // by arrival
  std::map<std::string, std::uint64_t> by_client_ GUARDED_BY(mutex_);
};

// One message's hold on the spill space. Owned by the message; any thread.
class SpillSpace::Claim {
 public:
  ~Claim();  // gives back what it holds
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  // Counts `bytes` more and returns "", or counts nothing and returns why:
  // kOverShare, kFull, or the reason the claim was taken back.
  std::string take(std::uint64_t bytes);
  // The message came whole: its space is never taken back (its handler
  // has it; taking it back would free nothing until the handler is done).
  void keep();

 private:
  friend class SpillSpace;
  Claim(std::shared_ptr<SpillSpace> space, std::uint64_t seq)
      : space_(std::move(space)), seq_(seq) {}
  const std::shared_ptr<SpillSpace> space_;
  const std::uint64_t seq_;
};

// The max-min fair split of `bound` among `demands` (what each client
// holds or would hold): each gets its demand if that is no more than an
// even split of what those demanding less leave over, else that split.
std::map<std::string, std::uint64_t> max_min_shares(
    const std::map<std::string, std::uint64_t>& demands, std::uint64_t bound);

}  // namespace qel::transport
