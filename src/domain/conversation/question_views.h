/*
 * Gives permission requests, question sets and answers a plain form that can travel as JSON
 * between the Owner and the UI; each struct is paired with a TW_JSON_FIELDS list that fixes its
 * JSON names. The broker fills a request view before it lists the request, and later finds the
 * entry again by the view's id. Answers are checked against that same copy, so what was shown is
 * also what is enforced. Answers refer back to a question by its id and to an option by its label.
 */
#pragma once
// What the web UI sees of an Agent's pending permission requests and question sets: copies
// carried in every stream-state snapshot, in arrival order. The CLI's own request and tool
// call ids stay out of them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace domain::conversation {

// One entry of a request's always_allow list, such as kind "command_prefix", tool "Bash", value
// "ls".
struct PermissionRuleView {
  std::string kind;
  std::string tool;
  std::string value;
};
TW_JSON_FIELDS(PermissionRuleView, base::json::Field("kind", &PermissionRuleView::kind),
               base::json::OmitEmpty("tool", &PermissionRuleView::tool),
               base::json::OmitEmpty("value", &PermissionRuleView::value))

struct PermissionRequestView {
  // Made by the broker when it lists the request; an answer must quote it.
  std::string id;
  std::string turn_id;
  std::string invoker;
  std::string kind;
  std::string tool;
  // Derived from `tool`; empty when the request names no tool.
  std::string tool_title;  // the name people read; the raw name stays in `tool`
  std::string reason;
  std::string command;
  std::string dir;
  std::string path;
  std::string diff;
  std::string host;
  std::string input;
  // Enforced, not just shown: while it is false, an "allow_always" answer is refused and the
  // request keeps waiting.
  bool can_always_allow = false;
  std::vector<PermissionRuleView> always_allow;
  // Unix ms at which the broker built the view, not a time taken from the CLI.
  int64_t requested_at = 0;
};
TW_JSON_FIELDS(PermissionRequestView, base::json::Field("id", &PermissionRequestView::id),
               base::json::Field("turnId", &PermissionRequestView::turn_id),
               base::json::Field("invoker", &PermissionRequestView::invoker),
               base::json::Field("kind", &PermissionRequestView::kind),
               base::json::OmitEmpty("tool", &PermissionRequestView::tool),
               base::json::OmitEmpty("toolTitle", &PermissionRequestView::tool_title),
               base::json::OmitEmpty("reason", &PermissionRequestView::reason),
               base::json::OmitEmpty("command", &PermissionRequestView::command),
               base::json::OmitEmpty("dir", &PermissionRequestView::dir),
               base::json::OmitEmpty("path", &PermissionRequestView::path),
               base::json::OmitEmpty("diff", &PermissionRequestView::diff),
               base::json::OmitEmpty("host", &PermissionRequestView::host),
               base::json::OmitEmpty("input", &PermissionRequestView::input),
               base::json::Field("canAlwaysAllow", &PermissionRequestView::can_always_allow),
               base::json::OmitEmpty("alwaysAllow", &PermissionRequestView::always_allow),
               base::json::Field("requestedAt", &PermissionRequestView::requested_at))

struct QuestionOptionView {
  // Also the value sent back as the answer. It is compared exactly, so "yes" does not match "Yes".
  std::string label;
  std::string description;
};
TW_JSON_FIELDS(QuestionOptionView, base::json::Field("label", &QuestionOptionView::label),
               base::json::OmitEmpty("description", &QuestionOptionView::description))

struct QuestionView {
  // The CLI's own question id, unlike the id of the set; answers are matched on it, so it has to
  // be unique within the set.
  std::string id;
  std::string header;
  std::string text;
  std::vector<QuestionOptionView> options;  // empty, never absent
  // When false, labels and free text together may give just one value.
  bool multi_select = false;
  // A question without options can be answered only when this is true.
  bool allow_other = false;
  // Hides the answer in its text form; the CLI still gets the real value.
  bool secret = false;
};
TW_JSON_FIELDS(QuestionView, base::json::Field("id", &QuestionView::id),
               base::json::OmitEmpty("header", &QuestionView::header), base::json::Field("text", &QuestionView::text),
               base::json::Field("options", &QuestionView::options),
               base::json::Field("multiSelect", &QuestionView::multi_select),
               base::json::Field("allowOther", &QuestionView::allow_other),
               base::json::Field("secret", &QuestionView::secret))

struct QuestionRequestView {
  std::string id;
  std::string turn_id;
  std::string invoker;
  std::vector<QuestionView> questions;
  int64_t requested_at = 0;
};
TW_JSON_FIELDS(QuestionRequestView, base::json::Field("id", &QuestionRequestView::id),
               base::json::Field("turnId", &QuestionRequestView::turn_id),
               base::json::Field("invoker", &QuestionRequestView::invoker),
               base::json::Field("questions", &QuestionRequestView::questions),
               base::json::Field("requestedAt", &QuestionRequestView::requested_at))

// One answer as the UI gives it.
struct QuestionAnswerView {
  std::string question_id;
  std::vector<std::string> selected;
  // Trimmed before the check, so blank text counts as no answer.
  std::string other;
};
TW_JSON_FIELDS(QuestionAnswerView, base::json::Field("questionId", &QuestionAnswerView::question_id),
               base::json::Field("selected", &QuestionAnswerView::selected),
               base::json::OmitEmpty("other", &QuestionAnswerView::other))

}  // namespace domain::conversation
