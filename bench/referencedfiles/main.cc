// Cold renditions of 4000 x 3000 JPEG and PNG files at 640 and 2560, beside vipsthumbnail and
// ImageMagick's `convert -thumbnail` on the same files, in alternating rounds of one run each.
// Every run is a fresh process (ours too: a new Manager, so nothing is cached), timed from
// fork to exit, with its peak RSS from wait4.
//
//   renditions_bench DIR [ROUNDS]    (the input files are made in DIR first when missing)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "domain/referencedfiles/internal.h"
#include "platform/imageasset/codec.h"

namespace codec = platform::imageasset::internal;
namespace rf = domain::referencedfiles;

namespace {

// A photo-like picture: smooth shapes with some grain, so the files are of realistic size.
codec::Image Photo() {
  codec::Image image = codec::Image::Transparent(4000, 3000);
  // The fixed seed repeats the same grain sequence on each call, so files made anew stay
  // comparable with earlier ones.
  std::mt19937 rng(3);
  for (int y = 0; y < 3000; ++y) {
    for (int x = 0; x < 4000; ++x) {
      uint8_t* p = image.At(x, y);
      double v = std::sin(x / 180.0) * std::cos(y / 140.0);
      // The remainder becomes an int before 12 is taken off, so the grain runs from -12 to 11
      // instead of wrapping round as unsigned.
      int grain = static_cast<int>(rng() % 24) - 12;
      // Clamping comes before the cast because a double outside 0 to 255 has no defined uint8_t
      // value. The two ramps below need it: at x = 0 a grain of -12 would give -12.
      p[0] = static_cast<uint8_t>(std::clamp(128 + 100 * v + grain, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(x * 255.0 / 4000 + grain, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(y * 255.0 / 3000 + grain, 0.0, 255.0));
      p[3] = 255;
    }
  }
  return image;
}

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

// Runs argv as a child process and blocks until it ends. argv[0] must be a full path, since execv
// does not search PATH. A failed exec leaves the child with status 127, which comes back as ok =
// false.
Run Spawn(const std::vector<std::string>& argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux gives ru_maxrss in KiB.
  r.max_rss_kib = usage.ru_maxrss;
  // A child killed by a signal counts as failed too, not just one with a nonzero status.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Nearest-rank percentile, sorted on a copy; v must hold at least one value. With 15 values, p =
// 0.5 gives ceil(7.5) - 1 = index 7, the median, and p = 0.99 gives ceil(14.85) - 1 = index 14,
// the slowest run.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  // The child mode that the first tool below starts through Spawn. It is tested first, or "--one"
  // would be taken for DIR.
  if (argc >= 4 && std::string(argv[1]) == "--one") {
    // One cold rendition the way the preview route asks for it.
    auto manager = rf::Manager::New();
    auto r = manager->images().PreviewVersion(base::Context::Background(), argv[2], std::atoi(argv[3]), "");
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    // An empty rendition exits with 1, so the parent does not time it as a success.
    return r->bytes.empty() ? 1 : 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  std::filesystem::create_directories(dir);
  std::string jpeg = dir + "/photo.jpg", png = dir + "/photo.png";
  if (!std::filesystem::exists(jpeg) || !std::filesystem::exists(png)) {
    codec::Image image = Photo();
    std::ofstream(jpeg, std::ios::binary) << MUST(codec::EncodeJPEG(image, 92));
    std::ofstream(png, std::ios::binary) << MUST(codec::EncodePNG(image));
  }
  // The resolved path of this binary lets execv start it again whatever argv[0] held.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  struct Tool {
    std::string name;
    std::function<std::vector<std::string>(const std::string& in, int edge, const std::string& out)> argv;
  };
  std::vector<Tool> tools = {
      {"tarnwick",
       [&](const std::string& in, int edge, const std::string&) {
         // The output path goes unused, as the --one branch only checks that bytes came back.
         return std::vector<std::string>{self, "--one", in, std::to_string(edge)};
       }},
      {"vipsthumbnail",
       [](const std::string& in, int edge, const std::string& out) {
         std::string ext = in.ends_with(".jpg") ? ".jpg[Q=85]" : ".png";
         return std::vector<std::string>{"/usr/bin/vipsthumbnail", in, "-s", std::to_string(edge), "-o", out + ext};
       }},
      {"convert",
       [](const std::string& in, int edge, const std::string& out) {
         std::string ext = in.ends_with(".jpg") ? ".jpg" : ".png";
         std::string size = std::to_string(edge) + "x" + std::to_string(edge);
         std::vector<std::string> a{"/usr/bin/convert", in, "-thumbnail", size};
         // Quality 85 matches the Q=85 given to vipsthumbnail. It is left out for PNG, where
         // ImageMagick reads the number as compression settings.
         if (ext == ".jpg") a.insert(a.end(), {"-quality", "85"});
         a.push_back(out + ext);
         return a;
       }},
  };
  std::printf("%-10s %5s %-14s %9s %9s %10s\n", "input", "edge", "tool", "p50 ms", "p99 ms", "peak RSS");
  for (const std::string& in : {jpeg, png}) {
    for (int edge : {640, 2560}) {
      std::map<std::string, std::vector<double>> times;
      std::map<std::string, long> rss;
      for (int round = 0; round < rounds; ++round) {
        // Running each tool once per round spreads drift in machine load over them all.
        for (const Tool& t : tools) {
          Run r = Spawn(t.argv(in, edge, dir + "/out-" + t.name));
          if (!r.ok) {
            std::fprintf(stderr, "%s failed on %s\n", t.name.c_str(), in.c_str());
            return 1;
          }
          times[t.name].push_back(r.seconds * 1000);
          // A new map entry starts at 0, so this keeps the highest peak of all rounds, not a
          // median.
          rss[t.name] = std::max(rss[t.name], r.max_rss_kib);
        }
      }
      for (const Tool& t : tools) {
        std::printf("%-10s %5d %-14s %9.1f %9.1f %7ld MiB\n", std::filesystem::path(in).extension().c_str(), edge,
                    t.name.c_str(), Percentile(times[t.name], 0.5), Percentile(times[t.name], 0.99),
                    rss[t.name] / 1024);
      }
    }
  }
  return 0;
}
