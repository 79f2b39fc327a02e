/*
 * Builds a real Runtime over a fake target resolver and hands out both behind one interface, so a
 * test can drive the runtime and edit its role answers in place.
 */
#include "domain/agents/public/testing/runtime_harness.h"

#include "domain/agents/runtime/runtime.h"
#include "domain/agents/runtime/testing/fakes.h"

namespace domain::agents::testing {
namespace {

class Harness final : public RuntimeHarness {
 public:
  Runtime& runtime() override { return *runtime_; }
  std::map<std::string, TargetResolution>& roles() override { return targets_.roles; }

  // The targets come first: the runtime subscribes to them and must end before them.
  runtime::testing::FakeTargets targets_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace

base::Result<std::unique_ptr<RuntimeHarness>> NewRuntimeHarness(RuntimeHarnessOptions options) {
  auto h = std::make_unique<Harness>();
  runtime::Config c;
  // Points into the heap object, so it stays valid when the unique_ptr is moved out at the end.
  c.targets = &h->targets_;
  c.registry = std::move(options.registry);
  c.clock = options.clock;
  h->runtime_ = TRY(runtime::Runtime::NewProfile(profiles::Scope({}, options.profile_root, nullptr), std::move(c)));
  return std::unique_ptr<RuntimeHarness>(std::move(h));
}

}  // namespace domain::agents::testing
