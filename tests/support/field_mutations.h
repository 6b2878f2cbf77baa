#pragma once

// Seeded mutations of a request's members for the request fuzz tests: one
// member of a well-formed request is given a value of some JSON type (its
// own or another), or removed, and the test checks the node either refuses
// the request naming that member or takes it exactly.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::test {

// A JSON value's type as the tests see it: unsigned integers apart from
// other numbers, since only those are counts and sizes.
enum class JsonKind { text, unsigned_integer, boolean, object, array, other };

inline JsonKind json_kind(const nlohmann::json& value) {
  if (value.is_string()) return JsonKind::text;
  if (value.is_number_unsigned()) return JsonKind::unsigned_integer;
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return JsonKind::unsigned_integer;
  }
  if (value.is_boolean()) return JsonKind::boolean;
  if (value.is_object()) return JsonKind::object;
  if (value.is_array()) return JsonKind::array;
  return JsonKind::other;
}

// Values of every JSON type, numbers written as a client's text gives them
// (a fraction, an exponent, one past 64 bits, negatives).
inline const char* const kMutationValues[] = {
    R"("")",   R"("999")", R"("x y")", R"("null")", "0",    "7",
    "18446744073709551615", "-1",  "6.0",       "1e3",  "18446744073709551616",
    "null",    "true",     "false",  "[]",        "[{}]", "{}",
};

// A member of a request below its top-level "action" and "protocol": where
// it is and its path as a refusal names it ("requests[1].bytes").
struct RequestMember {
  nlohmann::json::json_pointer pointer;
  std::string path;
};

inline void collect_request_members(const nlohmann::json& value,
                                    const nlohmann::json::json_pointer& pointer,
                                    const std::string& path, std::vector<RequestMember>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (pointer.empty() && (key == "action" || key == "protocol")) continue;
      const std::string member_path = path.empty() ? key : path + "." + key;
      out.push_back({pointer / key, member_path});
      collect_request_members(member, pointer / key, member_path, out);
    }
  } else if (value.is_array()) {
    for (std::size_t index = 0; index < value.size(); ++index) {
      collect_request_members(value[index], pointer / index,
                              path + "[" + std::to_string(index) + "]", out);
    }
  }
}

inline std::vector<RequestMember> request_members(const nlohmann::json& request) {
  std::vector<RequestMember> members;
  collect_request_members(request, nlohmann::json::json_pointer(), "", members);
  return members;
}

struct Mutation {
  RequestMember member;
  bool removed = false;
  nlohmann::json before;  // the member's value in the well-formed request
  nlohmann::json after;   // its value now (null when removed)
};

// Changes one member of `request` drawn from `members` (all of them when
// empty): removed one time in eight, else set to a drawn value.
inline Mutation mutate_one_member(nlohmann::json& request, std::mt19937& random,
                                  std::vector<RequestMember> members = {}) {
  if (members.empty()) members = request_members(request);
  Mutation mutation;
  mutation.member = members[random() % members.size()];
  mutation.before = request[mutation.member.pointer];
  if (random() % 8 == 0) {
    mutation.removed = true;
    request[mutation.member.pointer.parent_pointer()].erase(mutation.member.pointer.back());
    return mutation;
  }
  mutation.after =
      nlohmann::json::parse(kMutationValues[random() % std::size(kMutationValues)]);
  request[mutation.member.pointer] = mutation.after;
  return mutation;
}

}  // namespace qel::test
