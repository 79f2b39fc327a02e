// The Voice panel of Settings and dictation into the chat box, end to end: the page, the Voice
// service, the speech worker client and the real tarnwick-voice program, the model downloaded
// from a loopback HTTPS server. In the real window the microphone is WebKit's stand-in device,
// and the worker runs the real speech library on a tiny real model made at test time; in
// chromium the microphone plays a sentence espeak-ng spoke, the worker runs on a stand-in
// library that records what it is handed, and those samples are compared with that sentence
// resampled to 16 kHz.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "app/tests/testing/chat_world.h"
#include "app/voice.h"
#include "base/format.h"
#include "base/process/process.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/inputsources/ui/binding.h"
#include "domain/profiles/ui/binding.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "domain/remoteaccess/ui/binding.h"
#include "domain/settings/settings.h"
#include "domain/settings/ui/binding.h"
#include "domain/settings/ui/service.h"
#include "domain/storage/ui/binding.h"
#include "domain/storage/ui/service.h"
#include "domain/voice/test_support.h"
#include "domain/voice/ui/binding.h"
#include "domain/voice/ui/service.h"
#include "platform/http/server.h"
#include "platform/httpclient/testing/tls_server.h"
#include "platform/imageasset/uploads.h"
#include "platform/paths/paths.h"
#include "platform/voiceworker/testing/recorded.h"
#include "platform/voiceworker/testing/tiny_model.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace fs = std::filesystem;
namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
namespace voice = domain::voice;
using base::testing::IsOk;

// What the stand-in library answers for every decode, and what the chat box then shows.
constexpr char kCanned[] = "  dictated by the stand-in library \n";
constexpr char kShown[] = "dictated by the stand-in library";

// Serves the model archive; while `hold` is set a download stops half-way until released.
struct ModelServer {
  std::string body;
  std::atomic<bool> hold{false};
  base::Notification release;
  platform::httpclient::testing::TLSServer server{
      [this](platform::http::ResponseWriter& w, platform::http::Request& req) {
        if (req.path != "/model.tar.bz2") return platform::http::WriteText(w, 404, "no such model");
        w.headers().Set("Content-Length", std::to_string(body.size()));
        w.WriteHeader(200);
        if (!hold.load()) {
          (void)w.Write(body);
          return;
        }
        (void)w.Write(body.substr(0, body.size() / 2));
        (void)w.Flush();
        release.WaitFor(std::chrono::seconds(30));
      }};
  voice::testing::ArtifactFetcherOver fetcher{
      platform::voiceartifact::Client(server.Trusting(platform::voiceartifact::Client::DefaultHTTP()))};
};

// The speech library the worker runs on.
enum class Library {
  kStandIn,  // answers kCanned and records what it is handed
  kReal,     // the real one, on the tiny model
};

// The stand-in's model archive: the four model files and 2.4 MB that bzip2 cannot shrink
// much, so the panel has megabytes to count.
std::string StandInModelArchive() {
  std::string filler;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 2'400'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    filler.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[x % 36]);
  }
  return voice::testing::MakeArchive(
      R"([{"name":"tiny-model","type":"dir"},{"name":"tiny-model/encoder.int8.onnx","data":"enc"},
          {"name":"tiny-model/decoder.int8.onnx","data":"dec"},{"name":"tiny-model/joiner.int8.onnx","data":"join"},
          {"name":"tiny-model/tokens.txt","data":"a 0\n"},{"name":"tiny-model/weights.bin","data":")" +
      filler + R"("}])");
}

struct VoiceWorld {
  // The environment comes before the chat world, whose threads read it from their start: a
  // variable added while another thread reads the environment can move it under that reader,
  // which then crashes. It is restored once those threads have ended.
  base::testing::TempDir dir;
  pages::PageEnvironment env{dir.Join("xdg")};
  std::string worker = dir.Join("bin/tarnwick-voice");
  std::string record = dir.Join("received");
  base::testing::ScopedEnv worker_env{"TARNWICK_VOICE_WORKER_PATH", worker.c_str()};
  base::testing::ScopedEnv record_env{"FAKE_SHERPA_RECORD", record.c_str()};
  base::testing::ScopedEnv text_env{"FAKE_SHERPA_TEXT", kCanned};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};
  ModelServer models;
  WorkerTranscriber transcriber;
  domain::settings::Owner settings;
  platform::imageasset::UploadManager uploads;
  domain::settings::ui::SettingsService settings_service{settings, uploads, dispatcher.Emitter()};
  std::unique_ptr<domain::remoteaccess::Manager> remote_access =
      domain::remoteaccess::Manager::Open(chat.tmp.Join("state")).value;
  domain::remoteaccess::ui::RemoteAccessService remote_access_service{remote_access.get(), dispatcher.Emitter()};
  domain::storage::ui::StorageService storage;
  domain::profiles::ui::ProfilesService profiles_service{*chat.profiles, uploads, dispatcher.Emitter()};
  // The chat box's "+" asks about uploads as the page opens.
  domain::inputsources::ProfileOwners input_owners{chat.set.get(), chat.input_sources.get()};
  domain::inputsources::ui::InputSourcesService input_sources{&input_owners, chat.referenced_files.get()};
  std::unique_ptr<voice::ui::VoiceService> service;

  // `built_in`: the application's own catalog, as this build has it, instead of the test models.
  explicit VoiceWorld(Library library, bool built_in = false) {
    if (library == Library::kReal) {
      // The build's program with the real library beside it, and the tiny model with 2.4 MB
      // for the panel to count.
      fs::create_directories(dir.Join("bin"));
      fs::create_symlink(platform::voiceworker::testing::RealWorkerPath(), worker);
      auto archive = platform::voiceworker::testing::TinyModelArchive("tiny-model", 2'400'000);
      EXPECT_TRUE(archive.ok()) << archive.error().Message();
      models.body = archive.value_or("");
    } else {
      // The real program beside the stand-in library, found through its run-time search path.
      fs::create_directories(dir.Join("bin/lib"));
      fs::copy_file(base::testing::BuildPath("src/tarnwick-voice/tarnwick-voice"), worker);
      fs::copy_file(base::testing::BuildPath("src/tarnwick-voice/libtw_fake_sherpa.so"),
                    dir.Join("bin/lib/libsherpa-onnx-c-api.so"));
      models.body = StandInModelArchive();
    }
    voice::Catalog catalog;
    if (!built_in) {
      catalog = voice::testing::TinyCatalog(models.server.Origin() + "/model.tar.bz2", models.body, 8'000'000);
      catalog.models[1].model_name = "Other test model";
      catalog.models[1].description = "Its archive is not on the server.";
      catalog.models[1].languages = {"English", "German"};
    }
    service = std::make_unique<voice::ui::VoiceService>(voice::ui::VoiceServiceOptions{
        .transcriber = &transcriber,
        .fetcher = &models.fetcher,
        .models_dir = [] { return platform::paths::VoiceModelsDir(); },
        .state_path = [] { return platform::paths::VoiceStatePath(); },
        .emit = dispatcher.Emitter(),
        .catalog = std::move(catalog),
    });
  }
  ~VoiceWorld() {
    models.release.Notify();
    (void)service->ServiceShutdown();
  }

  host::HostOptions Options(bool mock_microphone) {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(domain::remoteaccess::ui::RemoteAccessBinding().For(remote_access_service));
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::settings::ui::SettingsBinding().For(settings_service));
    options.services.push_back(domain::profiles::ui::ProfilesBinding().For(profiles_service));
    options.services.push_back(domain::storage::ui::StorageBinding().For(storage));
    options.services.push_back(voice::ui::VoiceBinding().For(*service));
    options.services.push_back(domain::inputsources::ui::InputSourcesBinding().For(input_sources));
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    if (mock_microphone) {
      options.new_application = [](gui::AppOptions o) {
        o.mock_capture_devices = true;
        return gui::NewGtkApplication(std::move(o));
      };
    }
    return options;
  }

  // Every waveform the library was handed (partial decodes, then the final one), as
  // (sample rate, samples).
  std::vector<std::pair<int32_t, std::vector<float>>> Received() const {
    return platform::voiceworker::testing::RecordedWaveforms(record);
  }
};

constexpr char kHelpers[] = R"(
window.__vp = {
  el(id) { return document.getElementById(id); },
  text(id) { const e = this.el(id); return e ? e.textContent : null; },
  key(key, mods) {
    document.body.dispatchEvent(new KeyboardEvent('keydown', Object.assign({key, bubbles: true, cancelable: true}, mods || {})));
    return 1;
  },
};
1)";

// The dictation control's state (data-dictation: idle, starting, recording, finishing), its
// label and the error shown, as one text: "recording|Stop dictation|".
std::string DictationShown() {
  return "(__vp.el('chat-dictate')?.dataset.dictation ?? '') + '|' + __vp.text('chat-dictate') + '|' + "
         "(__vp.text('chat-dictation-error') ?? '')";
}

// The Voice panel from switching dictation on to a model that is ready, through a download
// shown with its progress and cancelled, a failed one and a whole one; then dictation in the
// chat box with the window-wide Ctrl+D, Enter and Escape, through the real worker and the real
// speech library.
TEST(VoicePageTest, DownloadsTheModelAndDictatesInTheWindow) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  if (auto why = platform::voiceworker::testing::RealLibrarySkipReason()) GTEST_SKIP() << *why;
  VoiceWorld world(Library::kReal);
  const std::string heard = platform::voiceworker::testing::kTinyModelText;
  auto box_holds = [](const std::string& text) {
    return std::pair<std::string, std::string>{"__vp.el('chat-body').value", base::json::Marshal(text).value_or("")};
  };
  // Outside the EXPECT_THAT below, so that every step reports its own line (inside a macro's
  // arguments each would report the macro's).
  auto drive = [&](host::Host& h, gui::Window& window) {
    pages::WindowPage page(h, window);
    auto text = [](const std::string& id) { return "__vp.text('" + id + "')"; };
    auto present = [](const std::string& id) { return "!!__vp.el('" + id + "')"; };
    // Dictation is off and no model is there: the shortcut says so where it was pressed, and its
    // link opens Settings on the Voice section.
    // The dictation control listens once the chat box's effects ran, which subscribe
    // to "voice:dictation" in the same step.
    const std::string listening = "window._tarnwick.listenerCount('voice:dictation')";
    page.Open("chat", "#chat-body");
    page.Run(kHelpers);
    page.Wait(listening, "1");
    page.Run("document.activeElement.blur(); __vp.key('d', {ctrlKey: true})");
    page.Wait(text("chat-dictation-unready"),
              "\"Dictation needs a speech model, and none is downloaded yet. Open Settings \u203a Voice\"");
    page.Wait(present("chat-page"), "true");
    page.Screenshot("chat-dictation-unready");
    page.Click("#chat-dictation-settings");
    page.Wait(present("settings-voice-section"), "true");
    page.Run(kHelpers);
    // The last section: brought as far up as the page goes, its heading in view.
    page.Screenshot("settings-voice-from-chat");
    page.Wait(
        "(t => t >= 0 && t + 60 < innerHeight ? 'in view' : t)(__vp.el('settings-voice-section')"
        ".getBoundingClientRect().top)",
        "\"in view\"");

    // The catalog, then dictation switched on: the selected model is not there yet.
    page.Wait("(document.querySelector('[data-model=tiny]')?.innerText ?? '').includes('Tiny test model')", "true");
    const std::string mb = std::to_string(std::llround(static_cast<double>(world.models.body.size()) / 1e6));
    page.Wait("document.querySelector('[data-model=tiny]').innerText.includes('Download " + mb + " MB')", "true");
    page.Click("#settings-voice-enabled");
    page.Wait(present("settings-voice-download"), "true");

    // A download in progress shows its phase, size and bar, and can be cancelled.
    world.models.hold = true;
    page.Click("#settings-voice-download");
    page.Wait("(__vp.el('settings-voice-progress')?.value ?? 0) >= 40", "true");
    page.Wait("/^Downloading \\d+% \\(\\d+ MB of " + mb + " MB\\)$/.test(" + text("settings-voice-phase") + ")",
              "true");
    page.Run("__vp.el('settings-voice-section').scrollIntoView()");
    page.Screenshot("voice-panel-downloading");
    page.Click("#settings-voice-cancel");
    page.Wait(present("settings-voice-download"), "true");
    world.models.hold = false;
    world.models.release.Notify();
    EXPECT_FALSE(fs::exists(world.chat.home + "/state/models/voice/tiny-model"));

    // Another model whose archive is missing: why, after "Download failed: ".
    page.Click("[data-model=other] input[type=radio]");
    page.Wait(text("settings-voice-download"), "\"Download Other\"");
    page.Click("#settings-voice-download");
    page.Wait("(" + text("settings-voice-failure") + " ?? '').startsWith('Download failed: ')", "true");

    // The whole download: ready, and the storage figures count the model.
    page.Click("[data-model=tiny] input[type=radio]");
    page.Wait(text("settings-voice-download"), "\"Download Tiny\"");
    page.Click("#settings-voice-download");
    page.Wait(text("settings-voice-ready"), "\"Tiny test model is ready for dictation.\"");
    page.Wait("Number(__vp.el('settings-storage-voice')?.dataset.bytes ?? 0) > 2000000", "true");
    page.Run("__vp.el('settings-voice-section').scrollIntoView()");
    page.Screenshot("voice-panel");

    // Ctrl+D anywhere in the window starts dictation; the library's transcript of the
    // microphone grows in the box.
    page.Open("chat", "#chat-body");
    page.Run(kHelpers);
    page.Wait(listening, "1");
    page.Fill("#chat-body", "Note:");
    page.Run("document.activeElement.blur(); __vp.key('d', {ctrlKey: true})");
    page.Wait(DictationShown(), "\"recording|Stop dictation|\"");
    auto [box, first] = box_holds("Note: " + heard);
    page.Wait(box, first);
    // Enter (the focus is not in the composer) finishes with the final transcript; nothing is
    // sent. The control reads "Dictate" while it finishes too, and ignores the shortcut then:
    // the next dictation starts once it is idle.
    page.Run("__vp.key('Enter')");
    page.Wait(DictationShown(), "\"idle|Dictate|\"");
    page.Wait(box, first);
    EXPECT_EQ(world.chat.fake.Calls(), 0);
    page.Screenshot("voice-dictation");

    // Escape cancels and puts back what the box held.
    page.Run("__vp.key('d', {metaKey: true})");
    page.Wait(DictationShown(), "\"recording|Stop dictation|\"");
    page.Wait(box, box_holds("Note: " + heard + " " + heard).second);
    page.Run("__vp.key('Escape')");
    page.Wait(DictationShown(), "\"idle|Dictate|\"");
    page.Wait(box, first);
  };
  EXPECT_THAT(pages::RunWindow(world.Options(true), drive), IsOk());
}

// The application's own catalog. A default build carries no archive digests, so neither model
// can be downloaded: each is marked in the catalog, the selected one says why instead of
// offering a download, and a download asked for anyway is refused before anything is fetched.
// A build given the digests offers the download.
TEST(VoicePageTest, TheBuiltInCatalogOffersOnlyDownloadsThatCanVerify) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  VoiceWorld world(Library::kStandIn, /*built_in=*/true);
  const voice::Catalog catalog = voice::BuiltInCatalog();
  const bool verifiable = catalog.models[0].Downloadable();
  auto drive = [&](host::Host& h, gui::Window& window) {
    pages::WindowPage page(h, window);
    page.Open("settings", "#settings-voice-section");
    page.Run(kHelpers);
    page.Wait(
        "(document.querySelector('[data-model=\"parakeet-tdt-0.6b-v2-int8\"]')?.innerText ?? '')"
        ".includes('Parakeet TDT 0.6B v2')",
        "true");
    page.Click("#settings-voice-enabled");
    page.Wait("!!__vp.el('settings-voice-selected')", "true");
    const std::string badges =
        "[...document.querySelectorAll('#settings-voice-models .badge')].map((b) => b.textContent).join('|')";
    if (verifiable) {
      page.Wait("__vp.text('settings-voice-download')", "\"Download English\"");
      page.Wait(badges, "\"\"");
    } else {
      page.Wait("__vp.text('settings-voice-unavailable')",
                "\"Parakeet TDT 0.6B v2 cannot be downloaded in this build: it carries no checksum to verify "
                "the download with.\"");
      page.Wait("!!__vp.el('settings-voice-download')", "false");
      page.Wait(badges, "\"Not in this build|Not in this build\"");
    }
    page.Run("__vp.el('settings-voice-section').scrollIntoView()");
    page.Screenshot(verifiable ? "voice-catalog-verifiable" : "voice-catalog-default-build");
  };
  EXPECT_THAT(pages::RunWindow(world.Options(false), drive), IsOk());
  if (!verifiable) {
    EXPECT_THAT(world.service->DownloadModel(base::Context::Background(), {.model_id = catalog.models[1].id}).error(),
                base::testing::ErrorText("Voice model parakeet-tdt-0.6b-v3-int8 cannot be downloaded in this build: "
                                         "it has no archive checksum"));
    EXPECT_EQ(world.models.fetcher.fetches(), 0);
    EXPECT_FALSE(fs::exists(world.chat.home + "/state/models/voice")) << "nothing was staged";
  }
}

base::Error RunTool(const std::string& tool, const std::vector<std::string>& args) {
  base::process::Command cmd;
  cmd.path = tool;
  cmd.args = args;
  cmd.env = base::process::CurrentEnviron();
  cmd.stderr_mode = base::process::Stdio::Capture(1 << 16);
  auto run = TRY(base::process::Run(base::Context::Background(), std::move(cmd)));
  if (!run.status.success()) return base::Errorf("{}: {}", tool, run.stderr_capture.data);
  return {};
}

// The root-mean-square level of every `width` samples.
std::vector<double> Envelope(const std::vector<float>& s, size_t width) {
  std::vector<double> out;
  for (size_t at = 0; at + width <= s.size(); at += width) {
    double sum = 0;
    for (size_t i = at; i < at + width; ++i) sum += static_cast<double>(s[i]) * s[i];
    out.push_back(std::sqrt(sum / static_cast<double>(width)));
  }
  return out;
}

// Where the sound is: the first and last window louder than a tenth of the loudest (a click of
// a sample or two does not count).
std::pair<size_t, size_t> Extent(const std::vector<double>& env) {
  double peak = 0;
  for (double v : env) peak = std::max(peak, v);
  size_t first = env.size(), last = 0;
  for (size_t i = 0; i < env.size(); ++i) {
    if (env[i] > peak / 10) {
      first = std::min(first, i);
      last = i;
    }
  }
  return {first, last};
}

// The Pearson correlation of `a` and `b` over the indexes both have, `b` shifted by `lag`.
double CorrelationAt(const std::vector<double>& a, const std::vector<double>& b, long lag) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    long j = static_cast<long>(i) + lag;
    if (j < 0 || j >= static_cast<long>(b.size())) continue;
    sa += a[i];
    sb += b[j];
    saa += a[i] * a[i];
    sbb += b[j] * b[j];
    sab += a[i] * b[j];
    ++n;
  }
  if (n < 20) return -1;
  double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : -1;
}

// Where `part` (windows of one envelope) lies best in `whole`, within `reach` windows of
// `near`: the index, and the correlation there.
std::pair<long, double> Locate(const std::vector<double>& part, const std::vector<double>& whole, long near,
                               long reach) {
  std::pair<long, double> best{near, -1};
  for (long at = near - reach; at <= near + reach; ++at) {
    double r = CorrelationAt(part, whole, at);
    if (r > best.second) best = {at, r};
  }
  return best;
}

// A remote browser: the panel and dictation in chromium, whose microphone plays a sentence
// espeak-ng spoke. What reached the library is that sentence at 16 kHz: as long, and with the
// same loudness over time.
TEST(VoicePageTest, ChromiumDictatesASpokenSentenceThroughTheWorker) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  for (const char* tool : {"espeak-ng", "sox"}) {
    if (!base::process::LookPath(tool).ok())
      GTEST_SKIP() << base::testing::MissingTool(std::string(tool) + " is not installed");
  }
  VoiceWorld world(Library::kStandIn);
  const std::string spoken = world.chat.tmp.Join("spoken.wav");
  const std::string padded = world.chat.tmp.Join("microphone.wav");
  const std::string reference = world.chat.tmp.Join("reference.raw");
  ASSERT_THAT(
      RunTool("espeak-ng",
              {"-w", spoken,
               "Dictation reaches the chat box through the speech worker, which hands every block of sound to the "
               "speech library and brings back the words it heard."}),
      IsOk());
  // Half a second of silence before (the microphone opens while the sound already plays) and
  // one after; the reference is the same sound at 16 kHz.
  ASSERT_THAT(RunTool("sox", {spoken, padded, "pad", "0.5", "1"}), IsOk());
  ASSERT_THAT(
      RunTool("sox", {padded, "-r", "16000", "-b", "16", "-e", "signed-integer", "-c", "1", "-t", "raw", reference}),
      IsOk());
  std::string raw = base::testing::ReadFileOrDie(reference);
  std::vector<float> want(raw.size() / 2);
  for (size_t i = 0; i < want.size(); ++i) {
    int16_t v = 0;
    std::memcpy(&v, raw.data() + 2 * i, 2);
    want[i] = static_cast<float>(v) / 32768.0f;
  }
  const int64_t play_ms = static_cast<int64_t>(want.size()) * 1000 / 16000;

  auto remote = pages::RemoteHost::Start(world.Options(false));
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run = (*remote)->RunScript(
      "src/app/tests/testdata/voice_page.js",
      {padded, std::to_string(play_ms), std::string(kShown), pages::OutputPath("voice-chromium.png")},
      std::chrono::seconds(150));
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();

  auto received = world.Received();
  ASSERT_FALSE(received.empty()) << run.log;
  const auto& [rate, got] = received.back();
  EXPECT_EQ(rate, 16000);
  // Envelopes of 2.5 ms: at 16 kHz 1 % of a sentence of some seconds is several windows.
  std::vector<double> got_env = Envelope(got, 40), want_env = Envelope(want, 40);
  auto [gf, gl] = Extent(got_env);
  auto [wf, wl] = Extent(want_env);
  ASSERT_LT(gf, gl) << "the library received silence";
  ASSERT_GT(wl - wf, 2000u) << "a sentence of some seconds";
  // Each second of the sentence is placed in the received sound on its own. The page reads the
  // track's own frames, so nothing is padded or dropped between the capture's clock and another;
  // a frame lost anyway (a capture device starved of time) would shift all that follows it,
  // while a wrong sample rate anywhere on the way stretches every second alike (44.1 against
  // 48 kHz: 8.8 %), so the typical distance between neighbouring seconds tells the two apart
  // where the length of the whole cannot.
  auto part = [&](size_t from, size_t n) {
    return std::vector<double>(want_env.begin() + static_cast<long>(from),
                               want_env.begin() + static_cast<long>(from + n));
  };
  const long shift = static_cast<long>(gf) - static_cast<long>(wf);
  std::vector<std::pair<long, double>> placed;
  for (size_t from = wf; from + 400 <= wl; from += 400) {
    placed.push_back(Locate(part(from, 400), got_env, static_cast<long>(from) + shift, 200));
  }
  ASSERT_GE(placed.size(), 4u) << "a sentence of some seconds";
  std::vector<double> fits, steps;
  for (size_t i = 0; i < placed.size(); ++i) {
    fits.push_back(placed[i].second);
    if (i > 0 && placed[i - 1].second > 0.5 && placed[i].second > 0.5) {
      steps.push_back(static_cast<double>(placed[i].first - placed[i - 1].first) / 400.0);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // The loudness follows the sentence second by second; samples of the wrong byte order would
  // not.
  const double r = median(fits);
  EXPECT_GT(r, 0.5) << "median correlation of the sentence's seconds";
  ASSERT_GE(steps.size(), 2u) << "too few seconds of the sentence were found in the sound";
  const double stretch = median(steps);
  EXPECT_NEAR(stretch, 1.0, 0.03) << "a second of the sentence lasts " << stretch << " s in the sound";
  // Dropped or padded frames change the whole length by a few per cent at most.
  const double got_len = static_cast<double>(placed.back().first - placed.front().first);
  const double want_len = static_cast<double>(400 * (placed.size() - 1));
  EXPECT_NEAR(got_len / want_len, 1.0, 0.15) << "sound " << got_len << " windows, spoken " << want_len;
  std::cout << fmt::format(
      "received {} samples; the sentence spans {} of {} windows of 2.5 ms; a second lasts {:.3f} s; median "
      "correlation {:.3f}\n",
      got.size(), got_len, want_len, stretch, r);
}

}  // namespace
}  // namespace app
