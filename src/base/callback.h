#pragma once
// Move-only callbacks that run at most once, and registrations that undo themselves.
//
//   base::OnceCallback<void(base::Error)> done = [](base::Error err) { ... };
//   std::move(done)(err);                    // runs it; `done` is empty afterwards
//
//   base::Registration reg = owner.Subscribe(fn);   // fn is called until...
//   reg.Reset();                                    // ...here, or when `reg` is destroyed
//
// A Registration owns the undo step of a subscription, attachment or admission: it runs
// exactly once, when the registration is reset or destroyed, never on a copy (there are none).
// The object that handed it out must outlive it.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace base {

template <class Sig>
class OnceCallback;

template <class R, class... Args>
class OnceCallback<R(Args...)> {
 public:
  OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}  // NOLINT
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, OnceCallback> && std::is_invocable_r_v<R, F&, Args...>)
      OnceCallback(F&& f)  // NOLINT: a callable converts, as it does to std::function
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  explicit operator bool() const { return impl_ != nullptr; }

  // Runs the callback and leaves this one empty. Calling an empty callback is a bug.
  R operator()(Args... args) && {
    std::unique_ptr<Concept> impl = std::move(impl_);
    return impl->Run(std::forward<Args>(args)...);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R Run(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Concept {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R Run(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

using OnceClosure = OnceCallback<void()>;

class [[nodiscard]] Registration {
 public:
  Registration() = default;
  explicit Registration(OnceClosure undo) : undo_(std::move(undo)) {}
  Registration(Registration&& other) noexcept : undo_(std::move(other.undo_)) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      Reset();
      undo_ = std::move(other.undo_);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }

  // Undoes the registration now; later calls do nothing.
  void Reset() {
    if (OnceClosure undo = std::move(undo_)) std::move(undo)();
  }
  bool active() const { return static_cast<bool>(undo_); }

 private:
  OnceClosure undo_;
};

}  // namespace base
