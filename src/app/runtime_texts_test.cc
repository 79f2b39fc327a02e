/*
 * Checks that EntityPrompts renders signals in the caller's order. The ids run b-2 then a-1, so
 * sorting by id would fail the test, and EndsWith leaves the template's opening wording free to
 * change.
 */
#include "app/runtime_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace app {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(EntityPromptsTest, HandsTheBatchToTheTemplatesInOrder) {
  EntityPrompts prompts;
  std::string user = MUST(prompts.EntityUser({{"b-2", "Call Ana at Acme GmbH."}, {"a-1", "Prefers tea."}}));
  EXPECT_THAT(user, EndsWith("<source-text source=\"signal\">\n[id:b-2] Call Ana at Acme GmbH.\n[id:a-1] Prefers tea.\n"
                             "</source-text>\n"));
  EXPECT_THAT(MUST(prompts.HelperSystem()), HasSubstr("valid JSON"));
}

}  // namespace
}  // namespace app
