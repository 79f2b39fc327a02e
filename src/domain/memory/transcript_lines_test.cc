/*
 * Checks which class each sample line falls into, and that a legacy day heading counts as a
 * boundary only by what follows it. Classify folds the predicates into a single answer, asking
 * them in the order the transcript parser does, so the table shows which meaning wins where
 * several predicates hold.
 */
#include "domain/memory/public/transcript_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace domain::memory {
namespace {

enum Class { kBody, kTurn, kAnswer, kReset, kTaskRun, kTaskReply, kOtherSystem, kMalformed, kDay, kLegacyDay };

// Specific predicates come before the general ones they imply: a reset is also a system marker and
// an answer also a turn, so the reverse order would never return kReset or kAnswer.
Class Classify(std::string_view line) {
  if (IsTaskRunReply(line)) return kTaskReply;
  if (IsTaskRunMarker(line)) return kTaskRun;
  if (IsResetMarker(line)) return kReset;
  if (IsSystemMarkerLine(line)) return kOtherSystem;
  if (IsAnswerHeader(line)) return kAnswer;
  if (IsTurnHeader(line)) return kTurn;
  if (MalformedTranscriptHeader(line)) return kMalformed;
  if (IsTaggedDayHeader(line)) return kDay;
  if (IsLegacyDayHeader(line)) return kLegacyDay;
  return kBody;
}

TEST(TranscriptLinesTest, Classes) {
  struct Case {
    std::string_view line;
    Class want;
  };
  // Small changes move a line to another class: a stamp of 0 or a one-digit hour makes it body,
  // and a missing task_run turns a task run into kOtherSystem.
  const Case kCases[] = {
      {"### 09:00 user [kind:turn] [ts:1]", kTurn},
      {"### 09:00 user [ts:1]", kTurn},
      {"### 09:00 agent [kind:turn] [ts:1] [stream:sidecar:agents]", kTurn},
      {"### 09:00 user [kind:answer] [ts:1]", kAnswer},
      {"### 09:00 agent [kind:answer] [ts:1]", kMalformed},
      {"### 09:00 user [kind:poem] [ts:1]", kMalformed},
      {"### 09:00 robot [kind:turn] [ts:1]", kMalformed},
      {"### 09:00 user [kind:turn] [ts:0]", kBody},
      {"### 09:00 user [kind:turn] [ts:x]", kBody},
      {"### 9:00 user [kind:turn] [ts:1]", kBody},
      {"### 99:99 user [kind:turn] [ts:1]", kTurn},  // digits are not range-checked
      {"### 09:00 system [kind:reset] [ts:1]", kReset},
      {"### 09:00 system [kind:task-run] [ts:1] [task:t] [task_run:r] [status:s]", kTaskRun},
      {"### 09:00 system [kind:task-run] [ts:1] [task:t] [status:s]", kOtherSystem},
      {"### 09:00 system [kind:task-reply] [ts:1] [task:t] [task_run:r] [status:s]", kTaskReply},
      {"### 09:00 system [kind:later] [ts:1]", kOtherSystem},
      {"### 09:00 system [ts:1]", kBody},
      {"## 2025-01-01 [kind:day]", kDay},
      {"## 2025-01-01x [kind:day]", kBody},
      {"## 2025-01-01", kLegacyDay},
      {"## 2025-01-01   ", kLegacyDay},
      {"## 2025-01-01 notes", kBody},
      {"## 2025-1-01", kBody},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Classify(c.line), c.want);
  }
  EXPECT_EQ(HeaderSpeaker("### 09:00 agent"), "agent");
  EXPECT_EQ(HeaderSpeaker("### 09:00"), "");
  EXPECT_EQ(HeaderSpeaker("## 09:00 agent x"), "");
}

TEST(TranscriptLinesTest, LegacyDayBoundary) {
  std::vector<std::string_view> boundary = {"## 2025-01-01", "", "  ", "### 09:00 user [ts:1]"};
  std::vector<std::string_view> body = {"## 2025-01-01", "", "just text"};
  std::vector<std::string_view> last = {"## 2025-01-01"};
  EXPECT_TRUE(IsLegacyDayBoundary(boundary, 0));
  EXPECT_FALSE(IsLegacyDayBoundary(body, 0));
  // Nothing follows the heading, so no header confirms it.
  EXPECT_FALSE(IsLegacyDayBoundary(last, 0));
  // Index 3 is the turn header itself, not a day heading.
  EXPECT_FALSE(IsLegacyDayBoundary(boundary, 3));
}

}  // namespace
}  // namespace domain::memory
