// Applying the update of a pulled Profile at the package limit: Agent main's 5 files and 2,043
// notes of 32 KiB (2,048 files, 64 MiB); version 2 changes every file but main's two JSON
// records, so the update makes 2,046 writes. One apply is the
// whole road of "Apply": the current version's record from the scripted account service over
// loopback HTTP, both versions from the verified version cache, the local side read and planned
// twice (before "installing" and again under the snapshot), a backup copy of every replaced file,
// the journal, the install, the fsyncs of backups, installed files, their folders and the state
// files, profile.json, and the clean-up. The time the Profile's runtime stays suspended (from
// SuspendProfile to the resume) is measured by the lifecycle the bench installs.
//
// Beside it, in the same run, `rsync -a --backup --backup-dir=DIR` of the target tree onto a copy
// of the base tree: the same changes with a copy of each replaced file, as a user would do it by
// hand (rsync does not fsync by default; the figures say so).
//
// Rounds alternate the contenders; each starts from the same pristine copy, in a child process of
// its own (CPU and peak memory from wait4).
//
//   apply_bench WORKDIR [ROUNDS]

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

constexpr int kNotes = 2043;  // with the 5 files of Agent main: 2,048, the publish limit
constexpr size_t kNoteBytes = 32768;

using Clock = std::chrono::steady_clock;
using bench::profiles::Measure;
using bench::profiles::Sample;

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

void CopyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Takes nothing down, but times how long the Profile stays suspended.
struct TimedLifecycle : profiles::ProfileUpdateLifecycle {
  Clock::time_point suspended;
  double suspended_ms = 0;
  base::Error RecoverProfile(const profiles::ID&) override { return {}; }
  base::Result<profiles::ProfileResume> SuspendProfile(const profiles::ID&) override {
    suspended = Clock::now();
    return profiles::ProfileResume([this](const profiles::MutationToken&) -> base::Error {
      suspended_ms = std::chrono::duration<double, std::milli>(Clock::now() - suspended).count();
      return {};
    });
  }
};

struct User {
  std::unique_ptr<profiles::Owner> owner;
  profiles::testing::Agents agents;
  profiles::testing::Skills skills;
  TimedLifecycle lifecycle;
  std::unique_ptr<profiles::RemoteClient> remote;
  std::unique_ptr<profiles::VersionCache> cache;
  bool Open(const std::string& home, int port) {
    auto opened = profiles::Owner::Open(home, nullptr);
    if (!opened.ok()) return false;
    owner = std::move(*opened);
    owner->ConfigureContent(&agents, &skills);
    owner->ConfigureDefinitionInstall(&agents, &skills);
    owner->ConfigureUpdateLifecycle(&lifecycle);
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
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string publisher = dir + "/publisher", home = dir + "/home", pristine = dir + "/pristine",
                    base_tree = dir + "/base", target_tree = dir + "/target", copy = dir + "/copy",
                    backups = dir + "/rsync-backup";
  const base::Context& ctx = base::Context::Background();
  fs::remove_all(dir);
  fs::create_directories(publisher + "/notes");
  std::mt19937 rng(61);
  for (int i = 0; i < kNotes; ++i) {
    std::ofstream(publisher + "/" + NoteName(i), std::ios::binary) << bench::profiles::Note(rng, kNoteBytes, "apply");
  }

  // Versions 1 and 2 as archives and trees; version 2 changes every note.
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
    // Every file changes but the two JSON records of Agent main: 2,046 writes of the 2,048 files.
    for (package::PackageFile& f : pkg.files) {
      if (f.path.starts_with("notes/")) {
        f.content.replace(10, 5, "NOTES");
      } else if (f.path.ends_with(".md")) {
        f.content += "Version two.\n";
      }
    }
    package::testing::Seal(pkg);
    std::ofstream(dir + "/v2.twprofile", std::ios::binary) << package::EncodePackageArchive(pkg).value();
    WriteTree(target_tree, pkg);
    return 0;
  });
  if (setup.status != 0) return 1;

  bench::profiles::SeededService seeded;
  const bool served =
      bench::profiles::StartSeededService(ctx, ReadAll(dir + "/v1.twprofile"), ReadAll(dir + "/v2.twprofile"), &seeded);
  const pid_t service = seeded.pid;
  if (!served) return 1;
  const int port = seeded.port;
  const std::string id = seeded.id;

  // The user pulls version 1 and plans the update, so both versions are cached and the plan is
  // stored; every round starts from this home.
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
    auto plan = user.owner->PrepareUpdate(ctx, "field", 2);
    if (!plan.ok()) {
      std::fprintf(stderr, "plan: %s\n", plan.error().Message().c_str());
      return 1;
    }
    std::ofstream(dir + "/plan-id") << plan->id;
    return 0;
  });
  if (pulled.status != 0) {
    kill(service, SIGTERM);
    return 1;
  }
  const std::string plan_id = ReadAll(dir + "/plan-id");
  CopyTree(home, pristine);

  std::vector<double> apply_wall, apply_cpu, suspended, rsync_wall, rsync_cpu;
  long apply_peak = 0, rsync_peak = 0;
  size_t writes = 0;
  for (int r = 0; r < rounds; ++r) {
    CopyTree(pristine, home);
    ::sync();
    int report[2];
    if (pipe(report) != 0) return 1;
    Sample apply = Measure([&] {
      close(report[0]);
      User user;
      if (!user.Open(home, port)) return 1;
      auto got = user.owner->ApplyUpdate(ctx, {"field", plan_id, {}});
      if (!got.ok()) {
        std::fprintf(stderr, "apply: %s\n", got.error().Message().c_str());
        return 1;
      }
      char line[64];
      int len = std::snprintf(line, sizeof line, "%.3f\n", user.lifecycle.suspended_ms);
      (void)!write(report[1], line, len);
      return 0;
    });
    close(report[1]);
    char got[64] = {};
    (void)!read(report[0], got, sizeof got - 1);
    close(report[0]);
    if (apply.status != 0) {
      kill(service, SIGTERM);
      return 1;
    }
    if (writes == 0) {
      for (int i = 0; i < kNotes; ++i) writes += ReadAll(home + "/profiles/field/" + NoteName(i)).substr(10, 5) == "NOTES";
      for (const char* f : {"AGENTS.md", "MEMORY.md", "SOUL.md"}) {
        writes += ReadAll(home + "/profiles/field/agents/main/" + f).ends_with("Version two.\n");
      }
    }
    apply_wall.push_back(apply.wall_ms);
    apply_cpu.push_back(apply.cpu_ms);
    apply_peak = std::max(apply_peak, apply.peak_kib);
    suspended.push_back(std::atof(got));

    CopyTree(base_tree, copy);
    fs::remove_all(backups);
    ::sync();
    Sample rsync = Measure({}, {"rsync", "-a", "--backup", "--backup-dir=" + backups, target_tree + "/", copy + "/"});
    if (rsync.status != 0) {
      std::fprintf(stderr, "rsync failed: %d\n", rsync.status);
      kill(service, SIGTERM);
      return 1;
    }
    rsync_wall.push_back(rsync.wall_ms);
    rsync_cpu.push_back(rsync.cpu_ms);
    rsync_peak = std::max(rsync_peak, rsync.peak_kib);
  }
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);

  std::printf("%d notes of %zu bytes (+5 Agent files), %zu writes applied; %d rounds (medians, peaks the largest)\n",
              kNotes, kNoteBytes, writes, rounds);
  std::printf("ApplyUpdate            wall %8.1f ms  cpu %8.1f ms  peak %7ld KiB  suspended %8.1f ms\n",
              bench::Median(apply_wall), bench::Median(apply_cpu), apply_peak, bench::Median(suspended));
  std::printf("rsync -a --backup      wall %8.1f ms  cpu %8.1f ms  peak %7ld KiB\n", bench::Median(rsync_wall),
              bench::Median(rsync_cpu), rsync_peak);
  return 0;
}
