// The publish review of a linked Profile at the package limit: 2,045 files, 64 MiB in all, of
// which 1,000 differ from the current published version. One review is the whole road a user's
// "Publish…" takes: the exclusive snapshot and the capture (the Profile walk reads every file,
// hashes it and screens it for credentials), then, outside the snapshot, the current version's
// record and its 64 MiB package over loopback HTTP from the scripted account service, its
// validation, and the review rows of both versions.
//
// Beside it, in the same run, GNU `diff -rq` of the published tree against the Profile folder:
// the comparison of the same two trees a user could make by hand.
//
// Every round runs each contender in a child process of its own (peak memory and CPU from
// wait4). The account service runs in a child of its own too, so the review's peak is its own.
// The snapshot's hold is measured inside the review: from the capture's start (right after the
// snapshot is taken) to the moment a Profile mutation, asked for then, gets in.
//
//   review_bench WORKDIR [ROUNDS]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "child_sample.h"
#include "cpu_time.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/owner.h"
#include "platform/accountapi/testing/account_server.h"

namespace fs = std::filesystem;
namespace profiles = domain::profiles;
namespace package = domain::profiles::package;

namespace {

constexpr int kNotes = 2040;
constexpr size_t kNoteBytes = 32768;
constexpr int kChanged = 1000;

using Clock = std::chrono::steady_clock;

using bench::profiles::Measure;
using bench::profiles::Sample;

std::string Note(std::mt19937& rng) { return bench::profiles::Note(rng, kNoteBytes, "publish"); }

// The Agents owner of the tests, which also marks when the capture (and so the snapshot's
// hold) begins and asks for a mutation then; the mutation gets in when the hold ends.
struct TimedAgents : profiles::testing::Agents {
  profiles::Scope scope;
  mutable Clock::time_point began;
  mutable std::atomic<int64_t> hold_ns{0};
  mutable std::thread probe;
  base::Result<package::AgentDefinitions> CaptureProfileDefinition(const profiles::ID& id) const override {
    began = Clock::now();
    probe = std::thread([this] {
      (void)scope.WithProfileMutation([this](const profiles::MutationToken&) {
        hold_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
        return base::Error();
      });
    });
    return profiles::testing::Agents::CaptureProfileDefinition(id);
  }
};

platform::accountapi::Settings ServiceAt(int port) {
  platform::accountapi::Settings s;
  s.base_url = "http://127.0.0.1:" + std::to_string(port);
  s.app_version = "1.0.0-bench";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORKDIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string dir = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string home = dir + "/home", published_tree = dir + "/published", archive_path = dir + "/v1.twprofile";
  const base::Context& ctx = base::Context::Background();
  fs::remove_all(dir);
  fs::create_directories(home + "/notes");
  std::mt19937 rng(59);
  for (int i = 0; i < kNotes; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/notes/%04d.md", i);
    std::ofstream(home + name, std::ios::binary) << Note(rng);
  }

  // The published version: the same Profile with 1,000 notes different, written as an archive
  // and as a tree, by a child, so that this process never holds a package.
  Sample setup = Measure([&] {
    auto owner = profiles::Owner::Open(home, nullptr);
    if (!owner.ok()) return 1;
    if ((*owner)->Update("default", {"", "Field Notes", "", "", "#336699"}).error()) return 1;
    profiles::testing::Agents agents;
    profiles::testing::Skills skills;
    (*owner)->ConfigureContent(&agents, &skills);
    auto snap = (*owner)->BuildPackageSnapshot(ctx, "default", {});
    if (!snap.ok()) {
      std::fprintf(stderr, "snapshot: %s\n", snap.error().Message().c_str());
      return 1;
    }
    package::Package pkg = std::move(snap->package);
    int changed = 0;
    for (package::PackageFile& f : pkg.files) {
      if (changed < kChanged && f.path.starts_with("notes/")) {
        f.content.replace(10, 5, "NOTES");
        ++changed;
      }
    }
    package::testing::Seal(pkg);
    auto archive = package::EncodePackageArchive(pkg);
    if (!archive.ok()) return 1;
    std::ofstream(archive_path, std::ios::binary) << *archive;
    for (const package::PackageFile& f : pkg.files) {
      fs::create_directories(fs::path(published_tree + "/" + f.path).parent_path());
      std::ofstream(published_tree + "/" + f.path, std::ios::binary) << f.content;
    }
    return 0;
  });
  if (setup.status != 0) return 1;

  // The account service, in a child that seeds the version and answers until it is ended.
  int ports[2];
  if (pipe(ports) != 0) return 1;
  pid_t service = fork();
  if (service == 0) {
    close(ports[0]);
    platform::accountapi::testing::AccountServer server;
    server.SetDescriber(profiles::testing::DescribePackage);
    std::ifstream in(archive_path, std::ios::binary);
    std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string id = server.Seed(archive, "Version one");
    archive.clear();
    archive.shrink_to_fit();
    std::string line = server.Origin().substr(server.Origin().rfind(':') + 1) + " " + id + "\n";
    (void)!write(ports[1], line.data(), line.size());
    close(ports[1]);
    pause();
    _exit(0);
  }
  close(ports[1]);
  char buf[256] = {};
  ssize_t n = read(ports[0], buf, sizeof buf - 1);
  close(ports[0]);
  if (n <= 0) return 1;
  int port = 0;
  char id[128] = {};
  if (std::sscanf(buf, "%d %127s", &port, id) != 2) return 1;
  {
    auto owner = profiles::Owner::Open(home, nullptr);
    if (!owner.ok() || (*owner)->LinkPublished("default", id, 1)) return 1;
  }

  std::vector<double> review_wall, review_cpu, hold_ms, diff_wall, diff_cpu;
  long review_peak = 0, diff_peak = 0;
  std::string rows;
  for (int r = 0; r < rounds; ++r) {
    int report[2];
    if (pipe(report) != 0) return 1;
    Sample review = Measure([&] {
      close(report[0]);
      auto owner = profiles::Owner::Open(home, nullptr);
      if (!owner.ok()) return 1;
      TimedAgents agents;
      agents.scope = *(*owner)->Resolve("default");
      profiles::testing::Skills skills;
      (*owner)->ConfigureContent(&agents, &skills);
      auto remote = profiles::NewAccountRemote(ServiceAt(port));
      if (!remote.ok()) return 1;
      (*owner)->ConfigureDistribution(remote->get(), nullptr);
      auto page = (*owner)->PreparePushWithSelection(ctx, "default", {});
      if (agents.probe.joinable()) agents.probe.join();
      if (!page.ok()) {
        std::fprintf(stderr, "review: %s\n", page.error().Message().c_str());
        return 1;
      }
      char line[200];
      int len = std::snprintf(line, sizeof line, "%.3f %zu %lld %lld %lld\n", agents.hold_ns.load() / 1e6,
                              page->inventory_changes.size(), static_cast<long long>(page->change_summary.changed),
                              static_cast<long long>(page->change_summary.unchanged),
                              static_cast<long long>(page->current_version));
      (void)!write(report[1], line, len);
      return 0;
    });
    close(report[1]);
    char got[256] = {};
    (void)!read(report[0], got, sizeof got - 1);
    close(report[0]);
    if (review.status != 0) {
      kill(service, SIGTERM);
      return 1;
    }
    double hold = 0;
    size_t inventory = 0;
    long long changed = 0, unchanged = 0, current = 0;
    std::sscanf(got, "%lf %zu %lld %lld %lld", &hold, &inventory, &changed, &unchanged, &current);
    char text[160];
    std::snprintf(text, sizeof text, "%zu inventory rows against version %lld: %lld changed, %lld unchanged", inventory,
                  current, changed, unchanged);
    rows = text;
    Sample diff = Measure({}, {"diff", "-rq", published_tree, home});
    review_wall.push_back(review.wall_ms);
    review_cpu.push_back(review.cpu_ms);
    hold_ms.push_back(hold);
    review_peak = std::max(review_peak, review.peak_kib);
    diff_wall.push_back(diff.wall_ms);
    diff_cpu.push_back(diff.cpu_ms);
    diff_peak = std::max(diff_peak, diff.peak_kib);
  }
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);

  std::printf("%d notes of %zu bytes (+5 Agent files), %s; %d rounds (medians, peaks the largest)\n", kNotes,
              kNoteBytes, rows.c_str(), rounds);
  std::printf("review             wall %8.1f ms  cpu %8.1f ms  peak %7ld KiB  snapshot held %7.1f ms\n",
              bench::Median(review_wall), bench::Median(review_cpu), review_peak, bench::Median(hold_ms));
  std::printf("GNU diff -rq       wall %8.1f ms  cpu %8.1f ms  peak %7ld KiB\n", bench::Median(diff_wall),
              bench::Median(diff_cpu), diff_peak);
  return 0;
}
