// The Skills folder watcher under a burst of Skill folders made by hand, on the kernel's
// watcher, with two Agents: N folders made (mkdir, then SKILL.md), all renamed, half deleted.
//   settle   from the first mkdir until every Agent has exactly the N/2 right links and the
//            watched folders equal the disk
//   full     one Reconcile of that end state (median of 5)
// The figure to watch is settle / full: the loop takes what the kernel already queued into one
// reconcile, so the ratio is about the number of batches the burst came in, not the number of
// events (a kernel queue overflow ends in one rebuild and one reconcile).
//
//   skills_bench DIR [N ...]     (DIR is a scratch folder; default N: 200 1000)
//   skills_bench DIR full N      only the full reconcile of N Skills made without a watcher
//   skills_bench DIR query N A   the Skills page query over N Skills and A Agents (median of 9),
//                                against `cat` of the same SKILL.md files in one process
//   skills_bench DIR refs N G    GroupReferences of a Group of G Skills in a library of N (each
//                                SKILL.md about 2 KiB), against one `grep -rF` of one id over
//                                the same files (alternating rounds, medians of 9)

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/agents/public/registry.h"
#include "domain/skills/manager.h"

namespace skills = domain::skills;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "skills_bench: %s\n", what.c_str());
  std::exit(1);
}

void Put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

bool Settled(const std::string& root, int n) {
  for (const char* agent : {"ann", "bob"}) {
    int count = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "/agents/" + agent + "/.agents/skills", ec)) {
      std::string name = e.path().filename().string();
      if (name.size() < 8 || name[6] != 'r' || std::stoi(name.substr(7)) % 2 == 0) return false;
      if (std::filesystem::read_symlink(e.path(), ec) != root + "/skills/" + name.substr(6)) return false;
      ++count;
    }
    if (ec || count != n / 2) return false;
  }
  return true;
}

std::vector<std::string> DiskTree(const std::string& root) {
  std::vector<std::string> out{root};
  for (const auto& a : std::filesystem::directory_iterator(root)) {
    if (!a.is_directory() || a.is_symlink()) continue;
    out.push_back(a.path().string());
    for (const auto& b : std::filesystem::directory_iterator(a.path())) {
      if (b.is_directory() && !b.is_symlink()) out.push_back(b.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Run(const std::string& dir, int n) {
  std::string root = dir + "/n" + std::to_string(n);
  std::filesystem::remove_all(root);
  for (const char* a : {"ann", "bob"})
    Put(root + "/agents/" + a + "/agent.json", std::string("{\"id\":\"") + a + "\",\"name\":\"" + a + "\"}");
  auto registry = std::make_shared<domain::agents::FilesystemRegistry>(platform::paths::NewProfileRoot(root).value());
  domain::profiles::Profile p;
  p.id = "bench";
  domain::profiles::Scope scope(p, root, std::make_shared<domain::profiles::OperationGate>());
  std::unique_ptr<skills::Manager> m = skills::Manager::NewProfileManager(registry, scope).value();
  std::atomic<int> notices{0};
  m->SetChangedHandler([&] { ++notices; });
  if (base::Error err = m->Start(base::Context::Background())) Die(err.Message());

  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string d = root + "/skills/s" + std::to_string(i);
    if (::mkdir(d.c_str(), 0755) != 0) Die("mkdir " + d);
    Put(d + "/SKILL.md", "---\ndescription: skill " + std::to_string(i) + "\n---\n\nDo it.\n");
  }
  for (int i = 0; i < n; ++i)
    std::filesystem::rename(root + "/skills/s" + std::to_string(i), root + "/skills/r" + std::to_string(i));
  for (int i = 0; i < n; i += 2) std::filesystem::remove_all(root + "/skills/r" + std::to_string(i));
  Clock::time_point made = Clock::now();
  while (!Settled(root, n) || m->WatchedForTest() != DiskTree(root + "/skills")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Clock::now() - t0 > std::chrono::minutes(30)) Die("did not settle in 30 minutes");
  }
  double settle = std::chrono::duration<double>(Clock::now() - t0).count();
  double burst = std::chrono::duration<double>(made - t0).count();
  // Let the queue drain before timing the full reconcile on its own.
  int last = -1;
  while (last != notices.load()) {
    last = notices.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::vector<double> full;
  for (int r = 0; r < 5; ++r) {
    Clock::time_point a = Clock::now();
    if (!m->Reconcile(base::Context::Background()).ok()) Die("reconcile");
    full.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::sort(full.begin(), full.end());
  m->Stop();
  std::printf("N=%-5d burst made in %6.2f s  settled after %7.2f s  full reconcile %7.2f ms  ratio %6.0f  notices %d\n",
              n, burst, settle, full[2] * 1000, settle / full[2], notices.load());
  std::filesystem::remove_all(root);
}

}  // namespace

void Full(const std::string& dir, int n) {
  std::string root = dir + "/full" + std::to_string(n);
  std::filesystem::remove_all(root);
  for (const char* a : {"ann", "bob"})
    Put(root + "/agents/" + a + "/agent.json", std::string("{\"id\":\"") + a + "\",\"name\":\"" + a + "\"}");
  for (int i = 0; i < n; ++i)
    Put(root + "/skills/r" + std::to_string(i) + "/SKILL.md", "---\ndescription: skill\n---\n\nDo it.\n");
  auto registry = std::make_shared<domain::agents::FilesystemRegistry>(platform::paths::NewProfileRoot(root).value());
  domain::profiles::Profile p;
  p.id = "bench";
  domain::profiles::Scope scope(p, root, std::make_shared<domain::profiles::OperationGate>());
  std::unique_ptr<skills::Manager> m = skills::Manager::NewProfileManager(registry, scope).value();
  if (!m->Reconcile(base::Context::Background()).ok()) Die("reconcile");
  std::vector<double> full;
  for (int r = 0; r < 9; ++r) {
    Clock::time_point a = Clock::now();
    if (!m->Reconcile(base::Context::Background()).ok()) Die("reconcile");
    full.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::sort(full.begin(), full.end());
  std::printf("N=%-5d full reconcile %7.2f ms (median of 9)\n", n, full[4] * 1000);
  std::filesystem::remove_all(root);
}

// Nothing is cached, so a query reads every SKILL.md, display-name file and Agent folder: the
// figure is how far it stays from merely reading the files.
class NoDirectory final : public skills::AgentDirectorySource {
 public:
  base::Result<domain::agents::AgentDirectory> GetAgentDirectory() override { return domain::agents::AgentDirectory{}; }
};

void Query(const std::string& dir, int n, int agents) {
  std::string root = dir + "/query" + std::to_string(n);
  std::filesystem::remove_all(root);
  for (int a = 0; a < agents; ++a) {
    std::string id = "agent" + std::to_string(a);
    Put(root + "/agents/" + id + "/agent.json", "{\"id\":\"" + id + "\",\"name\":\"" + id + "\"}");
  }
  for (int i = 0; i < n; ++i)
    Put(root + "/skills/g" + std::to_string(i % 10) + "/s" + std::to_string(i) + "/SKILL.md",
        "---\ndescription: skill " + std::to_string(i) + "\n---\n\nDo it.\n");
  auto registry = std::make_shared<domain::agents::FilesystemRegistry>(platform::paths::NewProfileRoot(root).value());
  domain::profiles::Profile p;
  p.id = "bench";
  domain::profiles::Scope scope(p, root, std::make_shared<domain::profiles::OperationGate>());
  std::unique_ptr<skills::Manager> m = skills::Manager::NewProfileManager(registry, scope).value();
  NoDirectory directory;
  m->SetAgentDirectorySource(&directory);
  if (!m->Reconcile(base::Context::Background()).ok()) Die("reconcile");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> query, cat;
  std::string cat_cmd = "find " + root + "/skills -name SKILL.md -exec cat {} + > /dev/null";
  for (int r = 0; r < 9; ++r) {
    Clock::time_point a = Clock::now();
    if (!m->QueryManagement({"skill", std::nullopt, std::nullopt}).ok()) Die("query");
    query.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    a = Clock::now();
    if (std::system(cat_cmd.c_str()) != 0) Die("cat");
    cat.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::printf("N=%-5d agents %d  query %7.2f ms  cat %7.2f ms  ratio %5.1f (medians of 9)\n", n, agents,
              median(query) * 1000, median(cat) * 1000, median(query) / median(cat));
  std::filesystem::remove_all(root);
}

// GroupReferences reads every SKILL.md once per Skill of the Group: against one grep of the same
// files the ratio is expected near G, and the figure to watch is how far above G it is.
void References(const std::string& dir, int n, int g) {
  std::string root = dir + "/refs" + std::to_string(n);
  std::filesystem::remove_all(root);
  std::string body;
  for (int line = 0; line < 40; ++line)
    body += "Step " + std::to_string(line) + ": do the next part of the work well.\n";
  for (int i = 0; i < n; ++i) {
    bool grouped = i < g;
    std::string folder = grouped ? "big/s" + std::to_string(i) : "s" + std::to_string(i);
    // Every tenth Skill names a Skill of the Group.
    std::string mention = i % 10 == 0 ? "Then use tarvo-big-s" + std::to_string((i / 10) % g) + ".\n" : "";
    Put(root + "/skills/" + folder + "/SKILL.md",
        "---\ndescription: skill " + std::to_string(i) + "\n---\n\n" + body + mention);
  }
  domain::profiles::Profile p;
  p.id = "bench";
  domain::profiles::Scope scope(p, root, std::make_shared<domain::profiles::OperationGate>());
  std::unique_ptr<skills::Manager> m = skills::Manager::NewProfileManager(nullptr, scope).value();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> refs, grep;
  size_t found = 0;
  std::string grep_cmd = "grep -rF tarvo-big-s0 " + root + "/skills > /dev/null";
  for (int r = 0; r < 9; ++r) {
    Clock::time_point a = Clock::now();
    base::Result<std::vector<skills::Reference>> got = m->GroupReferences("big");
    if (!got.ok()) Die("references: " + got.error().Message());
    found = got->size();
    refs.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    a = Clock::now();
    if (std::system(grep_cmd.c_str()) != 0) Die("grep");
    grep.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::printf(
      "N=%-5d G=%-4d references %5zu  GroupReferences %8.2f ms  grep -rF %7.2f ms  ratio %6.1f (medians of 9)\n", n, g,
      found, median(refs) * 1000, median(grep) * 1000, median(refs) / median(grep));
  std::filesystem::remove_all(root);
}

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: skills_bench DIR [N ...] | DIR full N | DIR query N A | DIR refs N G");
  if (argc == 5 && std::string(argv[2]) == "refs") {
    References(argv[1], std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  if (argc == 5 && std::string(argv[2]) == "query") {
    Query(argv[1], std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  if (argc == 4 && std::string(argv[2]) == "full") {
    Full(argv[1], std::atoi(argv[3]));
    return 0;
  }
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {200, 1000};
  for (int n : sizes) Run(argv[1], n);
  return 0;
}
