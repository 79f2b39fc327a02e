/*
 * Implements the nodes of an error tree and the walks over it. Wrap, Join and WithCause put
 * existing errors under a new node; Message prints the tree through Format, while searches go
 * through Causes. Null errors are filtered out before such a node is built, so Format and Causes
 * can use the children without a check.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {
namespace {

class MessageNode final : public ErrorNode {
 public:
  explicit MessageNode(std::string text) : text_(std::move(text)) {}
  void Format(std::string& out) const override { out += text_; }

 private:
  std::string text_;
};

// Format prints just the text; the cause can be reached through Causes alone.
class CauseNode final : public ErrorNode {
 public:
  CauseNode(std::string text, Error cause) : text_(std::move(text)), cause_{std::move(cause)} {}
  void Format(std::string& out) const override { out += text_; }
  std::span<const Error> Causes() const override { return {cause_, 1}; }

 private:
  std::string text_;
  // An array of one, which Causes() hands out as a span. The span points into this node and must
  // not outlive it.
  Error cause_[1];
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string context, Error inner) : context_(std::move(context)), inner_{std::move(inner)} {}
  void Format(std::string& out) const override {
    out += context_;
    out += ": ";
    // Each level appends to the same string, so Wrap(Wrap(c, "b"), "a") prints "a: b: " and then
    // the text of `c`.
    inner_[0].node()->Format(out);
  }
  std::span<const Error> Causes() const override { return {inner_, 1}; }

 private:
  std::string context_;
  Error inner_[1];
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  void Format(std::string& out) const override {
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) out += '\n';
      errs_[i].node()->Format(out);
    }
  }
  std::span<const Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::span<const Error> ErrorNode::Causes() const { return {}; }

void Sentinel::Format(std::string& out) const { out += text_; }

Error Error::New(std::string message) { return Make<MessageNode>(std::move(message)); }

Error Error::WithCause(std::string text, Error cause) {
  if (!cause) return New(std::move(text));
  return Make<CauseNode>(std::move(text), std::move(cause));
}

std::string Error::Message() const {
  if (!node_) return "<nil>";
  std::string out;
  node_->Format(out);
  return out;
}

Error Wrap(Error inner, std::string_view context) {
  // Success passes through before the context is copied or a node is allocated.
  if (!inner) return inner;
  return Error::Make<WrapNode>(std::string(context), std::move(inner));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (Error& e : errors) {
    // Keeps the order of the errors, which is also the order of the lines in the message and of
    // the search.
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error::Make<JoinNode>(std::move(kept));
}

bool Is(const Error& err, const Sentinel& target) {
  const ErrorNode* n = err.node();
  if (n == nullptr) return false;
  // An Error made from a sentinel points at the sentinel itself, so comparing addresses is enough
  // and equal texts do not match.
  if (n == &target || n->Matches(target)) return true;
  for (const Error& cause : n->Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

namespace internal {
const ErrorNode* FindNode(const ErrorNode* n, bool (*pred)(const ErrorNode*)) {
  if (n == nullptr) return nullptr;
  // The node is tested before its causes, so the outermost match wins.
  if (pred(n)) return n;
  for (const Error& cause : n->Causes()) {
    if (const ErrorNode* found = FindNode(cause.node(), pred)) return found;
  }
  return nullptr;
}
}  // namespace internal

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string s = text;
  // Lowers a single leading capital: "No such file" becomes "no such file". A text that starts
  // with two capitals, such as an acronym, stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

void SysError::Format(std::string& out) const {
  out += op_;
  if (!path_.empty()) {
    out += ' ';
    out += path_;
  }
  out += ": ";
  out += ErrnoText(code_);
}

bool SysError::Matches(const Sentinel& s) const {
  if (&s == &kErrNotExist) return code_ == ENOENT;
  // A rename onto a directory that is not empty may report either code, so both count as
  // kErrExist.
  if (&s == &kErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (&s == &kErrPermission) return code_ == EACCES || code_ == EPERM;
  return false;
}

// `code` is a parameter, so the error keeps the caller's value even if errno changes later.
Error Errno(std::string op, std::string path, int code) {
  return Error::Make<SysError>(std::move(op), std::move(path), code);
}
Error Errno(std::string op, int code) { return Errno(std::move(op), std::string(), code); }

}  // namespace base
