// A seeded fuzz through the real node: several connections pipeline every
// kind of request and chunk frame, with refusals from the router, the
// handlers, the relay double (refusing, slow, or closing without an answer)
// and the store, clients that pause, close, reset or stall mid-request, a
// drain, and a SIGTERM with relay checks pending. The oracle is built only
// from what each client received; the "requests" stream must then hold
// exactly one line for each request the node took, whose outcome is the one
// its replies said ("ok", or the code of the first refusal), and "dropped"
// with its cause exactly when its final reply did not reach the client.
//
// The node counts a reply written once the client's TCP acknowledged its
// last byte, so a reply sitting unread in the client's kernel is rightly
// written. The oracle allows exactly that and no more:
// - a client that leaves with a close frame reads on until the node's
//   close; one the node closes or drops reads what its kernel holds to the
//   end: every reply the node wrote is read, and one not read must be
//   dropped (a frame, which owes no reply, is ok or dropped). A reply read
//   before the close frame went keeps its outcome; one read after it
//   crossed the close and may be dropped ("client closed") though it came;
// - a client that resets first reads until nothing came for 150 ms: a reply
//   that reached its kernel in the instant before the reset may keep its
//   outcome unread, at most as many as its receive buffer could hold at 32
//   bytes each (the run's tally counts them under "unread at the reset").
//
// Which requests the node took, as the client can tell:
// - on a connection it keeps, every message it sent;
// - after a drain began, the messages up to and including the first change
//   (the writer gate refuses it and reads nothing more): none after it;
// - a client that closes (a close frame) sent every message before it, so
//   all were taken; a request whose final reply it had not read when it
//   left may have been answered or dropped ("client closed"): one line,
//   either outcome. So may a frame of the burst it left in, whose refusal
//   it did not wait for;
// - a client that drops the connection in the middle of a message does so
//   only after the node acknowledged everything before it (a heartbeat it
//   answered), and that cut message is never taken;
// - a client that stalls does so once the node answered everything before,
//   and then sends only reads of a large block the node takes.
//
// QEL_FUZZ_SEEDS=n runs seeds 1..n (default 6); QEL_FUZZ_SEED=k replays
// seed k alone; QEL_FUZZ_REQUESTS=n runs further seeds until n requests
// were sent; QEL_FUZZ_ROUNDS sets the rounds of each seed (default 4);
// QEL_FUZZ_LEAVE the percent of bursts after which a client other than
// the first pauses, leaves or stalls (default 20); QEL_FUZZ_KEEP=<dir> keeps
// a failed seed's node directory there.

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/e2e/fuzz_connection.h"
#include "tests/e2e/message_requests.h"
#include "tests/support/node_process.h"
#include "tests/support/relay_double_answers.h"

namespace qel::test::request_fuzz {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPassword = "fuzz-admin-secret";
const std::string kSetup = "setup-";
// A largest block: a reply a narrow receive buffer cannot take at once.
const std::string kLargeBlock = "ef00000000000001";
// Queued replies that do not move for this long drop the connection; a
// pause stays well within it.
constexpr int kWriteTimeoutMs = 4000;
// Receive buffers: a narrow one backs the node's sends up, a wide one does
// not grow past what the reset's slack is bounded by.
constexpr int kNarrowBuffer = 16 << 10;
constexpr int kWideBuffer = 256 << 10;
const char* const kRelayPaths[] = {"/wallet/nonce/verify", "/block/validate",
                                   "/batch/block/validate"};

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// The complete lines of a JSON lines file that is still being written.
std::vector<json> read_complete_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<json> lines;
  std::string all = text.str();
  std::size_t at = 0;
  for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(json::parse(all.substr(at, end - at), nullptr, false));
  }
  return lines;
}

// A line's outcome: "ok", the refusal's code, or "dropped:<why>".
std::string line_outcome(const json& line) {
  if (line.value("ok", false)) {
    return line["error_code"].is_null() ? "ok" : "ok with error_code " + line["error_code"].dump();
  }
  const std::string code = line.value("error_code", std::string("<none>"));
  if (code == "dropped") return "dropped:" + line.value("dropped", std::string("<no cause>"));
  return code;
}

bool is_frame_action(const std::string& action) {
  return action == "QELA" || action == "QELR" || action == "QELW" || action == "QEL2" ||
         action == "binary";
}

// What one request's line must say.
struct Expected {
  enum class Kind {
    exact,          // `outcome`
    crossed,        // a final reply that crossed the client's close: `outcome`, or dropped
    dropped,        // dropped, for one of `causes`
    ok_or_dropped,  // a frame whose refusal never came: ok, or dropped as above
    unread,         // a reply may wait unread in the client's kernel: any outcome, or dropped
  } kind = Kind::exact;
  std::string outcome;
  std::vector<std::string> causes;
  std::string what;
  bool owes_reply = true;  // false: a frame or an ack, ok without any reply
};

// What matching a connection's lines found beside the exact outcomes.
struct Slack {
  int unread = 0;   // replies logged with an outcome the client never read
  int crossed = 0;  // replies read after the client's close, logged dropped
};

bool is_dropped(const std::string& got) { return got.rfind("dropped:", 0) == 0; }

bool fits(const Expected& e, const std::string& got) {
  if (e.kind == Expected::Kind::exact) return got == e.outcome;
  if (e.kind == Expected::Kind::crossed && got == e.outcome) return true;
  if (is_dropped(got)) {
    return std::find(e.causes.begin(), e.causes.end(), got.substr(8)) != e.causes.end();
  }
  return e.kind == Expected::Kind::unread || (e.kind == Expected::Kind::ok_or_dropped && got == "ok");
}

// Why the node may drop a request of a connection that ended so.
std::vector<std::string> drop_causes(const FuzzConnection& c) {
  switch (c.end()) {
    case FuzzEnd::client_closed: return {"client closed"};
    case FuzzEnd::client_reset: return {"client closed", "connection dropped"};
    case FuzzEnd::node_dropped: return {"connection dropped"};
    case FuzzEnd::node_closed:
    case FuzzEnd::open: break;
  }
  return {"stopping", "answer deadline", "closed " + std::to_string(c.close_code())};
}

Expected expected_line(const FuzzRequest& r, const FuzzConnection& c) {
  const FuzzEnd end = c.end();
  Expected e;
  e.what = r.what;
  e.causes = drop_causes(c);
  e.owes_reply = r.owes_reply;
  if (r.after_close && end == FuzzEnd::client_closed) {
    // The node ends the connection at the close: a reply still on its way
    // then, not yet acknowledged, is dropped though it arrives.
    e.kind = Expected::Kind::crossed;
    e.outcome = r.refused ? r.refusal : "ok";
  } else if (r.refused && (r.has_final || !r.owes_reply)) {
    e.outcome = r.refusal;
  } else if (r.has_final || (!r.owes_reply && (r.settled || end == FuzzEnd::node_closed))) {
    e.outcome = "ok";
  } else if (end == FuzzEnd::client_reset) {
    e.kind = Expected::Kind::unread;
  } else if (!r.owes_reply) {
    e.kind = Expected::Kind::ok_or_dropped;
  } else {
    e.kind = Expected::Kind::dropped;
  }
  return e;
}

// Matches the lines of one class to what its requests must have: exact
// outcomes first, then the ones that allow more, the narrowest first.
// Returns what is wrong; counts in `slack` what the looser expectations
// took.
std::string match_class(std::vector<Expected> expected, std::vector<std::string> got,
                        Slack& slack) {
  std::vector<Expected> open;
  for (Expected& e : expected) {
    if (e.kind != Expected::Kind::exact) {
      open.push_back(e);
      continue;
    }
    auto found = std::find(got.begin(), got.end(), e.outcome);
    if (found == got.end()) {
      open.push_back(e);
    } else {
      got.erase(found);
    }
  }
  std::stable_sort(open.begin(), open.end(), [](const Expected& a, const Expected& b) {
    return a.kind < b.kind;
  });
  // Outcomes first: fewer expectations take them.
  std::stable_partition(got.begin(), got.end(), [](const std::string& g) { return !is_dropped(g); });
  std::vector<std::string> left;
  for (const std::string& g : got) {
    auto taker = std::find_if(open.begin(), open.end(), [&](const Expected& e) {
      return e.kind != Expected::Kind::exact && fits(e, g);
    });
    if (taker == open.end()) {
      left.push_back(g);
    } else {
      const bool reply_unread = taker->owes_reply || g != "ok";
      if (taker->kind == Expected::Kind::unread && !is_dropped(g) && reply_unread) ++slack.unread;
      if (taker->kind == Expected::Kind::crossed && is_dropped(g)) ++slack.crossed;
      open.erase(taker);
    }
  }
  if (open.empty() && left.empty()) return "";
  std::string text;
  for (const Expected& e : open) {
    const char* kind = e.kind == Expected::Kind::exact           ? "exactly "
                       : e.kind == Expected::Kind::crossed       ? "crossing the close: "
                       : e.kind == Expected::Kind::dropped       ? "dropped"
                       : e.kind == Expected::Kind::ok_or_dropped ? "ok or dropped"
                                                                 : "any (unread at a reset)";
    std::string causes;
    for (const std::string& cause : e.causes) causes += (causes.empty() ? " (" : ", ") + cause;
    if (e.kind != Expected::Kind::exact) causes += ")";
    text += "\n    expected " + std::string(kind) + e.outcome + causes + " for " + e.what;
  }
  for (const std::string& g : left) text += "\n    got a line " + g + " no request accounts for";
  return text;
}

class RequestFuzz : public ::testing::Test {
 protected:
  enum class Ending { close, drain, sigterm };
  // What a client does after sending a burst.
  enum class Behaviour { read, close_midway, reset_midway, pause_then_read, pause_then_close, stall };

  static const char* behaviour_name(Behaviour b) {
    switch (b) {
      case Behaviour::read: return "bursts read whole";
      case Behaviour::close_midway: return "closed midway";
      case Behaviour::reset_midway: return "reset midway";
      case Behaviour::pause_then_read: return "paused, read on";
      case Behaviour::pause_then_close: return "paused, closed";
      case Behaviour::stall: return "stalled";
    }
    return "?";
  }

  // One seed: a node of its own, its connections and rounds, the check.
  // Returns the number of requests sent.
  std::size_t run_seed(std::uint32_t seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const Ending ending = static_cast<Ending>(seed % 3);
    const int rounds = env_int("QEL_FUZZ_ROUNDS", 4);
    const int leave_percent = env_int("QEL_FUZZ_LEAVE", 20);
    const int drain_round = rounds - 1;

    NodeProcess node(QEL_BIN_DIR);
    const std::string started = node.start(
        {.settings = {{"admin.password", "\"" + kPassword + "\""},
                      {"relay.max_retries", "0"},
                      {"relay.read_timeout_ms", "20000"},
                      {"limits.ws_write_timeout_ms", std::to_string(kWriteTimeoutMs)}}});
    if (!started.empty()) {
      ADD_FAILURE() << "seed " << seed << ": " << started;
      return 0;
    }
    const std::vector<std::string> pool = write_pool(node);

    std::vector<std::unique_ptr<FuzzConnection>> connections;
    const int count = 3 + pick(2);
    for (int i = 0; i < count; ++i) {
      const bool narrow = i > 0 && pick(2) == 0;
      connections.push_back(std::make_unique<FuzzConnection>(
          i, seed, pool, narrow ? kNarrowBuffer : kWideBuffer));
      const std::string error = connections.back()->connect(node.ws_port());
      if (!error.empty()) {
        ADD_FAILURE() << "seed " << seed << ": connect: " << error;
        return 0;
      }
    }

    bool draining = false;
    for (int round = 0; round < rounds; ++round) {
      if (ending == Ending::drain && round == drain_round) {
        const HttpReply reply = node.post("/internal/drain/start",
                                          {{"Authorization", "Bearer " + kPassword}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        draining = true;
      }
      script_relay(node, random, draining ? 600 : 900);
      // One connection stays to the end and reads everything; the others
      // may pause, leave mid-request or stall.
      std::vector<Behaviour> behaviour(connections.size(), Behaviour::read);
      for (std::size_t c = 1; c < connections.size(); ++c) {
        if (draining || pick(100) >= leave_percent) continue;
        behaviour[c] = static_cast<Behaviour>(1 + pick(5));
        const bool narrow = connections[c]->receive_buffer() == kNarrowBuffer;
        if (behaviour[c] == Behaviour::stall && (!narrow || round == 0)) {
          behaviour[c] = Behaviour::pause_then_read;
        }
        if (behaviour[c] != Behaviour::pause_then_read && round == 0) behaviour[c] = Behaviour::read;
      }
      std::vector<int> units(connections.size());
      std::vector<std::size_t> read_first(connections.size());
      std::vector<milliseconds> pause(connections.size());
      for (std::size_t c = 0; c < connections.size(); ++c) {
        units[c] = 5 + pick(6);
        read_first[c] = static_cast<std::size_t>(pick(6));
        pause[c] = milliseconds(200 + pick(1300));
      }
      std::vector<bool> live;
      for (const auto& c : connections) live.push_back(c->live());
      run_all(connections, [&](FuzzConnection& c) {
        const std::size_t i = static_cast<std::size_t>(c.index());
        const Behaviour b = behaviour[i];
        c.draw_burst(units[i], draining);
        // A pausing client on a narrow buffer has a reply backed up in the
        // node while it pauses.
        const bool pausing = b == Behaviour::pause_then_read || b == Behaviour::pause_then_close;
        if (pausing && c.receive_buffer() == kNarrowBuffer) c.add_read(kLargeBlock);
        c.send_burst(draining);
        switch (b) {
          case Behaviour::read: return c.read_answers();
          case Behaviour::close_midway: return c.close_midway(read_first[i]);
          case Behaviour::reset_midway: return c.reset_midway();
          case Behaviour::pause_then_read: return c.pause(pause[i], false);
          case Behaviour::pause_then_close: return c.pause(pause[i], true);
          case Behaviour::stall: return c.stall(kLargeBlock, milliseconds(kWriteTimeoutMs + 2500));
        }
      });
      for (std::size_t c = 0; c < connections.size(); ++c) {
        if (!live[c]) continue;
        ++tally_[behaviour_name(behaviour[c])];
        if (behaviour[c] == Behaviour::stall && connections[c]->end() == FuzzEnd::node_dropped) {
          ++tally_["stalled, then dropped by the node"];
        }
      }
    }

    if (ending == Ending::sigterm) {
      stop_with_checks_pending(node, connections, random);
    } else {
      run_all(connections, [](FuzzConnection& c) { c.close(); });
    }

    std::size_t taken = 0;
    std::size_t sent = 0;
    for (const auto& c : connections) {
      c->settle();
      for (const FuzzRequest& r : c->requests()) {
        ++sent;
        if (r.taken) ++taken;
      }
      for (const std::string& fault : c->faults()) {
        ADD_FAILURE() << "seed " << seed << " (replay: QEL_FUZZ_SEED=" << seed << "): " << fault;
      }
    }
    const std::vector<json> lines = ending == Ending::sigterm
                                        ? read_complete_lines(requests_path(node))
                                        : settled_lines(node, taken + pool.size() + 1);
    check(seed, connections, lines);
    // Under the sanitizer build, what it saw in the node.
    const std::string errors = node.stderr_text();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:"}) {
      EXPECT_EQ(errors.find(report), std::string::npos)
          << "seed " << seed << ": " << errors.substr(errors.find(report), 4000);
    }
    if (HasFailure()) keep_for_replay(node, seed);
    return sent;
  }

  // QEL_FUZZ_KEEP=<dir>: a failed seed's node directory (configuration,
  // telemetry, output) is copied there.
  static void keep_for_replay(NodeProcess& node, std::uint32_t seed) {
    const char* keep = std::getenv("QEL_FUZZ_KEEP");
    if (keep == nullptr) return;
    std::error_code ec;
    const std::string to = std::string(keep) + "/seed-" + std::to_string(seed);
    std::filesystem::create_directories(to, ec);
    std::filesystem::copy(node.dir(), to, std::filesystem::copy_options::recursive |
                                              std::filesystem::copy_options::overwrite_existing, ec);
  }

  static std::string requests_path(NodeProcess& node) {
    return node.telemetry_dir() + "/requests.jsonl";
  }

  // Blocks written before the run: reads find them, conditional changes
  // meet their state.
  static std::vector<std::string> write_pool(NodeProcess& node) {
    std::vector<std::string> pool;
    BlockClient client;
    EXPECT_EQ(client.connect(node.ws_port()), "");
    for (int i = 0; i < 8; ++i) {
      char block[17];
      std::snprintf(block, sizeof block, "ee%014x", i);
      json write = block_write_request(block, "pool block " + std::to_string(i));
      write["request_id"] = kSetup + std::to_string(i);
      EXPECT_EQ(client.call(write).value("status", ""), "ok");
      pool.push_back(block);
    }
    json large = block_write_request(kLargeBlock, std::string(4 << 20, 'G'));
    large["request_id"] = kSetup + "large";
    EXPECT_EQ(client.call(large).value("status", ""), "ok");
    return pool;
  }

  // Queues the relay's next answers on each path: refusals, answers after
  // a delay, connections closed without an answer, errors naming no code.
  static void script_relay(NodeProcess& node, std::mt19937& random, int max_delay_ms) {
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    static const char* const kCodes[] = {"NONCE_USED", "NONCE_EXPIRED", "SIGNATURE_INVALID",
                                         "FORBIDDEN"};
    for (const char* path : kRelayPaths) {
      const bool batch = std::string(path) == "/batch/block/validate";
      for (int n = 1 + pick(5); n > 0; --n) {
        ScriptedAnswer answer;
        switch (pick(batch ? 3 : 5)) {
          case 0: answer = ScriptedAnswer::error(403, kCodes[pick(4)], "fuzz refusal"); break;
          case 1: answer.close_without_answer = true; break;
          case 2: answer = ScriptedAnswer::json(503, json::object()); break;
          default:
            answer = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
            answer.delay_ms = static_cast<std::uint32_t>(100 + pick(max_delay_ms - 100));
            break;
        }
        EXPECT_TRUE(node.relay().script(path, answer));
      }
    }
  }

  // A last burst whose relay checks take 2.5 s or 11 s, then SIGTERM: the
  // first are answered during the drain, the others cut when the node stops.
  static void stop_with_checks_pending(NodeProcess& node,
                                       std::vector<std::unique_ptr<FuzzConnection>>& connections,
                                       std::mt19937& random) {
    for (const char* path : {kRelayPaths[0], kRelayPaths[1]}) {
      for (std::uint32_t delay : {11000u, 2500u, 11000u, 2500u}) {
        ScriptedAnswer slow = ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}});
        slow.delay_ms = delay;
        EXPECT_TRUE(node.relay().script(path, slow));
      }
    }
    const int units = 4 + std::uniform_int_distribution<int>(0, 4)(random);
    run_all(connections, [&](FuzzConnection& c) {
      c.draw_burst(units, true);
      c.send_burst(false);
      c.read_until_marker();
    });
    node.signal(SIGTERM);
    run_all(connections, [](FuzzConnection& c) { c.read_to_close(); });
    EXPECT_EQ(node.wait_exit(seconds(40)), 0) << node.stderr_text().substr(0, 4000);
  }

  // The node keeps running: its lines once `expected` of them are written
  // and no more come for a while.
  static std::vector<json> settled_lines(NodeProcess& node, std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    std::vector<json> lines = read_complete_lines(requests_path(node));
    while (lines.size() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
      lines = read_complete_lines(requests_path(node));
    }
    std::this_thread::sleep_for(milliseconds(400));
    return read_complete_lines(requests_path(node));
  }

  template <typename Step>
  static void run_all(std::vector<std::unique_ptr<FuzzConnection>>& connections, Step step) {
    std::vector<std::thread> threads;
    for (auto& c : connections) {
      if (c->live()) threads.emplace_back([&step, &c] { step(*c); });
    }
    for (std::thread& t : threads) t.join();
  }

  // The oracle: each connection's lines against what its client saw.
  void check(std::uint32_t seed, const std::vector<std::unique_ptr<FuzzConnection>>& connections,
             const std::vector<json>& lines) {
    const std::string replay = "seed " + std::to_string(seed) + " (replay: QEL_FUZZ_SEED=" +
                               std::to_string(seed) + ")";
    // Each connection by the ids its requests named.
    std::map<std::string, int> connection_of;
    std::set<std::string> setup;
    for (const json& line : lines) {
      const std::string id = line.value("request_id", "");
      const std::string conn = line.value("conn_id", "");
      if (id.rfind(kSetup, 0) == 0) setup.insert(conn);
      for (const auto& c : connections) {
        if (id.rfind(c->prefix(), 0) != 0) continue;
        auto [it, fresh] = connection_of.emplace(conn, c->index());
        if (!fresh && it->second != c->index()) {
          ADD_FAILURE() << replay << ": conn_id " << conn << " holds ids of two connections";
        }
      }
    }
    // By connection and class, the lines' outcomes.
    std::vector<std::map<std::string, std::vector<std::string>>> got(connections.size());
    for (const json& line : lines) {
      if (!line.is_object()) {
        ADD_FAILURE() << replay << ": a requests line that is not JSON";
        continue;
      }
      const std::string conn = line.value("conn_id", "");
      if (setup.count(conn) != 0) continue;
      const auto c = connection_of.find(conn);
      if (c == connection_of.end()) {
        ADD_FAILURE() << replay << ": a line of a connection no client opened: " << line.dump();
        continue;
      }
      got[c->second][class_of(*connections[c->second], line)].push_back(line_outcome(line));
    }
    for (const auto& c : connections) {
      std::map<std::string, std::vector<Expected>> expected;
      for (const FuzzRequest& r : c->requests()) {
        if (!r.taken) {
          ++tally_["not taken"];
          continue;
        }
        const Expected e = expected_line(r, *c);
        ++tally_[e.kind == Expected::Kind::exact           ? e.outcome
                 : e.kind == Expected::Kind::crossed       ? "read after the client's close"
                 : e.kind == Expected::Kind::dropped       ? "unread, dropped"
                 : e.kind == Expected::Kind::ok_or_dropped ? "frame, no refusal read"
                                                           : "unread at a reset"];
        expected[r.cls].push_back(e);
      }
      auto& lines_of = got[c->index()];
      for (const auto& [cls, _] : lines_of) expected[cls];
      Slack slack;
      for (const auto& [cls, wanted] : expected) {
        const std::string wrong = match_class(wanted, lines_of[cls], slack);
        EXPECT_EQ(wrong, "") << replay << ", connection " << c->prefix() << " ("
                             << fuzz_end_name(c->end()) << ", close " << c->close_code()
                             << "), class " << cls.substr(0, 80) << ":";
      }
      // What the kernel holds is at most twice SO_RCVBUF; a reply is at
      // least 32 bytes.
      EXPECT_LE(slack.unread * 32, 2 * c->receive_buffer())
          << replay << ", connection " << c->prefix() << ": " << slack.unread
          << " replies logged with an outcome the client never read";
      tally_["replied though unread (reset slack)"] += slack.unread;
      tally_["read after the client's close, dropped"] += slack.crossed;
    }
  }

  // What the oracle expected, over every seed: shows what a run covered.
  std::map<std::string, int> tally_;

  // A frame's line by its kind; a request named by its id (cut at 256
  // bytes in the stream) by its own class; the rest by action.
  static std::string class_of(const FuzzConnection& c, const json& line) {
    const std::string action = line.value("action", "");
    if (is_frame_action(action)) return "~" + action;
    const std::string id = line.value("request_id", "");
    const std::string cut = "... [truncated]";
    for (const FuzzRequest& r : c.requests()) {
      if (r.request_id.empty()) continue;
      if (r.request_id == id) return r.cls;
      if (id.size() > cut.size() && id.compare(id.size() - cut.size(), cut.size(), cut) == 0 &&
          r.request_id.rfind(id.substr(0, 200), 0) == 0) {
        return r.cls;
      }
    }
    return "~" + action;
  }
};

TEST_F(RequestFuzz, EveryRequestHasOneLineWithTheOutcomeItsRepliesSaid) {
  std::vector<std::uint32_t> seeds;
  if (const int one = env_int("QEL_FUZZ_SEED", 0); one > 0) {
    seeds.push_back(static_cast<std::uint32_t>(one));
  } else {
    for (int s = 1; s <= env_int("QEL_FUZZ_SEEDS", 6); ++s) seeds.push_back(s);
  }
  const std::size_t wanted = static_cast<std::size_t>(env_int("QEL_FUZZ_REQUESTS", 1000));
  std::size_t sent = 0;
  for (std::size_t i = 0; i < seeds.size() || (seeds.size() > 1 && sent < wanted); ++i) {
    const std::uint32_t seed = i < seeds.size() ? seeds[i] : static_cast<std::uint32_t>(i + 1);
    sent += run_seed(seed);
    if (HasFailure()) break;
  }
  std::string covered;
  for (const auto& [outcome, count] : tally_) covered += " " + outcome + "=" + std::to_string(count);
  std::printf("request fuzz: %zu requests over %zu seeds;%s\n", sent, seeds.size(), covered.c_str());
  if (seeds.size() > 1) {
    EXPECT_GE(sent, wanted);
  }
}

}  // namespace
}  // namespace qel::test::request_fuzz
