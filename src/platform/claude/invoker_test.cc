/*
 * Runs the invoker against small shell scripts that stand in for the CLI, with no network or real
 * binary. A script first records how it was started in a `rec` folder, then plays one scenario: an
 * answer, an error, a hang or a refused signal. The tests compare those records, the returned
 * outcome and the stream chunks with exact expected values. Deadlines and grace periods run on a
 * fake clock that the test thread advances while the call blocks on another thread, so real waits
 * serve just to let processes catch up. Because the records stay on disk between runs, a loop that
 * reads them has to clear the folder first.
 */
#include "platform/claude/invoker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process/process.h"
#include "base/sync.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/claude/args.h"
#include "platform/invokers/cli.h"
#include "platform/invokers/errors.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The part of every fake that records how it was started: argv (NUL-separated), environment,
// working folder, pid and the MCP configuration file with its modes.
constexpr std::string_view kRecord = R"sh(
printf '%s\0' "$@" > "$d/argv"
env > "$d/env"
pwd > "$d/cwd"
echo $$ > "$d/pid"
prev=
for a in "$@"; do
  if [ "$prev" = "--mcp-config" ]; then
    cat "$a" > "$d/mcp.json"; stat -c %a "$a" > "$d/mcp.mode"; stat -c %a "$(dirname "$a")" > "$d/mcpdir.mode"
    printf '%s' "$a" > "$d/mcp.path"
  fi
  prev=$a
done
)sh";

// Reads the prompt the way the CLI would (a stream-json line on the control channel, all of
// standard input otherwise) and answers with one result.
constexpr std::string_view kAnswerOK = R"(
case " $* " in
  *" --input-format "*) read -r line; printf '%s\n' "$line" > "$d/stdin" ;;
  *) cat > "$d/stdin" ;;
esac
printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"s-1"}'
)";

// Shared set-up for the tests: a temporary folder holding the fake CLI, its records and the
// redirected home, plus one fake clock. A test usually calls Fake() to write the script, passes
// its path through Opts() to an Invoker, runs a Req(), then reads what the script saw with Rec()
// or Argv().
class InvokerTest : public ::testing::Test {
 protected:
  // Writes the fake CLI with `body` after the recording part.
  std::string Fake(std::string_view body) {
    // There is one script path per test, so a later call replaces the script, and an Invoker built
    // earlier with this path would run the new body.
    std::string path = dir_.Join("bin/claude");
    // `d` is set in single quotes, so the temporary folder's own path must not contain one. Bodies
    // refer to their records as "$d/name" and to files beside the folder as "$d/../name".
    WriteFileOrDie(path, "#!/bin/sh\nd='" + dir_.Join("rec") + "'\n" + std::string(kRecord) + std::string(body));
    // The file has to be executable, since the invoker starts it as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    // The recording part redirects into this folder from its first command on, and the shell does
    // not create missing folders. Loops that delete `rec` and then call Fake() rely on this line
    // to bring it back.
    std::filesystem::create_directories(dir_.Join("rec"));
    return path;
  }
  Options Opts(const std::string& bin) {
    Options o;
    o.bin = bin;
    // A fixed environment keeps the results independent of the machine running the tests. PATH is
    // needed by the scripts themselves, which call cat, env, stat, dirname and sleep.
    o.user_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"}; };
    // The invoker's timers hang on the fixture's clock, so a time-out or grace period ends just
    // when a test calls Advance.
    o.clock = &clock_;
    return o;
  }
  // A record that does not exist reads as "". Polling loops can therefore call this before the
  // script has written anything, and a test can check that the script was never started.
  std::string Rec(std::string_view name) {
    std::string path = dir_.Join("rec/" + std::string(name));
    return std::filesystem::exists(path) ? ReadFileOrDie(path) : "";
  }
  std::vector<std::string> Argv() {
    std::string raw = Rec("argv");
    std::vector<std::string> out;
    size_t i = 0;
    while (i < raw.size()) {
      // Relies on each argument ending in a NUL, as the script's printf writes them. For
      // "-p\0\0x\0" the loop yields "-p", "" and "x": an empty argument is kept, and the final NUL
      // adds no extra entry.
      size_t nul = raw.find('\0', i);
      out.push_back(raw.substr(i, nul - i));
      i = nul + 1;
    }
    return out;
  }
  // The smallest request that passes the model and prompt checks. Without handlers, a session or a
  // time-out, each test adds just the fields it is about.
  static inv::Request Req(std::string role = "agent") {
    inv::Request r;
    r.role = std::move(role);
    r.model = "claude-sonnet-4-5";
    r.prompt = "hello there";
    return r;
  }
  // Runs `call` on another thread while moving the fake clock on, so that timers on it (the
  // stop grace, pipe abandonment) fire; returns the outcome.
  inv::Outcome WithTicking(std::function<inv::Outcome()> call) {
    // The call must run on its own thread because it blocks until timers fire, and those fire from
    // this one.
    auto f = std::async(std::launch::async, std::move(call));
    // Each round waits up to 10 ms of real time and then adds one fake second, so processes get a
    // chance to act between ticks. After 3000 rounds, about 30 s, the ticking stops and get()
    // simply waits.
    for (int i = 0; i < 3000 && f.wait_for(10ms) != std::future_status::ready; ++i) clock_.Advance(1s);
    return f.get();
  }

  // TMPDIR already names this folder when the members are built; it has to exist before a test
  // body runs a request that needs a configuration file.
  void SetUp() override { std::filesystem::create_directories(dir_.Join("tmp it's")); }

  // Must stay the first member: the two environment overrides below call dir_.Join in their
  // initialisers, and members are built in declaration order. Destruction runs the other way, so
  // this object outlives them.
  TempDir dir_;
  // Keeps the adapter's state inside the temporary folder. Tests look for it under `home/state`,
  // and the fixture does not create `home` itself.
  base::testing::ScopedEnv home_{"TARNWICK_HOME", dir_.Join("home").c_str()};
  // Where the MCP configuration goes: a name that needs quoting in any shell.
  base::testing::ScopedEnv tmp_{"TMPDIR", dir_.Join("tmp it's").c_str()};
  // Shared by every Invoker a test builds through Opts(). Its time carries over from one loop case
  // to the next, so tests advance by durations and never compare absolute times.
  base::FakeClock clock_;
};

// Pins the exact argument list, order included, for each kind of request, along with the prompt's
// route into the CLI and the handling of the tools configuration.
TEST_F(InvokerTest, ArgumentsPerRequestType) {
  // The two lists differ by the flag. The `true` form is expected just for the streamed agent turn
  // with a question handler; the helper row sets a question handler too and still expects the
  // `false` form.
  const std::string d11 = DisallowedTools(false);
  const std::string d10 = DisallowedTools(true);
  const std::string s = TurnSettings();
  const std::string url = "http://127.0.0.1:4321/mcp/0123456789abcdef0123456789abcdef";
  auto allow = [](const base::Context&, const inv::PermissionRequest&) -> base::Result<inv::PermissionDecision> {
    return inv::PermissionDecision{"allow_once", ""};
  };
  auto answer = [](const base::Context&, const inv::QuestionRequest&) -> base::Result<inv::QuestionReply> {
    return inv::QuestionReply{};
  };
  // The streamed form asks for partial messages and thinking, which the one-shot form leaves out.
  // Both heads end before the flags that depend on the request.
  const std::vector<std::string> stream_head = {
      "-p",        "--model",    "claude-sonnet-4-5", "--output-format",    "stream-json", "--include-partial-messages",
      "--verbose", "--thinking", "adaptive",          "--thinking-display", "summarized"};
  const std::vector<std::string> oneshot_head = {"-p",   "--model",  "claude-sonnet-4-5", "--output-format",
                                                 "json", "--verbose"};
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    // Picks InvokeStream or Invoke. It does not decide the argument form alone: the helper row is
    // streamed and still expects the one-shot head.
    bool stream;
    std::function<void(inv::Request&)> set;
    std::vector<std::string> want;  // "MCP" stands for the configuration file's path
  };
  const Case cases[] = {
      {"streaming, no handler, permissions skipped", true, [](inv::Request& r) { r.system_prompt = "be brief"; },
       concat(stream_head, {"--disallowedTools", d11, "--settings", s, "--dangerously-skip-permissions",
                            "--system-prompt", "be brief"})},
      {"streaming with a permission handler, resumed", true,
       [&](inv::Request& r) {
         r.permission_mode = "default";
         r.effort = "high";
         r.session_id = "s-9";
         r.system_prompt = "not sent when resuming";
         r.permissions = allow;
       },
       concat(stream_head,
              {"--effort", "high", "--disallowedTools", d11, "--settings", s, "--permission-mode", "default",
               "--input-format", "stream-json", "--permission-prompt-tool", "stdio", "--resume", "s-9"})},
      {"streaming with only a question handler", true,
       [&](inv::Request& r) {
         // This mode comes out as --dangerously-skip-permissions, just as an unset mode does in
         // the first row. The question handler alone is enough to open the control channel, hence
         // the stream-json input and the stdio prompt tool.
         r.permission_mode = "bypassPermissions";
         r.questions = answer;
       },
       concat(stream_head, {"--disallowedTools", d10, "--settings", s, "--dangerously-skip-permissions",
                            "--input-format", "stream-json", "--permission-prompt-tool", "stdio"})},
      {"streaming in a mode without handlers, with tools", true,
       [&](inv::Request& r) {
         // With no handler there is nobody to answer a prompt, so the expected list turns prompts
         // off with `--permission-prompts none` and leaves the input format out.
         r.permission_mode = "acceptEdits";
         r.mcp_url = url;
       },
       concat(stream_head, {"--disallowedTools", d11, "--settings", s, "--permission-mode", "acceptEdits",
                            "--permission-prompts", "none", "--mcp-config", "MCP"})},
      {"one-shot agent call", false,
       [&](inv::Request& r) {
         // A one-shot call has no control channel, so the permission handler set here changes
         // nothing in the arguments: prompts are off, as in the row above.
         r.permission_mode = "auto";
         r.mcp_url = url;
         r.session_id = "s-3";
         r.permissions = allow;
       },
       concat(oneshot_head, {"--disallowedTools", d11, "--settings", s, "--permission-mode", "auto",
                             "--permission-prompts", "none", "--mcp-config", "MCP", "--resume", "s-3"})},
      {"one-shot assistant call", false, [](inv::Request& r) { r.role = "assistant"; },
       concat(oneshot_head, {"--disallowedTools", d11, "--settings", s, "--dangerously-skip-permissions"})},
      {"helper role, streamed or not", true,
       [&](inv::Request& r) {
         // A helper role gets neither the tools URL nor the question channel although both are
         // set, and its session is not persisted.
         r.role = "entity";
         r.system_prompt = "extract";
         r.mcp_url = url;
         r.questions = answer;
       },
       concat(oneshot_head,
              {"--disallowedTools", d11, "--settings", s, "--no-session-persistence", "--system-prompt", "extract"})},
  };
  // One script serves all rows because it looks for --input-format in its own arguments to decide
  // how to read the prompt.
  Invoker invoker(Opts(Fake(kAnswerOK)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the records matters for rows without tools: a leftover `mcp.path` from the row
    // before would send them into the configuration checks below. Fake() is not called again in
    // this loop, so the folder is recreated here.
    std::filesystem::remove_all(dir_.Join("rec"));
    std::filesystem::create_directories(dir_.Join("rec"));
    inv::Request req = Req();
    c.set(req);
    std::vector<inv::StreamChunk> chunks;
    inv::Outcome out = c.stream ? invoker.InvokeStream(base::Context::Background(), req,
                                                       [&](const inv::StreamChunk& ch) { chunks.push_back(ch); })
                                : invoker.Invoke(base::Context::Background(), req);
    ASSERT_THAT(out.error, IsOk());
    EXPECT_EQ(out.response.text, "ok");
    std::vector<std::string> want = c.want;
    std::string mcp_path = Rec("mcp.path");
    // The configuration file's path is known just from the run's record, so the placeholder is
    // filled in afterwards. If no file was passed, the placeholder becomes "" and the comparison
    // with Argv() fails.
    for (std::string& a : want) {
      if (a == "MCP") a = mcp_path;
    }
    EXPECT_EQ(Argv(), want);
    // The tools URL never shows on the command line; it sits in a private file that is gone
    // after the turn.
    for (const std::string& a : Argv()) EXPECT_THAT(a, Not(HasSubstr("127.0.0.1:4321")));
    // Skipped for rows without tools. A row that expects tools cannot slip past, since the
    // argument comparison above already fails without the file.
    if (!mcp_path.empty()) {
      // The script copies the content and the modes while it runs, because by now the file itself
      // has been removed.
      EXPECT_EQ(Rec("mcp.json"), MUST(inv::MCPClaudeConfigJSON(url)));
      EXPECT_EQ(Rec("mcp.mode"), "600\n");
      EXPECT_EQ(Rec("mcpdir.mode"), "700\n");
      EXPECT_FALSE(std::filesystem::exists(mcp_path));
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(mcp_path).parent_path()));
    }
    // The prompt is never an argument: it is standard input, or its first message on the
    // control channel.
    if (HasControlChannel(req) && c.stream && inv::ToolUsing(req.role)) {
      // `read -r` strips the line's newline and the script's printf adds one back, hence the "\n"
      // at the end.
      EXPECT_EQ(
          Rec("stdin"),
          R"({"type":"user","message":{"role":"user","content":"hello there"},"parent_tool_use_id":null,"session_id":""})"
          "\n");
    } else {
      // Here the script copies standard input with cat, so this also shows that no newline is
      // added to the prompt. The helper row lands here too: it has a handler and is streamed, but
      // its role fails the ToolUsing test.
      EXPECT_EQ(Rec("stdin"), "hello there");
    }
    // A helper call made through InvokeStream runs as one-shot underneath, so its callback
    // receives the whole answer as a single text chunk.
    if (req.role == "entity") {
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_EQ(chunks[0].kind, "text");
      EXPECT_EQ(chunks[0].text, "ok");
      EXPECT_FALSE(chunks[0].message_start);
    }
  }
  // The rows take their expected settings from TurnSettings() itself and would accept any change
  // to it. This fixed length catches a change that alters the size.
  EXPECT_EQ(TurnSettings().size(), 146u);
}

// Checks which variables the CLI receives: the adapter's own settings win over the user's,
// ordinary ones pass through, and an entry without "=" is dropped.
TEST_F(InvokerTest, ChildEnvironment) {
  bool connectors = true;
  Options o = Opts(Fake(kAnswerOK));
  o.user_env = [] {
    return std::vector<std::string>{"PATH=/usr/bin:/bin",
                                    "CLAUDE_CONFIG_DIR=/theirs",
                                    "ENABLE_CLAUDEAI_MCP_SERVERS=1",
                                    "KEEP=kept",
                                    "=odd",
                                    "noequals"};
  };
  // The lambda reads a local variable that the loop flips. One Invoker has to produce both values,
  // so the function must be asked on each turn, not once at construction.
  o.connectors_enabled_fn = [&] { return connectors; };
  Invoker invoker(o);
  inv::Request req = Req();
  // A folder name with spaces and a quote, which breaks if it ever passes through a shell
  // unquoted.
  req.working_dir = dir_.Join("it's a folder");
  std::filesystem::create_directories(req.working_dir);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    connectors = on;
    ASSERT_THAT(invoker.InvokeStream(base::Context::Background(), req, nullptr).error, IsOk());
    std::string env = Rec("env");
    std::string home = dir_.Join("home/state/claude");
    // The leading newline ties the match to the start of a line, so a longer variable name that
    // ends the same way would not count.
    EXPECT_THAT(env, HasSubstr("\nCLAUDE_CONFIG_DIR=" + home + "\n"));
    EXPECT_THAT(env, Not(HasSubstr("/theirs")));
    EXPECT_THAT(env, HasSubstr(std::string("ENABLE_CLAUDEAI_MCP_SERVERS=") + (on ? "true" : "false") + "\n"));
    // The line above would also pass if both values were present; this one rules out the user's
    // entry surviving beside the adapter's.
    EXPECT_THAT(env, Not(HasSubstr("ENABLE_CLAUDEAI_MCP_SERVERS=1")));
    EXPECT_THAT(env, HasSubstr("CLAUDE_CODE_DISABLE_AUTO_MEMORY=1\n"));
    EXPECT_THAT(env, HasSubstr("KEEP=kept\n"));
    EXPECT_THAT(env, Not(HasSubstr("noequals")));
    EXPECT_EQ(Rec("cwd"), req.working_dir + "\n");
    struct stat st;
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// Follows one streamed turn from the CLI's JSON lines to the chunks, the response fields and the
// stored session figures.
TEST_F(InvokerTest, StreamedTurn) {
  WriteFileOrDie(
      dir_.Join("out.jsonl"),
      R"({"type":"system","subtype":"init","session_id":"s-5","tools":["Bash"],"claude_code_version":"2.1.347","model":"m"})"
      "\n"
      R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}}})"
      "\n"
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}}})"
      "\n"
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi "}}})"
      "\n"
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"you"}}})"
      "\n"
      R"({"type":"result","result":"Hi you","session_id":"s-5","total_cost_usd":0.02,"model":"m",)"
      R"("usage":{"input_tokens":12,"output_tokens":3},"modelUsage":{"m":{"inputTokens":12,"outputTokens":3,"contextWindow":200000}}})"
      "\n");
  // The script drains standard input before it prints, so the prompt is fully delivered first. The
  // output file lies beside `rec`, hence "$d/..".
  Invoker invoker(Opts(Fake("cat > /dev/null\ncat \"$d/../out.jsonl\"\necho 'a warning' >&2\n")));
  inv::Request req = Req();
  // 1 << 20 is 1,048,576, far more than the few lines printed here, so the raw output is kept
  // whole.
  req.raw_stdout_limit = 1 << 20;
  std::vector<std::string> seen;
  inv::Outcome out = invoker.InvokeStream(base::Context::Background(), req,
                                          [&](const inv::StreamChunk& c) { seen.push_back(c.kind + ":" + c.text); });
  ASSERT_THAT(out.error, IsOk());
  // The session comes first, as soon as the CLI names it (once, however often it repeats it).
  EXPECT_THAT(seen, ElementsAre("session:s-5", "usage:", "reasoning:hmm", "text:Hi ", "text:you"));
  const inv::Response& r = out.response;
  EXPECT_EQ(r.text, "Hi you");
  EXPECT_EQ(r.session_id, "s-5");
  EXPECT_EQ(r.invoker_version, "2.1.347");
  // The window size comes from the `modelUsage` entry of the result line; the plain `usage` object
  // has no such figure.
  EXPECT_EQ(r.usage.context_window, 200000);
  EXPECT_DOUBLE_EQ(r.cost_usd, 0.02);
  // The newline that echo wrote after the warning is not part of the kept text.
  EXPECT_EQ(r.raw_stderr, "a warning");
  EXPECT_THAT(r.raw_stdout, HasSubstr("\"Hi you\""));
  // The new session's figures are kept for its next turn.
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("home/state/claude-costs")));
}

// Plays a dialogue in which the script blocks on `read` after each request, so the turn can reach
// its result just if both answers arrive in order, each as one line.
TEST_F(InvokerTest, AnswersPermissionsAndQuestionsOnTheControlChannel) {
  Invoker invoker(Opts(Fake(R"(
read -r prompt
printf '%s\n' '{"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"t1","input":{"command":"make"}}}'
read -r answer; printf '%s\n' "$answer" > "$d/answer1"
printf '%s\n' '{"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","tool_use_id":"t2","input":{"questions":[{"question":"Go?","header":"Go","options":[{"label":"Yes"}]}]}}}'
read -r answer; printf '%s\n' "$answer" > "$d/answer2"
printf '%s\n' '{"type":"result","result":"done","session_id":"s"}'
cat > /dev/null
echo closed > "$d/eof"
)")));
  inv::Request req = Req();
  req.working_dir = dir_.path();
  inv::PermissionRequest asked;
  req.permissions = [&](const base::Context&,
                        const inv::PermissionRequest& p) -> base::Result<inv::PermissionDecision> {
    // Kept for the checks after the call: the command is taken out of the tool's JSON input, and
    // the folder is the request's working folder.
    asked = p;
    return inv::PermissionDecision{"allow_once", ""};
  };
  req.questions = [](const base::Context&, const inv::QuestionRequest& q) -> base::Result<inv::QuestionReply> {
    // The question's id is not in the script's JSON, so the reply has to take it from the request
    // it was given. On the wire the answer is keyed by the question's text, "Go?".
    return inv::QuestionReply{{{q.questions[0].id, {"Yes"}, ""}}, false};
  };
  inv::Outcome out = invoker.InvokeStream(base::Context::Background(), req, nullptr);
  ASSERT_THAT(out.error, IsOk());
  EXPECT_EQ(out.response.text, "done");
  EXPECT_EQ(asked.command, "make");
  EXPECT_EQ(asked.dir, dir_.path());
  // The response must repeat the request's id and hand the tool input back as `updatedInput`, here
  // unchanged.
  EXPECT_EQ(
      Rec("answer1"),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"p1","response":{"behavior":"allow","updatedInput":{"command":"make"}}}})"
      "\n");
  EXPECT_EQ(
      Rec("answer2"),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":{"behavior":"allow","updatedInput":{"questions":[{"question":"Go?","header":"Go","options":[{"label":"Yes"}]}],"answers":{"Go?":"Yes"}}}}})"
      "\n");
  // Standard input was closed once the result came.
  EXPECT_EQ(Rec("eof"), "closed\n");
}

// Covers both ends of a cancelled turn: a CLI that exits when interrupted, and one that has to be
// killed after the 5 s grace.
TEST_F(InvokerTest, CancelSendsInterruptThenKills) {
  // This line makes a chunk, and the callback for it tells the test that the script is past its
  // trap command and ready for the signal.
  constexpr std::string_view kDelta =
      R"(printf '%s\n' '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"working"}}}')";
  struct Case {
    std::string name;
    std::string trap;
    std::string want;
  };
  const Case cases[] = {
      {"the CLI stops on SIGINT", "trap 'echo int > \"$d/int\"; exit 130' INT",
       "invokers/claude: exit status 130 (stderr: )"},
      {"the CLI ignores SIGINT", "trap 'echo int > \"$d/int\"' INT", "invokers/claude: signal: killed (stderr: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Join("rec"));
    // The trap is installed before any output. The short sleeps matter because a shell runs a trap
    // between foreground commands, so it reacts within about 0.05 s.
    Invoker invoker(
        Opts(Fake(c.trap + "\ncat > /dev/null\n" + std::string(kDelta) + "\nwhile :; do sleep 0.05; done\n")));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Notification streaming;
    // `ctx` is a structured binding, so the lambda takes its own copy through an init capture.
    auto f = std::async(std::launch::async, [&, ctx = ctx] {
      return invoker.InvokeStream(ctx, Req(), [&](const inv::StreamChunk&) { streaming.Notify(); });
    });
    ASSERT_TRUE(streaming.WaitFor(20s));
    cancel();
    if (c.name == "the CLI ignores SIGINT") {
      // Waits up to 10 s of real time for the script to note the interrupt, so the clock does not
      // move before the signal has gone out.
      for (int i = 0; i < 2000 && Rec("int").empty(); ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(Rec("int"), "int\n");
      clock_.Advance(4900ms);
      // 4.9 s of the grace have passed and the process must still live. The next 100 ms complete
      // the 5 s and bring the kill.
      EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout) << "killed before the grace was over";
      clock_.Advance(100ms);
    }
    // In the first case the clock has not moved at all: the script's own exit on the signal ends
    // the turn.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    inv::Outcome out = f.get();
    EXPECT_THAT(out.error, ErrorText(c.want));
    EXPECT_EQ(Rec("int"), "int\n");
  }
}

// Shows which time-out applies and how the failure reads. A request's own value beats the setting,
// the setting beats the default, and zero means not set. Row one has 10 min against a setting of 1
// min and must run the full 10.
TEST_F(InvokerTest, TimeOuts) {
  // 130 is the shell convention for an end by SIGINT: 128 + 2.
  const std::string exits = "exit 130";
  // What Claude Code itself does on SIGINT: an empty error result and status 0.
  const std::string reports = R"(printf '%s\n' '{"type":"result","is_error":true,"result":""}'; exit 0)";
  struct Case {
    std::string name;
    base::Duration request, setting, fallback;
    // How far the clock has to move for the time-out to strike; it equals the value that should
    // win.
    base::Duration advance;
    std::string on_interrupt;
    std::string want;
  };
  const Case cases[] = {
      {"the request's own", 10min, 1min, 0s, 10min, exits,
       "invokers/claude: timed out after 10m0s: context deadline exceeded (exit status 130)"},
      {"the setting", 0s, 2min, 1min, 2min, exits,
       "invokers/claude: timed out after 2m0s: context deadline exceeded (exit status 130)"},
      {"the adapter's default", 0s, 0s, 90s, 90s, exits,
       "invokers/claude: timed out after 1m30s: context deadline exceeded (exit status 130)"},
      {"a CLI that reports the interrupt and exits cleanly", 1min, 0s, 0s, 1min, reports,
       "invokers/claude: timed out after 1m0s: context deadline exceeded (claude reported is_error: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The commands go into a shell function, so the quotes in `reports` need no second layer of
    // quoting inside the trap.
    Options o = Opts(Fake("on_interrupt() { " + c.on_interrupt + R"(; }
trap on_interrupt INT
cat > /dev/null
printf '%s\n' '{"type":"system","subtype":"init"}'
while :; do sleep 0.05; done
)"));
    // With a zero setting the function is left unset, so the last two rows run without one.
    if (c.setting > 0s) o.timeout_fn = [setting = c.setting] { return setting; };
    o.default_timeout = c.fallback;
    Invoker invoker(o);
    inv::Request req = Req();
    req.timeout = c.request;
    // The fake's record shows it runs (its first line makes no chunk).
    auto f =
        std::async(std::launch::async, [&] { return invoker.InvokeStream(base::Context::Background(), req, nullptr); });
    // The clock moves once the script runs; a deadline computed from an already advanced clock
    // would fall later than the row expects.
    for (int i = 0; i < 4000 && Rec("pid").empty(); ++i) std::this_thread::sleep_for(5ms);
    // Stops 1 ms short, at 89.999 s for the 90 s row. The turn must still be open there, and the
    // last millisecond ends it.
    clock_.Advance(c.advance - 1ms);
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
    clock_.Advance(1ms);
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    inv::Outcome out = f.get();
    EXPECT_THAT(out.error, ErrorText(c.want));
    // The text alone is not enough: callers must also be able to recognise the deadline through
    // the error chain.
    EXPECT_THAT(out.error, ErrorIs(&base::kErrDeadlineExceeded));
    // Without this the next case would find the old `pid` at once and advance the clock too early.
    // Fake() recreates the folder.
    std::filesystem::remove_all(dir_.Join("rec"));
  }
}

// Every row prints the same refusal to standard error and exits with 1. What was printed on
// standard output before it, and the role, decide whether it counts as a missing session.
TEST_F(InvokerTest, MissingSession) {
  const std::string gone = "No conversation found with session ID: s-old";
  const std::string first_result =
      R"({"type":"result","subtype":"error_during_execution","duration_ms":0,"duration_api_ms":0,"is_error":true,"num_turns":0,)"
      R"("session_id":"s-old","total_cost_usd":0,"usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0},)"
      R"("errors":["No conversation found with session ID: s-old"]})";
  struct Case {
    std::string name;
    bool stream;
    std::string role;
    std::string stdout_lines;
    bool want_missing;
  };
  // The refusal counts when nothing came before it: a lone error result in the streamed form, or
  // no output in the one-shot form. An earlier event or other output means the turn had begun, and
  // a helper role does not get this error even with empty output.
  const Case cases[] = {
      {"streaming, refused at once", true, "agent", first_result, true},
      {"streaming, after an earlier event", true, "agent",
       R"({"type":"system","subtype":"init"})"
       "\n" +
           first_result,
       false},
      {"one-shot with nothing printed", false, "assistant", "", true},
      {"one-shot with output", false, "agent", "something", false},
      {"a helper role", false, "entity", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(dir_.Join("out.txt"), c.stdout_lines);
    // The sentence is placed between single quotes in the script, so it must not contain one.
    Invoker invoker(Opts(Fake("cat > /dev/null\ncat \"$d/../out.txt\"\necho '" + gone + "' >&2\nexit 1\n")));
    inv::Request req = Req(c.role);
    req.session_id = "s-old";
    inv::Outcome out = c.stream ? invoker.InvokeStream(base::Context::Background(), req, nullptr)
                                : invoker.Invoke(base::Context::Background(), req);
    const auto* missing = base::As<inv::SessionMissingError>(out.error);
    EXPECT_EQ(missing != nullptr, c.want_missing) << out.error.Message();
    if (missing != nullptr) {
      EXPECT_EQ(missing->session_id(), "s-old");
    }
  }

  // The same refusal after a time-out is the time-out's.
  std::filesystem::remove_all(dir_.Join("rec"));
  // Here the refusal is printed from the trap, so it appears just after the time-out has
  // interrupted the script.
  Invoker late(
      Opts(Fake("trap 'echo \"" + gone + "\" >&2; exit 1' INT\ncat > /dev/null\nwhile :; do sleep 0.05; done\n")));
  inv::Request req = Req();
  req.session_id = "s-old";
  req.timeout = 1min;
  auto f = std::async(std::launch::async, [&] { return late.InvokeStream(base::Context::Background(), req, nullptr); });
  // The records were removed above, so this waits for the new script's pid and not one left by the
  // table's last case.
  for (int i = 0; i < 4000 && Rec("pid").empty(); ++i) std::this_thread::sleep_for(5ms);
  clock_.Advance(1min);
  inv::Outcome out = f.get();
  EXPECT_EQ(base::As<inv::SessionMissingError>(out.error), nullptr);
  EXPECT_THAT(out.error, ErrorIs(&base::kErrDeadlineExceeded));
}

// Maps the ways a run can fail to error texts and types, and pins the case where a non-zero status
// is not a failure.
TEST_F(InvokerTest, FailedRuns) {
  // One line of over 70,000 characters. Its row expects this result to be dropped, so the error
  // falls back to the exit status and standard error.
  std::string big_result = R"({"type":"result","is_error":true,"result":")" + std::string(70000, 'x') + "\"}";
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    int code;
    std::string want;
  };
  // With a non-zero status, the CLI's own message leads, trimmed of its spaces, and the status
  // follows in brackets. With status 0 the same kind of result is reported as a stream error,
  // except that a full context gets its own wording.
  const Case cases[] = {
      {"the CLI's own message", R"({"type":"result","is_error":true,"result":" Credit balance is too low "})", "", 1,
       "invokers/claude: Credit balance is too low (exit status 1)"},
      {"noise and a result line too long to keep", "garbage\n[1]\n" + big_result, "boom", 1,
       "invokers/claude: exit status 1 (stderr: boom)"},
      {"no result at all", R"({"type":"system","subtype":"init"})", "", 0,
       "invokers/claude: parse stream: claude stream ended without a terminal result"},
      {"an error result with a clean exit", R"({"type":"result","is_error":true,"result":"odd"})", "", 0,
       "invokers/claude: parse stream: claude reported is_error: odd"},
      {"the context is full", R"({"type":"result","is_error":true,"result":"Prompt is too long"})", "", 0,
       "invokers/claude: context window exceeded: claude reported is_error: Prompt is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(dir_.Join("out.txt"), c.out + "\n");
    Invoker invoker(Opts(Fake("cat > /dev/null\ncat \"$d/../out.txt\"\nprintf '%s' '" + c.err + "' >&2\nexit " +
                              std::to_string(c.code) + "\n")));
    inv::Outcome out = invoker.InvokeStream(base::Context::Background(), Req(), nullptr);
    EXPECT_THAT(out.error, ErrorText(c.want));
  }
  // The CLI's own sentence is kept for the person reading the failure, apart from the chain.
  {
    WriteFileOrDie(dir_.Join("out.txt"), std::string(cases[0].out) + "\n");
    Invoker invoker(Opts(Fake("cat > /dev/null\ncat \"$d/../out.txt\"\nexit 1\n")));
    inv::Outcome out = invoker.InvokeStream(base::Context::Background(), Req(), nullptr);
    // One error carries both parts: the CLI's sentence without prefix or status, and the process
    // exit below it.
    const auto* said = base::As<inv::CLIMessageError>(out.error);
    ASSERT_NE(said, nullptr) << out.error.Message();
    EXPECT_EQ(said->message(), "Credit balance is too low");
    EXPECT_NE(base::As<base::process::ExitError>(out.error), nullptr);
  }

  // A reply that came whole is the answer, though the CLI ended with status 1 after the permission
  // mode refused one of its tools; a tool that failed on its own leaves the status an error.
  const std::string use =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"mcp__tarnwick__list_agents","input":{}}]}})";
  // The text is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  // The id "t1" ties this result to the tool call above.
  auto tool_result = [](std::string_view text) {
    return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
           std::string(text) + R"(","is_error":true,"tool_use_id":"t1"}]}})";
  };
  const std::string done =
      R"({"type":"result","subtype":"success","is_error":false,"result":"Here is the list.","session_id":"s-1"})";
  struct Ending {
    std::string name;
    std::string tool_output;
    bool ok;
  };
  const Ending endings[] = {
      {"refused by the mode",
       "Auto mode is unavailable: its safety check does not run for this session, so "
       "mcp__tarnwick__list_agents was not run.",
       true},
      {"failed on its own", "no such agent", false},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    // Order matters as in a real turn: the tool call, its failed result, then the final success.
    // The script exits with 1 in both cases, so just the tool's text differs.
    WriteFileOrDie(dir_.Join("out.txt"), use + "\n" + tool_result(e.tool_output) + "\n" + done + "\n");
    Invoker invoker(Opts(Fake("cat > /dev/null\ncat \"$d/../out.txt\"\nexit 1\n")));
    inv::Outcome out = invoker.InvokeStream(base::Context::Background(), Req(), nullptr);
    EXPECT_EQ(!out.error, e.ok) << out.error.Message();
    // The reply is returned in both cases, also beside an error.
    EXPECT_EQ(out.response.text, "Here is the list.");
  }

  WriteFileOrDie(dir_.Join("out.txt"), R"({"type":"result","is_error":true,"result":"API Error: 529 Overloaded"})"
                                       "\n");
  // An overload reported by the service must be recognisable as a failure worth retrying.
  Invoker busy(Opts(Fake("cat > /dev/null\ncat \"$d/../out.txt\"\nexit 1\n")));
  EXPECT_THAT(busy.InvokeStream(base::Context::Background(), Req(), nullptr).error,
              ErrorIs(&inv::kErrRetryableInterruption));

  WriteFileOrDie(
      dir_.Join("out.txt"),
      R"({"type":"result","is_error":true,"api_error_status":401,"result":"Invalid API key · Fix external API key"})"
      "\n");
  Invoker refused(Opts(Fake("cat > /dev/null\ncat \"$d/../out.txt\"\nexit 1\n")));
  inv::Request req = Req();
  // The provider named by the error comes from the request; the CLI's output does not mention it.
  req.provider = "anthropic";
  for (bool stream : {true, false}) {
    inv::Outcome out = stream ? refused.InvokeStream(base::Context::Background(), req, nullptr)
                              : refused.Invoke(base::Context::Background(), req);
    EXPECT_TRUE(inv::IsAuthError(out.error)) << out.error.Message();
    EXPECT_EQ(inv::AuthErrorProvider(out.error), "anthropic");
  }
}

// The script writes 70,000 x's and "the end", 70,007 bytes. The last 65,536 are kept, so 65,529
// x's and the ending remain; with the 12-character marker in front the field holds 65,548.
TEST_F(InvokerTest, KeepsTheTailOfStandardError) {
  Invoker invoker(
      Opts(Fake("cat > /dev/null\nhead -c 70000 /dev/zero | tr '\\0' x >&2\nprintf 'the end' >&2\nexit 2\n")));
  inv::Outcome out = invoker.InvokeStream(base::Context::Background(), Req(), nullptr);
  EXPECT_THAT(out.error, ErrorHasSubstr("invokers/claude: exit status 2 (stderr: [truncated] xxx"));
  EXPECT_THAT(out.error, ErrorHasSubstr("xxxthe end)"));
  EXPECT_EQ(out.response.raw_stderr.size(), std::string("[truncated] ").size() + 64 * 1024);
  EXPECT_TRUE(out.response.raw_stderr.starts_with("[truncated] x"));
}

TEST_F(InvokerTest, OutputLeftOpenByAGrandchildIsAbandoned) {
  // The background sleep inherits standard output, so the pipe stays open after the script exits
  // and end of file does not come.
  Invoker invoker(Opts(Fake(R"(cat > /dev/null
printf '%s\n' '{"type":"result","result":"finished","session_id":"s"}'
sleep 600 &
echo $! > "$d/grandchild"
)")));
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream);
    // The wait for the pipe is given up by a timer on the fake clock, so a plain call would block
    // here until the sleep ends.
    inv::Outcome out = WithTicking([&] {
      return stream ? invoker.InvokeStream(base::Context::Background(), Req(), nullptr)
                    : invoker.Invoke(base::Context::Background(), Req());
    });
    EXPECT_THAT(out.error, IsOk());
    EXPECT_EQ(out.response.text, "finished");
    ::kill(std::stoi(Rec("grandchild")), SIGKILL);
  }
}

// The living (not zombie) members of process group `pgid`, from /proc.
std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  // Without /proc the result is empty, the same as for a group with no living members.
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    // Process folders have numeric names; the other entries in /proc are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process can vanish between the listing and this read; it then counts as gone.
    if (!std::getline(f, line) || line.rfind(')') == std::string::npos) continue;
    // The command name stands in brackets and may itself hold spaces or ")", so parsing starts
    // after the last ")". From "42 (a b) S 1 40" the rest is "S 1 40": state S, parent 1, group
    // 40.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (state != 'Z' && pgrp == pgid) out.push_back(std::stoi(e->d_name));
  }
  closedir(d);
  return out;
}

// Covers a CLI that stays, or leaves a job behind, after its output has ended. The turn must end
// soon with the right outcome, and its process group must be empty afterwards.
TEST_F(InvokerTest, ACLIThatLingersAfterItsOutputIsStoppedWithItsGroup) {
  constexpr std::string_view kResult = R"(printf '%s\n' '{"type":"result","result":"all done","session_id":"s"}')";
  // A job in the CLI's group that shrugs off SIGTERM, so only the SIGKILL ends it.
  constexpr std::string_view kStubbornJob = "sh -c 'trap \"\" TERM; sleep 300' >/dev/null 2>&1 &\n";
  // The CLI's output is over; it only stays.
  const std::string kLinger = "touch \"$d/lingering\"\nsleep 300\n";
  struct Case {
    std::string name;
    std::string body;
    std::string want_text;   // the reply of a completed turn
    std::string want_error;  // a part of the failed turn's error
  };
  // A result line makes the turn a success even if the CLI then has to be stopped. Output that
  // closes without a result makes it a failure that names the stop.
  const Case cases[] = {
      {"a result line, then the CLI stays", "cat > /dev/null\n" + std::string(kResult) + "\n" + kLinger, "all done",
       ""},
      {"standard output closed without a result, then the CLI stays", "cat > /dev/null\nexec >&-\n" + kLinger, "",
       "; the CLI did not exit after its output ended and was stopped"},
      {"a job left in its group, then a normal exit",
       "cat > /dev/null\n" + std::string(kStubbornJob) + std::string(kResult) + "\nexit 0\n", "all done", ""},
      {"a result line, a stubborn job, then the CLI stays",
       "cat > /dev/null\n" + std::string(kStubbornJob) + std::string(kResult) + "\n" + kLinger, "all done", ""},
  };
  for (bool stream : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stream ? "streamed: " : "one-shot: ") + c.name);
      std::filesystem::remove_all(dir_.Join("rec"));
      Invoker invoker(Opts(Fake(c.body)));
      auto f = std::async(std::launch::async, [&] {
        return stream ? invoker.InvokeStream(base::Context::Background(), Req(), nullptr)
                      : invoker.Invoke(base::Context::Background(), Req());
      });
      // Time runs on once the CLI lingers and its exit grace is armed.
      base::Duration lingered{0};
      for (int i = 0; i < 3000 && f.wait_for(10ms) != std::future_status::ready; ++i) {
        // Time stands still until the script has finished its output and a timer is waiting, so
        // the ticks counted here are spent on lingering alone. The job row that exits normally
        // does not create the file, so its turn must end without any fake time passing.
        if (!std::filesystem::exists(dir_.Join("rec/lingering")) || clock_.PendingTimers() == 0) continue;
        clock_.Advance(100ms);
        lingered += 100ms;
      }
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      inv::Outcome out = f.get();
      // Measured in fake time, so a slow machine does not affect it.
      EXPECT_LE(lingered, 8s) << "the turn was held past its output";
      if (c.want_error.empty()) {
        EXPECT_THAT(out.error, IsOk());
        EXPECT_EQ(out.response.text, c.want_text);
      } else {
        EXPECT_THAT(out.error, ErrorHasSubstr(c.want_error));
      }
      // The group's SIGKILL comes 2 s after its SIGTERM.
      clock_.Advance(2s);
      // The script's own pid serves as the group's id, which holds because the CLI is started as
      // the leader of its own group.
      pid_t group = std::stoi(Rec("pid"));
      std::vector<pid_t> left = LiveGroupMembers(group);
      // Signals take effect in real time, so the group gets up to 2 s to disappear.
      for (int i = 0; i < 200 && !left.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        left = LiveGroupMembers(group);
      }
      EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left) << " still in group " << group;
      // Clears up after a failed check so that no job outlives the test; a negative pid addresses
      // the whole group.
      if (!left.empty()) ::kill(-group, SIGKILL);
    }
}

// Failures that must surface before the script runs: incomplete requests, a missing binary, pipes
// that cannot be made and an unusable home.
TEST_F(InvokerTest, RefusedBeforeStart) {
  Invoker invoker(Opts(Fake(kAnswerOK)));
  inv::Request no_model = Req();
  no_model.model.clear();
  EXPECT_THAT(invoker.Invoke(base::Context::Background(), no_model).error, ErrorText("invokers/claude: empty Model"));
  inv::Request no_prompt = Req();
  no_prompt.prompt.clear();
  EXPECT_THAT(invoker.InvokeStream(base::Context::Background(), no_prompt, nullptr).error,
              ErrorText("invokers/claude: empty Prompt"));
  // The script writes this record at its very start, so an empty one proves it was not started.
  EXPECT_EQ(Rec("argv"), "");

  Invoker missing(Opts("claude-not-installed-here"));
  inv::Outcome out = missing.InvokeStream(base::Context::Background(), Req(), nullptr);
  EXPECT_THAT(out.error, ErrorHasSubstr("invokers/claude: start: "));
  EXPECT_TRUE(inv::IsBinaryMissingError(out.error));

  // A streamed turn with a control channel names the pipe it could not make.
  inv::Request asks = Req();
  // The handler is there for its side effect: it gives the turn a control channel and with it a
  // standard input pipe, which the first case below makes fail.
  asks.permissions = [](const base::Context&, const inv::PermissionRequest&) {
    return base::Result<inv::PermissionDecision>(inv::PermissionDecision{"allow_once", ""});
  };
  // The number selects the pipe that fails: 0 for standard input, 1 for standard output, 2 for
  // standard error. The last is reported as a failed start, not under a pipe's name.
  for (auto [stream, want] : {std::pair{0, "invokers/claude: stdin pipe: pipe: too many open files"},
                              std::pair{1, "invokers/claude: stdout pipe: pipe: too many open files"},
                              std::pair{2, "invokers/claude: start: pipe: too many open files"}}) {
    base::process::internal::SetPipeFailureForTesting(stream, EMFILE);
    inv::Outcome failed = invoker.InvokeStream(base::Context::Background(), asks, nullptr);
    // The forced failure stays in effect until it is reset, so it is cleared before the check and
    // cannot reach a later start.
    base::process::internal::SetPipeFailureForTesting(-1, 0);
    EXPECT_THAT(failed.error, ErrorText(want));
  }
  EXPECT_EQ(Rec("argv"), "");

  // A plain file in place of the home folder makes creating anything beneath it fail, whatever
  // rights the test runs with.
  WriteFileOrDie(dir_.Join("not-a-folder"), "");
  base::testing::ScopedEnv bad_home("TARNWICK_HOME", dir_.Join("not-a-folder").c_str());
  EXPECT_THAT(invoker.Invoke(base::Context::Background(), Req()).error,
              ErrorHasSubstr("claude: prepare configuration home: mkdir"));
}

}  // namespace
}  // namespace platform::claude
