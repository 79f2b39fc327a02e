/*
 * Runs the session store against real files in temporary folders: what opening makes of damaged
 * input, the exact JSON written, how far stream operations reach, what a failed write leaves
 * behind, and when a saved session may be resumed. The tests open a Manager on a path, store
 * records built by Rec, act on them, and read the outcome back through the Manager, the raw file
 * or a second Manager on the same path. Temporary folders are made anew for a test or a case, so
 * no state passes between tests. The last test forks a child that writes until it is killed, and
 * judges the file it leaves.
 */
#include "domain/conversation/sessions/sessions.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace domain::conversation::sessions {
namespace {

using base::testing::IsOk;

// A file that cannot be opened reads as an empty string, not as a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the data is in the file when the
// function returns. The parent folder must exist: a failed open goes unnoticed.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

// Fields not set here keep their defaults. The fixed created_at of 5 lets the file text be
// compared byte for byte.
Session Rec(std::string agent, std::string stream, std::string invoker, std::string id = "s1") {
  Session s;
  s.agent_id = std::move(agent);
  s.stream = std::move(stream);
  s.invoker = std::move(invoker);
  s.session_id = std::move(id);
  s.created_at = 5;
  return s;
}

TEST(SessionsOpen, DamagedOrMissingFilesOpenEmptyAndAreRewritten) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"invalid", "{not json"},
      {"null", "null"},
      {"mistyped",
       R"({"main:in-app-default:claude":{"agent_id":"main","stream":"in-app-default","invoker":"claude","session_id":"x","created_at":"soon"}})"},
      {"not an object", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    std::string path = dir.Join("state/sessions.json");
    // The missing case skips this block, so there Open meets a path whose parent folder does not
    // exist either.
    if (c.content) {
      ::mkdir(dir.Join("state").c_str(), 0755);
      WriteFile(path, *c.content);
    }
    auto m = Manager::Open(path);
    ASSERT_THAT(m.error(), IsOk());
    EXPECT_TRUE((*m)->All().empty());
    // "null" stays as it was until the first change; everything else is rewritten now.
    if (std::string(c.name) != "null") {
      // Holds for the missing case too, which means Open creates both the folder and the file.
      EXPECT_EQ(ReadFile(path), "{}\n");
    }
    // A bad file must not leave the store unusable: the first Set after it has to succeed, in the
    // "null" case as well.
    ASSERT_THAT((*m)->Set(Rec("main", "in-app-default", "claude")), IsOk());
    EXPECT_EQ((*m)->All().size(), 1u);
  }
}

TEST(SessionsOpen, FileFormatRoundTrips) {
  base::testing::TempDir dir;
  std::string path = dir.Join("sessions.json");
  {
    // The enclosing block ends this Manager before the file is read and opened again below.
    auto m = std::move(Manager::Open(path)).release_value();
    Session s = Rec("main", "in-app-default", "claude");
    s.provider = "anthropic";
    s.dirty = true;
    ASSERT_THAT(m->Set(s), IsOk());
    // Stored second but expected first in the file: the keys are agent:stream:invoker in sorted
    // order, and "b" comes before "main".
    ASSERT_THAT(m->Set(Rec("b", "x", "codex")), IsOk());
  }
  // The full text pins which fields are written when unset: the two bootstrapped_at_ms and
  // last_turn_at_ms zeros appear, while an empty provider and a false dirty are left out, as the
  // first record shows.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"b:x:codex\": {\n"
            "    \"agent_id\": \"b\",\n"
            "    \"stream\": \"x\",\n"
            "    \"invoker\": \"codex\",\n"
            "    \"session_id\": \"s1\",\n"
            "    \"created_at\": 5,\n"
            "    \"bootstrapped_at_ms\": 0,\n"
            "    \"last_turn_at_ms\": 0\n"
            "  },\n"
            "  \"main:in-app-default:claude\": {\n"
            "    \"provider\": \"anthropic\",\n"
            "    \"agent_id\": \"main\",\n"
            "    \"stream\": \"in-app-default\",\n"
            "    \"invoker\": \"claude\",\n"
            "    \"session_id\": \"s1\",\n"
            "    \"created_at\": 5,\n"
            "    \"bootstrapped_at_ms\": 0,\n"
            "    \"last_turn_at_ms\": 0,\n"
            "    \"dirty\": true\n"
            "  }\n"
            "}\n");
  auto again = std::move(Manager::Open(path)).release_value();
  EXPECT_EQ(again->All().size(), 2u);
  EXPECT_TRUE(again->AnyDirty("main", "in-app-default"));
}

// Streams may contain ":"; stream "sidecar" must not reach the records of "sidecar:agents".
TEST(SessionsStreams, StreamOperationsNeverReachAnotherStream) {
  base::testing::TempDir dir;
  auto m = std::move(Manager::Open(dir.Join("sessions.json"))).release_value();
  ASSERT_THAT(m->Set(Rec("main", "sidecar", "claude")), IsOk());
  ASSERT_THAT(m->Set(Rec("main", "sidecar", "codex")), IsOk());
  Session other = Rec("main", "sidecar:agents", "claude");
  other.dirty = true;
  ASSERT_THAT(m->Set(other), IsOk());
  // "main2" begins with "main", so a match on a bare key prefix would count or remove this record
  // by mistake.
  ASSERT_THAT(m->Set(Rec("main2", "sidecar", "claude")), IsOk());

  // The one dirty record has the key main:sidecar:agents:claude, which starts with "main:sidecar:"
  // just as the stream's own keys do.
  EXPECT_FALSE(m->AnyDirty("main", "sidecar"));
  auto [n, err] = m->BumpLastTurn("main", "sidecar", 99, 7, 8, true);
  EXPECT_THAT(err, IsOk());
  // The claude and codex records of the stream; its neighbour sidecar:agents is not counted.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(m->Get("main", "sidecar:agents", "claude")->last_turn_at_ms, 0);
  EXPECT_TRUE(m->Get("main", "sidecar:agents", "claude")->dirty);

  EXPECT_EQ(m->CountAgent("main"), 3);
  auto removed = m->ResetAll("main", "sidecar");
  ASSERT_THAT(removed.error(), IsOk());
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(m->Get("main", "sidecar:agents", "claude").has_value());
  EXPECT_TRUE(m->Get("main2", "sidecar", "claude").has_value());
  EXPECT_EQ(m->ResetRevision("main", "sidecar"), 1u);
  EXPECT_EQ(m->ResetRevision("main", "sidecar:agents"), 0u);

  ASSERT_THAT(m->RemoveAgent("main"), IsOk());
  EXPECT_EQ(m->CountAgent("main"), 0);
  EXPECT_EQ(m->CountAgent("main2"), 1);
}

TEST(SessionsStreams, ResetRevisionGuardsSavesAfterAReset) {
  base::testing::TempDir dir;
  auto m = std::move(Manager::Open(dir.Join("sessions.json"))).release_value();
  // Taken before the reset, as a Turn takes it before its provider call, so it is stale by the
  // time of the save.
  uint64_t rev = m->ResetRevision("main", "s");
  auto removed = m->ResetAll("main", "s");  // nothing to remove: no write, revision still moves
  ASSERT_THAT(removed.error(), IsOk());
  EXPECT_FALSE(*removed);
  // A refused save is not an error: the result is ok, holds false, and nothing is stored.
  auto saved = m->SetIfResetRevision(Rec("main", "s", "claude"), rev);
  ASSERT_THAT(saved.error(), IsOk());
  EXPECT_FALSE(*saved);
  EXPECT_FALSE(m->Get("main", "s", "claude").has_value());
  saved = m->SetIfResetRevision(Rec("main", "s", "claude"), m->ResetRevision("main", "s"));
  EXPECT_TRUE(*saved);
  EXPECT_THAT(m->Set(Rec("", "s", "claude")),
              base::testing::ErrorText("sessions: Set requires AgentID, Stream, and Invoker"));
}

TEST(SessionsStreams, CountersMoveOnlyForward) {
  base::testing::TempDir dir;
  std::string path = dir.Join("sessions.json");
  auto m = std::move(Manager::Open(path)).release_value();
  ASSERT_THAT(m->Set(Rec("main", "s", "claude")), IsOk());
  ASSERT_THAT(m->AdvanceTaskRepliesSeen("main", "s", "claude", 10), IsOk());
  // Smaller values are accepted without an error and leave the 10 in place.
  ASSERT_THAT(m->AdvanceTaskRepliesSeen("main", "s", "claude", 4), IsOk());
  ASSERT_THAT(m->AdvanceTaskRepliesSeen("main", "s", "claude", 0), IsOk());
  EXPECT_EQ(m->Get("main", "s", "claude")->task_replies_seen_at_ms, 10);
  ASSERT_THAT(m->MarkDirty("main", "s", "claude"), IsOk());
  // Marking an invoker that has no record succeeds and changes nothing the test can see.
  ASSERT_THAT(m->MarkDirty("main", "s", "nope"), IsOk());
  EXPECT_TRUE(m->AnyDirty("main", "s"));
}

TEST(SessionsWrite, FailedWritesRollBack) {
  base::testing::TempDir dir;
  std::string state = dir.Join("state");
  auto m = std::move(Manager::Open(state + "/sessions.json")).release_value();
  ASSERT_THAT(m->Set(Rec("main", "s", "claude")), IsOk());
  ASSERT_THAT(m->Set(Rec("main", "s", "codex")), IsOk());
  // A folder in the file's place makes every replacement fail, for root as well.
  ::unlink((state + "/sessions.json").c_str());
  ::mkdir((state + "/sessions.json").c_str(), 0755);
  EXPECT_FALSE(m->Reset("main", "s", "claude").ok());
  EXPECT_TRUE(m->Get("main", "s", "claude").has_value());
  EXPECT_FALSE(m->ResetAll("main", "s").ok());
  // A reset that failed must not move the revision, or later guarded saves would be refused
  // although the records are still there.
  EXPECT_EQ(m->ResetRevision("main", "s"), 0u);
  EXPECT_EQ(m->All().size(), 2u);
  // An Error converts to true when it holds a failure, so this line expects Set to fail.
  EXPECT_TRUE(m->Set(Rec("main", "t", "claude")));
  EXPECT_FALSE(m->Get("main", "t", "claude").has_value());
  auto [n, err] = m->BumpLastTurn("main", "s", 50, 1, 2, false);
  // The count tells how many records matched, even though the change to both was undone.
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(err);
  EXPECT_EQ(m->Get("main", "s", "codex")->last_turn_at_ms, 0);
  ::rmdir((state + "/sessions.json").c_str());
  // The old file was unlinked above, so finding two records after reopening shows that one change
  // writes out the whole store.
  ASSERT_THAT(m->MarkDirty("main", "s", "codex"), IsOk());
  auto reopened = std::move(Manager::Open(state + "/sessions.json")).release_value();
  EXPECT_EQ(reopened->All().size(), 2u);
}

TEST(SessionsResumable, Table) {
  struct Case {
    const char* name;
    Session rec;
    std::string invoker, provider, model, installation;
    bool want;
  };
  auto rec = [](std::string invoker, std::string model, std::string installation, std::string provider = "") {
    Session s = Rec("main", "s", std::move(invoker));
    s.model = std::move(model);
    s.installation = std::move(installation);
    s.provider = std::move(provider);
    return s;
  };
  Session no_id = rec("claude", "", "");
  no_id.session_id.clear();
  Session container = rec("claude", "", "");
  container.container = true;
  // Empty recorded fields weigh differently by invoker: claude with neither model nor installation
  // still resumes, while pi needs both recorded and equal.
  Case cases[] = {
      {"claude without model or installation", rec("claude", "", ""), "claude", "anthropic", "claude-x", "inst-1",
       true},
      {"claude on another provider", rec("claude", "", ""), "claude", "openai", "claude-x", "", false},
      {"pi without installation", rec("pi", "m", "", "p"), "pi", "p", "m", "inst-1", false},
      {"pi without model", rec("pi", "", "i", "p"), "pi", "p", "m", "i", false},
      {"pi exact", rec("pi", "m", "i", "p"), "pi", "p", "m", "i", true},
      {"model differs", rec("codex", "gpt-5", "i"), "codex", "openai", "gpt-6", "i", false},
      {"installation differs", rec("codex", "gpt-5", "i"), "codex", "openai", "gpt-5", "j", false},
      {"empty session id", no_id, "claude", "anthropic", "m", "", false},
      {"container", container, "claude", "anthropic", "m", "", false},
      {"other CLI", rec("claude", "", ""), "codex", "anthropic", "m", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rec.Resumable(c.invoker, c.provider, c.model, c.installation, false), c.want);
  }
}

TEST(SessionsStopping, ForgetsAFiredSignal) {
  base::testing::TempDir dir;
  auto m = std::move(Manager::Open(dir.Join("sessions.json"))).release_value();
  EXPECT_EQ(m->Stopping("main", "s"), nullptr);
  auto done = std::make_shared<base::Notification>();
  m->TrackStopping("main", "s", done);
  // A null signal must not replace the one already tracked.
  m->TrackStopping("main", "s", nullptr);
  EXPECT_EQ(m->Stopping("main", "s"), done);
  done->Notify();
  EXPECT_EQ(m->Stopping("main", "s"), nullptr);
  // Clearing a file that does not exist counts as success.
  EXPECT_THAT(ClearSaved(dir.Join("missing.json")), IsOk());
}

// A process killed in the middle of its writes leaves the old or the new file, never a torn one.
TEST(SessionsWrite, KilledWriterNeverLeavesADamagedFile) {
  base::testing::TempDir dir;
  std::string path = dir.Join("sessions.json");
  // The rounds share one path, so a later child opens whatever the killed one before it left.
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto m = Manager::Open(path);
      // _exit ends the child without running exit handlers or flushing buffers copied from the
      // test process.
      if (!m.ok()) ::_exit(2);
      // The loop has no end; the child leaves it by the signal.
      for (int i = 0;; ++i) {
        Session s = Rec("main", "s" + std::to_string(i % 7), "claude", std::string(200, 'x'));
        (void)(*m)->Set(s);
        if (i % 3 == 0) (void)(*m)->ResetAll("main", "s" + std::to_string(i % 5));
      }
    }
    ::usleep(20000 + round * 7000);
    ::kill(pid, SIGKILL);
    // Waiting for the child before reading makes sure that no writer is left while the file is
    // judged.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Under load the child may die before its first write: then there is nothing to judge.
    if (::access(path.c_str(), F_OK) != 0) continue;
    std::string text = ReadFile(path);
    std::map<std::string, Session> decoded;
    EXPECT_THAT(base::json::Unmarshal(text, decoded), IsOk()) << text.substr(0, 200);
  }
}

}  // namespace
}  // namespace domain::conversation::sessions
