// Profile packages at the format's limit, beside Info-ZIP on the same tree in the same run:
//
//   encode   capture the Profile folder's files, build and validate the package, encode the
//            archive and write it            vs  zip -q -r -5 OUT.zip TREE (reads the same tree)
//   decode   read the archive, decode it (entry limits, validation, the re-encoding check)
//                                            vs  unzip -tq OUT.zip (inflate and CRC, no writes)
//                                            and unzip -qo OUT.zip -d DIR (extraction)
//   capture  the walk over a 10,000-file Profile up to its count refusal, and over a Profile
//            with one 3 GiB file (reads stop at 8 MiB + 1 byte)
//
// Every operation runs in a child process of its own (fork, or exec for Info-ZIP), so its peak
// resident memory is its own; wall time around the child, CPU time and peak memory from wait4.
// Rounds alternate the contenders, one run each; medians are printed.
//
//   packages_bench WORKDIR [ROUNDS]    (the trees are generated under WORKDIR when missing)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "domain/profiles/public/package/capture.h"
#include "domain/profiles/public/package/package.h"
#include "platform/rootedfs/rootedfs.h"

namespace fs = std::filesystem;
namespace pkg = domain::profiles::package;

namespace {

struct Sample {
  double wall = 0, cpu = 0;
  long peak_kib = 0;
  int status = 0;
};

// Runs `fn` in a child (or execs `argv` when not empty) and measures it.
Sample Measure(const std::function<int()>& fn, const std::vector<std::string>& argv = {}) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!argv.empty()) {
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    int rc = fn();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  s.peak_kib = usage.ru_maxrss;
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Markdown-like text from a small vocabulary (compresses about 3:1, as notes do), and random
// bytes (pictures and other compressed files).
std::string Text(std::mt19937& rng, size_t size) {
  static const char* words[] = {"agent",   "profile", "the",    "task",    "skill",    "memory",
                                "notes",   "and",     "review", "publish", "schedule", "of",
                                "service", "preview", "a",      "with",    "files",    "to"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[rng() % (sizeof(words) / sizeof(*words))];
    out += rng() % 12 == 0 ? "\n" : " ";
  }
  out.resize(size);
  return out;
}
std::string Random(std::mt19937& rng, size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

void WriteMainAgent(const fs::path& root) {
  WriteFile(root / "agents/main/agent.json", "{\"id\":\"main\",\"name\":\"Main\",\"type\":\"user\"}\n");
  WriteFile(root / "agents/main/AGENTS.md", "# Working notes\n");
  WriteFile(root / "agents/main/SOUL.md", "Calm and exact.\n");
  WriteFile(root / "agents/main/MEMORY.md", "");
  WriteFile(root / "groups/order.json",
            "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"kind\": \"agent\",\n      \"id\": \"main\"\n    }\n  "
            "]\n}\n");
}

// 2048 files, 64 MiB in all: the main Agent's five files and 2043 notes, three in four text
// and one in four random bytes, sized so the total is just under the limit.
void MakeLimitTree(const fs::path& root) {
  if (fs::exists(root / ".done")) return;
  fs::remove_all(root);
  std::mt19937 rng(7);
  WriteMainAgent(root);
  const int kNotes = 2043;
  const size_t each = (pkg::kMaxContentBytes - 4096) / kNotes;
  for (int i = 0; i < kNotes; ++i) {
    std::string content = i % 4 == 3 ? Random(rng, each) : Text(rng, each);
    WriteFile(root / ("notes/" + std::to_string(i / 100) + "/note-" + std::to_string(i) + ".md"), content);
  }
  WriteFile(root / ".done", "");
}

void MakeWideTree(const fs::path& root) {
  if (fs::exists(root / ".done")) return;
  fs::remove_all(root);
  std::mt19937 rng(9);
  WriteMainAgent(root);
  for (int i = 0; i < 10000; ++i) {
    WriteFile(root / ("notes/" + std::to_string(i / 500) + "/n" + std::to_string(i) + ".md"), Text(rng, 2048));
  }
  WriteFile(root / ".done", "");
}

void MakeHugeFileTree(const fs::path& root) {
  if (fs::exists(root / ".done")) return;
  fs::remove_all(root);
  WriteMainAgent(root);
  fs::create_directories(root / "media");
  std::FILE* f = std::fopen((root / "media/recording.raw").c_str(), "wb");
  if (f == nullptr || ftruncate(fileno(f), int64_t{3} << 30) != 0) std::abort();
  std::fclose(f);
  WriteFile(root / ".done", "");
}

// The publish path without the owners' adapters: the Agents part is read the way the Agents
// owner reads it, the rest by the Profile walk.
base::Result<pkg::Package> CaptureTree(const fs::path& root) {
  platform::rootedfs::Root agent = TRY(platform::rootedfs::Root::Open(root / "agents/main"));
  pkg::PackageSources sources;
  sources.presentation = pkg::PackagePresentation{"Bench", "", "", "#336699"};
  sources.agents.agents = {pkg::AgentDefinition{"main", "Main", "personal"}};
  sources.agents.directory = {pkg::DirectoryItem{"agent", "main"}};
  sources.agents.files = TRY(pkg::CaptureDefinitionFiles(agent, ".", "agents/main"));
  TRY(agent.Close());
  sources.agents.files.push_back(TRY(pkg::PackageDirectoryFile(sources.agents.directory)));
  std::vector<pkg::DefinitionFile> owned = sources.agents.files;
  pkg::ProfileCapture capture = TRY(pkg::CaptureProfileFiles(base::Context::Background(), owned, root.string()));
  std::erase_if(capture.files, [](const pkg::DefinitionFile& f) { return f.path == ".done"; });
  // The limits count every file; the Profile-level ones move in and back out again.
  const size_t profile_files = capture.files.size();
  std::vector<pkg::DefinitionFile> all = std::move(capture.files);
  all.insert(all.end(), owned.begin(), owned.end());
  TRY(pkg::CheckPackageLimits(all, capture.links));
  all.resize(profile_files);
  pkg::BuiltPackage built = pkg::BuildPackage(std::move(all), capture.links, sources);
  if (built.error) return built.error;
  return std::move(built.package);
}

int Encode(const fs::path& tree, const fs::path& out) {
  base::Result<pkg::Package> p = CaptureTree(tree);
  if (!p.ok()) {
    std::fprintf(stderr, "capture: %s\n", p.error().Message().c_str());
    return 1;
  }
  base::Result<std::string> bytes = pkg::EncodePackageArchive(*p);
  if (!bytes.ok()) {
    std::fprintf(stderr, "encode: %s\n", bytes.error().Message().c_str());
    return 1;
  }
  std::ofstream(out, std::ios::binary) << *bytes;
  return 0;
}

int Decode(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  base::Result<pkg::Package> p = pkg::DecodePackageArchive(bytes);
  if (!p.ok()) {
    std::fprintf(stderr, "decode: %s\n", p.error().Message().c_str());
    return 1;
  }
  return p->files.size() == 2048 ? 0 : 1;
}

// The walk and the limits up to the refusal both trees must meet.
int CaptureOnly(const fs::path& tree, bool print) {
  base::Result<pkg::Package> p = CaptureTree(tree);
  if (p.ok()) return 1;
  if (print) std::printf("  %s: %s\n", tree.filename().c_str(), p.error().Message().c_str());
  return 0;
}

int Zip(const fs::path& tree, const fs::path& out) {
  fs::remove(out);
  // Run in the folder, as a user would; the marker file stays out.
  if (chdir(tree.c_str()) != 0) return 1;
  execlp("zip", "zip", "-q", "-r", "-5", out.c_str(), ".", "-x", ".done", nullptr);
  return 127;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORKDIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  fs::path work = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  fs::create_directories(work);
  fs::path limit = work / "limit", wide = work / "wide", huge = work / "huge";
  MakeLimitTree(limit);
  MakeWideTree(wide);
  MakeHugeFileTree(huge);
  fs::path ours = work / "ours.twprofile", theirs = work / "theirs.zip", extract = work / "extract";
  // Warm the page cache and check that every contender works.
  if (Measure([&] { return Encode(limit, ours); }).status != 0) return 1;
  if (Measure([&] { return Zip(limit, theirs); }).status != 0) return 1;
  if (Measure([&] { return CaptureOnly(wide, true); }).status != 0) return 1;
  if (Measure([&] { return CaptureOnly(huge, true); }).status != 0) return 1;
  std::fflush(stdout);

  std::map<std::string, std::vector<Sample>> samples;
  const std::vector<std::string> order = {"encode: ours (capture + build + encode + write)",
                                          "encode: zip -r -5",
                                          "decode: ours (read + decode)",
                                          "decode: unzip -tq",
                                          "decode: unzip -qo -d (extract)",
                                          "capture: 10,000 files to the count refusal",
                                          "capture: one 3 GiB file"};
  for (int r = 0; r < rounds; ++r) {
    samples[order[0]].push_back(Measure([&] { return Encode(limit, ours); }));
    samples[order[1]].push_back(Measure([&] { return Zip(limit, theirs); }));
    samples[order[2]].push_back(Measure([&] { return Decode(ours); }));
    samples[order[3]].push_back(Measure({}, {"unzip", "-tq", theirs.string()}));
    fs::remove_all(extract);
    samples[order[4]].push_back(Measure({}, {"unzip", "-qo", theirs.string(), "-d", extract.string()}));
    samples[order[5]].push_back(Measure([&] { return CaptureOnly(wide, false); }));
    samples[order[6]].push_back(Measure([&] { return CaptureOnly(huge, false); }));
  }
  std::printf("%d rounds; archive sizes: ours %ju bytes, zip %ju bytes\n", rounds,
              static_cast<uintmax_t>(fs::file_size(ours)), static_cast<uintmax_t>(fs::file_size(theirs)));
  std::printf("%-48s %9s %9s %10s %s\n", "operation", "wall s", "CPU s", "peak MiB", "status");
  for (const std::string& name : order) {
    std::vector<double> wall, cpu, peak;
    int status = 0;
    for (const Sample& s : samples[name]) {
      wall.push_back(s.wall);
      cpu.push_back(s.cpu);
      peak.push_back(s.peak_kib / 1024.0);
      status |= s.status;
    }
    std::printf("%-48s %9.3f %9.3f %10.1f %d\n", name.c_str(), Median(wall), Median(cpu), Median(peak), status);
  }
  return 0;
}
