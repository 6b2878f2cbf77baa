/*
 * Converts directive actions to and from text. Parsing folds the input to upper case with
 * underscores and looks it up in a table of accepted forms. Both directions fall back to
 * BLOCKLIST_ADD, so each enumerator's name reads back as the same enumerator.
 */
#include "system/directive_action.h"

#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace qel::system {

namespace {

// Forms must be written in upper case with underscores, since the normalised input is compared
// with them whole.
constexpr std::array<std::pair<std::string_view, DirectiveAction>, 7> kActionForms = {{
    {"QUARANTINE", DirectiveAction::QUARANTINE},
    {"QUARANTINE_ADD", DirectiveAction::QUARANTINE},
    {"DELETE", DirectiveAction::DELETE_TOMBSTONE},
    {"TOMBSTONE", DirectiveAction::DELETE_TOMBSTONE},
    {"DELETE_TOMBSTONE", DirectiveAction::DELETE_TOMBSTONE},
    {"ATTEST", DirectiveAction::DELETE_ATTESTATION},
    {"DELETE_ATTESTATION", DirectiveAction::DELETE_ATTESTATION},
}};

}  // namespace

std::string directive_action_name(DirectiveAction action) {
  switch (action) {
    case DirectiveAction::QUARANTINE: return "QUARANTINE";
    case DirectiveAction::DELETE_TOMBSTONE: return "DELETE_TOMBSTONE";
    case DirectiveAction::DELETE_ATTESTATION: return "DELETE_ATTESTATION";
    case DirectiveAction::BLOCKLIST_ADD: break;
  }
  return "BLOCKLIST_ADD";
}

DirectiveAction parse_directive_action(const std::string& text) {
  std::string normalised;
  normalised.reserve(text.size());
  // "delete-tombstone" becomes "DELETE_TOMBSTONE" and matches, while " delete" becomes "_DELETE",
  // matches nothing and gives BLOCKLIST_ADD.
  for (char c : text) {
    if (c == '-' || c == ' ') {
      normalised.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      normalised.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      normalised.push_back(c);
    }
  }
  for (const auto& [form, action] : kActionForms) {
    if (normalised == form) return action;
  }
  return DirectiveAction::BLOCKLIST_ADD;
}

}  // namespace qel::system
