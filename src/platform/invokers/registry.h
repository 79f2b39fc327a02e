#pragma once
// The adapters by name, in first-registration order. Safe for concurrent use: Register and
// Unregister take the write lock, the lookups the read lock.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "platform/invokers/contract.h"

namespace platform::invokers {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `inv` under its Name(). A known name is replaced in place and keeps its position.
  // Name() is called under the write lock, so it must not use the registry.
  void Register(std::shared_ptr<Invoker> inv);
  // Removes the name; an unknown name changes nothing. The other names keep their order.
  void Unregister(std::string_view name);
  // The invoker registered under `name`, or nullptr.
  std::shared_ptr<Invoker> ByName(std::string_view name) const;
  // The invoker name recorded for `role`, or empty. No operation records roles today, so
  // callers fall back to their own choice.
  std::string AssignedName(std::string_view role) const;
  // A copy of the registered names in registration order.
  std::vector<std::string> Names() const;

 private:
  mutable base::RWMutex mu_;
  std::map<std::string, std::shared_ptr<Invoker>, std::less<>> by_name_ GUARDED_BY(mu_);
  std::map<Role, std::string, std::less<>> roles_ GUARDED_BY(mu_);
  std::vector<std::string> names_ GUARDED_BY(mu_);
};

}  // namespace platform::invokers
