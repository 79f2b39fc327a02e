/*
 * Drives Owner through whole dictations with a scripted transcriber and a clock that the tests
 * move by hand. Holding a transcriber call open lets a test add audio, finish or cancel at a known
 * point of a decode, and releasing it lets the background thread go on. Events arrive on that
 * thread, so the tests wait for a number of calls or events before they look at results. Only the
 * checks that a Finish is still waiting depend on a short real sleep.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/voice/owner.h"

namespace domain::voice {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;

// Answers by call number; while `hold` is set each call waits until it is released.
class FakeTranscriber final : public Transcriber {
 public:
  // Replaced by a test before its first audio is sent, as a decode thread reads it later. Call
  // numbers start at 0, whereas event revisions start at 1.
  std::function<base::Result<std::string>(size_t call, std::string_view pcm)> answer =
      [](size_t call, std::string_view) -> base::Result<std::string> { return "text" + std::to_string(call); };

  base::Result<std::string> Transcribe(const base::Context& ctx, const std::string& model_dir, std::string_view pcm,
                                       int64_t sample_rate) override {
    // Cancelling the context has to wake the wait below, or a cancelled call would stay held for
    // good. Being declared before the lock, this registration is destroyed only after the lock is
    // released.
    base::DoneCallback wake = ctx.done().OnDone([this] {
      base::MutexLock lock(mu_);
      cv_.SignalAll();
    });
    base::MutexLock lock(mu_);
    // The number of earlier calls is this call's index, so it must be read before the push.
    size_t call = sizes_.size();
    sizes_.push_back(pcm.size());
    EXPECT_EQ(sample_rate, 16000);
    // Wakes WaitCalls, which shares the condition variable with the held calls; hence SignalAll
    // rather than waking a single waiter.
    cv_.SignalAll();
    while (hold_ && released_ <= call && !ctx.done().IsDone()) cv_.Wait(mu_);
    // A cancelled call returns the context's error and never reaches the scripted answer.
    if (base::Error err = ctx.Err()) return err;
    return answer(call, pcm);
  }
  void Hold() {
    base::MutexLock lock(mu_);
    hold_ = true;
  }
  // Lets call number `call` (and those before it) return.
  void Release(size_t call) {
    base::MutexLock lock(mu_);
    // Release(0) frees only the first call, while Release(5) frees calls 0 to 5, including ones
    // that have not begun yet.
    released_ = call + 1;
    cv_.SignalAll();
  }
  // Returns once call n has begun, not when it has finished, so a held call counts.
  void WaitCalls(size_t n) {
    base::MutexLock lock(mu_);
    while (sizes_.size() < n) cv_.Wait(mu_);
  }
  std::vector<size_t> sizes() {
    base::MutexLock lock(mu_);
    return sizes_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<size_t> sizes_ GUARDED_BY(mu_);
  bool hold_ GUARDED_BY(mu_) = false;
  size_t released_ GUARDED_BY(mu_) = 0;
};

// Gives each test a models folder in which only the English model is installed. The one-byte files
// suffice because the file check asks for regular, non-empty files and does not read them.
class DictationTest : public ::testing::Test {
 protected:
  DictationTest() {
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
      base::testing::WriteFileOrDie(dir_.Join("models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/") + f, "x");
    }
  }
  std::string Start() {
    auto id = owner_.Start("");
    EXPECT_THAT(id.error(), IsOk());
    return id.ok() ? *id : "";
  }
  // Sends `bytes` of audio in chunks of `chunk`, continuing the sequence.
  void Send(const std::string& id, int64_t bytes, int64_t chunk = 32000) {
    // The last chunk may be shorter. Both sizes must be even, or Append refuses the audio.
    for (int64_t sent = 0; sent < bytes; sent += chunk) {
      ASSERT_THAT(owner_.Append(id, next_++, std::string(static_cast<size_t>(std::min(chunk, bytes - sent)), 'a')),
                  IsOk());
    }
  }
  // Blocks until n events have come and returns a copy, which later events do not change.
  std::vector<DictationEvent> WaitEvents(size_t n) {
    base::MutexLock lock(mu_);
    while (events_.size() < n) cv_.Wait(mu_);
    return events_;
  }

  base::testing::TempDir dir_;
  FakeTranscriber fake_;
  base::FakeClock clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<DictationEvent> events_ GUARDED_BY(mu_);
  // The sequence number of the next chunk. It runs on across dictations, so a test that sends
  // audio to a second one sets it back to 0.
  int64_t next_ = 0;
  // Declared last so that it is destroyed first, while the transcriber, the clock and the event
  // list that its callbacks use still exist.
  Owner owner_{OwnerOptions{.transcriber = &fake_,
                            .models_dir = [this]() -> base::Result<std::string> { return dir_.Join("models"); },
                            .state_path = [this]() -> base::Result<std::string> { return dir_.Join("voice.json"); },
                            .emit =
                                [this](const DictationEvent& e) {
                                  base::MutexLock lock(mu_);
                                  events_.push_back(e);
                                  cv_.SignalAll();
                                },
                            .clock = &clock_}};
};

// One second is 16000 samples of two bytes, or 32000 bytes. The first chunk stops one sample short
// at 31998 and starts nothing; the two bytes after it start the first decode.
TEST_F(DictationTest, ChunksAreCheckedAndADecodeFollowsEachSecond) {
  EXPECT_THAT(owner_.Start("parakeet-tdt-0.6b-v3-int8").error(),
              base::testing::ErrorHasSubstr("Voice model parakeet-tdt-0.6b-v3-int8 is not downloaded: "));
  std::string id = Start();
  EXPECT_THAT(owner_.Start("").error(), ErrorText("Voice dictation is already active"));
  EXPECT_THAT(owner_.Append(id, 0, ""), ErrorText("Voice audio must contain non-empty PCM16 samples"));
  EXPECT_THAT(owner_.Append(id, 0, "abc"), ErrorText("Voice audio must contain non-empty PCM16 samples"));
  EXPECT_THAT(owner_.Append("other", 0, "ab"), ErrorText("Voice dictation is no longer active"));
  // Before the first chunk the last sequence is -1, so only 0 is accepted.
  EXPECT_THAT(owner_.Append(id, 1, "ab"), ErrorText("Voice audio sequence 1 arrived after -1"));
  ASSERT_THAT(owner_.Append(id, 0, std::string(31998, 'a')), IsOk());
  EXPECT_THAT(owner_.Append(id, 0, "ab"), ErrorText("Voice audio sequence 0 arrived after 0"));
  EXPECT_TRUE(fake_.sizes().empty());
  ASSERT_THAT(owner_.Append(id, 1, "ab"), IsOk());
  auto events = WaitEvents(1);
  EXPECT_EQ(events[0].revision, 1);
  EXPECT_EQ(events[0].text, "text0");
  EXPECT_EQ(fake_.sizes(), std::vector<size_t>{32000});

  // Five minutes exactly are accepted, one chunk more is not.
  next_ = 2;
  Send(id, kDictationLimitBytes - 32000, 64000);
  // The sequence number has to be the right one here, because Append checks it before the length
  // limit.
  EXPECT_THAT(owner_.Append(id, next_, "ab"), ErrorText("Voice dictation exceeds five minutes"));
  EXPECT_THAT(owner_.Cancel(id), IsOk());
  EXPECT_THAT(owner_.Cancel(id), ErrorText("Voice dictation is no longer active"));
}

// Follows the audio through one partial and two committing decodes. Finish must not reach the
// fourth answer, "tail".
TEST_F(DictationTest, CommitsFifteenSecondsAndCommitsAgainWhatArrivedMeanwhile) {
  fake_.Hold();
  fake_.answer = [](size_t call, std::string_view) -> base::Result<std::string> {
    return std::vector<std::string>{"partial", "first", "second", "tail"}[call];
  };
  std::string id = Start();
  Send(id, 32000);  // decode 1, partial, held
  fake_.WaitCalls(1);
  // Call 0 still runs, so Append can only mark the commit as due; the decode starts when call 0
  // returns.
  Send(id, kCommitBytes - 32000);  // now due: a committing decode
  fake_.Release(0);
  fake_.WaitCalls(2);
  EXPECT_EQ(fake_.sizes()[1], static_cast<size_t>(kCommitBytes));
  Send(id, 64000);  // arrives during the commit: still sees the uncut audio
  fake_.Release(1);
  fake_.WaitCalls(3);
  // 64000 bytes alone would not be due for a commit. The request was made while the buffer still
  // held the audio being committed, and it stays in force after the cut.
  EXPECT_EQ(fake_.sizes()[2], 64000u);
  fake_.Release(2);
  auto events = WaitEvents(3);
  EXPECT_EQ(events[1].text, "first");
  EXPECT_EQ(events[2].revision, 3);
  EXPECT_EQ(events[2].text, "first second");
  // Nothing is left uncommitted, so Finish has nothing more to transcribe.
  auto text = owner_.Finish(base::Context::Background(), id);
  ASSERT_THAT(text.error(), IsOk());
  EXPECT_EQ(*text, "first second");
  EXPECT_EQ(fake_.sizes().size(), 3u);
}

// Call 0 is the live decode and call 1 the one made by Finish, whose blank answer brings the
// earlier partial text back.
TEST_F(DictationTest, FinishWaitsForTheRunningDecodeThenTranscribesTheRest) {
  fake_.Hold();
  fake_.answer = [](size_t call, std::string_view) -> base::Result<std::string> {
    return call == 0 ? "live words" : "  ";
  };
  std::string id = Start();
  Send(id, 32000);
  fake_.WaitCalls(1);
  base::Result<std::string> text = base::Error::New("not yet");
  std::thread finishing([&] { text = owner_.Finish(base::Context::Background(), id); });
  // Gives the other thread time to mark the dictation as finishing; the refused Append below
  // relies on that.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake_.sizes().size(), 1u);  // still waiting
  EXPECT_THAT(owner_.Append(id, next_, "ab"), ErrorText("Voice dictation is finishing"));
  fake_.Release(5);
  finishing.join();
  // The final transcription was empty, so the last partial text stands.
  ASSERT_THAT(text.error(), IsOk());
  EXPECT_EQ(*text, "live words");
  // A partial decode removes no audio, so Finish sends the same 32000 bytes again.
  EXPECT_EQ(fake_.sizes(), (std::vector<size_t>{32000, 32000}));

  // Without audio: empty text and no request.
  id = Start();
  EXPECT_EQ(owner_.Finish(base::Context::Background(), id).value(), "");
  EXPECT_EQ(fake_.sizes().size(), 2u);
}

TEST_F(DictationTest, CancelWhileFinishWaitsAndAFinishThatGivesUp) {
  fake_.Hold();
  std::string id = Start();
  Send(id, 32000);
  fake_.WaitCalls(1);
  // A Finish whose caller goes away leaves the dictation finishing.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so Finish gives up at its wait while the decode is still held.
  cancel();
  EXPECT_THAT(owner_.Finish(ctx, id).error(), ErrorIs(&base::kErrCanceled));
  EXPECT_THAT(owner_.Start("").error(), ErrorText("Voice dictation is already active"));
  base::Result<std::string> text = base::Error::New("not yet");
  std::thread finishing([&] { text = owner_.Finish(base::Context::Background(), id); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Cancelling the dictation's context frees the held call without any Release. Its Decode then
  // signals the waiting Finish, which finds the dictation gone.
  EXPECT_THAT(owner_.Cancel(id), IsOk());
  finishing.join();
  EXPECT_THAT(text.error(), ErrorText("Voice dictation is no longer active"));
}

// The second decode fails. Its event repeats the last good text next to the error, and it uses up
// revision 2, so the next success is revision 3.
TEST_F(DictationTest, AFailedDecodeReportsAndDictationGoesOn) {
  fake_.answer = [](size_t call, std::string_view) -> base::Result<std::string> {
    if (call == 1) return base::Error::New("worker trouble");
    return "words" + std::to_string(call);
  };
  std::string id = Start();
  Send(id, 32000);
  // Waiting between the sends keeps the decodes apart; otherwise two sends could merge into one
  // decode and shift the call numbers.
  WaitEvents(1);
  Send(id, 32000);
  auto events = WaitEvents(2);
  EXPECT_EQ(events[1].text, "words0");
  EXPECT_EQ(events[1].error, "worker trouble");
  Send(id, 32000);
  events = WaitEvents(3);
  EXPECT_EQ(events[2].revision, 3);
  EXPECT_EQ(events[2].text, "words2");
  EXPECT_EQ(events[2].error, "");
}

// The small chunks stay below one second of audio, so no decode plays a part. The chunk at 29
// seconds restarts the count: a Start at 58 is refused, one at 59 succeeds.
TEST_F(DictationTest, ADictationLeftAloneForThirtySecondsGivesWay) {
  std::string id = Start();
  Send(id, 2000, 2000);
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_THAT(owner_.Start("").error(), ErrorText("Voice dictation is already active"));
  Send(id, 2000, 2000);  // a chunk keeps it alive
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_THAT(owner_.Start("").error(), ErrorText("Voice dictation is already active"));
  clock_.Advance(std::chrono::seconds(1));
  std::string fresh = Start();
  EXPECT_NE(fresh, id);
  EXPECT_THAT(owner_.Append(id, next_, "ab"), ErrorText("Voice dictation is no longer active"));

  // A Finish in progress is no abandonment, however long it waits.
  fake_.Hold();
  // The new dictation expects its sequence to start at 0 again.
  next_ = 0;
  Send(fresh, 32000);
  fake_.WaitCalls(1);
  std::thread finishing([&] { (void)owner_.Finish(base::Context::Background(), fresh); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_THAT(owner_.Start("").error(), ErrorText("Voice dictation is already active"));
  // Covers both the held decode and the transcription that Finish makes afterwards.
  fake_.Release(5);
  finishing.join();
}

// A blank tail adds nothing, not even a separator.
TEST(JoinTranscriptTest, Table) {
  EXPECT_EQ(internal::JoinTranscript({}, "  "), "");
  EXPECT_EQ(internal::JoinTranscript({"a", "b"}, " c\n"), "a b c");
  EXPECT_EQ(internal::JoinTranscript({"a"}, ""), "a");
}

}  // namespace
}  // namespace domain::voice
