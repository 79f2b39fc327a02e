#include "domain/desktoplifecycle/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace domain::desktoplifecycle::ui {
namespace {

using base::testing::IsOk;

class SealedProvider : public LaunchProvider {
 public:
  LaunchState GetLaunchState() override { return {"sealed"}; }
  base::Partial<LaunchState> PrepareLaunch(const base::Context&, bool) override {
    return {{"sealed", "ready"}, base::Error()};
  }
  base::Registration SubscribeLaunch(std::function<void(const LaunchState&)> cb) override { return {}; }
};

TEST(LifecycleServiceTest, ForwardsStatesOnceAndRetries) {
  SealedProvider provider;
  Owner owner(&provider, nullptr);
  int attempts = 0;
  base::Registration services =
      owner.RegisterRuntime(std::make_shared<WorkRuntimeFuncs>("Services", [&](const base::Context&) {
        return ++attempts == 1 ? base::Error::New("port taken") : base::Error();
      }));
  std::vector<std::string> events;
  Service service(owner, platform::webapp::runtime::Emitter(
                             [&](platform::webapp::runtime::Event e) { events.push_back(e.name + " " + e.data); }));
  // Started twice by a restarting host: still one subscription.
  ASSERT_THAT(service.ServiceStartup(base::Context::Background()), IsOk());
  ASSERT_THAT(service.ServiceStartup(base::Context::Background()), IsOk());
  EXPECT_THAT(events, ::testing::ElementsAre("desktop:lifecycle {\"revision\":2,\"phase\":\"ordinary\",\"failures\":"
                                             "[{\"name\":\"Services\",\"error\":\"port taken\"}]}"));
  State after = service.RetryFailedRuntimes();
  EXPECT_EQ(after, (State{3, "ordinary", "", std::nullopt}));
  EXPECT_EQ(events.back(), "desktop:lifecycle {\"revision\":3,\"phase\":\"ordinary\",\"failures\":null}");
  EXPECT_EQ(service.GetState().value(), after);
  ASSERT_THAT(service.ServiceShutdown(), IsOk());
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace domain::desktoplifecycle::ui
