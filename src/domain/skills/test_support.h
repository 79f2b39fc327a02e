/*
 * Builds a throwaway Profile on disk and wraps its registry, so that Skills code runs against real
 * files. ProfileFixture owns the temporary folder and hands out the scope and registry made for
 * it; its writers put down files that the code under test then reads. FlakyRegistry and
 * RegistryDirectory both wrap a registry, the first to make listing fail at a chosen call, the
 * second to present it as an agent directory. The free functions mostly inspect the resulting disk
 * state, and they treat links as links instead of following them.
 */
#pragma once
// Helpers of the Skills tests: a Profile in a fresh folder with its gate, Agents and Agent
// Groups written as the Agents domain stores them, and Skill folders.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/temp_dir.h"
#include "domain/agents/public/registry.h"
#include "domain/profiles/public/gate.h"
#include "domain/skills/manager.h"
#include "platform/formerrors/form_errors.h"
#include "platform/paths/paths.h"

namespace domain::skills::testing {

// The description goes in as it is, so text that needs quoting must come quoted. The body after
// the blank line is "Do it.\n", which tests compare against.
inline std::string SkillMD(std::string_view description) {
  return "---\ndescription: " + std::string(description) + "\n---\n\nDo it.\n";
}

class ProfileFixture {
 public:
  explicit ProfileFixture(bool root_backed = false, std::string_view id = "")
      : ProfileFixture(std::make_unique<base::testing::TempDir>(), root_backed, id) {}
  // The same in a folder in memory (see base::testing::InMemory), for the tests that kill.
  explicit ProfileFixture(base::testing::InMemory in_memory, bool root_backed = false, std::string_view id = "")
      : ProfileFixture(std::make_unique<base::testing::TempDir>(in_memory), root_backed, id) {}
  const std::string& path() const { return dir_->path(); }
  std::string Skills() const { return dir_->path() + "/skills"; }
  const profiles::Scope& scope() const { return scope_; }
  const std::shared_ptr<agents::Registry>& registry() const { return registry_; }

  // Agent("a", "g") writes agents/a/agent.json with {"id":"a","name":"a","group":"g"}. The id and
  // group are not escaped, so they must hold no quote or backslash; the group key is left out when
  // empty.
  void Agent(std::string_view id, std::string_view group = "") const {
    std::string json = "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(id) + "\"";
    if (!group.empty()) json += ",\"group\":\"" + std::string(group) + "\"";
    base::testing::WriteFileOrDie(AgentDir(id) + "/agent.json", json + "}");
  }
  void Group(std::string_view id, std::string_view parent = "") const {
    std::string json = "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(id) + "\"";
    if (!parent.empty()) json += ",\"parent\":\"" + std::string(parent) + "\"";
    base::testing::WriteFileOrDie(dir_->path() + "/groups/" + std::string(id) + "/group.json", json + "}");
  }
  std::string AgentDir(std::string_view id) const { return dir_->path() + "/agents/" + std::string(id); }
  // Just builds the path at which an Agent's link to a Skill is expected; it creates nothing.
  std::string Link(std::string_view agent, std::string_view skill_id) const {
    return AgentDir(agent) + "/.agents/skills/" + std::string(skill_id);
  }
  // skills/REL/SKILL.md.
  void Skill(std::string_view rel, std::string_view content = SkillMD("does things")) const {
    base::testing::WriteFileOrDie(Skills() + "/" + std::string(rel) + "/SKILL.md", content);
  }
  void Write(std::string_view rel, std::string_view content) const {
    base::testing::WriteFileOrDie(dir_->path() + "/" + std::string(rel), content);
  }
  std::string Read(std::string_view rel) const {
    return base::testing::ReadFileOrDie(dir_->path() + "/" + std::string(rel));
  }

 private:
  ProfileFixture(std::unique_ptr<base::testing::TempDir> dir, bool root_backed, std::string_view id)
      : dir_(std::move(dir)),
        root_(platform::paths::NewProfileRoot(dir_->path()).value()),
        gate_(std::make_shared<profiles::OperationGate>()),
        registry_(agents::NewProfileRegistry(dir_->path(), false).value()) {
    profiles::Profile p;
    // An explicit id wins; without one a root-backed Profile gets "default" and any other gets
    // "work".
    p.id = !id.empty() ? std::string(id) : root_backed ? "default" : "work";
    p.root_backed = root_backed;
    scope_ = profiles::Scope(p, dir_->path(), gate_);
  }

  // Must stay the first member: others are initialised from its path, in declaration order, and it
  // is destroyed last, after what was built on the folder.
  std::unique_ptr<base::testing::TempDir> dir_;
  platform::paths::ProfileRoot root_;
  std::shared_ptr<profiles::OperationGate> gate_;
  std::shared_ptr<agents::Registry> registry_;
  profiles::Scope scope_;
};

// The fixture's registry, whose List fails after `FailListAfter(n)` once n more calls have
// passed (a change's planning reads the Agents too, so n lets it through to its reconcile).
class FlakyRegistry final : public agents::Registry {
 public:
  explicit FlakyRegistry(std::shared_ptr<agents::Registry> real) : real_(std::move(real)) {}
  base::Error Create(std::string_view id, const agents::Agent& a) const override { return real_->Create(id, a); }
  base::Result<agents::Agent> EnsureBootstrapped(std::string_view id) const override {
    return real_->EnsureBootstrapped(id);
  }
  base::Result<agents::Agent> Get(std::string_view id) const override { return real_->Get(id); }
  // A passing call takes one from the counter, and the loop retries when another thread changed
  // it, so no two calls use the same pass. After FailListAfter(2) the counter goes 2, 1, 0 over
  // two passing calls, and later ones fail until Heal. At -1 the loop is skipped and calls go
  // straight through.
  base::Result<std::vector<agents::Agent>> List() const override {
    int left = passes_.load();
    while (left > 0 && !passes_.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return base::Error::New("agents: list failed");
    return real_->List();
  }
  void FailListAfter(int n) { passes_ = n; }
  void Heal() { passes_ = -1; }
  base::Result<std::vector<agents::Checked>> Scan() const override { return real_->Scan(); }
  base::Error SetGroup(std::string_view id, std::string_view g) const override { return real_->SetGroup(id, g); }
  base::Error Update(std::string_view id, const agents::Agent& a, const agents::UpdateOptions& o) const override {
    return real_->Update(id, a, o);
  }

 private:
  std::shared_ptr<agents::Registry> real_;
  mutable std::atomic<int> passes_{-1};
};

inline std::string LinkText(const std::string& path) {
  char buf[4096];
  // readlink adds no closing NUL, so the length comes from its result. A path that is no link
  // gives an empty string, and a target over 4096 bytes is cut.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}
inline bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
// A dangling link counts as existing, since lstat does not follow it.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "field: message" of each form error the error carries.
inline std::vector<std::string> FormFields(const base::Error& err) {
  std::vector<std::string> out;
  // An error that carries no ListError gives an empty list.
  if (const auto* list = base::As<platform::formerrors::ListError>(err)) {
    for (const auto& e : list->list().errors) out.push_back(e.field + ": " + e.message);
  }
  return out;
}

// `text` `n` times: names of many characters in few lines.
inline std::string Repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Every entry below the folder, with file contents, so that a refused change can be shown to
// have left the disk alone.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A root that cannot be opened gives the end iterator, and so an empty map, because the error
  // goes to ec.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != std::filesystem::end(it); ++it) {
    std::string rel = it->path().string().substr(root.size());
    // Tested first because is_regular_file follows links and would record the target's content
    // instead. Keys keep the leading slash, as in /skills/notes/SKILL.md.
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = base::testing::ReadFileOrDie(it->path().string());
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

// A Profile's Agents as a flat directory, from its registry.
class RegistryDirectory final : public AgentDirectorySource {
 public:
  explicit RegistryDirectory(std::shared_ptr<agents::Registry> registry) : registry_(std::move(registry)) {}
  // Makes each Agent a root node, without Group nodes, and copies just its id and name. A failing
  // List is returned as the error.
  base::Result<agents::AgentDirectory> GetAgentDirectory() override {
    agents::AgentDirectory d;
    for (const agents::Agent& a : TRY(registry_->List())) {
      agents::AgentDirectoryNode n;
      n.kind = "agent";
      n.id = a.id;
      n.agent.id = a.id;
      n.agent.name = a.name;
      d.roots.push_back(n);
    }
    return d;
  }

 private:
  std::shared_ptr<agents::Registry> registry_;
};

}  // namespace domain::skills::testing
