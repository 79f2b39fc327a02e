/*
 * Drives VoiceService as the web UI would, with a transcriber that answers with byte counts and an
 * emitter that records events. One test follows a dictation through accepted and refused chunks,
 * the other checks which events follow successful and failed model calls. The v2 model is
 * installed in a temporary folder beforehand, and no fetcher is given, so nothing is downloaded.
 */
#include "domain/voice/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/base64.h"
#include "base/testing/matchers.h"
#include "platform/webapp/runtime/service.h"
#include "base/testing/temp_dir.h"

namespace domain::voice::ui {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

// Answers with the number of bytes it was handed, which shows that decoded audio arrived, and
// counts the calls to Close.
class CountingTranscriber final : public Transcriber {
 public:
  base::Result<std::string> Transcribe(const base::Context&, const std::string&, std::string_view pcm,
                                       int64_t) override {
    return std::string("heard ") + std::to_string(pcm.size());
  }
  base::Error Close() override {
    ++closed;
    return {};
  }
  int closed = 0;
};

// The built-in catalog as a build given the archives' digests has it.
Catalog CatalogWithDigests() {
  // With a digest present, a download gets past the check for a missing checksum and reaches the
  // missing fetcher, which is the error the test wants. No archive is fetched, so the digest is
  // not compared with anything.
  Catalog c = BuiltInCatalog();
  for (ModelDefinition& m : c.models) m.archive_sha256 = std::string(64, '0');
  return c;
}

class VoiceServiceTest : public ::testing::Test {
 protected:
  // This body runs after service_ has been built, which is early enough because the model folders
  // are read at each call.
  VoiceServiceTest() {
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
      base::testing::WriteFileOrDie(dir_.Join("models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/") + f, "x");
    }
  }
  // Copies the names under the lock, since events may also come from the threads that decode in
  // the background.
  std::vector<std::string> Names() {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  base::testing::TempDir dir_;
  CountingTranscriber transcriber_;
  base::Mutex mu_;
  std::vector<platform::webapp::runtime::Event> events_ GUARDED_BY(mu_);
  // Declared last, so it is destroyed first: a decode that is still running may use transcriber_,
  // mu_ and events_ until the Owner has waited for it.
  VoiceService service_{
      VoiceServiceOptions{.transcriber = &transcriber_,
                          .models_dir = [this]() -> base::Result<std::string> { return dir_.Join("models"); },
                          .state_path = [this]() -> base::Result<std::string> { return dir_.Join("voice.json"); },
                          .emit = platform::webapp::runtime::Emitter([this](platform::webapp::runtime::Event e) {
                            base::MutexLock lock(mu_);
                            events_.push_back(std::move(e));
                          }),
                          .catalog = CatalogWithDigests()}};
};

TEST_F(VoiceServiceTest, ChunksAreBoundedAndDecodedBeforeTheOwnerSeesThem) {
  // The request names no model, and the dictation still starts.
  auto started = service_.StartDictation({});
  ASSERT_THAT(started.error(), IsOk());
  EXPECT_EQ(started->sample_rate, 16000);
  const std::string id = started->dictation_id;
  // The largest chunk allowed: 65536 bytes are 21845 full groups of three and one byte over, so
  // 21846 groups of 4 characters. One more character is refused below by its length, before any
  // decoding.
  std::string full = base::Base64Encode(std::string(65536, 'a'));
  ASSERT_EQ(full.size(), 87384u);
  EXPECT_THAT(service_.AppendDictation({id, 0, full}), IsOk());
  // Each refusal is the caller's mistake (answered 400), not a failure of the dictation.
  for (auto [chunk, text] : std::vector<std::pair<std::string, std::string>>{
           {full + "A", "Voice audio chunk exceeds 65536 bytes"},
           {"a*==", "decode Voice audio: illegal base64 data"},
       }) {
    base::Error err = service_.AppendDictation({id, 1, chunk});
    EXPECT_THAT(err, ErrorText(text));
    EXPECT_TRUE(base::Is(err, platform::webapp::runtime::kErrInvalidArguments)) << text;
  }
  // The refusals took no sequence number.
  EXPECT_THAT(service_.AppendDictation({id, 1, base::Base64Encode("ab")}), IsOk());
  auto text = service_.FinishDictation(base::Context::Background(), {id});
  ASSERT_THAT(text.error(), IsOk());
  // The number after the prefix is the size of the audio given to one decode, so it is left
  // unchecked.
  EXPECT_THAT(text->text, ::testing::StartsWith("heard "));
}

TEST_F(VoiceServiceTest, StorageChangesAreAnnouncedAfterSuccessOnly) {
  // Installed already: returns at once and still announces.
  ASSERT_THAT(service_.DownloadModel(base::Context::Background(), {"parakeet-tdt-0.6b-v2-int8"}).error(), IsOk());
  EXPECT_EQ(Names(), std::vector<std::string>{"voice:storage-changed"});
  // No downloader: the Owner's state goes out, no storage change.
  EXPECT_THAT(service_.DownloadModel(base::Context::Background(), {"parakeet-tdt-0.6b-v3-int8"}).error(),
              ErrorText("Voice model downloader is unavailable"));
  // Both states come from the Owner. The service returns at the error, before its own
  // announcement.
  EXPECT_EQ(Names(), (std::vector<std::string>{"voice:storage-changed", "voice:state", "voice:state"}));
  ASSERT_THAT(service_.DeleteModel({"parakeet-tdt-0.6b-v2-int8"}).error(), IsOk());
  // The service announces after the Owner's call has returned, so its event is the last one
  // whatever the Owner emitted meanwhile.
  EXPECT_EQ(Names().back(), "voice:storage-changed");
  EXPECT_THAT(service_.ServiceShutdown(), IsOk());
  EXPECT_EQ(transcriber_.closed, 1);
}

}  // namespace
}  // namespace domain::voice::ui
