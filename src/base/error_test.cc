/*
 * Pins down how errors read and how they are searched: wrapping puts context in front of the text,
 * Is matches a sentinel by identity through wraps and joins, and As finds a node by its type. The
 * Half, Quarter and CheckQuarter chain then exercises the Result macros with failures at either
 * step, so the text shows which call added context.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"
#include "base/result.h"
#include "base/testing/matchers.h"

namespace base {
namespace {

using testing::ErrorIs;
using testing::IsOk;

inline constexpr Sentinel kErrA{"a failed"};
inline constexpr Sentinel kErrB{"b failed"};
// Same text as kErrA but a distinct object, so matching by text would make
// IsFollowsIdentityNotText fail.
inline constexpr Sentinel kErrSameText{"a failed"};

class CodeError final : public ErrorNode {
 public:
  explicit CodeError(int code) : code_(code) {}
  void Format(std::string& out) const override { out += "code " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(ErrorTest, NilAndWrapTexts) {
  EXPECT_EQ(Error().Message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  EXPECT_FALSE(Wrap(Error(), "ctx"));
  Error e = Wrap(Wrap(kErrA, "loading"), "tasks");
  EXPECT_EQ(e.Message(), "tasks: loading: a failed");
  EXPECT_EQ(fmt::format("x: {}", e), "x: tasks: loading: a failed");
}

TEST(ErrorTest, IsFollowsIdentityNotText) {
  Error e = Wrap(kErrA, "ctx");
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_FALSE(Is(e, kErrSameText));
  EXPECT_FALSE(Is(e, kErrB));
  EXPECT_FALSE(Is(Error::New("a failed"), kErrA));
  EXPECT_TRUE(Is(Error::WithCause("x (a failed) y", kErrA), kErrA));
}

TEST(ErrorTest, JoinKeepsEveryCause) {
  // Nil errors drop out of a join, and a join of nothing but nils is itself nil.
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({Wrap(kErrA, "first"), Error(), Error::Make<CodeError>(7), Wrap(kErrB, "third")});
  EXPECT_EQ(j.Message(), "first: a failed\ncode 7\nthird: b failed");
  EXPECT_TRUE(Is(j, kErrA));
  EXPECT_TRUE(Is(Wrap(j, "outer"), kErrB));
  const CodeError* c = As<CodeError>(Wrap(j, "outer"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code(), 7);
  EXPECT_EQ(As<CodeError>(Error(kErrA)), nullptr);
}

TEST(ErrorTest, SysErrorMatchesStandardConditions) {
  Error e = Wrap(Errno("open", "/x/y", ENOENT), "atomicfile: create temporary file");
  EXPECT_EQ(e.Message(), "atomicfile: create temporary file: open /x/y: no such file or directory");
  EXPECT_TRUE(Is(e, kErrNotExist));
  EXPECT_FALSE(Is(e, kErrPermission));
  EXPECT_TRUE(Is(Errno("mkdir", "/r", EACCES), kErrPermission));
  EXPECT_EQ(As<SysError>(e)->code(), ENOENT);
  EXPECT_EQ(ErrnoText(EAGAIN), "resource temporarily unavailable");
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Wrap(kErrA, "odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  // TRY passes an error on unchanged while TRY_WRAP adds context: 6 halves to 3, which fails here
  // as "second half: odd: a failed", but 3 fails one line up with just "odd: a failed".
  int q = TRY_WRAP(Half(h), "second half");
  return q;
}

Error CheckQuarter(int v) {
  // The number is dropped; TRY also has to work in a function that returns Error rather than
  // Result.
  TRY(Quarter(v));
  return {};
}

TEST(ResultTest, TryPropagates) {
  EXPECT_EQ(MUST(Quarter(8)), 2);
  Result<int> r = Quarter(6);
  EXPECT_THAT(r, ErrorIs(&kErrA));
  EXPECT_EQ(r.error().Message(), "second half: odd: a failed");
  EXPECT_THAT(CheckQuarter(4), IsOk());
  EXPECT_EQ(CheckQuarter(3).Message(), "odd: a failed");
}

}  // namespace
}  // namespace base
