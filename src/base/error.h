#pragma once
// Error values: a cheap, immutable tree of nodes. A null Error means success.
//
//   inline constexpr base::Sentinel kErrNotFound{"not found"};   // identity by address
//   return base::Wrap(kErrNotFound, "loading task");              // "loading task: not found"
//   if (base::Is(err, kErrNotFound)) ...                          // walks the whole tree
//   if (const auto* e = base::As<SysError>(err)) e->code();      // typed errors
//
// Errors never travel as exceptions; code that calls a throwing library converts at that edge.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error;
class Sentinel;

// A node of an error tree. Subclass it for typed errors.
class ErrorNode {
 public:
  constexpr ErrorNode() = default;
  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;
  constexpr virtual ~ErrorNode() = default;
  // Appends this node's text (children included) to `out`.
  virtual void Format(std::string& out) const = 0;
  // Direct causes: none for leaves, one for a wrap, several for a join.
  virtual std::span<const Error> Causes() const;
  // Lets a typed node claim equivalence with a sentinel (a SysError with ENOENT is kErrNotExist).
  virtual bool Matches(const Sentinel&) const { return false; }
};

// A named error with identity. Declare once, in the header of the code that returns it.
// Two sentinels with the same text are different errors.
class Sentinel final : public ErrorNode {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  constexpr ~Sentinel() override {}
  void Format(std::string& out) const override;
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;        // no error
  Error(const Sentinel& s)  // NOLINT: `return kErrNotFound;`
      : node_(std::shared_ptr<const ErrorNode>(), &s) {}
  // A leaf without identity.
  static Error New(std::string message);
  // A leaf whose text is `text` and whose cause (for Is/As) is `cause`. Use it where the
  // cause's text sits inside `text` in another place than at the end ("x: %w (y)").
  static Error WithCause(std::string text, Error cause);
  template <class Node, class... Args>
  static Error Make(Args&&... args) {
    Error e;
    e.node_ = std::make_shared<const Node>(std::forward<Args>(args)...);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }  // true when failed
  // "a: b: c", one line per cause for a join; "<nil>" for no error.
  std::string Message() const;
  const ErrorNode* node() const { return node_.get(); }

  // Lets TRY treat an Error like a Result without value.
  bool is_error() const { return node_ != nullptr; }
  Error release_error() && { return std::move(*this); }
  void release_value() && {}

 private:
  friend Error Wrap(Error, std::string_view);
  friend Error Join(std::vector<Error>);
  std::shared_ptr<const ErrorNode> node_;
};

// "context: inner". Nil when inner is nil, so `return Wrap(f(), "x");` is safe.
//
// The one way to add context: `Wrap(err, context)`, or `TRY_WRAP(expr, context)` where the
// error would be returned as it stands; a context with values is formatted first
// (`Wrap(err, fmt::format("persist {}", label))`). The context is what this caller was doing,
// lowercase and without a period, with the id or path only it knows, added once. `Wrapf` (format.h)
// is for a message that holds the cause's text somewhere other than its end, or not at all (a
// text a user or a peer reads as it stands); a message that ends in ": {}" with the cause's
// Message() is `Wrap` written by hand, and one that drifts from it when the cause changes.
Error Wrap(Error inner, std::string_view context);
// All non-nil errors, their texts one per line; nil when there are none. A single error
// is returned as it is.
Error Join(std::vector<Error> errors);
inline Error Join(Error a, Error b) {
  std::vector<Error> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return Join(std::move(v));
}
// True when any node of the tree is `target` or claims to match it.
bool Is(const Error& err, const Sentinel& target);

namespace internal {
const ErrorNode* FindNode(const ErrorNode* n, bool (*pred)(const ErrorNode*));
}
// The first node of the tree (pre-order) of dynamic type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  const ErrorNode* n =
      internal::FindNode(err.node(), [](const ErrorNode* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return static_cast<const T*>(n);
}

// Common sentinels, shaped after the standard conditions every layer tests for.
inline constexpr Sentinel kErrNotExist{"file does not exist"};
inline constexpr Sentinel kErrExist{"file already exists"};
inline constexpr Sentinel kErrPermission{"permission denied"};
inline constexpr Sentinel kErrEOF{"EOF"};
inline constexpr Sentinel kErrUnexpectedEOF{"unexpected EOF"};
inline constexpr Sentinel kErrShortWrite{"short write"};
inline constexpr Sentinel kErrClosed{"use of closed file"};

// An operating-system error: "op path: text" (or "op: text" without a path). The text is the
// system's message with its first letter lowered ("no such file or directory").
class SysError final : public ErrorNode {
 public:
  SysError(std::string op, std::string path, int code) : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  void Format(std::string& out) const override;
  bool Matches(const Sentinel& s) const override;
  int code() const { return code_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_, path_;
  int code_;
};

// Shorthands: Errno("open", "/x", errno) and ErrnoText(ENOENT) == "no such file or directory".
Error Errno(std::string op, std::string path, int code);
Error Errno(std::string op, int code);
std::string ErrnoText(int code);

}  // namespace base
