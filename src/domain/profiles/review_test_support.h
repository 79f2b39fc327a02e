#pragma once
// Tests of review pages: whether `patch` turns one text into another with a unified diff.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/testing/temp_dir.h"

namespace domain::profiles::testing {

// `patch --fuzz=0` applies `diff` to `from` and must give `to`. The diff cuts texts into
// complete lines (a final line feed adds one empty line), so patch sees each with one more.
inline void ExpectPatchApplies(const std::string& from, const std::string& to, const std::string& diff,
                               const std::string& name) {
  base::testing::TempDir dir;
  base::testing::WriteFileOrDie(dir.Join("file"), from + "\n");
  base::testing::WriteFileOrDie(dir.Join("diff"), diff);
  std::string cmd = "patch --quiet --batch --fuzz=0 " + dir.Join("file") + " " + dir.Join("diff") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string output;
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << name << ": " << output << "\n" << diff;
  EXPECT_EQ(base::testing::ReadFileOrDie(dir.Join("file")), to + "\n") << name;
}

}  // namespace domain::profiles::testing
