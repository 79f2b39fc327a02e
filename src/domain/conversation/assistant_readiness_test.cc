/*
 * Checks the readiness decision at two levels. A table feeds version lists straight to
 * AssistantReadinessFor and compares the reason word. A second test asks a real Owner, whose
 * runtime and version source are the fakes below. The fakes keep their answers in public fields,
 * which the test changes between calls to move the same Owner from one situation to the next. The
 * Owner gets plain pointers to the fakes, so they are declared before it and outlive it.
 */
#include "domain/conversation/assistant_readiness.h"

#include <gtest/gtest.h>
#include "base/format.h"
#include "base/testing/matchers.h"
#include "domain/conversation/owner.h"

namespace domain::conversation {
namespace {

// Leaving `checked` at 0 means the sign-in was never checked. The table depends on this: an empty
// sign-in status gives "probing" with 0 but ready with 1.
providers::VersionInfo V(std::string cli, std::string status, std::string auth, int64_t checked = 0) {
  providers::VersionInfo v;
  v.cli = std::move(cli);
  v.status = std::move(status);
  v.auth_status = std::move(auth);
  v.auth_checked_at = checked;
  return v;
}

// Takes and returns the value by copy, so a row can wrap a V(...) temporary in place.
providers::VersionInfo Resolved(providers::VersionInfo v) {
  v.process_resolved = true;
  return v;
}

// Rows with several CLIs fix the order of precedence: a signed-in CLI wins over a probing one, a
// pending check wins over probe-error, and probe-error wins over unauthenticated.
TEST(AssistantReadinessFor, Table) {
  providers::VersionInfo confirmed = V("claude", "installed", "authenticated");
  confirmed.choice_confirmed = true;
  struct Case {
    const char* name;
    std::vector<providers::VersionInfo> versions;
    std::string reason;  // empty: ready
  } cases[] = {
      {"no versions", {}, "no-cli"},
      {"only a signed-in Pi", {V("pi", "installed", "authenticated")}, "no-cli"},
      {"missing CLIs", {V("claude", "missing", ""), V("codex", "missing", "")}, "no-cli"},
      {"codex signed in after a probing claude",
       {V("claude", "installed", "probing"), V("codex", "installed", "authenticated")},
       ""},
      {"outdated and signed in", {V("codex", "outdated", "authenticated")}, ""},
      {"fresh_unknown and signed in", {V("claude", "fresh_unknown", "authenticated")}, ""},
      {"empty sign-in never checked", {V("claude", "installed", "")}, "probing"},
      {"empty sign-in checked once", {V("claude", "installed", "", 1)}, ""},
      {"not_checked", {V("claude", "installed", "not_checked")}, "probing"},
      {"unauthenticated and probe error",
       {V("claude", "installed", "unauthenticated"), V("codex", "installed", "probe_error")},
       "probe-error"},
      {"a third in not_checked",
       {V("claude", "installed", "unauthenticated"), V("codex", "installed", "probe_error"),
        V("codex", "installed", "not_checked")},
       "probing"},
      {"selection required", {V("claude", "selection_required", "")}, "selection-required"},
      {"selection required beats probe error",
       {V("claude", "selection_required", ""), V("codex", "installed", "probe_error")},
       "selection-required"},
      {"unauthenticated status", {V("codex", "unauthenticated", "")}, "unauthenticated"},
      {"a missing CLI's status only counts through its flags", {V("claude", "missing", "authenticated")}, "no-cli"},
      // Once any version is confirmed, resolved or waits for a restart, only resolved ones count.
      {"confirmed but not resolved", {confirmed}, "no-cli"},
      {"resolved among unresolved",
       {V("claude", "installed", "authenticated"), Resolved(V("codex", "installed", "unauthenticated"))},
       "unauthenticated"},
      {"resolved and signed in", {Resolved(V("claude", "installed", "authenticated"))}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantReadiness got = AssistantReadinessFor(c.versions);
    // An empty expected reason doubles as the expected ready flag, so each row also checks that
    // the two fields agree.
    EXPECT_EQ(got.ready, c.reason.empty());
    EXPECT_EQ(got.reason, c.reason);
  }
}

class NamedInvoker final : public platform::invokers::Invoker {
 public:
  explicit NamedInvoker(std::string name) : name_(std::move(name)) {}
  platform::invokers::Outcome Invoke(const base::Context&, const platform::invokers::Request&) override { return {}; }
  std::string Name() const override { return name_; }
  bool SupportsAgentRole() const override { return true; }

 private:
  std::string name_;
};

// Both fields are read anew on each call, so a change made by the test takes effect at the Owner's
// next question.
class AssistantRuntime final : public AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    return base::OnceClosure([] {});
  }
  base::OnceClosure AcquireSend(std::string_view, std::string_view) override {
    return base::OnceClosure([] {});
  }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<Components> ConversationComponents(std::string_view) override {
    Components c;
    // Null until the test sets an invoker; the first readiness question therefore runs without a
    // reply CLI to narrow the list to.
    c.target.invoker = invoker;
    return c;
  }
  base::Result<std::optional<NotReady>> Readiness(std::string_view) override {
    if (fail) return base::Errorf("runtime: broken");
    return std::optional<NotReady>();
  }
  std::shared_ptr<NamedInvoker> invoker;
  bool fail = false;
};

class Versions final : public ProviderReadiness {
 public:
  std::vector<providers::VersionInfo> LastVersions() override { return last; }
  base::Partial<std::vector<providers::VersionInfo>> CheckVersions(const base::Context&, bool force) override {
    ++checks;
    // The Owner must ask for an unforced check; a forced one fails the test here.
    EXPECT_FALSE(force);
    // List and error come back together, so a caller that drops the list on an error would not see
    // the signed-in CLI.
    return {checked, base::Errorf("npm unreachable")};
  }
  // `last` is what is known without a check, `checked` is what a check finds.
  std::vector<providers::VersionInfo> last, checked;
  int checks = 0;
};

TEST(AssistantReadiness, OwnerNarrowsToTheReplyCLIAndChecksWhenNothingIsKnown) {
  AssistantRuntime runtime;
  Versions versions;
  auto owner = std::move(Owner::New({.runtime = &runtime, .provider_readiness = &versions})).release_value();
  // Nothing known yet: one check, whose list counts even though it also failed.
  versions.checked = {V("claude", "installed", "authenticated")};
  auto got = owner->AssistantReadiness();
  ASSERT_THAT(got.error(), base::testing::IsOk());
  EXPECT_TRUE(got->ready);
  EXPECT_EQ(versions.checks, 1);
  // The assistant replies through Codex: a signed-in Claude does not help.
  runtime.invoker = std::make_shared<NamedInvoker>("codex");
  // Without the narrowing to codex, the signed-in claude in this list would make the answer ready.
  versions.last = {V("claude", "installed", "authenticated"), V("codex", "installed", "unauthenticated")};
  got = owner->AssistantReadiness();
  EXPECT_EQ(got->reason, "unauthenticated");
  // `last` is no longer empty, so no second check may run and the count stays at 1.
  EXPECT_EQ(versions.checks, 1);
  runtime.fail = true;
  // A runtime failure comes back as an error, not as a reason word.
  EXPECT_FALSE(owner->AssistantReadiness().ok());
  // No providers: ready.
  auto bare = std::move(Owner::New({.runtime = &runtime})).release_value();
  // `fail` is still set here, so this also shows that the runtime's error plays no part when no
  // version source is configured.
  EXPECT_TRUE(bare->AssistantReadiness()->ready);
}

}  // namespace
}  // namespace domain::conversation
