// Planning the update of a pulled Profile at the package limit: 2,048 notes of 32 KiB (64 MiB),
// version 2 differs from version 1 at 500 of them and the user edited 100, half of those among
// the 500. One plan is
// the whole road of "Prepare update": the current version's record from the scripted account
// service over loopback HTTP, both versions from the verified version cache (warm: read whole,
// decoded and verified again), the local side read and hashed under the exclusive snapshot, the
// planner, and the plan file.
//
// Beside it, in the same run, GNU `diff -rq` of the base tree against the target tree and of the
// base tree against the Profile folder: the two comparisons a user could make by hand.
//
// Every round runs each contender in a child process of its own (peak memory and CPU from
// wait4); the account service runs in a child of its own too.
//
//   update_bench WORKDIR [ROUNDS]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "child_sample.h"
#include "seeded_service.h"
#include "cpu_time.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/update_plans.h"
#include "platform/accountapi/testing/account_server.h"

namespace fs = std::filesystem;
namespace profiles = domain::profiles;
namespace package = domain::profiles::package;

namespace {

constexpr int kNotes = 2043;  // with the 5 files of Agent main: 2,048
constexpr size_t kNoteBytes = 32768;
constexpr int kPublished = 500;
constexpr int kLocal = 100;

using Clock = std::chrono::steady_clock;

using bench::profiles::Measure;
using bench::profiles::Sample;

std::string Note(std::mt19937& rng) { return bench::profiles::Note(rng, kNoteBytes, "update"); }

std::string NoteName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "notes/%04d.md", i);
  return name;
}

platform::accountapi::Settings ServiceAt(int port) {
  platform::accountapi::Settings s;
  s.base_url = "http://127.0.0.1:" + std::to_string(port);
  s.app_version = "1.0.0-bench";
  return s;
}

void WriteTree(const std::string& root, const package::Package& pkg) {
  for (const package::PackageFile& f : pkg.files) {
    fs::create_directories(fs::path(root + "/" + f.path).parent_path());
    std::ofstream(root + "/" + f.path, std::ios::binary) << f.content;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The user's side: the owners of the tests (Agent main, no Skills) and the account service.
struct User {
  std::unique_ptr<profiles::Owner> owner;
  profiles::testing::Agents agents;
  profiles::testing::Skills skills;
  std::unique_ptr<profiles::RemoteClient> remote;
  std::unique_ptr<profiles::VersionCache> cache;
  bool Open(const std::string& home, int port) {
    auto opened = profiles::Owner::Open(home, nullptr);
    if (!opened.ok()) return false;
    owner = std::move(*opened);
    owner->ConfigureContent(&agents, &skills);
    owner->ConfigureDefinitionInstall(&agents, &skills);
    auto made = profiles::NewAccountRemote(ServiceAt(port));
    if (!made.ok()) return false;
    remote = std::move(*made);
    owner->ConfigureDistribution(remote.get(), nullptr);
    cache = std::make_unique<profiles::VersionCache>(home);
    owner->ConfigureVersionCache(cache.get());
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORKDIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string dir = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string publisher = dir + "/publisher", home = dir + "/home", base_tree = dir + "/base",
                    target_tree = dir + "/target";
  const base::Context& ctx = base::Context::Background();
  fs::remove_all(dir);
  fs::create_directories(publisher + "/notes");
  std::mt19937 rng(60);
  for (int i = 0; i < kNotes; ++i) std::ofstream(publisher + "/" + NoteName(i), std::ios::binary) << Note(rng);

  // Versions 1 and 2 as archives and trees, made by a child so this process holds no package.
  Sample setup = Measure([&] {
    auto owner = profiles::Owner::Open(publisher, nullptr);
    if (!owner.ok() || (*owner)->Update("default", {"", "Field Notes", "", "", "#336699"}).error()) return 1;
    profiles::testing::Agents agents;
    profiles::testing::Skills skills;
    (*owner)->ConfigureContent(&agents, &skills);
    auto snap = (*owner)->BuildPackageSnapshot(ctx, "default", {});
    if (!snap.ok()) {
      std::fprintf(stderr, "snapshot: %s\n", snap.error().Message().c_str());
      return 1;
    }
    package::Package pkg = std::move(snap->package);
    std::ofstream(dir + "/v1.twprofile", std::ios::binary) << package::EncodePackageArchive(pkg).value();
    WriteTree(base_tree, pkg);
    int changed = 0;
    for (package::PackageFile& f : pkg.files) {
      if (changed < kPublished && f.path.starts_with("notes/")) {
        f.content.replace(10, 5, "NOTES");
        ++changed;
      }
    }
    package::testing::Seal(pkg);
    std::ofstream(dir + "/v2.twprofile", std::ios::binary) << package::EncodePackageArchive(pkg).value();
    WriteTree(target_tree, pkg);
    return 0;
  });
  if (setup.status != 0) return 1;

  // The account service holds version 1 and then version 2.
  bench::profiles::SeededService seeded;
  const bool served =
      bench::profiles::StartSeededService(ctx, ReadAll(dir + "/v1.twprofile"), ReadAll(dir + "/v2.twprofile"), &seeded);
  const pid_t service = seeded.pid;
  if (!served) return 1;
  const int port = seeded.port;
  const std::string id = seeded.id;

  // The user pulls version 1, edits 100 notes (half of them ones the publisher changed too), and
  // plans once so that both versions are cached.
  Sample pulled = Measure([&] {
    User user;
    if (!user.Open(home, port)) return 1;
    profiles::PullInput pull;
    pull.published_profile_id = id;
    pull.version = 1;
    pull.id = "field";
    pull.name = "Field";
    pull.color = "#336699";
    pull.image_choice = "none";
    auto scope = user.owner->Pull(ctx, pull);
    if (!scope.ok()) {
      std::fprintf(stderr, "pull: %s\n", scope.error().Message().c_str());
      return 1;
    }
    for (int i = kPublished - kLocal / 2; i < kPublished + kLocal / 2; ++i) {
      std::ofstream(scope->root + "/" + NoteName(i), std::ios::app | std::ios::binary) << "A local line.\n";
    }
    return user.owner->PrepareUpdate(ctx, "field", 2).ok() ? 0 : 1;
  });
  if (pulled.status != 0) {
    kill(service, SIGTERM);
    return 1;
  }

  std::vector<double> plan_wall, plan_cpu, target_wall, target_cpu, local_wall, local_cpu;
  long plan_peak = 0, target_peak = 0, local_peak = 0;
  std::string shape;
  for (int r = 0; r < rounds; ++r) {
    int report[2];
    if (pipe(report) != 0) return 1;
    Sample plan = Measure([&] {
      close(report[0]);
      User user;
      if (!user.Open(home, port)) return 1;
      auto got = user.owner->PrepareUpdate(ctx, "field", 2);
      if (!got.ok()) {
        std::fprintf(stderr, "plan: %s\n", got.error().Message().c_str());
        return 1;
      }
      char line[120];
      int len = std::snprintf(line, sizeof line, "%zu %lld\n", got->changes.size(),
                              static_cast<long long>(got->conflict_count));
      (void)!write(report[1], line, len);
      return 0;
    });
    close(report[1]);
    char got[128] = {};
    (void)!read(report[0], got, sizeof got - 1);
    close(report[0]);
    if (plan.status != 0) {
      kill(service, SIGTERM);
      return 1;
    }
    size_t changes = 0;
    long long conflicts = 0;
    std::sscanf(got, "%zu %lld", &changes, &conflicts);
    char text[120];
    std::snprintf(text, sizeof text, "%zu changes in the plan, %lld of them conflicts", changes, conflicts);
    shape = text;
    Sample target = Measure({}, {"diff", "-rq", base_tree, target_tree});
    Sample local = Measure({}, {"diff", "-rq", base_tree, home + "/profiles/field"});
    plan_wall.push_back(plan.wall_ms);
    plan_cpu.push_back(plan.cpu_ms);
    plan_peak = std::max(plan_peak, plan.peak_kib);
    target_wall.push_back(target.wall_ms);
    target_cpu.push_back(target.cpu_ms);
    target_peak = std::max(target_peak, target.peak_kib);
    local_wall.push_back(local.wall_ms);
    local_cpu.push_back(local.cpu_ms);
    local_peak = std::max(local_peak, local.peak_kib);
  }
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);

  std::printf("%d notes of %zu bytes (+5 Agent files), %d changed by the publisher, %d by the user; %s; %d rounds "
              "(medians, peaks the largest)\n",
              kNotes, kNoteBytes, kPublished, kLocal, shape.c_str(), rounds);
  std::printf("PrepareUpdate          wall %8.1f ms  cpu %8.1f ms  peak %7ld KiB\n", bench::Median(plan_wall),
              bench::Median(plan_cpu), plan_peak);
  std::printf("diff -rq base target   wall %8.1f ms  cpu %8.1f ms  peak %7ld KiB\n", bench::Median(target_wall),
              bench::Median(target_cpu), target_peak);
  std::printf("diff -rq base local    wall %8.1f ms  cpu %8.1f ms  peak %7ld KiB\n", bench::Median(local_wall),
              bench::Median(local_cpu), local_peak);
  return 0;
}
