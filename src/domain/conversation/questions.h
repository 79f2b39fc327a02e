#pragma once
// Agent questions and permission requests while a Turn runs: the records the Owner's brokers
// use, the answer check and the answer's text form. The brokers themselves are Owner methods
// (owner.h, questions.cc).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/conversation/question_views.h"
#include "platform/invokers/contract.h"

namespace domain::conversation {

inline constexpr base::Sentinel kErrPermissionNotWaiting{"This request is no longer waiting for an answer."};
inline constexpr base::Sentinel kErrQuestionsNotWaiting{"These questions are no longer waiting for an answer."};
inline constexpr std::string_view kChooseBehaviorText = "Choose Allow once, Always allow or Deny.";
inline constexpr std::string_view kOnlyOnceText = "This request can only be allowed once.";
// What the chat and the transcript show in place of a secret answer.
inline constexpr std::string_view kAnswerHidden = "(answer hidden)";

// The Turn that waits for an answer.
struct WaitingTurn {
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::string invoker;
};

struct AnsweredQuestions {
  platform::invokers::QuestionReply reply;  // what the CLI is given: the real values
  int64_t ts = 0;                           // Unix ms of the answer
  std::string body;                         // the text form; empty for a dismissal
};

// One Turn's answered question sets, in answer order, and the secret values given per tool
// call, so the Turn's records can hide them. Added to by the question handler while the
// pipeline reads it.
class TurnAnswers {
 public:
  void Add(AnsweredQuestions a) EXCLUDES(mu_);
  std::vector<AnsweredQuestions> List() const EXCLUDES(mu_);
  // The time of the last answer; 0 when none.
  int64_t LastTS() const EXCLUDES(mu_);
  void AddSecrets(const std::string& tool_call_id, std::vector<std::string> values) EXCLUDES(mu_);
  // Secret values by tool call id (an empty id collects answers whose call is not known).
  std::map<std::string, std::vector<std::string>> Secrets() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::vector<AnsweredQuestions> list_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> secrets_ GUARDED_BY(mu_);
};

// The answers checked against the questions: one per question, in request order, or the
// first failure as a text for the user.
base::Result<std::vector<platform::invokers::QuestionAnswer>> CheckAnswers(
    const std::vector<QuestionView>& questions, const std::vector<QuestionAnswerView>& answers);

// The answer as the chat and the transcript keep it: per answered question "> " and the
// question, an empty line, and the values joined by ", " ("(answer hidden)" for a secret).
std::string AnswerBody(const std::vector<QuestionView>& questions, const platform::invokers::QuestionReply& reply);

// "perm-" and 16 lowercase hexadecimal digits; the ids of permission requests and question
// sets alike.
base::Result<std::string> NewRequestID();

// The permission handler's record of an answered request: "allowed", "denied" or
// "allowed_always".
std::string PermissionDecisionWord(std::string_view behavior);

}  // namespace domain::conversation
