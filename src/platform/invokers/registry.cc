/*
 * Keeps a map for lookup and a separate name list for order, changing both under one write lock so
 * that readers never see them disagree.
 */
#include "platform/invokers/registry.h"

#include <algorithm>

namespace platform::invokers {

void Registry::Register(std::shared_ptr<Invoker> inv) {
  if (!inv) return;
  base::WriterLock lock(mu_);
  std::string name = inv->Name();
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    // The list takes its copy first, because the next line moves the name into the map.
    names_.push_back(name);
    by_name_.emplace(std::move(name), std::move(inv));
  } else {
    it->second = std::move(inv);
  }
}

void Registry::Unregister(std::string_view name) {
  base::WriterLock lock(mu_);
  auto it = by_name_.find(name);
  if (it != by_name_.end()) by_name_.erase(it);
  auto pos = std::find(names_.begin(), names_.end(), name);
  if (pos != names_.end()) names_.erase(pos);
}

std::shared_ptr<Invoker> Registry::ByName(std::string_view name) const {
  base::ReaderLock lock(mu_);
  auto it = by_name_.find(name);
  // The caller gets shared ownership, so an invoker in use survives being replaced or
  // unregistered.
  return it == by_name_.end() ? nullptr : it->second;
}

std::string Registry::AssignedName(std::string_view role) const {
  base::ReaderLock lock(mu_);
  auto it = roles_.find(role);
  return it == roles_.end() ? std::string() : it->second;
}

std::vector<std::string> Registry::Names() const {
  base::ReaderLock lock(mu_);
  return names_;
}

}  // namespace platform::invokers
