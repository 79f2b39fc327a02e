#pragma once
// The memory benchmarks' generators write their Signals through this: appended, in time order,
// to the UTC day files of an Agent folder.

#include <fstream>
#include <string>

#include "domain/memory/public/signal.h"

namespace bench {

class DayWriter {
 public:
  explicit DayWriter(std::string agent) : agent_(std::move(agent)) {}
  void Append(const domain::memory::Signal& s) {
    std::string path = agent_ + "/" + domain::memory::SignalsRel(s.ts);
    if (path != path_) {
      out_.close();
      out_.open(path, std::ios::app);
      path_ = path;
    }
    out_ << domain::memory::FormatSignalBullet(s);
  }

 private:
  std::string agent_, path_;
  std::ofstream out_;
};

}  // namespace bench
