#pragma once
// A value that is built in place and never destroyed: the holder of process-wide singletons
// that threads may still use while static destructors run at exit (the real clock's timers,
// the child reaper, the log sink, process-wide locks, constant tables).
//
//   const Table& Names() {
//     static const base::NoDestructor<Table> names({{"a", "b"}});
//     return *names;
//   }
//
// The holder itself is trivially destructible, so a function-local static of it registers
// nothing to run at exit.

#include <new>
#include <type_traits>
#include <utility>

namespace base {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // A braced list as the one argument: NoDestructor<std::map<K, V>> m({{k, v}, ...}).
  explicit NoDestructor(const T& x) { new (storage_) T(x); }
  explicit NoDestructor(T&& x) { new (storage_) T(std::move(x)); }

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base
