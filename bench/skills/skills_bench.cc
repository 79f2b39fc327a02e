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
//   skills_bench DIR query N A   the Skills page's QuerySkills through the service binding over
//                                N Skills and A Agents, against `find -exec cat {} +` of the
//                                same SKILL.md files (alternating rounds, medians of 9, CPU)
//   skills_bench DIR refs N G    GroupReferences of a Group of G Skills in a library of N (each
//                                SKILL.md about 2 KiB), against one `grep -rF` of one id over
//                                the same files (alternating rounds, medians of 9)

#include <sys/resource.h>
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

#include "cpu_time.h"
#include "domain/agents/public/registry.h"
#include "domain/skills/manager.h"
#include "domain/skills/test_support.h"
#include "domain/skills/ui/binding.h"
#include "domain/skills/ui/service.h"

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
  auto registry = domain::agents::NewProfileRegistry(root, false).value();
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
  auto registry = domain::agents::NewProfileRegistry(root, false).value();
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
// figure is how far it stays from merely reading the files. The query goes the page's way: its
// JSON arguments through the Skills service's binding, the answer written as JSON, the Agents
// from the Profile's registry as the directory, a third of the Skills given to two Agents each.
class OneProfile final : public skills::ui::ProfileResolver {
 public:
  explicit OneProfile(std::shared_ptr<skills::Manager> m) : m_(std::move(m)) {}
  base::Result<std::shared_ptr<skills::Manager>> ResolveSkills(const std::string&) override { return m_; }

 private:
  std::shared_ptr<skills::Manager> m_;
};

double ChildrenCPU() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Query(const std::string& dir, int n, int agents) {
  std::string root = dir + "/query" + std::to_string(n);
  std::filesystem::remove_all(root);
  for (int a = 0; a < agents; ++a) {
    std::string id = "agent" + std::to_string(a);
    Put(root + "/agents/" + id + "/agent.json", "{\"id\":\"" + id + "\",\"name\":\"Agent " + std::to_string(a) + "\"}");
  }
  std::string assigned;
  for (int i = 0; i < n; ++i) {
    std::string group = "g" + std::to_string(i % 10), name = "s" + std::to_string(i);
    Put(root + "/skills/" + group + "/" + name + "/SKILL.md",
        "---\ndescription: skill " + std::to_string(i) + "\n---\n\nDo it.\n");
    if (i % 3 != 0) continue;
    assigned += std::string(assigned.empty() ? "" : ",") + "\"tarvo-" + group + "-" + name +
                "\":{\"global\":false,\"agentIds\":[\"agent" + std::to_string(i % agents) + "\",\"agent" +
                std::to_string((i + 7) % agents) + "\"]}";
  }
  Put(root + "/state/skill-assignments.json", "{\"formatVersion\":1,\"skills\":{" + assigned + "}}");
  auto registry = domain::agents::NewProfileRegistry(root, false).value();
  domain::profiles::Profile p;
  p.id = "bench";
  domain::profiles::Scope scope(p, root, std::make_shared<domain::profiles::OperationGate>());
  std::shared_ptr<skills::Manager> m = skills::Manager::NewProfileManager(registry, scope).value();
  skills::testing::RegistryDirectory directory(registry);
  m->SetAgentDirectorySource(&directory);
  if (!m->Reconcile(base::Context::Background()).ok()) Die("reconcile");
  OneProfile resolver(m);
  skills::ui::SkillsService service(&resolver);
  platform::webapp::runtime::Service bound = skills::ui::SkillsBinding().For(service);
  platform::webapp::runtime::Method query_method;
  for (auto& [name, fn] : bound.methods)
    if (name == "QuerySkills") query_method = fn;
  if (!query_method) Die("no QuerySkills");
  base::json::Value args = base::json::Parse(R"([{"profileId":"bench","query":{"search":""}}])").value();
  size_t answer_bytes = 0, rows = 0;
  auto query = [&] {
    base::Result<base::json::Value> got = query_method(base::Context::Background(), args);
    if (!got.ok()) Die("query: " + got.error().Message());
    std::string text = base::json::Marshal(*got).value();
    answer_bytes = text.size();
    const base::json::Value* skills_list = got->Find("skills");
    rows = skills_list ? skills_list->as_array().size() : 0;
  };
  std::string cat_cmd = "find " + root + "/skills -name SKILL.md -exec cat {} + > /dev/null";
  query();  // warm the page cache for both
  if (std::system(cat_cmd.c_str()) != 0) Die("cat");
  std::vector<double> query_ms, query_cpu, cat_ms, cat_cpu;
  for (int r = 0; r < 9; ++r) {
    Clock::time_point a = Clock::now();
    double c = bench::ThreadCPU();
    query();
    query_cpu.push_back(bench::ThreadCPU() - c);
    query_ms.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    a = Clock::now();
    c = ChildrenCPU();
    if (std::system(cat_cmd.c_str()) != 0) Die("cat");
    cat_cpu.push_back(ChildrenCPU() - c);
    cat_ms.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  if (rows != static_cast<size_t>(n)) Die("the query listed " + std::to_string(rows) + " Skills");
  double q = bench::Median(query_ms), k = bench::Median(cat_ms);
  std::printf(
      "N=%-5d agents %d  QuerySkills %7.2f ms (CPU %7.2f ms, answer %zu KiB)  cat %7.2f ms (CPU %6.2f ms)  "
      "ratio %5.1f (medians of 9)\n",
      n, agents, q * 1000, bench::Median(query_cpu) * 1000, answer_bytes / 1024, k * 1000,
      bench::Median(cat_cpu) * 1000, q / k);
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
