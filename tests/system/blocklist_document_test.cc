/*
 * Checks how loosely written JSON directives become typed blocklist entries. The first two tests
 * pin the mapping between action text and enum on its own; the others pass whole documents to
 * parse_blocklist_document and look at which list is read, what its elements turn into and which
 * inputs throw. Unknown action text falls back to BLOCKLIST_ADD, whereas a root that is not an
 * object or a flag of the wrong type surfaces as a nlohmann type_error. The tests share no state
 * and can run in any order.
 */
#include "system/blocklist_document.h"

#include <gtest/gtest.h>

namespace qel::system {
namespace {

using nlohmann::json;

TEST(DirectiveAction, ParsesLenientForms) {
  struct Row { json text; DirectiveAction action; };
  // Case is ignored, and a blank, hyphen or underscore can join the words. The closing rows mark
  // the limits: nothing is trimmed and a tab is no separator, so "delete " and "DELETE\tTOMBSTONE"
  // end up as BLOCKLIST_ADD.
  const Row rows[] = {
      {"QUARANTINE", DirectiveAction::QUARANTINE},
      {"quarantine-add", DirectiveAction::QUARANTINE},
      {"Quarantine Add", DirectiveAction::QUARANTINE},
      {"delete", DirectiveAction::DELETE_TOMBSTONE},
      {"tombstone", DirectiveAction::DELETE_TOMBSTONE},
      {"Delete-Tombstone", DirectiveAction::DELETE_TOMBSTONE},
      {"DELETE TOMBSTONE", DirectiveAction::DELETE_TOMBSTONE},
      {"delete_tombstone", DirectiveAction::DELETE_TOMBSTONE},
      {"attest", DirectiveAction::DELETE_ATTESTATION},
      {"delete-attestation", DirectiveAction::DELETE_ATTESTATION},
      {"BLOCKLIST_ADD", DirectiveAction::BLOCKLIST_ADD},
      {"remove", DirectiveAction::BLOCKLIST_ADD},
      {"", DirectiveAction::BLOCKLIST_ADD},
      {"delete ", DirectiveAction::BLOCKLIST_ADD},
      {" attest", DirectiveAction::BLOCKLIST_ADD},
      {"DELETE\tTOMBSTONE", DirectiveAction::BLOCKLIST_ADD},
  };
  for (const Row& row : rows) {
    // Streaming the json value prints it quoted and escaped, which keeps a trailing blank or a tab
    // visible in the failure text.
    EXPECT_EQ(parse_directive_action(row.text.get<std::string>()), row.action) << row.text;
  }
}

TEST(DirectiveAction, NamesRoundTripAndUnknownValuesNameBlocklistAdd) {
  for (auto action : {DirectiveAction::BLOCKLIST_ADD, DirectiveAction::QUARANTINE,
                      DirectiveAction::DELETE_TOMBSTONE, DirectiveAction::DELETE_ATTESTATION}) {
    EXPECT_EQ(parse_directive_action(directive_action_name(action)), action);
  }
  EXPECT_EQ(directive_action_name(static_cast<DirectiveAction>(9)), "BLOCKLIST_ADD");
}

TEST(ParseBlocklistDocument, ReadsEveryObjectElementInOrder) {
  // The string between the two objects is skipped, so three elements give two entries and the
  // wallet lands at index 1. The numeric target_id 12 is expected back as the text "12".
  json doc = {{"source", "relay-a"},
              {"blocklist",
               {{{"tombstone_id", "t1"},
                 {"target_type", "block"},
                 {"target_id", 12},
                 {"action", "tombstone"},
                 {"reason_code", "LEGAL"},
                 {"delete_payload", true},
                 {"block_future_interaction", true}},
                "not an object",
                {{"target_type", "wallet"}, {"action", 2}}}}};
  BlocklistDocument parsed = parse_blocklist_document(doc);
  EXPECT_EQ(parsed.source, "relay-a");
  // Fatal on a wrong size, because entries[1] is indexed below.
  ASSERT_EQ(parsed.entries.size(), 2u);
  const BlocklistEntry& first = parsed.entries[0];
  EXPECT_EQ(first.tombstone_id, "t1");
  EXPECT_EQ(first.target_type, "block");
  EXPECT_EQ(first.target_id, "12");
  EXPECT_EQ(first.action, DirectiveAction::DELETE_TOMBSTONE);
  EXPECT_EQ(first.reason_code, "LEGAL");
  EXPECT_TRUE(first.delete_payload);
  EXPECT_TRUE(first.block_future_interaction);
  const BlocklistEntry& second = parsed.entries[1];
  EXPECT_EQ(second.target_type, "wallet");
  EXPECT_EQ(second.action, DirectiveAction::BLOCKLIST_ADD);  // integer 2 reads as text "2"
  // A missing flag reads as false; a flag that is present but null throws instead, as
  // NonBooleanFlagThrowsTypeError302 shows.
  EXPECT_FALSE(second.delete_payload);
  EXPECT_FALSE(second.block_future_interaction);
}

TEST(ParseBlocklistDocument, ChoosesTheList) {
  // The two lists differ in length, so the entry count alone tells which one was read.
  json one = json::array({{{"target_id", "a"}}});
  json two = json::array({{{"target_id", "b"}}, {{"target_id", "c"}}});
  struct Row { const char* name; json doc; std::size_t entries; };
  // The presence of "tombstones" decides, not its content: with null there, the two elements of
  // "blocklist" are not used and the count is 0.
  const Row rows[] = {
      {"tombstones_win", json{{"tombstones", one}, {"blocklist", two}}, 1},
      {"blocklist_alone", json{{"blocklist", two}}, 2},
      {"neither", json{{"source", "s"}}, 0},
      {"tombstones_null", json{{"tombstones", nullptr}, {"blocklist", two}}, 0},
      {"tombstones_object", json{{"tombstones", json::object()}, {"blocklist", two}}, 0},
      {"blocklist_string", json{{"blocklist", "x"}}, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_blocklist_document(row.doc).entries.size(), row.entries) << row.name;
  }
}

TEST(ParseBlocklistDocument, DocumentThatIsNotAnObjectThrowsTypeError306) {
  // An empty array is rejected as well; it does not pass for a document without entries.
  for (const json& doc : {json(nullptr), json::array(), json("text")}) {
    try {
      parse_blocklist_document(doc);
      ADD_FAILURE() << "accepted " << doc.dump();
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_EQ(e.id, 306) << doc.dump();
      EXPECT_NE(std::string(e.what()).find("cannot use value() with "), std::string::npos);
    }
  }
}

TEST(ParseBlocklistDocument, NonBooleanFlagThrowsTypeError302) {
  for (const char* flag : {"delete_payload", "block_future_interaction"}) {
    for (const json& value : {json("true"), json(1), json(nullptr)}) {
      json doc = {{"blocklist", {{{"target_type", "block"}, {"target_id", "a"}, {flag, value}}}}};
      try {
        parse_blocklist_document(doc);
        // Records the failure without leaving the loop, so the remaining flag and value pairs
        // still run.
        ADD_FAILURE() << flag << " accepted " << value.dump();
      } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        EXPECT_NE(std::string(e.what()).find("type must be boolean, but is "), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace qel::system
