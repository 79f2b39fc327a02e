/*
 * Drives an Owner, the object that keeps registered Services, from outside: tests write or read
 * its registry file, call its methods under a Scope, and check the views, errors and files that
 * come back. Real shell commands run under the built program acting as supervisor, so run tests
 * poll until a state shows. Home gives a test its own folder and must outlive the Owner opened on
 * it. Health tests share a fake clock and a small HTTP server, while the kill tests re-run this
 * binary as a helper process and kill it.
 */
#include "domain/services/services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/format.h"
#include "base/process/process.h"
#include "base/testing/build_paths.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/services/internal.h"
#include "platform/formerrors/form_errors.h"

namespace domain::services {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::Eventually;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using namespace std::chrono_literals;

// The built program, found at run time: a path compiled in would tie the cached object to one
// build folder.
std::string Tarnwick() { return base::testing::BuildPath("src/app/tarnwick"); }

// The supervisor is the same built program, told by this flag to take that role. Home and the
// helper process both launch through it, so a run test needs the program to be built first.
platform::managedprocess::Launcher Supervisor() { return {Tarnwick(), {"--tarnwick-service-supervisor"}}; }

// Alice and Bob share the Profile "p1", so a difference between them comes from the Agent alone.
// kAll has its last field set and names neither Profile nor Agent; the tests use it to reach
// Services across Profiles, such as those of "p2".
const Scope kAlice{"p1", "alice", false};
const Scope kBob{"p1", "bob", false};
const Scope kAll{"", "", true};

// Two Home objects share nothing, which is why table tests make a fresh one per case. Just "work"
// is created up front; the registry's "state" folder starts out absent. Declare the Owner after
// its Home, so that it is destroyed while the folder still exists.
class Home {
 public:
  Home() { std::filesystem::create_directories(dir.Join("work")); }
  Options Opts() {
    Options o;
    o.path = dir.Join("state/services.json");
    o.launcher = Supervisor();
    // The lambda holds its own copy of the folder path, so the Options stay usable apart from this
    // Home. For "p1" it answers "<dir>/profiles/p1", the place where the group tests look for
    // their files.
    o.profile_root = [d = dir.path()](const std::string& id) -> base::Result<std::string> {
      return d + "/profiles/" + id;
    };
    return o;
  }
  // Calling this twice on one Home gives two Owners on the same file. Tests use the second to show
  // that what the first one saved loads back.
  std::unique_ptr<Owner> Open() { return Owner::Open(Opts()); }
  std::string Work() const { return dir.Join("work"); }
  std::string Registry() const { return dir.Join("state/services.json"); }
  // The trap is set before "ready" is printed, so that output proves SIGTERM will end the command
  // with exit code 0. The short sleeps matter because the shell runs its trap once the current
  // sleep is over, about 0.05 s at most. The port is mere data here: the command does not listen
  // on it, which leaves the port to the test.
  Definition Sleeper(const std::string& name, int64_t port = 0) const {
    Definition d;
    d.name = name;
    d.executable = "sh";
    d.arguments = std::vector<std::string>{"-c", "trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done"};
    d.directory = Work();
    d.port = port;
    return d;
  }
  TempDir dir;
};

// A free loopback port, closed again.
int64_t FreePort() { return MUST(ReservePort()); }

// Another program's listener on 127.0.0.1:port; -1 when it cannot be opened.
int Hold(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the bind succeed while old connections on the port are still in TIME_WAIT. A
  // port that another socket is listening on is still refused on Linux, so -1 does mean that the
  // port is taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and keeps the port taken until closing it. As the socket
  // listens, a connection is accepted by the kernel even if no one calls accept.
  return fd;
}

// The first port from `from` on that nothing holds now (wrapping as the Owner does): other
// tests of a parallel run may hold the hashed one.
int64_t FirstFree(int64_t from) {
  // The count n ends the search after 100 ports, and a step from 59999 goes to 20000. From 59998
  // with both last ports held, the ports tried are 59998, 59999, 20000.
  for (int64_t p = from, n = 0; n < 100; ++n, p = p == 59999 ? 20000 : p + 1) {
    int fd = Hold(p);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
  }
  return -1;
}

// --- the registry file ---

std::string Row(const std::string& id, const std::string& agent = "alice", const std::string& access = "",
                int64_t browser_port = 0, const std::string& dir = "/tmp", int64_t port = 0) {
  // The doubled braces are fmt's way to write one literal brace. The name is "s" plus the id, so
  // "a1" gives "sa1" and rows with different ids do not clash by name. The row has no "arguments"
  // key on purpose: other tests check how that absence is loaded and saved.
  return fmt::format(
      R"({{"id": "{}", "profileId": "p1", "agentId": "{}", "definition": {{"name": "s{}", "executable": "sh",)"
      R"( "directory": "{}", "port": {}}}, "browserPort": {}, "access": "{}"}})",
      id, agent, id, dir, port, browser_port, access);
}

// Damage has two degrees. If the file as a whole can't be used, nothing is listed; if single rows
// are bad, the good rows are still listed. In both, changes are refused and the file keeps its
// bytes, so a person can still repair it by hand.
TEST(Registry, DamagedFilesAreShownKeptAndNeverOverwritten) {
  constexpr std::string_view kInvalid =
      "Services registry is invalid. It has been preserved; repair state/services.json and restart Tarnwick.";
  constexpr std::string_view kQuarantine =
      "Some Service registrations are invalid and have been quarantined. Repair state/services.json and restart "
      "Tarnwick before changing registrations.";
  // Spaces between the brackets are legal JSON, so this is a well-formed empty list and its size,
  // over 4 MiB, is the one reason to refuse it.
  std::string big = "[" + std::string((4 << 20) - 1, ' ') + "]";
  std::string rows101 = "[";
  // The index as 32 hex digits gives distinct ids, so the rows are valid one by one and the count
  // of 101 is what breaks the limit of 100.
  for (int i = 0; i < 101; ++i) rows101 += (i ? "," : "") + Row(fmt::format("{:032x}", i));
  rows101 += "]";
  struct Case {
    const char* name;
    std::string content;
    std::string_view problem;
    std::vector<std::string> listed;
  };
  // In each quarantine case one thing is wrong with "a1", and "b2" is the control that must stay
  // visible. With duplicate ids both copies of "a1" go, since nothing tells which one is right.
  // The "Local" row has a port, so the spelling of its access value is what fails.
  const Case cases[] = {
      {"4 MiB + 1 byte", big + " ", kInvalid, {}},
      {"empty file", "", kInvalid, {}},
      {"an object", "{}", kInvalid, {}},
      {"trailing text", "[" + Row("a1") + "] x", kInvalid, {}},
      {"101 rows", rows101, kInvalid, {}},
      {"duplicate ids", "[" + Row("a1") + "," + Row("b2") + "," + Row("a1") + "]", kQuarantine, {"b2"}},
      {"empty agentId", "[" + Row("a1", "") + "," + Row("b2") + "]", kQuarantine, {"b2"}},
      {"access Local", "[" + Row("a1", "alice", "Local", 0, "/tmp", 8080) + "," + Row("b2") + "]", kQuarantine, {"b2"}},
      {"browserPort 80", "[" + Row("a1", "alice", "", 80) + "," + Row("b2") + "]", kQuarantine, {"b2"}},
      {"relative directory", "[" + Row("a1", "alice", "", 0, "tmp") + "," + Row("b2") + "]", kQuarantine, {"b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    WriteFileOrDie(h.Registry(), c.content);
    auto owner = h.Open();
    EXPECT_EQ(owner->Problem(), c.problem);
    std::vector<std::string> listed;
    // Comparing the ids as a whole list also catches a bad row that slipped through, not just a
    // good one that was lost.
    for (const Service& s : owner->List(kAll)) listed.push_back(s.registration.id);
    EXPECT_EQ(listed, c.listed);
    // Every change that would save is refused with the problem text.
    EXPECT_THAT(owner->Register(kAlice, h.Sleeper("new")).error(), ErrorText(std::string(c.problem)));
    // Files refused as a whole list no id, so the calls that need an existing Service run for the
    // quarantine cases alone.
    if (!c.listed.empty()) {
      std::string id = c.listed[0];
      EXPECT_THAT(owner->Update(kAll, id, {.name = "renamed"}).err, ErrorText(std::string(c.problem)));
      EXPECT_THAT(owner->Remove(kAll, id), ErrorText(std::string(c.problem)));
      EXPECT_THAT(owner->RemoveMany(kAll, {id}), ErrorText(std::string(c.problem)));
      // "b2" has no port, which elsewhere earns "Service does not expose a web server". Finding
      // the registry's problem here shows that it is checked ahead of the Service's own rules.
      EXPECT_THAT(owner->SetAccess(kAll, id, "local").error(), ErrorHasSubstr(std::string(c.problem)));
      EXPECT_THAT(owner->SetGroupNamed(kAll, id, "web").error(), ErrorText(std::string(c.problem)));
    }
    EXPECT_THAT(owner->PrepareProfileRemoval("p1").error(), ErrorText(std::string(c.problem)));
    // The comparison comes last, after the refused calls, so it covers both the loading and each
    // attempted change.
    EXPECT_EQ(ReadFileOrDie(h.Registry()), c.content);
  }
}

TEST(Registry, ReadsTheLimitsAndNull) {
  {
    Home h;
    std::string exact = "[" + Row("a1") + "]";
    // The padding goes in after "[", where JSON allows spaces. If the list takes n bytes, adding
    // 4,194,304 - n makes exactly 4 MiB, the largest size that is read.
    exact.insert(1, std::string((4 << 20) - exact.size(), ' '));
    ASSERT_EQ(exact.size(), 4u << 20);
    WriteFileOrDie(h.Registry(), exact);
    auto owner = h.Open();
    EXPECT_EQ(owner->Problem(), "");
    EXPECT_EQ(owner->List(kAll).size(), 1u);
  }
  {
    Home h;
    std::string rows = "[";
    for (int i = 0; i < 100; ++i) rows += (i ? "," : "") + Row(fmt::format("{:032x}", i));
    WriteFileOrDie(h.Registry(), rows + "]");
    auto owner = h.Open();
    EXPECT_EQ(owner->Problem(), "");
    EXPECT_EQ(owner->List(kAll).size(), 100u);
    // A file with 100 rows loads without a problem, but the registry is then full. The limit
    // allows 100 and refuses the next one, matching the 101-row file above.
    EXPECT_THAT(owner->Register(kAlice, h.Sleeper("one more")).error(),
                ErrorText("at most 100 Services may be registered"));
  }
  {
    Home h;
    // A literal null counts as an empty list, unlike an empty file, which is reported as damage.
    WriteFileOrDie(h.Registry(), "null");
    auto owner = h.Open();
    EXPECT_EQ(owner->Problem(), "");
    EXPECT_TRUE(owner->List(kAll).empty());
  }
}

TEST(Registry, DefaultsOfLoadedRowsReachTheFileWithTheNextSave) {
  Home h;
  // This row has a port but no access and no browser port, so the Owner has to fill in both, along
  // with the open path.
  std::string content = "[" + Row("a1", "alice", "", 0, "/tmp", 8080) + "]";
  WriteFileOrDie(h.Registry(), content);
  auto owner = h.Open();
  ASSERT_EQ(owner->Problem(), "");
  Service s = MUST(owner->Get(kAll, "a1"));
  EXPECT_EQ(s.registration.access, "local");
  EXPECT_EQ(s.registration.definition.open_path, "/");
  EXPECT_GE(s.registration.browser_port, 20000);
  // The defaults so far exist in memory alone; opening and reading did not touch the file. The
  // Register below triggers the save that writes the filled-in row out together with the new one.
  EXPECT_EQ(ReadFileOrDie(h.Registry()), content);
  // The loaded row kept its missing argument list as null until its definition changes.
  ASSERT_THAT(owner->Register(kAlice, h.Sleeper("web")).error(), IsOk());
  std::string saved = ReadFileOrDie(h.Registry());
  EXPECT_THAT(saved, ::testing::HasSubstr("\"arguments\": null"));
  EXPECT_THAT(saved, ::testing::HasSubstr("\"access\": \"local\""));
}

TEST(Registry, WrittenFileShape) {
  Home h;
  auto owner = h.Open();
  Service a = MUST(owner->Register(kAlice, h.Sleeper("a")));
  Service b = MUST(owner->Register(kAlice, h.Sleeper("b")));
  std::string text = ReadFileOrDie(h.Registry());
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, ::testing::StartsWith("[\n  {\n    \"id\": "));
  // Ids are not handed out in registration order, so the smaller of the two is worked out first.
  // Rows are written sorted by id, whichever Service was registered earlier.
  auto first = std::min(a.registration.id, b.registration.id);
  EXPECT_LT(text.find(first), text.find(std::max(a.registration.id, b.registration.id)));
  struct stat st;
  ASSERT_EQ(::stat(h.Registry().c_str(), &st), 0);
  // The file is readable and writable by its owner alone, and so is the folder made for it just
  // below. The mask 0777 drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h.dir.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // It loads back as it was.
  auto again = h.Open();
  EXPECT_EQ(again->Problem(), "");
  EXPECT_EQ(again->List(kAll).size(), 2u);
}

// The view the UI and the tools see: the registration's keys at the top level between
// "upstreamPort" and "state", and an argument list read as missing written as [].
TEST(Registry, ServiceViewShape) {
  // The view is built by hand, without an Owner, so the expected text depends on the JSON mapping
  // alone. Fields left at their defaults are part of the check: the state reads "stopped" and the
  // health "unknown".
  Service s;
  s.upstream_port = 8080;
  s.registration = {.id = "a1",
                    .profile_id = "p1",
                    .agent_id = "main",
                    .definition = {.name = "web",
                                   .executable = "npm",
                                   .directory = "/w",
                                   .port = 8080,
                                   .open_path = "/",
                                   .health_check = CheckCommand{.executable = "curl"}},
                    .browser_port = 20001,
                    .access = "local",
                    .group = "g1"};
  s.exit_code = 3;
  // The whole string is compared, so the order of the keys is fixed as well as their values. Both
  // absent argument lists come out as [], and the unset group of fields about how a run ended adds
  // just "exitCode".
  EXPECT_EQ(MUST(base::json::Marshal(s)),
            R"({"upstreamPort":8080,"id":"a1","profileId":"p1","agentId":"main","definition":{"name":"web",)"
            R"("executable":"npm","arguments":[],"directory":"/w","port":8080,"openPath":"/","staticPath":"",)"
            R"("healthCheck":{"executable":"curl","arguments":[]}},"browserPort":20001,"access":"local",)"
            R"("group":"g1","state":"stopped","output":"","exitCode":3,"error":"","health":{"state":"unknown",)"
            R"("detail":""},"openURL":"","openProblem":"","openReady":false,"localAccessProblem":""})");
}

// --- definitions and registration ---

TEST(Definitions, Validation) {
  Home h;
  auto owner = h.Open();
  std::string name100;
  // This character takes two bytes in UTF-8, so the name has 100 code points in 200 bytes. It
  // passes, which shows that the limit counts code points rather than bytes.
  for (int i = 0; i < 100; ++i) name100 += "\u00e9";
  struct Case {
    const char* name;
    // Each edit changes a fresh Sleeper definition that would pass by itself, so a refusal comes
    // from the edit.
    std::function<void(Definition&)> edit;
    const char* want;  // empty: passes
  };
  const Case cases[] = {
      {"100 code points", [&](Definition& d) { d.name = name100; }, ""},
      {"101 code points", [&](Definition& d) { d.name = name100 + "x"; },
       "name and executable are required (name at most 100 characters)"},
      {"blank name", [](Definition& d) { d.name = " \t"; },
       "name and executable are required (name at most 100 characters)"},
      {"relative directory", [](Definition& d) { d.directory = "work"; }, "directory must be absolute"},
      {"missing directory", [&](Definition& d) { d.directory = h.dir.Join("nope"); }, "no such file or directory"},
      {"directory that is a file",
       [&](Definition& d) {
         WriteFileOrDie(h.dir.Join("file"), "x");
         d.directory = h.dir.Join("file");
       },
       "directory must be a folder"},
      {"port 65536", [](Definition& d) { d.port = 65536; }, "port must be 0 or a valid HTTP port"},
      {"openPath //x", [](Definition& d) { d.open_path = "//x"; }, "openPath must be a path within the Service"},
      {"openPath with backslash", [](Definition& d) { d.open_path = "/a\\b"; },
       "openPath must be a path within the Service"},
      {"openPath bad escape", [](Definition& d) { d.open_path = "/a%zz"; },
       "openPath must be a path within the Service"},
      {"openPath full URL", [](Definition& d) { d.open_path = "http://h/x"; },
       "openPath must be a path within the Service"},
      {"openPath control character", [](Definition& d) { d.open_path = "/a\x01"; },
       "openPath must be a path within the Service"},
      {"openPath with query", [](Definition& d) { d.open_path = "/app?x=1%20"; }, ""},
      {"32,769-byte definition",
       [](Definition& d) {
         std::string base = MUST(base::json::Marshal(d));
         // One more string in a list that already has entries costs a comma and two quotes, hence
         // the 3. With a base of 200 bytes the string has 32,566 characters, and 200 + 3 + 32,566
         // = 32,769. The assertion after it guards this sum against a change in the JSON format.
         d.arguments->push_back(std::string(32769 - base.size() - 3, 'x'));
         ASSERT_EQ(MUST(base::json::Marshal(d)).size(), 32769u);
       },
       "Service definition is too large"},
      {"static site with arguments",
       [&](Definition& d) {
         // The arguments of the Sleeper stay in place here and are what breaks the rule. The next
         // case resets them, so that its port is the one thing left to refuse.
         d.executable.clear();
         d.static_path = h.Work();
       },
       "staticPath must be absolute; choose static files or an executable"},
      {"static site with a port",
       [&](Definition& d) {
         d.executable.clear();
         d.arguments.reset();
         d.static_path = h.Work();
         d.port = 8080;
       },
       "omit port for static files; Tarnwick allocates the internal port"},
      {"health check without executable",
       [](Definition& d) {
         // An executable made of a space counts as absent, the same way a blank name does.
         d.health_check = CheckCommand{" ", {}};
       },
       "healthCheck requires an executable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one Owner, and those that pass stay registered. The running number keeps a
    // later case from failing on a name already in use.
    Definition d = h.Sleeper(fmt::format("svc {}", n++));
    c.edit(d);
    auto r = owner->Register(kAlice, d);
    if (std::string_view(c.want).empty()) {
      EXPECT_THAT(r.error(), IsOk());
    } else {
      EXPECT_THAT(r.error(), ErrorHasSubstr(c.want));
    }
  }
}

TEST(Registration, OwnersNamesAndAccess) {
  Home h;
  Options o = h.Opts();
  bool tailnet = false;
  // The status is read through a reference to the local flag, so the test can switch the tailnet
  // on later without reopening the Owner. The empty string beside it leaves the Owner without a
  // DNS name.
  o.tailscale_status = [&tailnet] { return std::make_pair(tailnet, std::string()); };
  // This hook can veto an owner. Its error reaches the caller word for word, as the "ghost" case
  // shows.
  o.validate_owner = [](const std::string& profile, const std::string& agent) -> base::Error {
    if (agent == "ghost") return base::Error::New("agents: agent not found");
    return {};
  };
  auto owner = Owner::Open(o);
  EXPECT_THAT(owner->Register({"p1", "", false}, h.Sleeper("x")).error(), ErrorText("agent_id is required"));
  EXPECT_THAT(owner->Register({"p1", "assistant", false}, h.Sleeper("x")).error(),
              ErrorText("Halvor can't own a Service; supply the owning user agent_id"));
  EXPECT_THAT(owner->Register({"p1", "ghost", false}, h.Sleeper("x")).error(), ErrorText("agents: agent not found"));

  Definition padded = h.Sleeper("  web  ", FreePort());
  Service web = MUST(owner->Register(kAlice, padded));
  EXPECT_EQ(web.registration.definition.name, "web");
  EXPECT_EQ(web.registration.access, "local");
  // The link uses the browser port, not the port that the command itself listens on. It is already
  // known while the Service is stopped; open_ready and open_problem tell whether it can be used.
  EXPECT_EQ(web.open_url, fmt::format("http://127.0.0.1:{}/", web.registration.browser_port));
  EXPECT_FALSE(web.open_ready);
  EXPECT_EQ(web.open_problem, "Start this Service to open it.");
  EXPECT_THAT(owner->Register(kAlice, h.Sleeper("web")).error(),
              ErrorText("this Agent already has a Service with that name"));
  // A name has to be unique within one Agent and its case counts: Bob may reuse "web", and Alice
  // may add "Web" next to "web".
  EXPECT_THAT(owner->Register(kBob, h.Sleeper("web")).error(), IsOk());
  EXPECT_THAT(owner->Register(kAlice, h.Sleeper("Web")).error(), IsOk());
  // The same upstream port, and another Service's browser port, are reserved.
  EXPECT_THAT(owner->Register(kBob, h.Sleeper("again", web.upstream_port)).error(),
              ErrorHasSubstr(fmt::format("port {} is reserved by a registered Service", web.upstream_port)));
  EXPECT_THAT(owner->Register(kBob, h.Sleeper("again", web.registration.browser_port)).error(),
              ErrorHasSubstr("is reserved by a registered Service"));

  // The access of a new Service depends on the tailnet at the time of registration. A Service with
  // a port now starts as "tailscale", while one without a port still gets an empty access.
  tailnet = true;
  Service remote = MUST(owner->Register(kAlice, h.Sleeper("remote", FreePort())));
  EXPECT_EQ(remote.registration.access, "tailscale");
  EXPECT_EQ(remote.open_url, "");  // no DNS name yet
  EXPECT_EQ(MUST(owner->Register(kAlice, h.Sleeper("plain"))).registration.access, "");

  // Another Agent's Service is as absent as an unknown one.
  EXPECT_THAT(owner->Get(kBob, web.registration.id).error(), ErrorText("Service not found"));
  EXPECT_THAT(owner->Get(kAlice, "nope").error(), ErrorText("Service not found"));
  // Alice has "web", "Web", "remote" and "plain", and Bob's "web" makes five. The refused
  // registrations above left nothing behind, or these counts would be higher.
  EXPECT_EQ(owner->List(kAlice).size(), 4u);
  EXPECT_EQ(owner->List(kAll).size(), 5u);
}

TEST(Ports, BrowserPortsStartAtTheIdsHashAndSkipHeldPorts) {
  Home h;
  auto owner = h.Open();
  Service s = MUST(owner->Register(kAlice, h.Sleeper("a")));
  // The remainder keeps the port within 20000 to 59999. A hash of 2166136261, the one for an empty
  // string, leaves 16261 and so gives 36261.
  int64_t want = 20000 + Fnv1a(s.registration.id) % 40000;
  // FirstFree repeats the Owner's search after the fact. That works because registering a Service
  // does not keep its browser port open; a port bound by the Owner would be skipped here.
  EXPECT_EQ(s.registration.browser_port, FirstFree(want));
  // Loaded without a browser port while the hashed one is held by another socket: the next one.
  std::string id = "0123456789abcdef0123456789abcdef";
  int64_t hashed = 20000 + Fnv1a(id) % 40000;
  int fd = Hold(hashed);
  // The socket must be held before the second Owner opens, because a row without a browser port
  // gets one during loading.
  ASSERT_GE(fd, 0);
  Home h2;
  WriteFileOrDie(h2.Registry(), "[" + Row(id) + "]");
  auto loaded = h2.Open();
  // The search starts one past the held port, with the same wrap from 59999 to 20000, and goes
  // through FirstFree since the next port may be taken by another process too.
  EXPECT_EQ(MUST(loaded->Get(kAll, id)).registration.browser_port, FirstFree(hashed == 59999 ? 20000 : hashed + 1));
  ::close(fd);
  EXPECT_EQ(Fnv1a(""), 2166136261u);
  EXPECT_EQ(Fnv1a("a"), 0xe40c292cu);
}

TEST(Ports, HandEditedConflictShowsAndRefusesTheStart) {
  Home h;
  // The row uses 30000 both as its own port and as its browser port. Such a row is well formed, so
  // the file loads without a problem; the conflict shows on the Service itself and blocks its
  // start.
  WriteFileOrDie(h.Registry(), "[" + Row("a1", "alice", "local", 30000, h.Work(), 30000) + "]");
  auto owner = h.Open();
  ASSERT_EQ(owner->Problem(), "");
  std::string want =
      "port 30000 is reserved by a registered Service, including while stopped; choose a different port and "
      "configure the command to use it";
  EXPECT_EQ(MUST(owner->Get(kAll, "a1")).error, want);
  EXPECT_THAT(owner->Start(kAll, "a1").err, ErrorText(want));
}

// --- runs ---

TEST(Runs, StartStopExitAndRemove) {
  Home h;
  auto owner = h.Open();
  Service s = MUST(owner->Register(kAlice, h.Sleeper("sleeper")));
  const std::string id = s.registration.id;
  auto started = owner->Start(kAlice, id);
  ASSERT_THAT(started.err, IsOk());
  EXPECT_TRUE(started.started);
  EXPECT_EQ(started.service.state, "running");
  EXPECT_EQ(started.service.health.state, "unknown");
  // Starting a running Service is not an error. The flag "started" tells the caller whether this
  // very call launched it: true for the first, false for this one.
  auto again = owner->StartWithOutcome(kAlice, id);
  EXPECT_THAT(again.err, IsOk());
  EXPECT_FALSE(again.started);
  EXPECT_THAT(owner->Remove(kAlice, id), ErrorText("stop the Service before removing it"));
  // Its trap is set once it has said so.
  ASSERT_TRUE(Eventually([&] { return MUST(owner->Get(kAlice, id)).output == "ready\n"; }, 10s));
  // A SIGTERM that came before the trap was set would end the shell by signal, and the exit code
  // of 0 expected below would not appear. That is why the "ready" output is awaited first.
  auto stopped = owner->Stop(kAlice, id);
  ASSERT_THAT(stopped.err, IsOk());
  EXPECT_EQ(stopped.service.state, "stopped");
  EXPECT_EQ(stopped.service.exit_code, 0);
  EXPECT_THAT(owner->Stop(kAlice, id).err, IsOk());  // not running: its view, no error

  // A program that ends by itself reads "exited" with its status and output.
  Definition quick = h.Sleeper("quick");
  quick.arguments = std::vector<std::string>{"-c", "echo bye; exit 3"};
  Service q = MUST(owner->Register(kAlice, quick));
  ASSERT_THAT(owner->Start(kAlice, q.registration.id).err, IsOk());
  // "exited" means the program ended by itself, while a Service ended through Stop reads
  // "stopped". The wait is needed because Start returns without waiting for the command to finish.
  ASSERT_TRUE(Eventually([&] { return MUST(owner->Get(kAlice, q.registration.id)).state == "exited"; }, 10s));
  Service exited = MUST(owner->Get(kAlice, q.registration.id));
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.output, "bye\n");
  // Get returned output for both Services, yet the first view from List has none. Code that needs
  // the output has to ask for the single Service.
  EXPECT_EQ(owner->List(kAlice)[0].output, "");
  EXPECT_THAT(owner->Remove(kAlice, q.registration.id), IsOk());

  // One a signal ended, from outside, reads the signal instead of an exit code.
  Definition killed = h.Sleeper("killed");
  // The shell prints its own process id and then exec replaces it with sleep under that same id.
  // The signal sent below therefore hits the running command and not a parent shell.
  killed.arguments = std::vector<std::string>{"-c", "echo $$; exec sleep 300"};
  Service k = MUST(owner->Register(kAlice, killed));
  ASSERT_THAT(owner->Start(kAlice, k.registration.id).err, IsOk());
  pid_t command = 0;
  // The output may still be empty at first; atoi then gives 0 and the wait goes on. The assignment
  // inside the condition leaves the id in "command" for the kill.
  ASSERT_TRUE(Eventually([&] { return (command = std::atoi(MUST(owner->Get(kAlice, k.registration.id)).output.c_str())) > 0; }, 10s));
  ASSERT_EQ(::kill(command, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return MUST(owner->Get(kAlice, k.registration.id)).state == "exited"; }, 10s));
  Service ended = MUST(owner->Get(kAlice, k.registration.id));
  EXPECT_EQ(ended.ended_by, "Stopped by signal 9 (killed)");
  // A signal leaves no exit code, so the field is empty rather than 0, which would read as a
  // normal end.
  EXPECT_EQ(ended.exit_code, std::nullopt);
  EXPECT_THAT(owner->Remove(kAlice, k.registration.id), IsOk());
  EXPECT_THAT(owner->Close(), IsOk());
  // The first Service is still registered at this point. It is the closed Owner that refuses the
  // start.
  EXPECT_THAT(owner->Start(kAlice, id).err, ErrorText("Services are shutting down"));
}

TEST(Runs, PortInUseAndTheEnvironment) {
  Home h;
  auto owner = h.Open();
  int64_t port = FreePort();
  Service s = MUST(owner->Register(kAlice, h.Sleeper("web", port)));
  // The port is taken after registration, so the conflict is met at the start and not when the
  // definition is checked.
  int fd = Hold(port);
  ASSERT_GE(fd, 0);
  auto r = owner->Start(kAlice, s.registration.id);
  EXPECT_THAT(r.err, ErrorHasSubstr(fmt::format("port {} is already in use or unavailable: ", port)));
  // The system's own error travels under the message, as every other system error does.
  const auto* sys = base::As<base::SysError>(r.err);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->code(), EADDRINUSE);
  // The failed start is also recorded on the Service, so its view carries the same message that
  // the caller got.
  EXPECT_EQ(r.service.error, r.err.Message());
  EXPECT_EQ(r.service.state, "stopped");
  ::close(fd);

  base::testing::ScopedEnv no_path("PATH", nullptr);
  base::testing::ScopedEnv lang("LANG", "");
  base::testing::ScopedEnv secret("TW_SECRET", "x");
  // The environment is read when this is called, so the three changes above have to come first. A
  // variable set to nothing is passed on as "LANG=", an absent PATH is replaced by a fixed one,
  // and TW_SECRET is left out.
  std::vector<std::string> env = Owner::ServiceEnvironment();
  EXPECT_THAT(env, ::testing::Contains("LANG="));
  EXPECT_THAT(env, ::testing::Contains("PATH=/usr/local/bin:/usr/bin:/bin"));
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("TW_SECRET"));
}

TEST(Runs, EightAtOnceAcrossProfiles) {
  Home h;
  auto owner = h.Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    // Even numbers go to "p2" and odd ones to "p1". The first eight are thus four per Profile, so
    // a limit counted by Profile would not stop the ninth.
    Scope scope{i % 2 ? "p1" : "p2", "alice", false};
    ids.push_back(MUST(owner->Register(scope, h.Sleeper(fmt::format("s{}", i)))).registration.id);
  }
  for (int i = 0; i < 8; ++i) ASSERT_THAT(owner->Start(kAll, ids[i]).err, IsOk()) << i;
  EXPECT_THAT(owner->Start(kAll, ids[8]).err, ErrorText("at most 8 Services may run at once"));
  // Stopping one Service frees its place at once, and the ninth can then start in it.
  ASSERT_THAT(owner->Stop(kAll, ids[0]).err, IsOk());
  EXPECT_THAT(owner->Start(kAll, ids[8]).err, IsOk());
  EXPECT_THAT(owner->StopAll(), IsOk());
  for (const Service& s : owner->List(kAll)) EXPECT_EQ(s.state, "stopped");
}

TEST(Changes, UpdatesRestartOnlyForRuntimeChanges) {
  Home h;
  auto owner = h.Open();
  Service s = MUST(owner->Register(kAlice, h.Sleeper("svc")));
  const std::string id = s.registration.id;
  // Stopped: only saved.
  auto saved = owner->Update(kAlice, id, {.arguments = std::vector<std::string>{"-c", "sleep 300"}});
  ASSERT_THAT(saved.err, IsOk());
  EXPECT_FALSE(saved.restarted);
  EXPECT_EQ(saved.service.state, "stopped");
  ASSERT_THAT(owner->Start(kAlice, id).err, IsOk());
  // Fields not named in an update keep their values. A new name does not affect the running
  // command, so the Service goes on; the new arguments further down do, so there the Owner stops
  // and starts it within the same call.
  auto renamed = owner->Update(kAlice, id, {.name = "svc2"});
  ASSERT_THAT(renamed.err, IsOk());
  EXPECT_FALSE(renamed.restarted);
  EXPECT_EQ(renamed.service.state, "running");
  auto restarted = owner->Update(kAlice, id, {.arguments = h.Sleeper("x").arguments});
  ASSERT_THAT(restarted.err, IsOk());
  EXPECT_TRUE(restarted.restarted);
  EXPECT_EQ(restarted.service.state, "running");
  // Its own browser port is refused as the upstream port; a static site drops the command.
  EXPECT_THAT(owner->Update(kAlice, id, {.port = s.registration.browser_port}).err,
              ErrorHasSubstr("is reserved by a registered Service"));
  EXPECT_THAT(owner->Stop(kAlice, id).err, IsOk());
  // Setting a static path turns the Service into a web server, which is why its access goes from
  // empty to "local" and the executable is cleared. Setting an executable later reverses both, as
  // the command has no port.
  auto site = owner->Update(kAlice, id, {.static_path = h.Work()});
  ASSERT_THAT(site.err, IsOk());
  EXPECT_EQ(site.service.registration.definition.executable, "");
  EXPECT_EQ(site.service.registration.access, "local");
  // A port given together with a static path is refused here just as it is at registration.
  EXPECT_THAT(owner->Update(kAlice, id, {.port = 8080, .static_path = h.Work()}).err,
              ErrorText("omit port for static files; Tarnwick allocates the internal port"));
  auto back = owner->Update(kAlice, id, {.executable = "sh", .health_check = CheckCommand{"true", {}}});
  ASSERT_THAT(back.err, IsOk());
  EXPECT_EQ(back.service.registration.definition.static_path, "");
  EXPECT_EQ(back.service.registration.access, "");
  EXPECT_TRUE(back.service.registration.definition.health_check.has_value());
  // A health check with an empty executable is the way to remove one. Leaving the field out of an
  // update would mean no change instead.
  auto dropped = owner->Update(kAlice, id, {.health_check = CheckCommand{"", {}}});
  EXPECT_FALSE(dropped.service.registration.definition.health_check.has_value());
}

TEST(Changes, ConcurrentUpdatesOfOneService) {
  Home h;
  auto owner = h.Open();
  std::string id = MUST(owner->Register(kAlice, h.Sleeper("svc"))).registration.id;
  std::atomic<int> ok{0}, conflict{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The text differs for each thread and round, from "0-0" to "1-19", so no update repeats
        // another one's value.
        auto r = owner->Update(kAlice, id, {.arguments = std::vector<std::string>{"-c", fmt::format("{}-{}", t, i)}});
        if (!r.err) {
          ++ok;
        } else if (r.err.Message() == "the Service changed during this update; try again") {
          // A conflict is an allowed outcome: the other thread changed the Service while this
          // update was under way. It saves nothing and is not retried here.
          ++conflict;
        } else {
          ADD_FAILURE() << r.err.Message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(ok.load(), 0);
  // Two threads with 20 updates each make 40 calls, and each of them must end as saved or as a
  // conflict. Any other error is reported by its own message and also makes this sum fall short.
  EXPECT_EQ(ok + conflict, 40);
  auto again = h.Open();
  EXPECT_EQ(again->Problem(), "");
}

TEST(Changes, RemoveManyAndProfileRemoval) {
  Home h;
  auto owner = h.Open();
  EXPECT_THAT(owner->RemoveMany(kAll, {}), ErrorText("Select at least one Service."));
  std::string a = MUST(owner->Register(kAlice, h.Sleeper("a"))).registration.id;
  std::string b = MUST(owner->Register(kAlice, h.Sleeper("b"))).registration.id;
  std::string other = MUST(owner->Register({"p2", "carol", false}, h.Sleeper("c"))).registration.id;
  ASSERT_THAT(owner->Start(kAll, a).err, IsOk());
  // Both ids are faulty for different reasons, one running and one unknown. The call gathers an
  // error for each instead of ending at the first, and the count of three below shows that nothing
  // was removed.
  base::Error err = owner->RemoveMany(kAll, {a, "missing"});
  const auto* list = base::As<platform::formerrors::ListError>(err);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->list().errors.size(), 2u);
  EXPECT_EQ(list->list().errors[0].message, "a is running. Stop it before removing it.");
  EXPECT_EQ(owner->List(kAll).size(), 3u);
  // Naming one id twice is accepted and removes that Service once.
  EXPECT_THAT(owner->RemoveMany(kAll, {b, b}), IsOk());

  // A Profile removal while its Service runs: stopped, dropped, and closed to new work.
  auto finish = owner->PrepareProfileRemoval("p1");
  ASSERT_THAT(finish.error(), IsOk());
  EXPECT_THAT(owner->Get(kAll, a).error(), ErrorText("Service not found"));
  EXPECT_THAT(owner->PrepareProfileRemoval("p1").error(),
              ErrorText("the Service's Profile is being removed or has been removed"));
  EXPECT_THAT(owner->Register(kAlice, h.Sleeper("new")).error(),
              ErrorText("the Service's Profile is being removed or has been removed"));
  EXPECT_THAT(owner->Register({"p2", "carol", false}, h.Sleeper("new")).error(), IsOk());
  (*finish)(false);
  EXPECT_THAT(owner->Register(kAlice, h.Sleeper("new")).error(), IsOk());
  EXPECT_THAT(owner->PrepareProfileRemoval("").error(), ErrorText("a Profile ID is required for Service removal"));
  EXPECT_TRUE(MUST(owner->Get(kAll, other)).registration.id == other);
}

// --- access and the gateway's view ---

TEST(Access, ModesRevisionsAndServing) {
  Home h;
  auto owner = h.Open();
  Service web = MUST(owner->Register(kAlice, h.Sleeper("web", FreePort())));
  Service plain = MUST(owner->Register(kAlice, h.Sleeper("plain")));
  const std::string id = web.registration.id;
  EXPECT_THAT(owner->SetAccess(kAlice, id, "Local").error(), ErrorText("access must be local or tailscale"));
  EXPECT_THAT(owner->SetAccess(kAlice, plain.registration.id, "local").error(),
              ErrorText("Service does not expose a web server"));
  // Choosing the mode that is already set succeeds, and the registry file stays the same to the
  // byte.
  std::string before = ReadFileOrDie(h.Registry());
  EXPECT_THAT(owner->SetAccess(kAlice, id, "local").error(), IsOk());
  EXPECT_EQ(ReadFileOrDie(h.Registry()), before);

  ASSERT_THAT(owner->Start(kAlice, id).err, IsOk());
  ASSERT_THAT(owner->Start(kAlice, plain.registration.id).err, IsOk());
  // Two Services are running but just one has a port, so the gateway's list holds one entry. A
  // stopped web Service is not in it either, as the end of this test shows.
  std::vector<WebService> snaps = owner->WebServices();
  ASSERT_EQ(snaps.size(), 1u);
  WebService snap = snaps[0];
  Service running = MUST(owner->Get(kAlice, id));
  EXPECT_EQ(running.open_problem, "Preparing browser access\u2026");
  EXPECT_FALSE(running.open_ready);
  EXPECT_EQ(running.open_url, fmt::format("http://127.0.0.1:{}/", web.registration.browser_port));
  EXPECT_THAT(owner->WebAccess(snap), IsOk());
  // A running command is not enough to open the Service. The view says "Preparing" until the
  // gateway reports on the snapshot that it was given, and this report turns open_ready to true.
  owner->SetWebEndpoint("http://127.0.0.1:1/", "", snap);
  EXPECT_TRUE(MUST(owner->Get(kAlice, id)).open_ready);

  ASSERT_THAT(owner->SetAccess(kAlice, id, "tailscale").error(), IsOk());
  // A change of access ends the snapshot taken before it: its "changed" signal is done and its
  // access is refused. The command was not restarted, so a holder has to fetch a new snapshot to
  // go on.
  EXPECT_TRUE(snap.changed->IsDone());
  EXPECT_THAT(owner->WebAccess(snap), ErrorText("Service is not running"));
  owner->SetWebEndpoint("late", "", snap);  // a report for an old revision changes nothing
  EXPECT_EQ(MUST(owner->Get(kAlice, id)).open_problem, "Preparing browser access\u2026");
  WebService fresh = owner->WebServices()[0];
  // The new access mode raised the revision by one. This number is how a late report for the old
  // snapshot, like the one above, is told apart from a current one.
  EXPECT_EQ(fresh.revision, snap.revision + 1);
  EXPECT_THAT(owner->WebAccess(fresh), IsOk());
  ASSERT_THAT(owner->Stop(kAlice, id).err, IsOk());
  // A stop ends access for the current revision as well, without a further change of mode.
  EXPECT_THAT(owner->WebAccess(fresh), ErrorText("Service is not running"));
  EXPECT_TRUE(owner->WebServices().empty());
  EXPECT_THAT(owner->Close(), IsOk());
}

// --- the lock mend ---

// True once thread `tid` of this process sleeps in a futex wait (a condition variable, a lock):
// what a test can see of a thread that blocks inside a call.
bool SleepsInFutex(pid_t tid) {
  // The kernel's file begins with the number of the system call in which the thread is blocked.
  // For a thread on the processor it says "running" instead, so reading a number fails and the
  // result is false, as it is for a thread that has ended.
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return syscall >> number && number == SYS_futex;
}

TEST(Launch, ASlowLaunchFreezesNothingElse) {
  Home h;
  Options o = h.Opts();
  // Supervises as usual, except for a command that names the marker: that supervisor notes its
  // launch and reports nothing until the test opens and closes the release pipe. So the slow
  // launch waits exactly as long as the test wants, and every call below that returns while it
  // still waits has not waited for it, however busy the machine is.
  TempDir gate;
  const std::string release = gate.Join("release"), launches = gate.Join("launches");
  // Opening a pipe of this kind to read waits until someone opens it to write. That is what holds
  // the slow supervisor back until the test lets it go.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // The values after the script become $0, $1 and $2: the program, the launch log and the release
  // pipe. The script takes the launch command from standard input to look for the marker, then
  // hands the same text on to the real supervisor. The slow branch writes one empty line per
  // launch.
  o.launcher = {"sh",
                {"-c",
                 "cmd=$(cat); case \"$cmd\" in *never-reports*) echo >>\"$1\"; read -r _ <\"$2\"; exit 0;; esac; "
                 "printf '%s' \"$cmd\" | exec \"$0\" --tarnwick-service-supervisor",
                 Tarnwick(), launches, release}};
  auto owner = Owner::Open(o);
  Definition slow = h.Sleeper("slow");
  // The shell takes this extra argument as its $0, so the command would run as usual. It serves as
  // the marker that the launcher's script looks for.
  slow.arguments->push_back("never-reports");
  std::string slow_id = MUST(owner->Register(kAlice, slow)).registration.id;
  std::string quick_id = MUST(owner->Register(kAlice, h.Sleeper("quick"))).registration.id;
  int64_t held = FreePort();
  std::string busy_id = MUST(owner->Register(kAlice, h.Sleeper("busy", held))).registration.id;
  ASSERT_THAT(owner->Start(kAlice, quick_id).err, IsOk());

  std::atomic<bool> done{false};
  Owner::RunResult slow_result;
  // The result is written before "done" and read after the join, so the two threads do not touch
  // it at the same time.
  std::thread launch([&] {
    slow_result = owner->Start(kAlice, slow_id);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(launches); }));  // it waits for the report
  EXPECT_EQ(owner->List(kAll).size(), 3u);
  // The run and revision here are made up and the answer is ignored. What counts is that the call
  // comes back while the launch is still pending.
  WebService unknown{.id = quick_id, .run_id = 1, .revision = 1};
  (void)owner->WebAccess(unknown);
  // The port is taken so that this start has to fail on its own check. It shows that even a start
  // that is refused does not wait for the slow launch.
  int fd = Hold(held);
  ASSERT_GE(fd, 0);
  EXPECT_THAT(owner->Start(kAlice, busy_id).err, ErrorHasSubstr("already in use"));
  ::close(fd);
  EXPECT_THAT(owner->Stop(kAlice, quick_id).err, IsOk());
  EXPECT_THAT(owner->Start(kAlice, quick_id).err, IsOk());
  EXPECT_FALSE(done.load()) << "a call above waited for the slow launch";

  // A second start of the slow Service waits for the first and launches nothing itself.
  std::atomic<pid_t> second_tid{0};
  Owner::RunResult second;
  std::thread again([&] {
    second_tid = ::gettid();
    second = owner->Start(kAlice, slow_id);
  });
  // The thread has no way to say that it is blocked, so its state is read from outside. The id is
  // checked first because it is 0 until the thread runs.
  ASSERT_TRUE(Eventually([&] { return second_tid != 0 && SleepsInFutex(second_tid); }));
  EXPECT_FALSE(done.load());
  // Opening for writing waits for a reader, so this returns once the script is at its read.
  // Closing without a byte ends that read, and the script exits without a report, which makes the
  // first start fail.
  int writer = ::open(release.c_str(), O_WRONLY | O_CLOEXEC);  // the supervisor's read ends with nothing
  ASSERT_GE(writer, 0);
  ::close(writer);
  launch.join();
  again.join();
  EXPECT_THAT(slow_result.err, ErrorHasSubstr("service supervisor: "));
  EXPECT_FALSE(second.started);
  // The second caller gets the outcome of the launch it waited for: the same error text, with
  // "started" false.
  EXPECT_EQ(second.service.error, slow_result.err.Message());
  // The log gets one newline per launch, so a single newline means one launch for two calls.
  EXPECT_EQ(ReadFileOrDie(launches), "\n") << "the second start launched again";
  EXPECT_THAT(owner->Close(), IsOk());
}

// --- health ---

// A loopback HTTP server answering every request with one status line.
class StatusServer {
 public:
  StatusServer(int64_t port, std::string first) : fd_(Hold(port)), status_(std::move(first)) {
    EXPECT_GE(fd_, 0);
    // The thread is started in the body, after the members it reads have been set. It serves one
    // connection at a time until accept fails, which is how the destructor ends it.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[2048];
        (void)!::read(c, buf, sizeof buf);
        std::string answer = "HTTP/1.1 " + status() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
        // The count goes up after the answer is sent and closed, so a test that sees a higher
        // number knows the request has been answered.
        ++requests;
      }
    });
  }
  // On Linux, closing a socket does not wake a thread blocked in accept, but shutdown does.
  // Without it the join would wait for a connection that may not come.
  ~StatusServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // The lock is needed because the server thread reads the text while a test changes it. An answer
  // uses the whole old status or the whole new one.
  void Set(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = std::move(s);
  }
  std::string status() {
    std::lock_guard<std::mutex> l(mu_);
    return status_;
  }
  std::atomic<int> requests{0};

 private:
  int fd_;
  std::mutex mu_;
  std::string status_;
  std::thread thread_;
};

class HealthTest : public ::testing::Test {
 protected:
  // A grace of zero selects the default of 30 s, as the port test shows. A test that wants
  // practically no grace passes one nanosecond instead.
  void SetUp() override { Reopen(base::Duration::zero()); }
  void Reopen(base::Duration grace, bool real_clock = false) {
    // The old Owner is closed before a new one opens on the same registry and clock. SetUp has
    // already opened one by the time a test calls this.
    if (owner) {
      EXPECT_THAT(owner->Close(), IsOk());
    }
    Options o = h.Opts();
    o.clock = real_clock ? nullptr : &clock;
    o.check_interval = 10s;
    o.startup_grace_period = grace;
    owner = Owner::Open(o);
  }
  // Moves time on by `step` until `done` holds: each step ends a pause (or the time limit of a
  // check under way, which then counts as a failed check).
  bool AdvanceUntil(const std::function<bool()>& done, base::Duration step) {
    // The condition gets 300 ms of real time before each step, so that a check can finish before
    // time moves on. Forty steps of 10 s cover 400 s on the fake clock in roughly 12 s of waiting.
    for (int i = 0; i < 40; ++i) {
      if (Eventually(done, 300ms)) return true;
      clock.Advance(step);
    }
    return done();
  }
  void TearDown() override { EXPECT_THAT(owner->Close(), IsOk()); }
  Health HealthOf(const std::string& id) { return MUST(owner->Get(kAlice, id)).health; }
  bool HealthIs(const std::string& id, const Health& want) {
    return Eventually([&] { return HealthOf(id) == want; }, 10s);
  }
  Home h;
  base::FakeClock clock;
  // Members are destroyed in reverse order, so the Owner goes before the clock it points to and
  // the folder it writes in.
  std::unique_ptr<Owner> owner;
};

TEST_F(HealthTest, PortProbe) {
  int64_t port = FreePort();
  std::string id = MUST(owner->Register(kAlice, h.Sleeper("web", port))).registration.id;
  base::SteadyTime started = clock.SteadyNow();
  ASSERT_THAT(owner->Start(kAlice, id).err, IsOk());
  EXPECT_EQ(HealthOf(id).state, "checking");
  // Nothing answers: "checking" through the 30 s grace, then the connection failure.
  Health refused{"unhealthy", fmt::format("The web server is not responding: Get \"http://127.0.0.1:{}/\": dial tcp "
                                          "127.0.0.1:{}: connect: connection refused",
                                          port, port)};
  ASSERT_TRUE(AdvanceUntil([&] { return HealthOf(id) == refused; }, 10s)) << HealthOf(id).detail;
  // The time is taken from the fake clock before the start. It shows that the failure was held
  // back for the grace period and did not appear at the first check.
  EXPECT_GE(clock.SteadyNow() - started, 30s);
  // The Sleeper does not listen on its port, so this server can take it and decide what the probe
  // sees.
  StatusServer server(port, "200 OK");
  struct Step {
    const char* status;
    Health want;
  };
  // A redirect counts as healthy, as the server did answer. The 503 stands between two good
  // results to show a change in both directions.
  const Step steps[] = {
      {"302 Found", {"healthy", ""}},
      {"503 Service Unavailable", {"unhealthy", "The web server returned 503 Service Unavailable"}},
      {"200 OK", {"healthy", ""}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    server.Set(step.status);
    // The count is taken after the status is set, and the wait asks for a higher one. A health
    // state left over from an earlier answer is therefore not enough by itself.
    int before = server.requests.load();
    EXPECT_TRUE(AdvanceUntil([&] { return server.requests.load() > before && HealthOf(id) == step.want; }, 10s))
        << HealthOf(id).detail;
  }
}

TEST_F(HealthTest, FailuresBeforeTheFirstHealthyResult) {
  // A grace that outlasts the test: only the first healthy result ends "checking".
  Reopen(std::chrono::hours(1));
  int64_t port = FreePort();
  std::string id = MUST(owner->Register(kAlice, h.Sleeper("web", port))).registration.id;
  ASSERT_THAT(owner->Start(kAlice, id).err, IsOk());
  StatusServer server(port, "503 Service Unavailable");
  // Two requests have been answered with 503 by now, and the view still says "checking" without a
  // detail, because no healthy result has come and the grace is still running.
  ASSERT_TRUE(AdvanceUntil([&] { return server.requests.load() >= 2; }, 10s));
  EXPECT_EQ(HealthOf(id), (Health{"checking", ""}));
  server.Set("200 OK");
  ASSERT_TRUE(AdvanceUntil([&] { return HealthOf(id).state == "healthy"; }, 10s));
  // After a healthy result a failure shows at once, within the grace.
  server.Set("503 Service Unavailable");
  EXPECT_TRUE(AdvanceUntil(
      [&] {
        return HealthOf(id) == Health{"unhealthy", "The web server returned 503 Service Unavailable"};
      },
      10s))
      << HealthOf(id).detail;
}

TEST_F(HealthTest, CheckCommands) {
  // No grace, on the real clock: each check's own result shows, and a check that hangs meets
  // the real 5 s limit.
  Reopen(std::chrono::nanoseconds(1), true);
  struct Case {
    const char* name;
    std::string script;
    Health want;
  };
  const Case cases[] = {
      {"exits 0", "echo ran >> count; exit 0", {"healthy", ""}},
      {"exits 3", "echo ran >> count; echo db down; exit 3", {"unhealthy", "Health check exited with code 3. db down"}},
      {"sleeps 10 s", "echo ran >> count; exec sleep 10", {"unhealthy", "Health check timed out or was cancelled."}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, as the scripts append to a file called "count" by a relative
    // path. Finding that file there shows that the check ran, and that it ran in the Service's
    // directory.
    std::string dir = h.dir.Join(fmt::format("check{}", n));
    std::filesystem::create_directories(dir);
    Definition d = h.Sleeper(fmt::format("checked {}", n++));
    d.directory = dir;
    // What the script prints becomes part of the detail: "db down" follows the exit code. The last
    // script uses exec so that the sleep itself is the process the limit ends.
    d.health_check = CheckCommand{"sh", std::vector<std::string>{"-c", c.script}};
    std::string id = MUST(owner->Register(kAlice, d)).registration.id;
    ASSERT_THAT(owner->Start(kAlice, id).err, IsOk());
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir + "/count"); }, 10s));
    EXPECT_TRUE(HealthIs(id, c.want)) << HealthOf(id).detail;
    EXPECT_THAT(owner->Stop(kAlice, id).err, IsOk());
    // A stopped Service loses its last result, so an old "unhealthy" does not remain on display.
    EXPECT_EQ(HealthOf(id).state, "unknown");
  }
}

// --- killing the owner ---

// A zombie has ended: only its parent's wait is missing.
bool Alive(pid_t pid) {
  // Signal 0 delivers nothing and just tells whether the process exists.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain one, so the last is searched
  // for. In "123 (sh) S 1" it is at index 7 and the state letter two further on, at 9. A line that
  // can't be read counts as alive, and the next poll finds the process gone.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Run by the kill tests in a process of their own.
TEST(ServicesHelper, Run) {
  const char* dir = std::getenv("TW_SERVICES_HELPER_DIR");
  const char* mode = std::getenv("TW_SERVICES_HELPER_MODE");
  // A normal run of the whole binary also reaches this test, without the two variables, and skips
  // it.
  if (dir == nullptr || mode == nullptr) GTEST_SKIP() << "run by the kill tests";
  Options o;
  o.path = std::string(dir) + "/state/services.json";
  o.launcher = Supervisor();
  auto owner = Owner::Open(o);
  if (std::string_view(mode) == "three") {
    for (int i = 0; i < 3; ++i) {
      Definition d;
      d.name = fmt::format("s{}", i);
      d.executable = "sh";
      // The trap is set before the process id is written, so a parent that reads the id knows
      // SIGTERM will leave a "term" file. Output goes to /dev/null, so the loop does not depend on
      // the owner reading it.
      d.arguments =
          std::vector<std::string>{"-c", fmt::format("exec >/dev/null 2>&1; trap 'echo term > {0}/term{1}; exit 0' "
                                                     "TERM; echo $$ > {0}/pid{1}; while :; do sleep 0.05; done",
                                                     dir, i)};
      d.directory = dir;
      std::string id = MUST(owner->Register({"p", "a", false}, d)).registration.id;
      ASSERT_THAT(owner->Start(kAll, id).err, IsOk());
    }
    // The marker is written after the third start, so the parent does not kill the helper halfway
    // through. The long sleep then keeps the Owner open, and limits how long a forgotten helper
    // stays.
    WriteFileOrDie(std::string(dir) + "/ready", "1");
    std::this_thread::sleep_for(120s);
    return;
  }
  // Random registrations, updates and removals until killed; every step is logged before it
  // starts, so the parent knows which states the file may hold.
  std::mt19937 rng(1);
  std::vector<std::string> ids;
  WriteFileOrDie(std::string(dir) + "/ready", "1");
  for (int i = 0;; ++i) {
    int op = ids.empty() ? 0 : static_cast<int>(rng() % 3);
    // With fewer than three Services a new one is registered whatever was drawn, so updates and
    // removals have something to pick from. Names carry the step number and so do not repeat.
    if (op == 0 || ids.size() < 3) {
      Definition d;
      d.name = fmt::format("svc{}", i);
      d.executable = "true";
      d.directory = dir;
      ids.push_back(MUST(owner->Register({"p", "a", false}, d)).registration.id);
    } else if (op == 1) {
      (void)owner->Update(kAll, ids[rng() % ids.size()], {.name = fmt::format("renamed{}", i)});
    } else {
      size_t k = rng() % ids.size();
      ASSERT_THAT(owner->Remove(kAll, ids[k]), IsOk());
      ids.erase(ids.begin() + static_cast<long>(k));
    }
  }
}

std::unique_ptr<base::process::Child> StartHelper(const std::string& dir, const std::string& mode) {
  base::process::Command cmd;
  // This path leads to the running test binary, so the helper is the same build. The filter limits
  // it to the one helper test, and the two variables keep that test from skipping.
  cmd.path = "/proc/self/exe";
  cmd.args = {"--gtest_filter=ServicesHelper.Run"};
  cmd.env = base::process::CurrentEnviron();
  cmd.env.push_back("TW_SERVICES_HELPER_DIR=" + dir);
  cmd.env.push_back("TW_SERVICES_HELPER_MODE=" + mode);
  cmd.stdout_mode = base::process::Stdio::Null();
  return MUST(base::process::Start(std::move(cmd)));
}

TEST(Kill, KillingTheOwnerEndsEveryService) {
  TempDir dir;
  auto helper = StartHelper(dir.path(), "three");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.Join("ready")); }, 30s));
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    pid_t p = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          std::ifstream in(dir.Join(fmt::format("pid{}", i)));
          // The shell creates the file before it writes the number, so it can be empty for a
          // moment. The read then fails and the wait goes on.
          return static_cast<bool>(in >> p) && p > 0;
        },
        10s));
    pids.push_back(p);
  }
  // SIGKILL gives the Owner no chance to stop anything. What ends the three commands must
  // therefore come from their supervisors.
  ASSERT_THAT(helper->SignalGroup(SIGKILL), IsOk());
  helper->Wait();
  // Each supervisor sends SIGTERM at once and SIGKILL a second later; the rest of the allowance
  // is for a machine busy with the other tests of the run.
  EXPECT_TRUE(Eventually(
      [&] {
        for (pid_t p : pids)
          if (Alive(p)) return false;
        return true;
      },
      5s));
  // These files come from the trap, so they prove that each command received SIGTERM and had time
  // to act on it before any SIGKILL.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::filesystem::exists(dir.Join(fmt::format("term{}", i)))) << i;
}

TEST(Kill, KilledMidChangeTheFileAlwaysParses) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto helper = StartHelper(dir.path(), "random");
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.Join("ready")); }, 30s));
    // The rounds wait 100, 170, 240, 310 and 380 ms, so that the kill falls at different points of
    // the changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 70 * round));
    ASSERT_THAT(helper->SignalGroup(SIGKILL), IsOk());
    helper->Wait();
    std::string path = dir.Join("state/services.json");
    // A kill ahead of the first save leaves no file at all, which is a valid outcome with nothing
    // to check.
    if (!std::filesystem::exists(path)) continue;
    Options o;
    o.path = path;
    auto owner = Owner::Open(o);
    EXPECT_EQ(owner->Problem(), "");
    // Every row is one the operations could have left: an Agent's Service, named by them.
    for (const Service& s : owner->List(kAll)) {
      EXPECT_EQ(s.registration.agent_id, "a");
      EXPECT_THAT(s.registration.definition.name, ::testing::MatchesRegex("(svc|renamed)[0-9]+"));
    }
  }
}

// --- Service Groups ---

TEST(Groups, CreateRenameMoveDelete) {
  Home h;
  auto owner = h.Open();
  std::string folder = h.dir.Join("profiles/p1/service-groups");
  EXPECT_TRUE(MUST(owner->Groups("p1")).empty());
  Group beta = MUST(owner->CreateGroup("p1", " beta "));
  EXPECT_EQ(beta.name, "beta");
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + beta.id + "/group.json"));
  // The order file is removed here and again after the last creation. Without it the groups are
  // listed by name, so the result below does not reflect the order in which they were created.
  std::filesystem::remove(folder + "/order.json");
  Group alpha = MUST(owner->CreateGroup("p1", "Alpha"));
  Group gamma = MUST(owner->CreateGroup("p1", "gamma"));
  std::filesystem::remove(folder + "/order.json");
  auto names = [&] {
    std::vector<std::string> out;
    for (const Group& g : MUST(owner->Groups("p1"))) out.push_back(g.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  // The group given first is placed in front of the one given second. This move also writes an
  // order again, and a group made after it goes to the end.
  ASSERT_THAT(owner->MoveGroup("p1", gamma.id, alpha.id), IsOk());
  EXPECT_EQ(names(), (std::vector<std::string>{"gamma", "Alpha", "beta"}));
  MUST(owner->CreateGroup("p1", "delta"));
  EXPECT_EQ(names().back(), "delta");

  struct Case {
    const char* name;
    base::Error err;
    const char* field;
    const char* message;
  };
  std::string long_name(101, 'x');
  // The calls run while this table is built, before the loop looks at their errors. As they are
  // all refused, they do not disturb one another or the groups above.
  const Case cases[] = {
      {"same name in another case", owner->CreateGroup("p1", "ALPHA").error(), "name",
       "Another Service Group already uses this name. Choose another."},
      {"blank name", owner->CreateGroup("p1", "  ").error(), "name", "Give the Group a name."},
      {"101 characters", owner->CreateGroup("p1", long_name).error(), "name", "Use at most 100 characters."},
      {"move before itself", owner->MoveGroup("p1", gamma.id, gamma.id), "", "This Service Group no longer exists."},
      {"move before an unknown id", owner->MoveGroup("p1", gamma.id, "group_0000000000000000"), "",
       "This Service Group no longer exists."},
      {"rename an unknown id", owner->RenameGroup("p1", "group_0000000000000000", "x").error(), "",
       "This Service Group no longer exists."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* list = base::As<platform::formerrors::ListError>(c.err);
    ASSERT_NE(list, nullptr) << c.err.Message();
    ASSERT_EQ(list->list().errors.size(), 1u);
    // An error about the name points to the "name" field of a form. One about a group that can't
    // be found has no field to point to.
    EXPECT_EQ(list->list().errors[0].field, c.field);
    EXPECT_EQ(list->list().errors[0].message, c.message);
  }
  EXPECT_THAT(owner->CreateGroup("p1", std::string(100, 'y')).error(), IsOk());
  // A group may change the case of its own name. The same "ALPHA" was refused above for a new
  // group, so the search for a clash leaves out the group being renamed.
  EXPECT_EQ(MUST(owner->RenameGroup("p1", alpha.id, "ALPHA")).name, "ALPHA");

  // Deleting a group with running members leaves them running, Ungrouped.
  std::string a = MUST(owner->RegisterInGroup(kAlice, h.Sleeper("a"), "beta")).registration.id;
  EXPECT_EQ(MUST(owner->Get(kAlice, a)).registration.group, beta.id);
  ASSERT_THAT(owner->Start(kAlice, a).err, IsOk());
  ASSERT_THAT(owner->DeleteGroup("p1", beta.id), IsOk());
  Service after = MUST(owner->Get(kAlice, a));
  EXPECT_EQ(after.registration.group, "");
  EXPECT_EQ(after.state, "running");
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + beta.id));
  // A deletion clears three places: the group's folder, its id in the order file and the
  // membership of its Services. The command itself is left alone.
  EXPECT_THAT(ReadFileOrDie(folder + "/order.json"), ::testing::Not(::testing::HasSubstr(beta.id)));
  EXPECT_THAT(owner->Close(), IsOk());
}

TEST(Groups, DamagedFilesAreListedAndOnlyRenameRepairs) {
  Home h;
  auto owner = h.Open();
  std::string folder = h.dir.Join("profiles/p1/service-groups");
  std::string id = "group_00000000000000a1";
  struct Case {
    const char* name;
    std::string dir;
    std::optional<std::string> file;
    std::string reason;
  };
  const Case cases[] = {
      {"not an id", "plain", std::nullopt, "Service Group directory name is not a valid id"},
      {"no group.json", "group_00000000000000a2", std::nullopt, "group.json is missing"},
      {"not JSON", "group_00000000000000a3", "{", "group.json is not valid JSON: unexpected end of JSON input"},
      {"other id", "group_00000000000000a4", R"({"id": "group_00000000000000ff", "name": "x"})",
       "group.json id \"group_00000000000000ff\" does not match directory id \"group_00000000000000a4\""},
      {"blank name", id, R"({"id": "group_00000000000000a1", "name": "  "})", "group.json name is empty"},
  };
  // The files are written after the Owner was opened, so Groups has to read the folder when it is
  // called.
  for (const Case& c : cases) {
    std::filesystem::create_directories(folder + "/" + c.dir);
    if (c.file) WriteFileOrDie(folder + "/" + c.dir + "/group.json", *c.file);
  }
  std::vector<Group> groups = MUST(owner->Groups("p1"));
  ASSERT_EQ(groups.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.id == c.dir; });
    ASSERT_NE(it, groups.end());
    // With no usable name the directory's name is shown instead, which still gives a person
    // something to identify the entry by.
    EXPECT_EQ(it->name, c.dir);
    EXPECT_EQ(it->report.status, "broken");
    EXPECT_EQ(it->report.reasons, std::vector<std::string>{c.reason});
  }
  Service s = MUST(owner->Register(kAlice, h.Sleeper("s")));
  // Errors come either as a form list or as plain text. This helper takes the first form message,
  // or the text when there is no list.
  auto message = [](const base::Error& err) {
    const auto* list = base::As<platform::formerrors::ListError>(err);
    return list ? list->list().errors[0].message : err.Message();
  };
  EXPECT_EQ(message(owner->SetGroup(kAlice, {s.registration.id}, id)),
            "This Service Group's file is damaged. Rename the Group to repair it first.");
  EXPECT_EQ(message(owner->RenameGroup("p1", "plain", "x").error()), "This Service Group no longer exists.");
  EXPECT_EQ(message(owner->DeleteGroup("p1", "plain")), "This Service Group no longer exists.");
  // Moving works even for a damaged entry whose directory name is not a valid id, while renaming
  // and deleting such an entry are refused.
  EXPECT_THAT(owner->MoveGroup("p1", "plain", ""), IsOk());
  // This group has a valid id and just a bad file, so a rename repairs it. The same SetGroup that
  // failed above then succeeds.
  ASSERT_THAT(owner->RenameGroup("p1", id, "Repaired").error(), IsOk());
  EXPECT_THAT(owner->SetGroup(kAlice, {s.registration.id}, id), IsOk());
  // The given name is trimmed and compared without regard to case, so " repaired " finds
  // "Repaired". A name that matches nothing creates a group at the end of the list, and a blank
  // one takes the Service out of its group.
  EXPECT_EQ(MUST(owner->SetGroupNamed(kAlice, s.registration.id, " repaired ")).registration.group, id);
  Service fresh = MUST(owner->SetGroupNamed(kAlice, s.registration.id, "new one"));
  EXPECT_NE(fresh.registration.group, id);
  EXPECT_EQ(MUST(owner->Groups("p1")).back().name, "new one");
  EXPECT_EQ(MUST(owner->SetGroupNamed(kAlice, s.registration.id, " ")).registration.group, "");
  Service other = MUST(owner->Register({"p2", "alice", false}, h.Sleeper("o")));
  // The two Services belong to "p1" and "p2". The mix is refused even though the empty target asks
  // for no group at all.
  EXPECT_THAT(owner->SetGroup(kAll, {s.registration.id, other.registration.id}, ""),
              ErrorText("Services from different Profiles can't share a Service Group"));
  EXPECT_THAT(owner->SetGroup(kAll, {}, id), IsOk());
}

}  // namespace
}  // namespace domain::services
