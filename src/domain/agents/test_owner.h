#pragma once
// The Agents tests' Profile: a fresh root behind a real Profiles gate, an Owner over it with
// the admission runtime, a registry whose steps can be made to fail, pictures and form errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/owner.h"
#include "domain/agents/test_runtime.h"
#include "domain/agents/public/testing/test_support.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/codec.h"

namespace domain::agents::testing {

// The Profile's own registry, with a failure injected into one step when asked.
class FaultyRegistry final : public Registry {
 public:
  explicit FaultyRegistry(std::shared_ptr<Registry> real) : real_(std::move(real)) {}
  base::Error Create(std::string_view id, const Agent& a) const override {
    if (fail_create) return base::Error::New("disk full");
    return real_->Create(id, a);
  }
  base::Result<Agent> EnsureBootstrapped(std::string_view id) const override {
    if (fail_bootstrap) return base::Error::New("bootstrap failed");
    return real_->EnsureBootstrapped(id);
  }
  base::Result<Agent> Get(std::string_view id) const override {
    if (fail_get_after > 0 && --fail_get_after == 0) return base::Error::New("get failed");
    return real_->Get(id);
  }
  base::Result<std::vector<Agent>> List() const override {
    if (fail_list) return base::Error::New("list failed");
    return real_->List();
  }
  base::Result<std::vector<Checked>> Scan() const override { return real_->Scan(); }
  base::Error SetGroup(std::string_view id, std::string_view g) const override { return real_->SetGroup(id, g); }
  base::Error Update(std::string_view id, const Agent& a, const UpdateOptions& o) const override {
    if (fail_update) return base::Error::New("update failed");
    return real_->Update(id, a, o);
  }

  bool fail_create = false;
  bool fail_bootstrap = false;
  bool fail_list = false;
  bool fail_update = false;
  mutable int fail_get_after = 0;  // the n-th Get from now fails

 private:
  std::shared_ptr<Registry> real_;
};

inline std::vector<platform::formerrors::Error> FormOf(const base::Error& err) {
  const auto* list = base::As<platform::formerrors::ListError>(err);
  return list == nullptr ? std::vector<platform::formerrors::Error>{} : list->list().errors;
}

class OwnerFixture : public ::testing::Test {
 protected:
  OwnerFixture() : runtime_(dir_.root()) {
    profiles::Profile profile;
    profile.id = "work";
    scope_ = profiles::Scope(profile, dir_.path(), std::make_shared<profiles::OperationGate>());
    registry_ = std::make_shared<FaultyRegistry>(NewProfileRegistry(scope_).value());
    owner_ = Owner::NewProfileOwner(scope_, nullptr, &runtime_, registry_, nullptr, nullptr).value();
    sub_ = owner_->Subscribe([this](const Change& c) { notices_.push_back(c.kind + ":" + c.agent_id); });
  }

  // Creates an Agent that must succeed (the first one must be "main").
  AgentDetail Make(std::string id, std::string name = "", std::string group = "") {
    CreateAgentRequest req;
    req.agent_id = id;
    req.name = name.empty() ? id : name;
    req.group = std::move(group);
    base::Result<AgentDetail> got = owner_->CreateAgent(req);
    EXPECT_THAT(got, base::testing::IsOk()) << id;
    return got.ok() ? *got : AgentDetail{};
  }
  // A small PNG file of one colour; a different colour makes a different managed file.
  std::string Picture(uint8_t shade) {
    platform::imageasset::internal::Image pixels = platform::imageasset::internal::Image::Transparent(4, 4);
    for (uint8_t& b : pixels.pix) b = shade;
    std::string path = dir_.path() + "/picture-" + std::to_string(shade) + ".png";
    base::testing::WriteFileOrDie(path, platform::imageasset::internal::EncodePNG(pixels).value());
    return path;
  }
  // The managed avatar files in the Agent folder.
  std::vector<std::string> Avatars(const std::string& id) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/agents/" + id, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("avatar-", 0) == 0) out.push_back(name);
    }
    return out;
  }
  std::string Order() {
    std::string path = dir_.path() + "/groups/order.json";
    return std::filesystem::exists(path) ? base::testing::ReadFileOrDie(path) : "";
  }
  // The agent ids of the order file, in order.
  std::vector<std::string> OrderedAgents() {
    std::vector<std::string> out;
    for (const platform::grouptree::Ref& r : platform::grouptree::ReadOrder(dir_.path() + "/groups/order.json")) {
      if (r.kind == "agent") out.push_back(r.id);
    }
    return out;
  }
  std::vector<std::string> TakeNotices() { return std::exchange(notices_, {}); }

  ProfileDir dir_;
  profiles::Scope scope_;
  AdmissionRuntime runtime_;
  std::shared_ptr<FaultyRegistry> registry_;
  std::unique_ptr<Owner> owner_;
  std::vector<std::string> notices_;
  base::Registration sub_;
};

}  // namespace domain::agents::testing
