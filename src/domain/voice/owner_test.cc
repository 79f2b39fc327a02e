/*
 * Checks how the Owner reports and changes its speech models, working on a temporary folder that
 * holds the model folders and voice.json. Files are written straight to disk between calls,
 * because GetState reads them afresh, and each result is compared with what lies there. The Owner
 * gets neither a transcriber nor a fetcher, so dictation is left out and the downloads tried here
 * end in errors.
 */
#include "domain/voice/owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace domain::voice {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

class OwnerTest : public ::testing::Test {
 protected:
  // The callbacks capture this and look up dir_ and emitted_ when they are called. Both members
  // are declared after owner_, so no callback may run before the fixture is fully built.
  Owner owner_{
      OwnerOptions{.models_dir = [this]() -> base::Result<std::string> { return dir_.Join("models"); },
                   .state_path = [this]() -> base::Result<std::string> { return dir_.Join("state/voice.json"); },
                   .emit_models = [this](const State&) { ++emitted_; }}};
  // Writes the four files a model needs: three of 5 bytes, and tokens.txt. An empty tokens
  // argument makes a folder that is complete by its file names but does not count as installed.
  void Install(const std::string& folder, const std::string& tokens = "t") {
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}) {
      WriteFileOrDie(dir_.Join("models/" + folder + "/" + f), "12345");
    }
    WriteFileOrDie(dir_.Join("models/" + folder + "/tokens.txt"), tokens);
  }
  TempDir dir_;
  int emitted_ = 0;
};

TEST_F(OwnerTest, StateFollowsTheSettingsFileAndTheFolders) {
  auto st = owner_.GetState();
  ASSERT_THAT(st.error(), IsOk());
  // No voice.json exists yet: voice reads as off and the selection falls back to the default
  // model, without an error.
  EXPECT_FALSE(st->enabled);
  EXPECT_EQ(st->selected_model_id, "parakeet-tdt-0.6b-v2-int8");
  ASSERT_EQ(st->models.size(), 2u);
  EXPECT_EQ(st->models[1].languages.size(), 25u);
  EXPECT_EQ(st->models[0].download_bytes, 482468385);

  Install("sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8");
  WriteFileOrDie(dir_.Join("models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/extra/more.bin"), "xx");
  // An empty tokens.txt is no installed model, and no error either.
  Install("sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", "");
  st = owner_.GetState();
  ASSERT_THAT(st.error(), IsOk());
  EXPECT_FALSE(st->models[0].installed);
  EXPECT_EQ(st->models[0].installed_bytes, 0);
  EXPECT_TRUE(st->models[1].installed);
  // 15 is three model files of 5 bytes, 1 is the "t" in tokens.txt and 2 is extra/more.bin, so
  // files in subfolders count too, required or not.
  EXPECT_EQ(st->models[1].installed_bytes, 15 + 1 + 2);
  // The v2 folder also holds 15 bytes on disk, but adds nothing to the total because it is not
  // installed.
  EXPECT_EQ(st->installed_model_bytes, 18);

  // A model the catalog does not know reads as the default; bad JSON fails the state.
  WriteFileOrDie(dir_.Join("state/voice.json"), R"({"enabled":true,"modelId":"gone"})");
  st = owner_.GetState();
  EXPECT_TRUE(st->enabled);
  EXPECT_EQ(st->selected_model_id, "parakeet-tdt-0.6b-v2-int8");
  WriteFileOrDie(dir_.Join("state/voice.json"), "{");
  EXPECT_THAT(owner_.GetState().error(),
              ErrorText("load Voice settings: decode Voice settings: unexpected end of JSON input"));
}

TEST_F(OwnerTest, SettingsAndDeletion) {
  EXPECT_THAT(owner_.UpdateModelSettings(true, "").error(), ErrorText(R"(unknown Voice model "")"));
  EXPECT_THAT(owner_.DownloadModel(base::Context::Background(), "").error(), ErrorText(R"(unknown Voice model "")"));
  EXPECT_THAT(owner_.DeleteModel("x").error(), ErrorText(R"(unknown Voice model "x")"));
  auto st = owner_.UpdateModelSettings(true, "parakeet-tdt-0.6b-v3-int8");
  ASSERT_THAT(st.error(), IsOk());
  EXPECT_TRUE(st->enabled);
  EXPECT_EQ(st->selected_model_id, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_EQ(ReadFileOrDie(dir_.Join("state/voice.json")),
            "{\n  \"enabled\": true,\n  \"modelId\": \"parakeet-tdt-0.6b-v3-int8\"\n}");
  // The three refused calls above emitted nothing; the one saved change emitted once.
  EXPECT_EQ(emitted_, 1);

  // Without a fetcher nothing downloads, and the failure is shown for the selected model. A
  // build without the archives' digests (the default) refuses before that, and shows no failure.
  const bool verifiable = BuiltInCatalog().models[1].Downloadable();
  const std::string why = verifiable ? "Voice model downloader is unavailable"
                                     : "Voice model parakeet-tdt-0.6b-v3-int8 cannot be downloaded in this build: it "
                                       "has no archive checksum";
  EXPECT_THAT(owner_.DownloadModel(base::Context::Background(), "parakeet-tdt-0.6b-v3-int8").error(), ErrorText(why));
  EXPECT_EQ(owner_.GetState()->download_failure, verifiable ? why : "");
  EXPECT_EQ(owner_.GetState()->models[1].downloadable, verifiable);

  Install("sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8");
  EXPECT_TRUE(owner_.GetState()->models[1].installed);
  st = owner_.DeleteModel("parakeet-tdt-0.6b-v3-int8");
  ASSERT_THAT(st.error(), IsOk());
  EXPECT_FALSE(st->models[1].installed);
  // Deletion removes the folder but leaves the selection alone, so a selected model may be one
  // that is not installed.
  EXPECT_EQ(st->selected_model_id, "parakeet-tdt-0.6b-v3-int8");
  // Deleting a model that is not there is no error.
  EXPECT_THAT(owner_.DeleteModel("parakeet-tdt-0.6b-v3-int8").error(), IsOk());
}

}  // namespace
}  // namespace domain::voice
