/*
 * Runs the service against real Owners in a temporary directory, by two routes. Browser calls the
 * bound methods with a browser session's context and needs no host; Native posts JSON through the
 * window of a headless host, which StartHost must have started. Replies are often compared as JSON
 * text, so key names and the difference between null and empty are tested as well. The fixture's
 * destructor stops the host if one was started.
 */
#include "domain/inputsources/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/inputsources/ui/binding.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "platform/callorigin/callorigin.h"
#include "platform/imageasset/test_images.h"
#include "platform/webapp/assets/assets.h"
#include "platform/webapp/gui/headless.h"
#include "platform/webapp/host/host.h"

namespace domain::inputsources::ui {
namespace {

using base::json::Value;
using base::testing::IsOk;
namespace fs = std::filesystem;
namespace gui = platform::webapp::gui;
namespace host = platform::webapp::host;
namespace runtime = platform::webapp::runtime;
namespace httpmsg = platform::httpmsg;

class FakeProbe final : public VolumeProbe {
 public:
  // Gives the same answer for any path, so results do not depend on the disk of the machine. The
  // value is 1099511627776; the ULL suffix is needed because shifting a plain int by 40 is
  // undefined.
  base::Result<VolumeUsage> Inspect(const std::string&) const override { return VolumeUsage{"1:1", 1ULL << 40}; }
};

// Knows the single Profile p1. Tests may replace its owner to change what the service finds.
struct Profiles final : ProfileOwnerResolver {
  base::Result<std::shared_ptr<Owner>> ResolveInputSources(const std::string& id) override {
    if (id != "p1") return base::Error::New("profiles: Profile not found: " + id);
    // The aliasing constructor with an empty shared_ptr gives a pointer that owns nothing, so the
    // unique_ptr stays the sole owner. Replacing owner leaves pointers handed out earlier
    // dangling, so do it only between calls.
    return std::shared_ptr<Owner>(std::shared_ptr<Owner>(), owner.get());
  }
  std::unique_ptr<Owner> owner;
};

Value JSON(std::string_view text) { return MUST(base::json::Parse(text)); }
// Members come out in the order of their TW_JSON_FIELDS list without spaces, which the exact
// string comparisons below depend on.
std::string Text(const Value& v) { return MUST(base::json::Marshal(v)); }

class InputSourcesServiceTest : public ::testing::Test {
 protected:
  // HOME points into the temporary directory, which is why a file under user/ is displayed as
  // ~/pic.png.
  InputSourcesServiceTest()
      : home_env_("TARNWICK_HOME", tmp_.Join("home").c_str()), user_env_("HOME", tmp_.Join("user").c_str()) {
    fs::create_directories(tmp_.Join("home"));
    fs::create_directories(tmp_.Join("user"));
    // p1 gets its own directory; uploads for agent main end up in p1/output/main/uploads.
    profiles_.owner = MUST(Owner::OpenProfileOwner(nullptr, {"p1", tmp_.Join("p1")}, {&probe_, {}}));
    bound_ = InputSourcesBinding().For(service_);
  }
  ~InputSourcesServiceTest() override {
    // Quit makes Run return, and the thread must be joined before members are destroyed:
    // destroying a joinable std::thread ends the process.
    if (host_) {
      host_->app().Quit();
      loop_.join();
    }
  }

  void StartHost() {
    host::HostOptions options;
    options.services.push_back(InputSourcesBinding().For(service_));
    options.frontend = std::make_shared<platform::webapp::assets::MemoryTree>(
        std::map<std::string, std::string>{{"index.html", "<!doctype html><title>t</title>"}});
    options.version = "0.5.1";
    // The scope becomes the Profile ID of the event. The lambda uses drops_, which is declared
    // before host_ and so outlives it.
    options.file_drop = [this](const std::string& scope, const std::string& target,
                               const std::vector<std::string>& files) -> std::optional<runtime::Event> {
      return drops_.Event(scope, target, files);
    };
    // A headless application lets the host run without a display.
    options.new_application = [](gui::AppOptions ao) { return gui::NewHeadlessApplication(std::move(ao)); };
    host_ = MUST(host::Host::New(std::move(options)));
    // Run blocks until Quit, so it gets a thread of its own and its result is checked there.
    loop_ = std::thread([this] { EXPECT_THAT(host_->Run(), IsOk()); });
    // The window appears some time after Run starts. This polls up to 2500 times with 2 ms pauses,
    // about 5 seconds, and then gives up.
    for (int i = 0; i < 2500 && main() == nullptr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A failed ASSERT leaves only StartHost, not the test that called it.
    ASSERT_NE(main(), nullptr);
  }
  // Looks the window up through Invoke, because the application runs on the other thread. If
  // Invoke fails, w stays null, which the wait in StartHost takes as not there yet.
  gui::HeadlessWindow* main() {
    gui::Window* w = nullptr;
    (void)host_->app().Invoke([&] { w = host_->app().FindWindow("main"); });
    return gui::AsHeadless(w);
  }
  // A call from the window's page: the status and the parsed body.
  std::pair<int, Value> Native(const std::string& method, const std::string& request) {
    httpmsg::Request req;
    req.method = "POST";
    req.path = "/tarnwick/runtime";
    req.headers.Set("Content-Type", "application/json");
    // The request is spliced in as the single element of the inner args array, so it must be a
    // complete JSON object.
    req.body = R"({"object":0,"method":0,"args":{"callId":"c1","name":"inputsources.InputSourcesService.)" + method +
               R"(","args":[)" + request + "]}}";
    // Fetching through the window makes the call count as native, which PickExisting requires.
    httpmsg::Response resp = main()->Fetch(req);
    return {resp.status, JSON(resp.body)};
  }
  // A call of a Browser session through the bound method.
  base::Result<Value> Browser(const std::string& session, const std::string& method, const std::string& request) {
    // Session "x" becomes the caller "browser:x", the key under which the Owner keeps its uploads.
    base::Context ctx = platform::callorigin::WithBrowser(base::Context::Background(), session);
    // A bound method takes its arguments as a JSON array, hence the brackets around the one
    // request.
    for (auto& [name, m] : bound_.methods)
      if (name == method) return m(ctx, JSON("[" + request + "]"));
    return base::Error::New("no method " + method);
  }
  // Writes a real 4 by 4 image, so that the preview has something to recognise.
  std::string Png(const std::string& name) {
    std::string path = tmp_.Join("user/" + name);
    base::testing::WriteFileOrDie(path,
                                  platform::imageasset::testing::PNG(platform::imageasset::testing::Gradient(4, 4)));
    return path;
  }

  // Declaration order matters here. The temporary directory and the environment come before the
  // Owners, the probe before the Owners that hold its address, and the service before the adapter
  // that points at it; destruction runs in reverse.
  base::testing::TempDir tmp_;
  base::testing::ScopedEnv home_env_, user_env_;
  FakeProbe probe_;
  std::unique_ptr<Owner> global_ = Owner::OpenOwner(nullptr, {&probe_, {}});
  Profiles profiles_;
  ProfileOwners owners_{&profiles_, global_.get()};
  std::unique_ptr<referencedfiles::Manager> manager_ = referencedfiles::Manager::New();
  InputSourcesService service_{&owners_, manager_.get()};
  DropAdapter drops_{&service_};
  runtime::Service bound_;
  // Null until StartHost; the destructor uses that to tell whether there is a thread to join.
  std::unique_ptr<host::Host> host_;
  std::thread loop_;
};

// A browser's upload from Inspect to Acknowledge, through the bound methods, as two callers.
TEST_F(InputSourcesServiceTest, BrowserUploadsAreTheCallersOwn) {
  base::Result<Value> snap = Browser("x", "InspectUploads", R"({"profileId":"p1","agentId":"assistant"})");
  ASSERT_THAT(snap, IsOk());
  // 262144 bytes is 256 KiB.
  EXPECT_EQ(snap->Find("snapshot")->Find("maxChunkBytes")->as_int().value_or(0), 262144);
  EXPECT_TRUE(snap->Find("snapshot")->Find("uploadsAvailable")->as_bool());
  EXPECT_EQ(Text(*snap->Find("failure")), R"({"code":"","message":""})");

  // "aGVsbG8=" is "hello"; one slice covers a small file.
  std::string begin =
      R"({"profileId":"p1","batchId":"b","targetId":"composer","agentId":"main","files":[{"clientId":"c","kind":"file","name":"a.txt","size":5,"lastModifiedMs":1,"identitySlices":[{"offset":0,"bytes":"aGVsbG8="}]}]})";
  base::Result<Value> batch = Browser("x", "BeginUploads", begin);
  ASSERT_THAT(batch, IsOk());
  EXPECT_EQ(batch->Find("batch")->Find("profileId")->as_string(), "p1");
  std::string item = batch->Find("batch")->Find("items")->as_array()[0].Find("itemId")->as_string();
  // Nothing has been uploaded yet, so the source is an object of empty strings with a null
  // preview.
  EXPECT_EQ(Text(*batch->Find("batch")->Find("items")->as_array()[0].Find("source")),
            R"({"kind":"","path":"","displayPath":"","imagePreview":null})");
  // The same batch ID from another session is another selection; its chunk for x's item fails.
  base::Result<Value> other = Browser("y", "BeginUploads", begin);
  ASSERT_THAT(other, IsOk());
  EXPECT_NE(other->Find("batch")->Find("items")->as_array()[0].Find("itemId")->as_string(), item);
  base::Result<Value> stolen = Browser(
      "y", "AppendUploadChunk", R"({"profileId":"p1","itemId":")" + item + R"(","offset":0,"bytes":"aGVsbG8="})");
  // The call succeeds although the upload is refused: protocol refusals travel in the reply.
  ASSERT_THAT(stolen, IsOk());
  EXPECT_EQ(Text(*stolen->Find("failure")), R"({"code":"unknown-upload","message":"upload is not available"})");

  // The five bytes complete the declared size of 5, so a single chunk takes the item to ready.
  base::Result<Value> done = Browser("x", "AppendUploadChunk",
                                     R"({"profileId":"p1","itemId":")" + item + R"(","offset":0,"bytes":"aGVsbG8="})");
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->Find("item")->Find("state")->as_string(), "ready");
  // The expected path is made canonical because the temporary directory may itself be reached
  // through a symbolic link. canonical throws if the file does not exist, so this also shows that
  // it was written.
  EXPECT_EQ(done->Find("item")->Find("source")->Find("path")->as_string(),
            fs::canonical(tmp_.Join("p1/output/main/uploads/a.txt")).string());
  base::Result<Value> cancel = Browser("x", "CancelUpload", R"({"profileId":"p1","itemId":")" + item + R"("})");
  EXPECT_EQ(Text(*cancel),
            R"({"canceled":false,"failure":{"code":"canceled","message":"a ready Input source cannot be canceled"}})");
  base::Result<Value> ack = Browser("x", "AcknowledgeUpload", R"({"profileId":"p1","itemId":")" + item + R"("})");
  EXPECT_EQ(Text(*ack), R"({"acknowledged":true,"failure":{"code":"","message":""}})");
  // Acknowledging removed x's batch only; y's batch with the same batch ID is still listed.
  EXPECT_EQ(
      Browser("x", "InspectUploads", R"({"profileId":"p1"})")->Find("snapshot")->Find("batches")->as_array().size(),
      0u);
  EXPECT_EQ(
      Browser("y", "InspectUploads", R"({"profileId":"p1"})")->Find("snapshot")->Find("batches")->as_array().size(),
      1u);

  // The assistant's uploads are the global Owner's: no Profile ID in the batch.
  std::string assistant = begin;
  // The 6 characters are main with its two quotes. Searching with the quotes matches the whole
  // agentId value.
  assistant.replace(assistant.find("\"main\""), 6, "\"assistant\"");
  base::Result<Value> global = Browser("x", "BeginUploads", assistant);
  ASSERT_THAT(global, IsOk());
  // The request still names p1, but the reply carries the ID of the Owner that took the upload.
  EXPECT_EQ(global->Find("batch")->Find("profileId")->as_string(), "");
  EXPECT_TRUE(
      global_->HasUpload("browser:x", global->Find("batch")->Find("items")->as_array()[0].Find("itemId")->as_string()));

  // Owner and caller errors fail the call.
  EXPECT_EQ(Browser("x", "InspectUploads", R"({"profileId":"gone","agentId":"main"})").error().Message(),
            "profiles: Profile not found: gone");
  // Browser adds a session to each context, so the service is called directly here to leave the
  // caller out. The Owner lookup for p1 succeeds first, and CallerID then fails.
  base::Context nobody = base::Context::Background();
  EXPECT_THAT(service_.InspectUploads(nobody, {"p1", "main"}),
              base::testing::ErrorIs(&platform::callorigin::kErrOriginUnknown));
}

// A storage failure is logged with its cause and answered with one sentence.
TEST_F(InputSourcesServiceTest, StorageFailuresReadAlike) {
  fs::create_directories(tmp_.Join("p1-broken"));
  // The output directory is a link to a place outside the Profile's directory, which the Owner
  // does not accept.
  fs::create_directory_symlink(tmp_.Join("user"), tmp_.Join("p1-broken/output"));
  profiles_.owner = MUST(Owner::OpenProfileOwner(nullptr, {"p1", tmp_.Join("p1-broken")}, {&probe_, {}}));
  // Opening still succeeds and the cause is kept in startup_error, so the failure surfaces only
  // when the service calls the Owner.
  ASSERT_TRUE(profiles_.owner->startup_error());
  base::Result<Value> got = Browser("x", "InspectUploads", R"({"profileId":"p1","agentId":"main"})");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(Text(*got->Find("failure")),
            R"({"code":"filesystem-unavailable","message":"upload storage is temporarily unavailable; try again"})");
  // An error that is not a Failure gets the general code, while the next check shows that a
  // Failure with another code keeps its own words.
  EXPECT_EQ(ToInputSourceFailure(base::Error::New("disk on fire")).code, "filesystem-unavailable");
  EXPECT_EQ(ToInputSourceFailure(Fail(code::kSizeExceeded, "upload chunk exceeds the declared file size")).message,
            "upload chunk exceeds the declared file size");
}

TEST_F(InputSourcesServiceTest, PickExistingIsTheWindowsScriptedChooser) {
  StartHost();
  std::string png = Png("pic.png");
  fs::create_directories(tmp_.Join("user/docs"));
  // The scripted answers are used up in order, one per dialog: a file with a folder, a cancelled
  // dialog, an error, and a single folder.
  gui::ScriptOpenDialogs(&host_->app(),
                         {std::vector<std::string>{png, tmp_.Join("user/docs")}, std::vector<std::string>{},
                          base::Error::New("portal gone"), std::vector<std::string>{tmp_.Join("user/docs")}});
  // A browser session fails the whole call, unlike the blank target below, which is answered with
  // status 200 and a failure.
  base::Result<Value> browser = Browser("x", "PickExisting", R"({"profileId":"p1","targetId":"composer"})");
  EXPECT_THAT(browser, base::testing::ErrorIs(&platform::callorigin::kErrNativeRequired));
  auto [status, blank] = Native("PickExisting", R"({"profileId":"p1","targetId":"  "})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(
      Text(blank),
      R"({"inputSources":null,"failure":{"code":"invalid-request","message":"Input source target is required"}})");
  // Neither refused call opened a dialog, so the first scripted answer is still waiting for the
  // next call.
  EXPECT_TRUE(gui::OpenDialogsShown(&host_->app()).empty());

  auto [s1, picked] = Native("PickExisting", R"({"profileId":"p1","targetId":"composer"})");
  ASSERT_EQ(s1, 200) << Text(picked);
  const auto& sources = picked.Find("inputSources")->as_array();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].Find("displayPath")->as_string(), "~/pic.png");
  EXPECT_EQ(sources[0].Find("imagePreview")->Find("kind")->as_string(), "image");
  // The folder comes second, as in the script, and has no preview.
  EXPECT_TRUE(sources[1].Find("imagePreview")->is_null());
  EXPECT_EQ(sources[1].Find("kind")->as_string(), "folder");
  std::vector<runtime::OpenDialogOptions> shown = gui::OpenDialogsShown(&host_->app());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Choose Input sources");
  EXPECT_TRUE(shown[0].files && !shown[0].folders && shown[0].multiple && shown[0].create_folders);

  auto [s2, cancelled] = Native("PickExisting", R"({"profileId":"p1","targetId":"composer"})");
  // The empty scripted list means cancelled: no sources, and no failure either.
  EXPECT_EQ(Text(cancelled), R"({"inputSources":null,"failure":{"code":"","message":""}})");
  // The text "portal gone" goes to the log; the page sees only the general sentence.
  auto [s3, failed] = Native("PickExisting", R"({"profileId":"p1","targetId":"composer"})");
  EXPECT_EQ(
      Text(*failed.Find("failure")),
      R"({"code":"filesystem-unavailable","message":"Input source selection is temporarily unavailable; try again"})");
  // "Add folder…" asks the chooser for folders.
  auto [s4, folder] = Native("PickExisting", R"({"profileId":"p1","targetId":"composer","folders":true})");
  ASSERT_EQ(s4, 200) << Text(folder);
  ASSERT_EQ(folder.Find("inputSources")->as_array().size(), 1u);
  EXPECT_EQ(folder.Find("inputSources")->as_array()[0].Find("kind")->as_string(), "folder");
  shown = gui::OpenDialogsShown(&host_->app());
  // Four dialogs were shown in all, so index 3 is the one for folders.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_TRUE(!shown[3].files && shown[3].folders && shown[3].multiple);
}

TEST_F(InputSourcesServiceTest, DropsOnTheWindowBecomeOneEvent) {
  StartHost();
  std::string png = Png("drop.png");
  std::string sock = tmp_.Join("user/s.sock");
  // A Unix socket serves as a path that exists but is neither a file nor a folder.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // bind creates the socket's entry in the file system, and closing the descriptor does not remove
  // it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // One more than the limit of 20. The same path is repeated, so entries are counted, not distinct
  // files.
  std::vector<std::string> many(21, png);
  // The window is used inside Invoke, on the application's own loop, and the events are awaited
  // afterwards from the test's thread.
  ASSERT_THAT(host_->app().Invoke([&] {
    // The host passes these two attributes to the file_drop handler as scope and target, and they
    // return in the event as profileId and targetId.
    main()->SetDropTargetAttributes({{"data-input-source-scope", "p1"}, {"data-input-source-target", "task-form"}});
    main()->DropFiles(5, 5, many);
    // The image alone would be accepted, but the socket beside it refuses the whole drop.
    main()->DropFiles(5, 5, {png, sock});
    main()->DropFiles(5, 5, {png});
  }),
              IsOk());
  ::close(fd);
  // Each drop yields one event, refused or not, and the checks below expect them in the order of
  // the drops.
  ASSERT_TRUE(main()->WaitForEvents(3, 5000));
  std::vector<std::string> events = main()->Events();
  EXPECT_EQ(
      events[0],
      R"({"name":"input-sources:dropped","data":{"profileId":"p1","targetId":"task-form","inputSources":null,"failure":{"code":"too-many-items","message":"choose at most 20 Input sources"}}})");
  EXPECT_EQ(
      events[1],
      R"({"name":"input-sources:dropped","data":{"profileId":"p1","targetId":"task-form","inputSources":null,"failure":{"code":"invalid-request","message":"input source must be a file or folder"}}})");
  // Parsed rather than compared as text, since only the number of sources and the preview's name
  // matter here.
  Value last = JSON(events[2]);
  const auto& sources = last.Find("data")->Find("inputSources")->as_array();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Find("imagePreview")->Find("displayName")->as_string(), "drop.png");
}

}  // namespace
}  // namespace domain::inputsources::ui
