#include "platform/formerrors/form_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/matchers.h"

namespace platform::formerrors {
namespace {

using base::testing::IsOk;

TEST(ListTest, TextAndErrorValue) {
  List list;
  EXPECT_THAT(list.Err(), IsOk());

  list.Add("", "Something is off.");
  EXPECT_EQ(list.Error(), "Something is off.");
  list.Add("name", "Enter a name.");
  list.Add("name", "Use at most 40 characters.");
  EXPECT_EQ(list.Error(), "Something is off.; name: Enter a name.; name: Use at most 40 characters.");

  base::Error err = list.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), list.Error());
  // The error keeps a copy: later additions do not reach it.
  list.Add("other", "Later.");
  ASSERT_NE(base::As<ListError>(err), nullptr);
  EXPECT_EQ(base::As<ListError>(err)->list().errors.size(), 3u);
}

TEST(MarshalTest, FindsTheListThroughWrappedChains) {
  List list;
  list.Add("name", "Enter a name.");
  list.Add("", "Try again.");
  const char* kWant = R"({"errors":[{"field":"name","message":"Enter a name."},{"message":"Try again."}]})";

  base::Error wrapped = base::Wrap(base::Wrap(list.Err(), "agents: create"), "ui");
  EXPECT_EQ(wrapped.Message(), "ui: agents: create: name: Enter a name.; Try again.");
  EXPECT_EQ(Marshal(wrapped), kWant);
  EXPECT_EQ(Marshal(base::Wrapf(list.Err(), "saving ({})", "x")), kWant);
  EXPECT_EQ(Marshal(base::Join(base::Error::New("other"), list.Err())), kWant);

  List first;
  first.Add("a", "First.");
  EXPECT_EQ(Marshal(base::Join(base::Wrap(first.Err(), "x"), list.Err())),
            R"({"errors":[{"field":"a","message":"First."}]})");

  EXPECT_EQ(Marshal(base::Error::New("plain")), std::nullopt);
  EXPECT_EQ(Marshal(base::Error()), std::nullopt);
  EXPECT_EQ(Marshal(base::Wrap(base::kErrNotExist, "x")), std::nullopt);
}

}  // namespace
}  // namespace platform::formerrors
