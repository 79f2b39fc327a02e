// The Services page as users meet it, in the real window (on a private Xvfb when no display is
// set) and in chromium, against the real Services Owner with real supervised processes, the web
// gateway and the Profiles and Agents services on a temporary home: Services of two Profiles by
// Group with names, a Group dragged before another, a static site started and opened from its
// link, its access switched to the tailnet and back, a program's output, and a bulk removal
// refused for a running Service and one removed meanwhile (two form errors), then done.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/agents_owners.h"
#include "app/tests/testing/chat_world.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/wait.h"
#include "domain/agents/ui/binding.h"
#include "domain/profiles/ui/binding.h"
#include "domain/services/services.h"
#include "domain/services/ui/binding.h"
#include "domain/services/web/gateway.h"
#include "platform/http/testing/client.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
namespace services = domain::services;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

struct ServicesWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment env{page_dir.Join("xdg")};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};
  AgentsUIOwners agent_owners{*chat.set};
  domain::agents::ui::AgentsService agents_service{&agent_owners, dispatcher.Emitter(),
                                                   [](const std::string&) { return base::Error(); }};
  platform::imageasset::UploadManager uploads;
  domain::profiles::ui::ProfilesService profiles_service{*chat.profiles, uploads, dispatcher.Emitter()};
  std::unique_ptr<services::Owner> owner;
  std::unique_ptr<services::web::Gateway> gateway;
  std::unique_ptr<services::ui::ServicesService> service;
  std::string site = chat.tmp.Join("site");
  std::string docs, worker, sketch, notebook;  // Service ids
  std::string web, backend;                    // Group ids of the default Profile
  std::mutex opened_mu;
  std::vector<std::string> opened;  // what the window asked the desktop's browser to open

  ServicesWorld() {
    MUST(chat.profiles->Create({.id = "research", .name = "Research Lab"}));
    base::testing::WriteFileOrDie(site + "/index.html", "<!doctype html><title>Docs</title><h1 id=v>first</h1>");
    std::filesystem::create_directories(chat.tmp.Join("work"));
    services::Options o;
    o.path = chat.home + "/state/services.json";
    o.launcher = {base::testing::BuildPath("src/app/tarnwick"), {"--tarnwick-service-supervisor"}};
    o.profile_root = [this](const std::string& id) -> base::Result<std::string> {
      return TRY(chat.profiles->Resolve(id)).root;
    };
    o.tailscale_status = [] { return std::pair<bool, std::string>(true, "desk.tail0.ts.net"); };
    owner = services::Owner::Open(std::move(o));
    web = MUST(owner->CreateGroup("default", "Web")).id;
    backend = MUST(owner->CreateGroup("default", "Backend")).id;

    services::Definition d;
    d.name = "Docs preview";
    d.static_path = site;
    d.directory = site;
    docs = MUST(owner->RegisterInGroup({"default", "main", false}, d, "Web")).registration.id;
    // With the tailnet on, a new web Service is reached there first; this one starts local.
    (void)MUST(owner->SetAccess({"", "", true}, docs, "local"));
    services::Definition w;
    w.name = "Worker queue";
    w.executable = "sh";
    w.arguments = std::vector<std::string>{"-c", "echo worker listening on the queue; exec sleep 60"};
    w.directory = chat.tmp.Join("work");
    worker = MUST(owner->RegisterInGroup({"default", "main", false}, w, "Backend")).registration.id;
    w.name = "Old sketch";
    sketch = MUST(owner->Register({"default", "main", false}, w)).registration.id;
    d.name = "Lab notebook";
    notebook = MUST(owner->Register({"research", "main", false}, d)).registration.id;
    gateway = services::web::Gateway::Start(services::web::Source::Of(*owner), nullptr, nullptr,
                                            {.poll = std::chrono::milliseconds(100)});
    service = std::make_unique<services::ui::ServicesService>(owner.get());
  }
  ~ServicesWorld() {
    gateway->Close();
    (void)owner->Close();
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::profiles::ui::ProfilesBinding().For(profiles_service));
    options.services.push_back(domain::agents::ui::AgentsBinding().For(agents_service));
    options.services.push_back(services::ui::ServicesBinding().For(*service));
    options.dispatcher = &dispatcher;
    options.open_external = [this](const std::string& url) {
      std::lock_guard lock(opened_mu);
      opened.push_back(url);
      return base::Error();
    };
    return options;
  }
  std::vector<std::string> GroupOrder() {
    std::vector<std::string> out;
    for (const auto& g : MUST(owner->Groups("default"))) out.push_back(g.name);
    return out;
  }
  services::Service Get(const std::string& id) { return MUST(owner->Get({"", "", true}, id)); }
  std::string MainName() const {
    auto record = MUST(base::json::Parse(base::testing::ReadFileOrDie(chat.home + "/agents/main/agent.json")));
    return record.Find("name")->as_string();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(opened_mu);
    return opened;
  }
};

// The status and body of the page as a browser loads it from the Service's browser port.
std::string Fetch(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return "";
  int port = std::stoi(url.substr(prefix.size()));
  platform::http::testing::Client c("127.0.0.1", port);
  platform::httpmsg::Request req;
  req.host = "127.0.0.1:" + std::to_string(port);
  auto resp = c.Do(req);
  if (!resp.ok()) return resp.error().Message();
  return std::to_string(resp->status) + " " + resp->body;
}

// The pid of the static server that serves `site`, 0 when none runs.
pid_t StaticServerOf(const std::string& site) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::ifstream f(e.path().string() + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmdline.find(std::string("--tarnwick-static-service") + '\0' + site + '\0') != std::string::npos) {
      return std::stoi(name);
    }
  }
  return 0;
}

constexpr char kServicesHelpers[] = R"(
window.__sp = {
  el(id) { return document.getElementById(id); },
  text(id) { const e = this.el(id); return e ? e.textContent : null; },
  type(id, v) { const e = this.el(id); e.value = v; e.dispatchEvent(new Event('input', {bubbles: true})); return 1; },
  pick(id, v) { const e = this.el(id); e.value = v; e.dispatchEvent(new Event('change', {bubbles: true})); return 1; },
  drag(from, to) {
    const dt = new DataTransfer();
    const fire = (el, type) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: dt}));
    const src = this.el(from), dst = this.el(to);
    fire(src, 'dragstart'); fire(dst, 'dragenter'); fire(dst, 'dragover'); fire(dst, 'drop'); fire(src, 'dragend');
    return 1;
  },
  groups(profile) {
    return [...document.querySelectorAll(`#services-profile-${profile} .services-group`)].map((g) => g.dataset.group || '-').join(',');
  },
  headings() { return [...document.querySelectorAll('.services-profile h2')].map((h) => h.textContent).join(','); },
};
1)";

TEST(ServicesPageTest, ManagesServicesOfEveryProfileInTheWindow) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  ServicesWorld world;
  const std::string& docs = world.docs;
  const std::string& worker = world.worker;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            pages::WindowPage page(h, window);
            auto text = [&](const std::string& id) { return "__sp.text('" + id + "')"; };
            auto body = [&] {
              return gui::testing::Eval(h.app(), window, "document.getElementById('content').innerText").value_or("?");
            };
            page.Open("services", "#services-service-" + docs);
            page.Run(kServicesHelpers);
            // Profiles and Agents by name, the Groups in their order, Ungrouped last.
            page.Wait("__sp.headings()", "\"Default,Research Lab\"");
            page.Wait(text("services-counts"), "\"4 Services\"");
            page.Wait("__sp.groups('default')", "\"" + world.web + "," + world.backend + ",-\"");
            page.Wait("__sp.el('services-service-" + docs + "').innerText.includes('by " + world.MainName() + " ·')",
                      "true");
            EXPECT_THAT(body(), Not(HasSubstr(docs)));

            // Backend dragged before Web.
            page.Run("__sp.drag('services-group-head-" + world.backend + "', 'services-group-head-" + world.web + "')");
            page.Wait("__sp.groups('default')", "\"" + world.backend + "," + world.web + ",-\"");
            EXPECT_EQ(world.GroupOrder(), (std::vector<std::string>{"Backend", "Web"}));
            page.Wait(text("services-status"), "\"Moved Backend.\"");

            // The static site starts and opens from its link in the desktop's browser.
            page.Click("#services-start-" + docs);
            page.Wait("__sp.el('services-state-" + docs + "')?.textContent", "\"Running\"");
            page.Wait("!!__sp.el('services-open-" + docs + "')", "true");
            {
              services::Service v = world.Get(docs);
              EXPECT_TRUE(v.open_ready) << v.open_url << " | " << v.open_problem << " | " << v.error << " | "
                                        << v.output;
            }
            page.Click("#services-open-" + docs);
            ASSERT_TRUE(base::testing::Eventually([&] { return !world.Opened().empty(); }, std::chrono::seconds(10)));
            const std::string url = world.Opened().front();
            EXPECT_EQ(url, world.Get(docs).open_url);
            std::string served;
            EXPECT_TRUE(base::testing::Eventually(
                [&] {
                  served = Fetch(url);
                  return served.rfind("200 ", 0) == 0;
                },
                std::chrono::seconds(10)))
                << served;
            EXPECT_THAT(served, HasSubstr("<h1 id=v>first</h1>"));

            // To the tailnet: no link while it cannot be reached there, the reason instead; back.
            page.Run("__sp.pick('services-access-" + docs + "', 'tailscale')");
            page.Wait("__sp.el('services-access-" + docs + "').value", "\"tailscale\"");
            page.Wait("!__sp.el('services-open-" + docs + "') && !!__sp.el('services-open-problem-" + docs + "')",
                      "true");
            EXPECT_EQ(world.Get(docs).registration.access, "tailscale");
            page.Screenshot("services-page-tailnet");
            page.Run("__sp.pick('services-access-" + docs + "', 'local')");
            page.Wait("!!__sp.el('services-open-" + docs + "')", "true");

            // A program's output.
            page.Click("#services-start-" + worker);
            page.Wait("__sp.el('services-state-" + worker + "')?.textContent", "\"Running\"");
            page.Click("#services-output-" + worker);
            page.Wait("(__sp.text('services-output-text') ?? '').includes('worker listening on the queue')", "true");

            // Two selected, one running and one removed meanwhile: two form errors, nothing removed.
            page.Click("#services-select-" + worker);
            page.Click("#services-select-" + world.sketch);
            page.Wait(text("services-bulk-count"), "\"2 Services selected\"");
            ASSERT_THAT(world.owner->Remove({"", "", true}, world.sketch), IsOk());
            page.Click("#services-remove-selected");
            page.Wait("__sp.el('services-bulk-errors')?.children.length ?? 0", "2");
            page.Wait(
                "__sp.text('services-bulk-errors').includes('Worker queue is running. Stop it before removing it.')",
                "true");
            page.Wait(
                "__sp.text('services-bulk-errors').includes('A selected Service no longer exists or isn\\'t "
                "available.')",
                "true");
            EXPECT_EQ(world.Get(worker).state, "running");
            page.Screenshot("services-page");

            // Stopped, the two still selected go.
            page.Click("#services-stop-" + worker);
            page.Wait("__sp.el('services-state-" + worker + "')?.textContent", "\"Stopped\"");
            page.Click("#services-select-" + world.notebook);
            page.Wait(text("services-bulk-count"), "\"2 Services selected\"");
            page.Click("#services-remove-selected");
            page.Wait(text("services-status"), "\"Removed 2 Services.\"");
            page.Wait("!__sp.el('services-service-" + worker + "') && !__sp.el('services-profile-research')", "true");
            EXPECT_EQ(world.owner->List({"", "", true}).size(), 1u);

            // The static site's server killed from outside: the page says by which signal.
            const pid_t server = StaticServerOf(world.site);
            ASSERT_GT(server, 0);
            ASSERT_EQ(::kill(server, SIGKILL), 0);
            page.Wait("__sp.el('services-state-" + docs + "')?.textContent", "\"Stopped by signal 9 (killed)\"");
          }),
      IsOk());
}

// Service Groups from the page: a Group made, a Service dragged into it, the Group renamed, a
// damaged Group repaired by a rename, a Service taken out of its Group through its menu, and the
// Group deleted (its Service Ungrouped and still registered); in chromium the menu files a
// Service into a new Group, which is then deleted.
TEST(ServicesPageTest, GroupsAreMadeFilledRenamedAndDeletedInTheWindowAndInChromium) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  ServicesWorld world;
  const auto group_named = [&](const std::string& name) {
    for (const auto& g : MUST(world.owner->Groups("default")))
      if (g.name == name) return g.id;
    return std::string();
  };
  const auto group_of = [&](const std::string& id) { return world.Get(id).registration.group; };
  // Backend's file lost its name.
  base::testing::WriteFileOrDie(world.chat.home + "/service-groups/" + world.backend + "/group.json",
                                "{\"id\": \"" + world.backend + "\", \"name\": \" \"}\n");
  pages::TailnetStandIn node;
  host::HostOptions options = world.Options();
  node.Serve(options);
  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](host::Host& h, gui::Window& window) {
            pages::WindowPage page(h, window);
            auto text = [&](const std::string& id) { return "__sp.text('" + id + "')"; };
            page.Open("services", "#services-service-" + world.sketch);
            page.Run(kServicesHelpers);

            // A Group made; a name already used is said at its field.
            page.Run("__sp.type('services-group-name-default', 'web')");
            page.Click("#services-group-create-default");
            page.Wait(text("services-group-error-default"),
                      "\"Another Service Group already uses this name. Choose another.\"");
            page.Run("__sp.type('services-group-name-default', 'Archive')");
            page.Click("#services-group-create-default");
            page.Wait(text("services-status"), "\"Created the Group Archive.\"");
            const std::string archive = group_named("Archive");
            ASSERT_FALSE(archive.empty());
            page.Wait("!!__sp.el('services-group-" + archive + "')", "true");

            // The sketch dragged into it.
            page.Run("__sp.drag('services-service-" + world.sketch + "', 'services-group-" + archive + "')");
            page.Wait(text("services-status"), "\"Moved Old sketch into Archive.\"");
            EXPECT_EQ(group_of(world.sketch), archive);
            page.Wait(
                "!!document.querySelector('#services-group-" + archive + " #services-service-" + world.sketch + "')",
                "true");

            // Renamed.
            page.Run("document.querySelector('#services-group-" + archive + " .services-group-rename').click()");
            page.Run("__sp.type('services-group-rename-name', 'Old things')");
            page.Click("#services-group-rename-save");
            page.Wait(text("services-status"), "\"Renamed the Group Archive to Old things.\"");
            EXPECT_EQ(group_named("Old things"), archive);

            // The damaged Group says so, its Service's menu names it (not Ungrouped, which could
            // then not be chosen), and the menu takes the Service out of it.
            page.Wait(
                "document.querySelector('#services-group-" + world.backend + " .services-group-rename')?.textContent",
                "\"Rename to repair\"");
            page.Screenshot("services-page-groups");
            const std::string worker_menu = "__sp.el('services-group-of-" + world.worker + "')";
            page.Wait("(m => [m.value, m.selectedOptions[0].textContent].join(' | '))(" + worker_menu + ")",
                      "\"" + world.backend + " | Damaged Group\"");
            page.Run("__sp.pick('services-group-of-" + world.worker + "', '')");
            page.Wait(text("services-status"), "\"Took Worker queue out of its Group.\"");
            EXPECT_EQ(group_of(world.worker), "");
            page.Run("document.querySelector('#services-group-" + world.backend + " .services-group-rename').click()");
            page.Run("__sp.type('services-group-rename-name', 'Backend')");
            page.Click("#services-group-rename-save");
            page.Wait(text("services-status"), "\"Repaired the Group Backend.\"");
            page.Wait(
                "document.querySelector('#services-group-" + world.backend + " .services-group-rename')?.textContent",
                "\"Rename\"");

            // Deleted: the sketch stays, Ungrouped.
            page.Run("document.querySelector('#services-group-" + archive + " .services-group-delete').click()");
            page.Wait(text("services-status"), "\"Deleted the Group Old things; its Services are Ungrouped.\"");
            page.Wait("!!__sp.el('services-group-" + archive + "')", "false");
            EXPECT_EQ(group_of(world.sketch), "");
            EXPECT_EQ(world.GroupOrder(), (std::vector<std::string>{"Web", "Backend"}));

            if (auto why = pages::ChromiumSkipReason()) {
              std::fprintf(stderr, "%s: the browser part is skipped\n", why->c_str());
              return;
            }
            ASSERT_NE(node.WaitForPort(), 0);
            pages::ScriptRun run = node.RunScript("src/app/tests/testdata/services_groups_page.js",
                                                  {world.sketch, pages::OutputPath("services-groups-chromium.png")});
            EXPECT_TRUE(run.passed()) << run.log;
            EXPECT_EQ(group_of(world.sketch), "");
            EXPECT_EQ(group_named("Drafts"), "");
            EXPECT_EQ(world.owner->List({"", "", true}).size(), 4u);
          }),
      IsOk());
}

// A remote browser: the same page in chromium, the site opened in a tab of its own, where it
// reloads itself when its file changes; the page fits the smallest window.
TEST(ServicesPageTest, ChromiumOpensTheSiteWhichReloadsWhenItsFileChanges) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  ServicesWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/services_page.js",
                                              {world.docs, world.worker, world.sketch, world.web, world.backend,
                                               world.site + "/index.html", pages::OutputPath("services-chromium.png")},
                                              std::chrono::seconds(150));
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  EXPECT_EQ(world.GroupOrder(), (std::vector<std::string>{"Backend", "Web"}));
  EXPECT_EQ(world.Get(world.docs).state, "running");
  EXPECT_EQ(world.Get(world.worker).state, "running");
  EXPECT_TRUE(world.Opened().empty());
}

}  // namespace
}  // namespace app
