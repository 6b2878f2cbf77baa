// Waits for the node's buffered room are woken by what makes the room, in
// the order they began and within the shares, and never left behind by a
// release that races with their start.

#include "business/client_buffer_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel::business::client_buffer_budget_wake_test {
namespace {

using Holder = ClientBufferBudget::Holder;
using Kind = ClientBufferBudget::Kind;

const Holder kHog{"10.0.0.1", "hog"};
const Holder kHonest{"10.0.0.2", "honest"};
const Holder kThird{"10.0.0.3", "third"};

// One step of a case, on a budget of 100 (50 for yielding bytes).
struct Step {
  enum class Op {
    reserve,   // `holder` asks `bytes` of `kind`: `expect` says granted
    release,   // `holder` gives `bytes` of `kind` back
    add,       // unattributed bytes (replies queued)
    give,      // unattributed bytes given back (replies written)
    wait,      // `name` begins to wait for `bytes` of `holder`
    end,       // the wait `name` goes
    wake_all,  // `holder`'s connection ends
    woken,     // the waits woken so far, in order: `names`
  };
  Op op;
  Holder holder;
  std::uint64_t bytes = 0;
  Kind kind = Kind::yielding;
  bool expect = true;
  std::string name;
  std::vector<std::string> names;
};

Step reserve(const Holder& holder, std::uint64_t bytes, bool granted = true,
             Kind kind = Kind::yielding) {
  return {Step::Op::reserve, holder, bytes, kind, granted, {}, {}};
}
Step release(const Holder& holder, std::uint64_t bytes, Kind kind = Kind::yielding) {
  return {Step::Op::release, holder, bytes, kind, true, {}, {}};
}
Step add(std::uint64_t bytes) { return {Step::Op::add, {}, bytes, Kind::request, true, {}, {}}; }
Step give(std::uint64_t bytes) {
  return {Step::Op::give, {}, bytes, Kind::request, true, {}, {}};
}
Step wait(const std::string& name, const Holder& holder, std::uint64_t bytes) {
  return {Step::Op::wait, holder, bytes, Kind::yielding, true, name, {}};
}
Step end(const std::string& name) {
  return {Step::Op::end, {}, 0, Kind::yielding, true, name, {}};
}
Step wake_all(const Holder& holder) {
  return {Step::Op::wake_all, holder, 0, Kind::yielding, true, {}, {}};
}
Step woken(std::vector<std::string> names) {
  return {Step::Op::woken, {}, 0, Kind::yielding, true, {}, std::move(names)};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  auto budget = std::make_shared<ClientBufferBudget>(100);
  std::map<std::string, std::unique_ptr<ClientBufferBudget::Wait>> waits;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = c.steps[i];
    switch (s.op) {
      case Step::Op::reserve:
        EXPECT_EQ(budget->try_reserve(s.holder, s.bytes, s.kind), s.expect);
        break;
      case Step::Op::release:
        budget->release(s.holder, s.bytes, s.kind);
        break;
      case Step::Op::add:
        budget->add(s.bytes);
        break;
      case Step::Op::give:
        budget->release(s.bytes);
        break;
      case Step::Op::wait:
        waits[s.name] = budget->wait(s.holder, s.bytes, [&order, name = s.name] {
          order.push_back(name);
        });
        break;
      case Step::Op::end:
        waits.erase(s.name);
        break;
      case Step::Op::wake_all:
        budget->wake_all(s.holder);
        break;
      case Step::Op::woken:
        EXPECT_EQ(order, s.names);
        break;
    }
  }
}

TEST(ClientBufferBudgetWake, WhatMakesRoomWakesTheWaitsThatNowFit) {
  const Case cases[] = {
      {"another client gives back what it held",
       {reserve(kHog, 50), wait("honest", kHonest, 30), woken({}), release(kHog, 30),
        woken({"honest"})}},
      {"replies written give back the total an ask larger than the half needs",
       {add(50), wait("large", kHonest, 60), woken({}), give(5), woken({}), give(5),
        woken({"large"})}},
      {"an earlier wait of another client goes",
       {reserve(kHog, 50), wait("third", kThird, 40), wait("honest", kHonest, 20),
        release(kHog, 30), woken({}), end("third"), woken({"honest"})}},
      {"the connection's end wakes its waits only",
       {reserve(kHog, 50), wait("third", kThird, 40), wait("honest", kHonest, 20),
        wake_all(kHonest), woken({"honest"})}},
      {"a wait is woken once",
       {reserve(kHog, 50), wait("honest", kHonest, 30), wake_all(kHonest), release(kHog, 50),
        wake_all(kHonest), woken({"honest"})}},
      {"nothing given back wakes nothing",
       {reserve(kHog, 50), wait("honest", kHonest, 30), reserve(kThird, 10, true, Kind::request),
        add(10), woken({})}},
  };
  for (const Case& c : cases) run(c);
}

TEST(ClientBufferBudgetWake, WaitsAreServedInTheOrderTheyBeganWithinTheirShares) {
  const Case cases[] = {
      {"room for one goes to the earlier",
       {reserve(kThird, 50), wait("hog", kHog, 30), wait("honest", kHonest, 30),
        release(kThird, 30), woken({"hog"})}},
      {"two that cannot both fit: the earlier gets it once it is free, not neither",
       {reserve(kThird, 50), wait("hog", kHog, 40), wait("honest", kHonest, 30),
        release(kThird, 50), woken({"hog"}), reserve(kHog, 40), end("hog"), woken({"hog"}),
        release(kHog, 40), woken({"hog", "honest"})}},
      {"a later one within its share passes an earlier one over its own",
       {reserve(kHog, 20), reserve(kThird, 30), wait("hog", kHog, 45),
        wait("honest", kHonest, 10), woken({"honest"})}},
      {"the room woken for stays promised: a fresh ask does not take it",
       {reserve(kHog, 50), wait("honest", kHonest, 30), release(kHog, 50), woken({"honest"}),
        reserve(kThird, 30, false), reserve(kHonest, 30), end("honest"),
        reserve(kThird, 20)}},
      {"a fresh ask waits its turn behind those waiting",
       {reserve(kThird, 50), wait("honest", kHonest, 30), release(kThird, 20), woken({}),
        reserve(kHog, 20, false)}},
  };
  for (const Case& c : cases) run(c);
}

// A release racing with the start of a wait: in every order, the ask ends
// with its room, granted at once or woken.
TEST(ClientBufferBudgetWake, ReleaseRacingTheStartOfAWaitIsNeverLost) {
  struct Release {
    const char* name;
    std::vector<Step> hold;  // makes the ask refused
    std::vector<Step> free;  // frees room for it
    std::uint64_t ask;
  };
  const Release releases[] = {
      {"another client's bytes", {reserve(kHog, 50)}, {release(kHog, 50)}, 30},
      {"replies written", {add(50)}, {give(50)}, 60},
  };
  for (const Release& r : releases) {
    // The ask refused, the room freed and the wait begun, in each order.
    const std::vector<Step> refused = {reserve(kHonest, r.ask, false)};
    const std::vector<Step> waits = {wait("honest", kHonest, r.ask)};
    const std::vector<std::vector<const std::vector<Step>*>> orders = {
        {&refused, &r.free, &waits},
        {&refused, &waits, &r.free},
    };
    for (const auto& order : orders) {
      Case c{r.name, r.hold};
      for (const std::vector<Step>* part : order) c.steps.insert(c.steps.end(), part->begin(), part->end());
      c.steps.push_back(woken({"honest"}));
      c.steps.push_back(reserve(kHonest, r.ask));
      run(c);
    }
  }
}

// Clients on many threads ask, hold for a moment and give back; an ask
// refused waits and asks again once woken. A wake lost to a race leaves
// its thread waiting after all others have finished.
TEST(ClientBufferBudgetWake, ManyThreadsAskingAndGivingBackLoseNoWake) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  auto budget = std::make_shared<ClientBufferBudget>(100);
  std::atomic<int> lost{0};
  std::atomic<long> waited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Two connections per client address.
      const Holder holder{"10.0.0." + std::to_string(t / 2), "c" + std::to_string(t)};
      for (int round = 0; round < kRounds; ++round) {
        const std::uint64_t bytes = 10 + static_cast<std::uint64_t>((t * 7 + round) % 41);
        const std::uint64_t replies = static_cast<std::uint64_t>(round % 3) * 10;
        // Kept while it asks again, as a woken ask is.
        std::unique_ptr<ClientBufferBudget::Wait> counted;
        for (;;) {
          const bool granted = budget->try_reserve(holder, bytes, Kind::yielding);
          counted.reset();
          if (granted) break;
          auto woke = std::make_shared<std::atomic<bool>>(false);
          counted = budget->wait(holder, bytes, [woke] { woke->store(true); });
          waited.fetch_add(1);
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!woke->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
          if (!woke->load()) {
            lost.fetch_add(1);
            return;
          }
        }
        budget->add(replies);
        std::this_thread::yield();
        budget->release(replies);
        budget->release(holder, bytes, Kind::yielding);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GT(waited.load(), 0);  // the race was run at all
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_FALSE(budget->needed_by_others(kHog));
}

}  // namespace
}  // namespace qel::business::client_buffer_budget_wake_test
