#pragma once

// One client connection of the request fuzz: draws bursts of pipelined
// requests of every kind (JSON actions, chunk frames, malformed messages),
// sends them, reads what comes back and gives each reply to the request it
// answers, by the ids the reply names. What it knows of each request is only
// what the client saw: sent or not, taken or not, its final reply and the
// first refusal among its replies. Besides reading everything, a client may
// pause, leave with a close frame (reading on until the node's close),
// reset the connection, or stall (read nothing more) until the node drops
// it.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/e2e/read_batch_client.h"
#include "tests/support/frame_builder.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {

inline const std::string kFuzzSignature = "bWwtZHNhLTY1LXNpZw-_";

// What the client knows of one request it sent.
struct FuzzRequest {
  std::string request_id;  // the JSON request's own; "" for a frame
  // Requests whose lines and replies cannot be told apart share a class on
  // their connection: "~<action>" (pings, malformed texts, frames of a
  // kind); a request named by its id is a class of its own.
  std::string cls;
  std::string what;        // for failure messages
  bool owes_reply = true;  // a JSON request: a final reply is due
  bool mutation = false;   // refused by the writer gate while the node drains
  std::size_t sent_at = 0;
  bool taken = true;  // false: sent after the message the gate refused
  bool has_final = false;
  // Sent before a burst the client read to its end: every reply it had
  // coming was read.
  bool settled = false;
  bool refused = false;  // a frame's refusal, or any refusal of a request
  // Its final reply or refusal was read after the client sent its close
  // frame: it crossed the close.
  bool after_close = false;
  std::string refusal;   // the code of its first refusal
};

// How the connection ended, as the client saw it.
enum class FuzzEnd { open, client_closed, client_reset, node_closed, node_dropped };

inline const char* fuzz_end_name(FuzzEnd end) {
  switch (end) {
    case FuzzEnd::open: return "open";
    case FuzzEnd::client_closed: return "closed by the client";
    case FuzzEnd::client_reset: return "dropped by the client";
    case FuzzEnd::node_closed: return "closed by the node";
    case FuzzEnd::node_dropped: return "dropped by the node";
  }
  return "?";
}

class FuzzConnection {
 public:
  // `receive_buffer`: the socket's SO_RCVBUF (a narrow one makes what the
  // client does not read back up in the node).
  FuzzConnection(int index, std::uint32_t seed, std::vector<std::string> pool, int receive_buffer)
      : index_(index),
        random_(seed * 7919u + index),
        pool_(std::move(pool)),
        receive_buffer_(receive_buffer) {
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "c%d-", index);
    prefix_ = prefix;
  }

  std::string connect(std::uint16_t port) {
    ws_.set_receive_buffer(receive_buffer_);
    const auto ec = ws_.connect(port);
    return ec ? ec.message() : std::string();
  }

  int receive_buffer() const { return receive_buffer_; }

  const std::string& prefix() const { return prefix_; }
  int index() const { return index_; }
  FuzzEnd end() const { return end_; }
  std::uint16_t close_code() const { return close_code_; }
  const std::vector<FuzzRequest>& requests() const { return requests_; }
  const std::vector<std::string>& faults() const { return faults_; }
  bool live() const { return end_ == FuzzEnd::open; }

  // Draws the next burst: `units` new units and what earlier units wait to
  // send. A quiet burst has no read batch (its acks would follow a cut).
  void draw_burst(int units, bool quiet) {
    burst_.clear();
    std::vector<std::vector<Outgoing>> lanes;
    for (Unit& unit : units_) {
      if (unit.later.empty() || !opening_answered(unit)) continue;
      lanes.push_back(std::move(unit.later));
      unit.later.clear();
    }
    for (int i = 0; i < units; ++i) lanes.push_back(draw_unit(quiet));
    // Interleave the lanes, each in its own order.
    std::vector<std::size_t> at(lanes.size(), 0);
    for (std::size_t left = count_all(lanes); left > 0; --left) {
      std::size_t lane = pick(lanes.size());
      while (at[lane] == lanes[lane].size()) lane = (lane + 1) % lanes.size();
      burst_.push_back(std::move(lanes[lane][at[lane]++]));
    }
    burst_.push_back(marker());
  }

  // Sends the burst. `gate_closed`: the node drains, so its first change is
  // refused and nothing after it is read.
  void send_burst(bool gate_closed) {
    for (Outgoing& out : burst_) {
      const int r = enlist(out);
      if (gate_closed && cut_ < 0 && requests_[r].mutation) cut_ = r;
      if (cut_ >= 0 && r != cut_) requests_[r].taken = false;
      if (out.binary) {
        ws_.send_binary(out.data);
      } else {
        ws_.send_text(out.data);
      }
    }
  }

  // Reads until every request taken has its final reply and the marker its
  // ack, or the connection ends; what was sent so far is then settled.
  void read_answers() {
    while (live() && !all_answered()) read_one();
    if (!live()) return;
    for (FuzzRequest& r : requests_) r.settled = true;
  }

  // Reads `replies` messages at most, then closes as a client leaving.
  void close_midway(std::size_t replies) {
    for (std::size_t i = 0; i < replies && live() && !all_answered(); ++i) read_one();
    close();
  }

  // Adds a read of `block` (a large one) to the burst drawn, before its
  // marker: its reply backs up while the client does not read.
  void add_read(const std::string& block) {
    nlohmann::json r = v3("read");
    r["block_id"] = block;
    r["nonce_id"] = "fuzz-nonce";
    // Its reply names no request and shares the block with its like: one
    // class for all of them.
    burst_.insert(burst_.end() - 1, text(-1, r, Outgoing::Role::single, false, "~read"));
  }

  // Reads nothing for `pause`, then reads on (or leaves, `then_close`).
  void pause(std::chrono::milliseconds pause, bool then_close) {
    std::this_thread::sleep_for(pause);
    if (then_close) return close();
    read_answers();
  }

  // Once the node read everything sent, sends reads of `block` (a large
  // one) and reads nothing more while the replies back up; after `wait`
  // reads what its end of the connection holds: the node has dropped it
  // by then (past its write deadline), or it reads on.
  void stall(const std::string& block, std::chrono::milliseconds wait) {
    read_until_marker();
    if (!live()) return;
    draw_burst(0, true);
    add_read(block);
    add_read(block);
    send_burst(false);
    stalling_ = true;
    std::this_thread::sleep_for(wait);
    read_answers();
    stalling_ = false;
  }

  // Reads until the node has read everything sent (the marker's ack).
  void read_until_marker() {
    while (live() && !marker_acked()) read_one();
  }

  // Once everything sent was read by the node, starts a message and drops
  // the connection in its middle: the cut message is never taken. Before
  // the reset it reads what comes (acknowledging no more frames: an ack
  // the node might not read would have no line) until nothing came for a
  // while: what reached its kernel since is all the node may count
  // written though the client never read it.
  void reset_midway() {
    read_until_marker();
    if (!live()) return;
    ws_.send_partial_text(1 << 20, R"({"action":"write","protocol":"v3","block_id":")");
    acking_ = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (live() && std::chrono::steady_clock::now() < until) {
      read_one(std::chrono::milliseconds(150));
    }
    if (live()) ws_.reset();
    end_ = FuzzEnd::client_reset;
  }

  // Reads until the node closes the connection.
  void read_to_close() {
    while (live()) read_one();
  }

  // Sends a close frame and reads on until the node's close: every reply
  // the node wrote before it is read, so none it counts written goes
  // unseen.
  void close() {
    if (!live()) return;
    // Masked, code 1000, straight on the connection: the client's library
    // would discard what comes before the node's close.
    ws_.send_raw(std::string("\x88\x82\0\0\0\0\x03\xe8", 8));
    closing_ = true;
    acking_ = false;  // nothing goes after the close frame
    while (live()) read_one();
    end_ = FuzzEnd::client_closed;
  }

  // Places the refusals that could belong to an opening or to one of its
  // frames: the opening takes one (a code other than the frames'
  // not-found one first), the frames the rest.
  void settle() {
    for (Unit& unit : units_) {
      if (unit.held.empty()) continue;
      FuzzRequest& open = requests_[unit.open];
      if (!open.has_final) {
        std::size_t chosen = 0;
        for (std::size_t i = 0; i < unit.held.size(); ++i) {
          if (unit.held[i] != "STREAM_NOT_FOUND" && unit.held[i] != "BATCH_NOT_FOUND") {
            chosen = i;
            break;
          }
        }
        give_final(unit.open, unit.held[chosen]);
        unit.held.erase(unit.held.begin() + static_cast<std::ptrdiff_t>(chosen));
      }
      for (const std::string& code : unit.held) refuse_frame(unit, code, "held " + code);
      unit.held.clear();
    }
  }

 private:
  struct Outgoing {
    bool binary = false;
    std::string data;
    std::string request_id;  // a JSON request's
    std::string cls;
    bool owes_reply = true;
    bool mutation = false;
    int unit = -1;
    enum class Role { open, frame, finish, single } role = Role::single;
  };

  struct Unit {
    enum class Kind { single, append, write_batch, append_batch, read_batch, stray };
    Kind kind = Kind::single;
    bool inline_batch = false;  // a write batch answered by its one reply
    int open = -1;
    int finish = -1;
    std::vector<int> frames;
    std::vector<std::string> held;
    std::vector<Outgoing> later;  // sent once the opening is answered
  };

  // ---- drawing -------------------------------------------------------------

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  static std::size_t count_all(const std::vector<std::vector<Outgoing>>& lanes) {
    std::size_t n = 0;
    for (const auto& lane : lanes) n += lane.size();
    return n;
  }

  std::string next_id() { return prefix_ + std::to_string(++ids_); }

  std::string fresh_block() {
    char block[17];
    std::snprintf(block, sizeof block, "%02x%014llx", 0xc0 + index_,
                  static_cast<unsigned long long>(++blocks_));
    return block;
  }
  // A block written before the run, each used by one unit of a connection.
  std::string pool_or_fresh() {
    if (!pool_.empty() && chance(50)) {
      const std::size_t i = pick(pool_.size());
      std::string block = pool_[i];
      pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
      return block;
    }
    return fresh_block();
  }

  std::string body() { return "fuzz body " + std::to_string(pick(1000000)) + std::string(pick(64), 'x'); }

  int new_unit(Unit::Kind kind) {
    units_.push_back(Unit{});
    units_.back().kind = kind;
    return static_cast<int>(units_.size()) - 1;
  }

  // A JSON message of `unit`, named by a fresh request_id (unless it has
  // one already).
  Outgoing text(int unit, nlohmann::json message, Outgoing::Role role, bool mutation,
                std::string cls = "") {
    Outgoing out;
    if (message.is_object()) {
      if (!message.contains("request_id")) message["request_id"] = next_id();
      out.request_id = message["request_id"].get<std::string>();
      if (unit >= 0) register_id(out.request_id, unit);
    }
    out.data = message.dump();
    out.cls = cls.empty() ? out.request_id : cls;
    out.mutation = mutation;
    out.unit = unit;
    out.role = role;
    return out;
  }

  Outgoing raw_text(std::string data, std::string cls) {
    Outgoing out;
    out.data = std::move(data);
    out.cls = std::move(cls);
    return out;
  }

  Outgoing frame(int unit, std::string data, const std::string& kind, bool mutation) {
    Outgoing out;
    out.binary = true;
    out.data = std::move(data);
    out.cls = "~" + kind;
    out.owes_reply = false;
    out.mutation = mutation;
    out.unit = unit;
    out.role = Outgoing::Role::frame;
    return out;
  }

  static std::string qela(const std::string& block, std::uint64_t offset, const std::string& data) {
    return FrameBuilder().text("QELA").field(block).be(offset, 8).be(data.size(), 4).text(data).str();
  }
  static std::string qelw(const std::string& batch, const std::string& item, std::uint64_t offset,
                          const std::string& data) {
    return FrameBuilder()
        .text("QELW").field(batch).field(item).be(offset, 8).be(data.size(), 4).text(data)
        .str();
  }
  // One record in one frame.
  static std::string qelr(const std::string& batch, const std::string& record,
                          const std::string& data) {
    return FrameBuilder()
        .text("QELR").field(batch).field(record).be(data.size(), 4).be(0, 4).be(data.size(), 4)
        .text(data)
        .str();
  }

  static nlohmann::json v3(const std::string& action) {
    return {{"action", action}, {"protocol", "v3"}};
  }
  static nlohmann::json signed_write(const std::string& block, const std::string& data) {
    nlohmann::json w = v3("write");
    w["block_id"] = block;
    w["nonce_id"] = "fuzz-nonce";
    w["signature"] = kFuzzSignature;
    w["auth"] = {{"kind", "block_sig"}};
    w["data_b64"] = to_base64(data);
    return w;
  }

  void register_id(const std::string& id, int unit) { by_id_[id] = unit; }

  std::vector<Outgoing> draw_unit(bool quiet) {
    for (;;) {
      switch (pick(16)) {
        case 0: return {text(-1, {{"action", "ping"}}, Outgoing::Role::single, false, "~pong")};
        case 1: return {heartbeat()};
        case 2:
          return {text(-1, {{"action", "get_wallet_id"}}, Outgoing::Role::single, false,
                       "~get_wallet_id")};
        case 3: return draw_write();
        case 4:
        case 5: return draw_read();
        case 6:
        case 7: return draw_append();
        case 8: return draw_inline_batch();
        case 9: return draw_binary_batch();
        case 10:
          if (quiet) continue;
          return draw_read_batch();
        case 11: return draw_append_batch();
        case 12: return draw_signup();
        case 13: return draw_router_refusal();
        case 14: return draw_stray_frame(quiet);
        case 15: return draw_oversize();
      }
    }
  }

  Outgoing heartbeat() {
    const std::string id = next_id();
    Outgoing out = text(-1, {{"action", "heartbeat"}, {"message_id", id}, {"request_id", id}},
                        Outgoing::Role::single, false);
    return out;
  }
  Outgoing marker() {
    Outgoing out = heartbeat();
    out.role = Outgoing::Role::single;
    marker_id_ = out.request_id;
    return out;
  }

  std::vector<Outgoing> single(nlohmann::json message, bool mutation, const std::string& block = "",
                               const std::string& batch = "") {
    const int unit = new_unit(Unit::Kind::single);
    if (!block.empty()) by_block_[block] = unit;
    if (!batch.empty()) by_batch_[batch] = unit;
    Outgoing out = text(unit, std::move(message), Outgoing::Role::open, mutation);
    out.cls = out.request_id;
    return {out};
  }

  std::vector<Outgoing> draw_write() {
    const std::string block = pool_or_fresh();
    nlohmann::json w = signed_write(block, body());
    switch (pick(9)) {
      case 0: w["signature"] = "not base64url!"; break;           // handler
      case 1: w.erase("signature"); break;                         // handler
      case 2: w["data_b64"] = "bm90-YmFzZTY0"; break;              // handler
      case 3: w["expected_size"] = 987654; break;                  // store: CONFLICT
      case 4:                                                      // router, before the gate
        w.erase("protocol");
        return single(w, false, block);
      case 5: w["expected_size"] = "6"; break;                     // handler: type
      case 6: {                                                     // handler: block id
        const std::string bad = "BAD-" + fresh_block();
        w["block_id"] = bad;
        return single(w, true, bad);
      }
      default: break;                                              // relay decides
    }
    return single(w, true, block);
  }

  std::vector<Outgoing> draw_read() {
    const std::string block = pool_or_fresh();
    nlohmann::json r = v3("read");
    r["block_id"] = block;
    r["nonce_id"] = "fuzz-nonce";
    switch (pick(6)) {
      case 0: r["signature"] = "not base64url!"; break;
      case 1: r.erase("nonce_id"); break;
      case 2: r["signature"] = kFuzzSignature; r["auth"] = {{"kind", "block_sig"}}; break;
      default: break;  // a fresh block: BLOCK_NOT_FOUND unless the relay refuses first
    }
    return single(r, false, block);
  }

  std::vector<Outgoing> draw_append() {
    const int unit = new_unit(Unit::Kind::append);
    const std::string block = pool_or_fresh();
    const std::string batch = next_id() + "a";
    by_block_[block] = unit;
    by_batch_[batch] = unit;
    const std::string data = body();
    nlohmann::json open = v3("append_entries");
    open["block_id"] = block;
    open["batch_id"] = batch;
    open["nonce_id"] = "fuzz-nonce";
    const int variant = static_cast<int>(pick(8));
    if (variant == 0) open["bytes"] = data.size() + 3;       // fewer than declared
    if (variant == 1) open["expected_size"] = 987654;        // store: CONFLICT
    if (variant == 2) open["signature"] = "not base64url!";  // handler
    if (variant == 3) open["bytes"] = 1;                     // a chunk past it
    std::vector<Outgoing> out = {text(unit, open, Outgoing::Role::open, true)};
    std::vector<Outgoing> rest;
    const std::size_t split = data.size() / 2;
    rest.push_back(frame(unit, qela(block, 0, data.substr(0, split)), "QELA", true));
    // A gap: the finish is refused.
    const std::uint64_t second = variant == 4 ? split + 5 : split;
    rest.push_back(frame(unit, qela(block, second, data.substr(split)), "QELA", true));
    nlohmann::json finish = v3("append_finish");
    finish["block_id"] = block;
    finish["batch_id"] = batch;
    rest.push_back(text(unit, finish, Outgoing::Role::finish, true));
    if (chance(50)) {
      out.insert(out.end(), rest.begin(), rest.end());  // pipelined behind the opening
    } else {
      units_[unit].later = std::move(rest);
    }
    return out;
  }

  nlohmann::json signed_item(const std::string& item, const std::string& block) {
    return {{"request_id", item},          {"block_id", block},
            {"nonce_id", "fuzz-" + item},  {"signature", kFuzzSignature},
            {"auth", {{"kind", "block_sig"}}}};
  }

  std::vector<Outgoing> draw_inline_batch() {
    const int unit = new_unit(Unit::Kind::write_batch);
    units_[unit].inline_batch = true;
    const std::string batch = next_id() + "w";
    by_batch_[batch] = unit;
    nlohmann::json items = nlohmann::json::array();
    const std::size_t count = 1 + pick(3);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string block = fresh_block();
      by_block_[block] = unit;
      nlohmann::json item = signed_item(batch + "-" + std::to_string(i), block);
      register_id(item["request_id"], unit);
      item["data_b64"] = to_base64(body());
      items.push_back(item);
    }
    if (chance(20)) items[0].erase("signature");  // refuses the whole batch
    nlohmann::json request = v3("write_batch");
    request["batch_id"] = batch;
    request["transfer"] = "json_b64";
    request["requests"] = items;
    return {text(unit, request, Outgoing::Role::open, true)};
  }

  std::vector<Outgoing> draw_binary_batch() {
    const int unit = new_unit(Unit::Kind::write_batch);
    const std::string batch = next_id() + "x";
    by_batch_[batch] = unit;
    nlohmann::json items = nlohmann::json::array();
    std::vector<std::pair<std::string, std::string>> bodies;
    const std::size_t count = 1 + pick(2);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string block = fresh_block();
      by_block_[block] = unit;
      const std::string item = batch + "-" + std::to_string(i);
      register_id(item, unit);
      bodies.emplace_back(item, body());
      nlohmann::json entry = signed_item(item, block);
      entry["bytes"] = bodies.back().second.size();
      items.push_back(entry);
    }
    nlohmann::json request = v3("write_batch");
    request["batch_id"] = batch;
    request["transfer"] = "binary_chunks";
    request["requests"] = items;
    const int variant = static_cast<int>(pick(6));
    std::vector<Outgoing>& later = units_[unit].later;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const auto& [item, data] = bodies[i];
      if (variant == 0 && i == 0) continue;  // a missing item: the finish is refused
      later.push_back(frame(unit, qelw(batch, item, 0, data), "QELW", true));
    }
    if (variant == 1) later.push_back(frame(unit, qelw(batch, "no-such-item", 0, "x"), "QELW", true));
    nlohmann::json finish = v3("write_batch_finish");
    finish["batch_id"] = batch;
    later.push_back(text(unit, finish, Outgoing::Role::finish, true));
    // The batch's refusals may come as write_batch_complete: its frames and
    // finish wait for its ready reply.
    return {text(unit, request, Outgoing::Role::open, true)};
  }

  std::vector<Outgoing> draw_read_batch() {
    const int unit = new_unit(Unit::Kind::read_batch);
    const std::string batch = next_id() + "r";
    by_batch_[batch] = unit;
    nlohmann::json items = nlohmann::json::array();
    const std::size_t count = 1 + pick(3);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string item = batch + "-" + std::to_string(i);
      register_id(item, unit);
      items.push_back({{"request_id", item}, {"block_id", pool_or_fresh()}});
    }
    nlohmann::json request = v3("read_batch");
    request["batch_id"] = batch;
    request["nonce_id"] = "fuzz-nonce";
    request["requests"] = items;
    return {text(unit, request, Outgoing::Role::open, false)};
  }

  std::vector<Outgoing> draw_append_batch() {
    const int unit = new_unit(Unit::Kind::append_batch);
    const std::string batch = next_id() + "b";
    by_batch_[batch] = unit;
    nlohmann::json blocks = nlohmann::json::array();
    const std::size_t count = 1 + pick(2);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string block = fresh_block();
      by_block_[block] = unit;
      blocks.push_back({{"block_id", block}});
    }
    if (chance(12)) blocks.push_back({{"block_id", "NOT-A-BLOCK"}});  // handler
    nlohmann::json open = v3("append_batch");
    open["batch_id"] = batch;
    open["nonce_id"] = "fuzz-nonce";
    open["blocks"] = blocks;
    open["records_count"] = blocks.size();
    std::vector<Outgoing> rest;
    const std::size_t records = chance(15) ? count - 1 : count;  // too few: refused
    for (std::size_t i = 0; i < records; ++i) {
      rest.push_back(frame(unit, qelr(batch, std::to_string(i), body()), "QELR", true));
    }
    nlohmann::json finish = v3("append_batch_finish");
    finish["batch_id"] = batch;
    rest.push_back(text(unit, finish, Outgoing::Role::finish, true));
    std::vector<Outgoing> out = {text(unit, open, Outgoing::Role::open, true)};
    if (chance(50)) {
      out.insert(out.end(), rest.begin(), rest.end());
    } else {
      units_[unit].later = std::move(rest);
    }
    return out;
  }

  std::vector<Outgoing> draw_signup() {
    const std::string block = fresh_block();
    nlohmann::json s = {{"action", "signup"},        {"block_id", block},
                        {"nonce_id", "fuzz-nonce"},   {"key_phrase", "k"},
                        {"additional_phrase", "a"},   {"output", body()},
                        {"block_protected_secret", "secret"}};
    if (chance(25)) s.erase("output");
    return single(s, true, block);
  }

  // Refusals of the router: not JSON, not an object, an unknown action, no
  // protocol, a peer action from a client.
  std::vector<Outgoing> draw_router_refusal() {
    switch (pick(5)) {
      case 0: {
        static const char* const kTexts[] = {"{not json", "[1,2,3]", "null", R"({"action":"ping")",
                                             R"({"action":7})"};
        return {raw_text(kTexts[pick(5)], "~unknown")};
      }
      case 1: return single({{"action", "frobnicate"}, {"protocol", "v3"}}, false);
      case 2: return single({{"action", "read"}, {"block_id", fresh_block()}}, false);
      case 3: return single(v3(chance(50) ? "sync_head" : "sync_compare_root"), false);
      default: {
        const std::string batch = next_id() + "q";
        nlohmann::json resume = v3("read_batch_resume");
        resume["batch_id"] = batch;
        return single(resume, false, "", batch);
      }
    }
  }

  // Frames no append or batch is open for, and binary messages that are no
  // chunk frame a client may send.
  std::vector<Outgoing> draw_stray_frame(bool quiet) {
    const int unit = new_unit(Unit::Kind::stray);
    const std::string key = next_id() + "s";
    const std::string block = fresh_block();
    by_block_[block] = unit;
    by_batch_[key] = unit;
    switch (pick(quiet ? 3 : 6)) {
      case 0: return {frame(unit, qela(block, 0, "stray"), "QELA", true)};
      case 1: return {frame(unit, qelr(key, "0", "stray"), "QELR", true)};
      case 2: return {frame(unit, qelw(key, key + "-0", 0, "stray"), "QELW", true)};
      case 3: {
        std::string f = qela(block, 0, "stray");
        return {frame(unit, f + "past its length", "QELA", false)};
      }
      case 4: {
        const std::string f =
            FrameBuilder().text("QEL2").field(key).field(key + "-0").be(0, 8).be(2, 4).text("hi").str();
        return {frame(unit, f, "QEL2", false)};
      }
      default: {
        Outgoing junk = frame(-1, "no frame at all", "binary", false);
        return {junk};
      }
    }
  }

  // Texts at the limits: an id past what the stream writes, a number past
  // the characters a number may have.
  std::vector<Outgoing> draw_oversize() {
    if (chance(50)) {
      nlohmann::json ping = {{"action", "heartbeat"}};
      const std::string id = next_id() + std::string(300, 'L');
      ping["request_id"] = id;
      ping["message_id"] = id;
      return {text(-1, ping, Outgoing::Role::single, false)};
    }
    // Refused before it is read: neither the reply nor the line names it.
    nlohmann::json w = signed_write(fresh_block(), body());
    std::string data = w.dump();
    data.insert(data.size() - 1, R"(,"expected_size":)" + std::string(1001, '7'));
    return {raw_text(data, "~unknown")};
  }

  // ---- sending -------------------------------------------------------------

  int enlist(const Outgoing& out) {
    FuzzRequest r;
    r.request_id = out.request_id;
    r.cls = out.cls;
    r.what = (out.binary ? "binary " : "") + out.data.substr(0, 160);
    r.owes_reply = out.owes_reply;
    r.mutation = out.mutation;
    r.sent_at = sent_++;
    requests_.push_back(r);
    const int index = static_cast<int>(requests_.size()) - 1;
    if (!out.request_id.empty()) by_request_[out.request_id] = index;
    if (out.unit >= 0) {
      Unit& unit = units_[out.unit];
      switch (out.role) {
        case Outgoing::Role::open:
        case Outgoing::Role::single: unit.open = index; break;
        case Outgoing::Role::frame: unit.frames.push_back(index); break;
        case Outgoing::Role::finish: unit.finish = index; break;
      }
    } else if (!out.owes_reply || out.request_id.empty() || out.cls[0] == '~') {
      unnamed_[out.cls].push_back(index);
    }
    return index;
  }

  // ---- reading -------------------------------------------------------------

  bool opening_answered(const Unit& unit) const {
    return unit.open >= 0 && (requests_[unit.open].has_final || !unit.held.empty());
  }

  bool marker_acked() const {
    const auto it = by_request_.find(marker_id_);
    return it != by_request_.end() && requests_[it->second].has_final;
  }

  bool all_answered() const {
    if (!marker_acked()) return false;
    for (const FuzzRequest& r : requests_) {
      if (r.taken && r.owes_reply && !r.has_final && !held_final(r)) return false;
    }
    return true;
  }
  bool held_final(const FuzzRequest& r) const {
    for (const Unit& unit : units_) {
      if (unit.open >= 0 && &requests_[unit.open] == &r) return !unit.held.empty();
    }
    return false;
  }

  void fault(const std::string& text) { faults_.push_back(prefix_ + ": " + text); }

  // Reads one message; with `quiet`, resets the connection when none came
  // within it.
  void read_one(std::optional<std::chrono::milliseconds> quiet = std::nullopt) {
    const WsMessage message = quiet ? ws_.read_or_reset(*quiet) : ws_.read();
    if (!message.ok) {
      end_ = FuzzEnd::node_closed;
      close_code_ = message.close_code;
      const bool timed_out = message.error == boost::asio::error::timed_out;
      if (quiet && timed_out) {
        end_ = FuzzEnd::client_reset;
      } else if (closing_ && message.close_code == 0 && !timed_out) {
        // The node may end the connection once its close frame is out.
        end_ = FuzzEnd::client_closed;
      } else if (stalling_ && message.close_code == 0 && !timed_out) {
        end_ = FuzzEnd::node_dropped;
      } else if (message.close_code == 0) {
        fault("connection ended without a close: " + message.error.message());
      }
      return;
    }
    if (message.binary) return take_data_frame(message.data);
    const nlohmann::json reply = nlohmann::json::parse(message.data, nullptr, false);
    if (!reply.is_object()) return fault("reply that is no JSON object: " + message.data.substr(0, 200));
    take_reply(reply, message.data);
  }

  void take_data_frame(const std::string& bytes) {
    const DataFrame data = decode_data_frame(bytes);
    const auto unit = by_batch_.find(data.batch_id);
    if (!data.valid || unit == by_batch_.end()) return fault("stray data frame");
    if (!acking_) return;
    nlohmann::json ack = v3("read_batch_ack");
    ack["batch_id"] = data.batch_id;
    ack["item_id"] = data.item_id;
    ack["next_offset"] = data.offset + data.data.size();
    Outgoing out = text(-1, ack, Outgoing::Role::single, false);
    out.owes_reply = false;
    const int r = enlist(out);
    if (cut_ >= 0) requests_[r].taken = false;
    ws_.send_text(out.data);
  }

  static std::string code_of(const nlohmann::json& reply) {
    const auto error = reply.find("error");
    if (error == reply.end()) return "";
    if (error->is_string()) return error->get<std::string>();
    return error->value("code", std::string("?"));
  }

  static std::string text_of(const nlohmann::json& reply, const char* key) {
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  void give_final(int r, const std::string& refusal) {
    FuzzRequest& request = requests_[r];
    if (request.has_final) return fault("a second final reply for " + request.what);
    request.has_final = true;
    request.after_close = request.after_close || closing_;
    if (!refusal.empty() && !request.refused) {
      request.refused = true;
      request.refusal = refusal;
    }
  }
  void note_refusal(int r, const std::string& code) {
    FuzzRequest& request = requests_[r];
    if (request.refused) return;
    request.refused = true;
    request.refusal = code;
    request.after_close = request.after_close || closing_;
  }
  void refuse_frame(Unit& unit, const std::string& code, const std::string& text) {
    for (int f : unit.frames) {
      if (!requests_[f].refused) return note_refusal(f, code);
    }
    fault("a frame refusal no frame was left for: " + text);
  }

  void take_reply(const nlohmann::json& reply, const std::string& raw) {
    const std::string action = text_of(reply, "action");
    const bool refused = text_of(reply, "status") == "error";
    const std::string code = refused ? code_of(reply) : "";
    const std::string preview = raw.substr(0, 300);
    // The writer gate's refusal: the cut message's.
    if (refused && code == "SERVICE_UNAVAILABLE" && cut_ >= 0 &&
        reply.value("/error/details/reason"_json_pointer, std::string()) ==
            "slot_not_accepting_mutations") {
      if (requests_[cut_].owes_reply) return give_final(cut_, code);
      if (requests_[cut_].refused) return fault("second gate refusal: " + preview);
      return note_refusal(cut_, code);
    }
    // A heartbeat's message_id is its request_id.
    const std::string message_id = text_of(reply, "message_id");
    if (action == "heartbeat_ack" && by_request_.count(message_id) != 0) {
      return give_final(by_request_[message_id], code);
    }
    int unit = -1;
    const std::string request_id = text_of(reply, "request_id");
    if (action != "binary" && by_request_.count(request_id) != 0) {
      const int r = by_request_[request_id];
      if (!requests_[r].owes_reply) return fault("reply to a request that owes none: " + preview);
      if (!is_unit_member(r)) return give_final(r, code);
    }
    for (const std::string& id : {request_id, text_of(reply, "batch_id"), text_of(reply, "block_id")}) {
      if (unit >= 0 || id.empty()) continue;
      if (by_id_.count(id)) unit = by_id_[id];
      else if (by_batch_.count(id)) unit = by_batch_[id];
      else if (by_block_.count(id)) unit = by_block_[id];
    }
    if (unit < 0) {
      const std::string cls = "~" + action;
      for (int r : unnamed_[cls]) {
        if (!requests_[r].owes_reply && !requests_[r].refused && refused) return note_refusal(r, code);
        if (requests_[r].owes_reply && !requests_[r].has_final && requests_[r].taken) {
          return give_final(r, code);
        }
      }
      return fault("reply matching no request: " + preview);
    }
    take_unit_reply(units_[unit], action, code, preview);
  }

  bool is_unit_member(int r) const {
    for (const Unit& unit : units_) {
      if (unit.open == r || unit.finish == r) return true;
    }
    return false;
  }

  void take_unit_reply(Unit& unit, const std::string& action, const std::string& code,
                       const std::string& preview) {
    if (action == "binary") return refuse_frame(unit, code, preview);
    switch (unit.kind) {
      case Unit::Kind::single:
        return give_final(unit.open, code);
      case Unit::Kind::stray:
        if (!unit.frames.empty()) return refuse_frame(unit, code, preview);
        return give_final(unit.open, code);
      case Unit::Kind::append:
      case Unit::Kind::append_batch: {
        const bool single_append = unit.kind == Unit::Kind::append;
        const std::string opening = single_append ? "append_entries" : "append_batch";
        if (action == (single_append ? "append_ready" : "append_batch_ready")) {
          return give_final(unit.open, code);
        }
        if (action == opening) {
          if (requests_[unit.open].has_final) return refuse_frame(unit, code, preview);
          if (code == "STREAM_NOT_FOUND" || code == "BATCH_NOT_FOUND") {
            unit.held.push_back(code);
            return;
          }
          return give_final(unit.open, code);
        }
        if (unit.finish >= 0) return give_final(unit.finish, code);
        return fault("a finish's reply before its finish: " + preview);
      }
      case Unit::Kind::write_batch: {
        const bool open_final = requests_[unit.open].has_final;
        if (action == "write_batch_ready") return give_final(unit.open, code);
        // An item stored or not is the batch's answer, not its refusal.
        const std::string& outcome = code;
        if (!open_final && (action == "write_batch" || action == "write_batch_complete")) {
          return give_final(unit.open, outcome);
        }
        if (action == "write_batch") return refuse_frame(unit, code, preview);
        if (unit.finish >= 0) return give_final(unit.finish, outcome);
        return fault("a finish's reply before its finish: " + preview);
      }
      case Unit::Kind::read_batch: {
        // An item's error is no refusal ("status" stays unset): the batch
        // goes on and its outcome is its own.
        if (action == "read_batch_ack") return fault("a reply to an ack: " + preview);
        if (action == "read_batch_ready" || action == "read_batch_item_begin" ||
            action == "read_batch_item_end" || action == "read_batch_item_error") {
          return;
        }
        return give_final(unit.open, code);
      }
    }
  }

  const int index_;
  std::mt19937 random_;
  std::vector<std::string> pool_;
  std::string prefix_;
  const int receive_buffer_;
  WsTestClient ws_{std::chrono::seconds(25)};
  bool acking_ = true;    // frames read are acknowledged
  bool closing_ = false;  // its close frame is sent
  bool stalling_ = false; // reads nothing, waiting for the node to drop it

  std::uint64_t ids_ = 0;
  std::uint64_t blocks_ = 0;
  std::vector<Outgoing> burst_;
  std::vector<Unit> units_;
  std::vector<FuzzRequest> requests_;
  std::size_t sent_ = 0;
  int cut_ = -1;
  std::string marker_id_;
  FuzzEnd end_ = FuzzEnd::open;
  std::uint16_t close_code_ = 0;
  std::vector<std::string> faults_;

  std::map<std::string, int> by_request_;  // request_id -> request
  std::map<std::string, int> by_id_;       // item and member ids -> unit
  std::map<std::string, int> by_batch_;    // batch_id -> unit
  std::map<std::string, int> by_block_;    // block_id -> unit
  std::map<std::string, std::vector<int>> unnamed_;  // class -> requests, in send order
};

}  // namespace qel::test
