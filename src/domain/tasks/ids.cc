/*
 * Draws random ids for Tasks, Task Groups and runs, checks the shape of Task and Task Group ids
 * handed in, and builds errors that callers can match by sentinel. The random functions share one
 * helper and differ in prefix and error context. Uniqueness rests on the 8 random bytes alone,
 * since nothing here looks at ids already in use.
 */
#include "domain/tasks/ids.h"

#include "base/format.h"
#include "base/random.h"
#include "domain/tasks/errors.h"

namespace domain::tasks {
namespace {

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

base::Result<std::string> RandomID(std::string_view prefix, std::string_view context) {
  unsigned char bytes[8];
  TRY_WRAP(base::RandomBytes(bytes), context);
  std::string id(prefix);
  // Padding to two digits keeps the length fixed: byte 0x0a adds "0a", not "a", so a new group id
  // has the 22 characters ValidTaskGroupID asks for.
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

}  // namespace

base::Error WithDetail(const base::Sentinel& sentinel, std::string_view detail) {
  return base::Error::WithCause(fmt::format("{}: {}", sentinel.text(), detail), sentinel);
}

namespace {

// A name error: its own sentinel's text, matching that sentinel and kErrTaskGroupName.
class NameErrorNode final : public base::ErrorNode {
 public:
  explicit NameErrorNode(const base::Sentinel& which) : which_(which), cause_(kErrTaskGroupName) {}
  void Format(std::string& out) const override { out += which_.text(); }
  // The span points at cause_ inside this node, so it is valid only while the node lives.
  std::span<const base::Error> Causes() const override { return {&cause_, 1}; }
  bool Matches(const base::Sentinel& s) const override { return &s == &which_; }

 private:
  const base::Sentinel& which_;
  base::Error cause_;
};

}  // namespace

base::Error TaskGroupNameError(const base::Sentinel& which) { return base::Error::Make<NameErrorNode>(which); }

base::Error StoreNotConfigured() { return base::Error::New("tasks: store not configured"); }

bool ValidTaskID(std::string_view id) {
  // The stricter first-character rule lets "a-" pass but not "-a".
  if (id.empty() || id.size() > 64 || !LowerAlnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!LowerAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool ValidTaskGroupID(std::string_view id) {
  // 22 is the 6 characters of "group_" plus 16 digits.
  if (id.size() != 22 || !id.starts_with("group_")) return false;
  for (char c : id.substr(6)) {
    if (!Hex(c)) return false;
  }
  return true;
}

base::Result<std::string> RandomTaskID() { return RandomID("task_", "tasks: random id"); }
base::Result<std::string> RandomTaskGroupID() { return RandomID("group_", "tasks: random Task Group id"); }

base::Result<std::string> RandomRunID() { return RandomID("run_", "tasks: random run id"); }

}  // namespace domain::tasks
