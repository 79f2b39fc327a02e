/*
 * Runs the client against a fake worker, a shell script whose behaviour is picked by the last name
 * of the model folder, and checks worker reuse, replies, failures and cancelling. The fixture
 * writes the script and names it in the environment variable, so requests start real processes and
 * go through real pipes. The cases then compare the returned text or error with the process id the
 * client reports, where 0 means that no worker is left. A separate test checks the path rules
 * directly, with the variable's value passed as an argument.
 */
#include "platform/voiceworker/client.h"

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/base64.h"
#include "base/context.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::voiceworker {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One fake worker for every case; the model folder's last name picks its behaviour.
constexpr std::string_view kFakeWorker = R"sh(#!/bin/sh
[ "$1" = "--model-dir" ] || exit 2
case "$2" in
  */echo*)
    while read -r line; do printf '{"text":"pid %s %s"}\n' "$$" "$(printf %s "$line" | base64 -w0)"; done ;;
  */silent) while read -r line; do echo '{}'; done ;;
  */refuse) while read -r line; do echo '{"error":"decode PCM: illegal base64 data"}'; done ;;
  */garbage) while read -r line; do echo 'not json'; done ;;
  */dies) echo "tarnwick-voice: model file encoder.int8.onnx: no such file or directory" >&2; exit 1 ;;
  */chatty)
    i=0; while [ $i -lt 2000 ]; do echo "tarnwick-voice: filler line number $i of the log" >&2; i=$((i+1)); done
    echo "tarnwick-voice: the last words" >&2; exit 1 ;;
  */hangs) while read -r line; do sleep 1000; done ;;
  */deaf) sleep 1000 ;;
esac
)sh";

// Member order matters: worker_ is built from dir_, and env_ from worker_. Destruction runs
// backwards, so client_ goes first, while the folder and the variable still exist.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(worker_, kFakeWorker);
    // The client takes just a regular file with an execute bit, so the script needs its mode
    // before the first request.
    ASSERT_EQ(::chmod(worker_.c_str(), 0755), 0);
  }
  // The script matches this path as text and does not open the folder, so a case needs no model
  // files.
  std::string Dir(std::string_view name) { return dir_.Join(name); }
  // Signal 0 delivers nothing and just asks whether the process exists. An exited child that was
  // not yet waited for still counts as existing, so a false result also shows that it was reaped.
  // The check for pid > 0 matters because kill(0, ...) addresses the caller's own process group.
  static bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  TempDir dir_;
  std::string worker_ = dir_.Join("bin/tarnwick-voice");
  ScopedEnv env_{"TARNWICK_VOICE_WORKER_PATH", worker_.c_str()};
  Client client_;
};

TEST_F(ClientTest, KeepsOneWorkerPerFolderAndReplacesItOnAChange) {
  base::Context ctx = base::Context::Background();
  auto first = client_.Transcribe(ctx, Dir("echo-a"), "\x01\x02", 16000);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  int pid = client_.WorkerPidForTesting();
  std::string prefix = "pid " + std::to_string(pid) + " ";
  // The script prints its own process id, so a matching prefix proves that the answer came from
  // the process the client reports.
  ASSERT_THAT(*first, StartsWith(prefix));
  // The script returns the request line in Base64, which keeps its quotes from breaking the JSON
  // reply. The bytes 01 02 are AQI= in padded Base64.
  EXPECT_EQ(base::Base64Decode(first->substr(prefix.size())).value_or(""),
            R"({"pcmBase64":"AQI=","sampleRate":16000})");
  auto second = client_.Transcribe(ctx, Dir("echo-a"), "ab", 16000);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(client_.WorkerPidForTesting(), pid);
  EXPECT_THAT(*second, StartsWith("pid " + std::to_string(pid)));

  ASSERT_TRUE(client_.Transcribe(ctx, Dir("echo-b"), "ab", 16000).ok());
  EXPECT_NE(client_.WorkerPidForTesting(), pid);
  // The old worker must be gone by the time the request for the new folder returns, not at some
  // later moment.
  EXPECT_FALSE(Alive(pid));
  EXPECT_THAT(client_.Close(), base::testing::IsOk());
  EXPECT_EQ(client_.WorkerPidForTesting(), 0);
}

TEST_F(ClientTest, Answers) {
  base::Context ctx = base::Context::Background();
  // A reply of {} has neither text nor error, so it is a success with an empty string.
  EXPECT_EQ(client_.Transcribe(ctx, Dir("silent"), "ab", 16000).value(), "");
  // A worker's own refusal is the request's error, and the worker stays.
  int pid = 0;
  EXPECT_THAT(client_.Transcribe(ctx, Dir("refuse"), "ab", 16000).error(),
              ErrorText("decode PCM: illegal base64 data"));
  pid = client_.WorkerPidForTesting();
  EXPECT_TRUE(Alive(pid));
  // An answer that is no JSON ends the worker.
  EXPECT_THAT(client_.Transcribe(ctx, Dir("garbage"), "ab", 16000).error(),
              ErrorHasSubstr("read local Voice worker: "));
  EXPECT_EQ(client_.WorkerPidForTesting(), 0);
}

TEST_F(ClientTest, AWorkerThatDiesReportsItsLog) {
  base::Context ctx = base::Context::Background();
  auto got = client_.Transcribe(ctx, Dir("dies"), "ab", 16000);
  ASSERT_FALSE(got.ok());
  // The write may already fail on the closed input, else the read sees the end with the log.
  std::string text = got.error().Message();
  EXPECT_TRUE(text.starts_with("local Voice worker stopped: tarnwick-voice: model file encoder.int8.onnx: "
                               "no such file or directory: ") ||
              text.starts_with("send local Voice audio: "))
      << text;
  EXPECT_EQ(client_.WorkerPidForTesting(), 0);
}

TEST_F(ClientTest, KeepsOnlyTheEndOfALongLog) {
  // The script logs 2000 lines of 48 to 51 bytes, about 100 KB, which is more than the 64 KiB that
  // are kept.
  auto got = client_.Transcribe(base::Context::Background(), Dir("chatty"), "ab", 16000);
  ASSERT_FALSE(got.ok());
  std::string text = got.error().Message();
  if (text.starts_with("send local Voice audio: ")) GTEST_SKIP() << "the worker was gone before the write";
  EXPECT_THAT(text, HasSubstr("tarnwick-voice: the last words: "));
  // The extra 200 bytes leave room for the words the client puts around the log.
  EXPECT_LE(text.size(), kStderrTailBytes + 200);
  // This text occurs in the first line of the log alone: "number 10 of" does not contain it. Its
  // absence shows that the beginning was dropped.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("number 0 of")));
}

TEST_F(ClientTest, CancelKillsTheWorkerAndTheNextRequestStartsAFreshOne) {
  // The two workers block a request in different places: "hangs" reads the line and then gives no
  // answer, while "deaf" does not read its input at all.
  for (std::string name : {"hangs", "deaf"}) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    int pid = 0;
    std::thread canceller([&, cancel = cancel] {
      // Polls for up to 500 x 10 ms, about 5 seconds, until the worker runs. The id is kept for
      // the check after the join, since the client reports 0 by then.
      for (int i = 0; i < 500 && (pid = client_.WorkerPidForTesting()) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Gives the request time to get from the started worker into its blocking write or read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    // The deaf worker never reads: a request bigger than the pipe holds the write itself.
    std::string pcm(name == "deaf" ? (4 << 20) : 2, 'x');
    auto got = client_.Transcribe(ctx, Dir(name), pcm, 16000);
    // Joining first makes it sound to read pid here, since the other thread wrote it.
    canceller.join();
    EXPECT_THAT(got.error(), ErrorIs(&base::kErrCanceled));
    EXPECT_FALSE(Alive(pid));
    EXPECT_EQ(client_.WorkerPidForTesting(), 0);
    // The same client must recover by itself: the cancelled request may not leave it unusable.
    EXPECT_TRUE(client_.Transcribe(base::Context::Background(), Dir("echo"), "ab", 16000).ok());
  }
}

TEST(WorkerPathTest, Rules) {
  TempDir dir;
  std::string program = dir.Join("app/tarnwick");
  WriteFileOrDie(program, "");
  WriteFileOrDie(dir.Join("plain"), "#!/bin/sh\n");
  ::chmod(dir.Join("plain").c_str(), 0644);
  EXPECT_THAT(internal::ResolveWorkerPathFrom(dir.Join("plain"), program).error(),
              ErrorText("local Voice worker " + dir.Join("plain") + " is not executable"));
  // A folder usually has execute bits too, so this case shows that the file must also be a regular
  // one.
  EXPECT_THAT(internal::ResolveWorkerPathFrom(dir.Join("app"), program).error(),
              ErrorText("local Voice worker " + dir.Join("app") + " is not executable"));
  EXPECT_THAT(internal::ResolveWorkerPathFrom("", program).error(),
              ErrorText("local Voice worker not found beside " + program));

  WriteFileOrDie(dir.Join("app/libexec/tarnwick-voice"), "#!/bin/sh\n");
  ::chmod(dir.Join("app/libexec/tarnwick-voice").c_str(), 0700);
  // Nothing lies directly beside the program yet, so the search goes on to libexec.
  EXPECT_EQ(internal::ResolveWorkerPathFrom("", program).value(), dir.Join("app/libexec/tarnwick-voice"));
  WriteFileOrDie(dir.Join("app/tarnwick-voice"), "#!/bin/sh\n");
  ::chmod(dir.Join("app/tarnwick-voice").c_str(), 0701);
  // Now both places hold a worker, and the one directly beside the program wins.
  EXPECT_EQ(internal::ResolveWorkerPathFrom("", program).value(), dir.Join("app/tarnwick-voice"));
  // The variable decides alone, even with a usable worker beside the program.
  EXPECT_THAT(internal::ResolveWorkerPathFrom(dir.Join("plain"), program).error(),
              ErrorText("local Voice worker " + dir.Join("plain") + " is not executable"));
}

}  // namespace
}  // namespace platform::voiceworker
