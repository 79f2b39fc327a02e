#pragma once
// The Agent registry over the files of one Profile root (or of the application home). Others
// get it as a Registry from NewProfileRegistry or NewRegistry.

#include <string_view>

#include "domain/agents/public/registry.h"
#include "platform/paths/paths.h"

namespace domain::agents {

// The registry over one Profile root's agents folder. An empty root means the application
// home, resolved again on every call; only such a registry makes the assistant's folder.
// The id "assistant" is refused by every change and its folder is never listed.
class FilesystemRegistry final : public Registry {
 public:
  FilesystemRegistry() = default;
  explicit FilesystemRegistry(platform::paths::ProfileRoot root) : root_(std::move(root)) {}

  base::Error Create(std::string_view id, const Agent& agent) const override;
  base::Result<Agent> EnsureBootstrapped(std::string_view id) const override;
  base::Result<Agent> Get(std::string_view id) const override;
  base::Result<std::vector<Agent>> List() const override;
  base::Result<std::vector<Checked>> Scan() const override;
  base::Error SetGroup(std::string_view id, std::string_view group_id) const override;
  base::Error Update(std::string_view id, const Agent& agent, const UpdateOptions& options) const override;

 private:
  base::Result<platform::paths::ProfileRoot> Root() const;
  platform::paths::ProfileRoot root_;
};

}  // namespace domain::agents
