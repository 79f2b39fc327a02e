#pragma once
// The typed binding of a UI service: each bound method is named once next to a pointer to the
// service's own member function, and the binder does the JSON work for all of them.
//
//   runtime::Binding<SettingsService> SettingsBinding() {
//     return runtime::Binding<SettingsService>("settings.SettingsService")
//         .Bind("GetSettings", &SettingsService::GetSettings)
//         .Bind("UpdateSettings", &SettingsService::UpdateSettings)
//         .Hooks(&SettingsService::ServiceStartup, &SettingsService::ServiceShutdown);
//   }
//   options.services.push_back(SettingsBinding().For(settings_service));
//
// A bound method takes nothing, a request record, the call's context, or the context and a
// request record (`const base::Context&` first). The page's first call argument is decoded as
// the request (a missing argument leaves it default-constructed); a decode failure is the
// call's error. The method returns a record (or any JSON-encodable value), base::Result of one,
// base::Error or void; success without a value answers JSON null, and a result that cannot be
// encoded is the call's error.

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/webapp/runtime/event.h"
#include "platform/webapp/runtime/service.h"
#include "platform/webapp/runtime/typescript.h"

namespace platform::webapp::runtime {

namespace internal {

template <class F>
struct MemberTraits;
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
  using Class = C;
  using Return = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const> : MemberTraits<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) noexcept> : MemberTraits<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const noexcept> : MemberTraits<R (C::*)(A...)> {};

// The request type of a bound method's argument list, or void when it takes none.
template <class Args>
struct RequestOf;
template <>
struct RequestOf<std::tuple<>> {
  using type = void;
  static constexpr bool kContext = false;
};
template <class A>
struct RequestOf<std::tuple<A>> {
  static constexpr bool kContext = std::is_same_v<A, base::Context>;
  using type = std::conditional_t<kContext, void, A>;
};
template <class A, class B>
struct RequestOf<std::tuple<A, B>> {
  static_assert(std::is_same_v<A, base::Context>, "a bound method with two parameters takes the context first");
  static constexpr bool kContext = true;
  using type = B;
};

// The value a bound method's return type carries, or void.
template <class R>
struct ValueOf {
  using type = R;
};
template <>
struct ValueOf<base::Error> {
  using type = void;
};
template <class T>
struct ValueOf<base::Result<T>> {
  using type = T;
};

template <class Req>
base::Result<Req> FirstArgument(const base::json::Value& args) {
  Req req{};
  if (args.is_array() && !args.as_array().empty()) {
    if (base::Error err = base::json::Decode(args.as_array()[0], req)) {
      // The caller's mistake: answered as such, with the decoder's words kept for the log.
      return base::Error::WithCause(fmt::format("{}: {}", kErrInvalidArguments.text(), err.Message()),
                                    kErrInvalidArguments);
    }
  }
  return req;
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

// The JSON text of a bound method's result ("null" for none).
template <class R>
base::Result<std::string> EncodeReturn(const R& r) {
  if constexpr (std::is_same_v<R, base::Error>) {
    if (r) return r;
    return std::string("null");
  } else if constexpr (IsResult<R>::value) {
    if (!r.ok()) return r.error();
    return base::json::Marshal(*r);
  } else {
    return base::json::Marshal(r);
  }
}

}  // namespace internal

template <class Svc>
class Binding {
 public:
  // A bound method's call: its result as JSON text.
  using Invoker = std::function<base::Result<std::string>(Svc&, const base::Context&, const base::json::Value&)>;

  explicit Binding(std::string name) : name_(std::move(name)) {}

  // Binds `fn` (a member function of Svc) as the method `method`.
  template <class M>
  Binding& Bind(std::string method, M fn) & {
    static_assert(std::is_member_function_pointer_v<M>, "Bind takes a pointer to a member function");
    using Traits = internal::MemberTraits<M>;
    static_assert(std::is_base_of_v<typename Traits::Class, Svc>, "the method belongs to another service");
    using Req = typename internal::RequestOf<typename Traits::Args>::type;
    using Value = typename internal::ValueOf<std::remove_cvref_t<typename Traits::Return>>::type;
    methods_.push_back({std::move(method), MakeInvoker(fn), &DescribeArgs<Req>, &DescribeValue<Value>});
    return *this;
  }
  template <class M>
  Binding&& Bind(std::string method, M fn) && {
    return std::move(Bind(std::move(method), fn));
  }

  // Declares an event the service sends (its name and payload type), so the window framework
  // knows it before any service runs and the web UI's declarations list it.
  template <class T>
  Binding& Emits(const EventType<T>& type) & {
    events_.push_back({std::string(type.name), PayloadTag<T>(), &DescribeValue<T>, &NameOf<T>});
    return *this;
  }
  template <class T>
  Binding&& Emits(const EventType<T>& type) && {
    return std::move(Emits(type));
  }

  // The start-up and shut-down hooks the window framework runs around its GUI loop. A
  // shut-down error is logged; nothing else could act on it.
  Binding& Hooks(base::Error (Svc::*startup)(const base::Context&), base::Error (Svc::*shutdown)()) & {
    startup_ = startup;
    shutdown_ = shutdown;
    return *this;
  }
  Binding&& Hooks(base::Error (Svc::*startup)(const base::Context&), base::Error (Svc::*shutdown)()) && {
    return std::move(Hooks(startup, shutdown));
  }

  const std::string& name() const { return name_; }
  std::vector<std::string> MethodNames() const {
    std::vector<std::string> out;
    for (const auto& m : methods_) out.push_back(m.name);
    return out;
  }

  // What the web UI sees of the service, its record types added to `types`.
  ServiceDescription Describe(TypeScriptTypes& types) const {
    ServiceDescription out;
    out.name = name_;
    for (const auto& m : methods_) out.methods.push_back({m.name, m.args(types), m.result(types)});
    for (const auto& e : events_) out.events.push_back({e.name, e.payload(types)});
    return out;
  }

  // The service as the runtime registers it. `svc` must outlive the runtime.
  Service For(Svc& svc) const {
    Service out;
    out.name = name_;
    for (const auto& e : events_) out.events.push_back({e.name, e.tag, e.type_name()});
    for (const auto& m : methods_) {
      out.methods.emplace_back(
          m.name,
          [&svc, invoke = m.invoke](const base::Context& ctx,
                                    const base::json::Value& args) -> base::Result<base::json::Value> {
            std::string text = TRY(invoke(svc, ctx, args));
            return base::json::Parse(text);
          });
      out.encoded_methods.emplace_back(
          m.name, [&svc, invoke = m.invoke](const base::Context& ctx, const base::json::Value& args) {
            return invoke(svc, ctx, args);
          });
    }
    if (startup_) {
      out.on_startup = [&svc, fn = startup_](const base::Context& ctx) { return (svc.*fn)(ctx); };
    }
    if (shutdown_) {
      out.on_shutdown = [&svc, fn = shutdown_, name = name_] {
        if (base::Error err = (svc.*fn)()) base::log::Printf("webapp: shut down {}: {}", name, err);
      };
    }
    return out;
  }

 private:
  using Describer = std::string (*)(TypeScriptTypes&);
  struct BoundMethod {
    std::string name;
    Invoker invoke;
    Describer args;
    Describer result;
  };
  struct DeclaredEvent {
    std::string name;
    const void* tag;
    Describer payload;
    std::string (*type_name)();
  };

  template <class Req>
  static std::string DescribeArgs(TypeScriptTypes& types) {
    if constexpr (std::is_void_v<Req>) {
      return "[]";
    } else {
      return "[request: " + types.TypeOf<Req>() + "]";
    }
  }
  template <class T>
  static std::string DescribeValue(TypeScriptTypes& types) {
    return types.TypeOf<T>();
  }
  template <class T>
  static std::string NameOf() {
    if constexpr (std::is_void_v<T>) {
      return "no payload";
    } else {
      return TypeName(typeid(T));
    }
  }

  template <class M>
  static Invoker MakeInvoker(M fn) {
    using Traits = internal::MemberTraits<M>;
    using Request = internal::RequestOf<typename Traits::Args>;
    using Req = typename Request::type;
    return [fn](Svc& svc, const base::Context& ctx, const base::json::Value& args) -> base::Result<std::string> {
      if constexpr (std::is_void_v<Req>) {
        auto call = [&]() -> decltype(auto) {
          if constexpr (Request::kContext) {
            return (svc.*fn)(ctx);
          } else {
            return (svc.*fn)();
          }
        };
        if constexpr (std::is_void_v<typename Traits::Return>) {
          call();
          return std::string("null");
        } else {
          return internal::EncodeReturn<std::remove_cvref_t<typename Traits::Return>>(call());
        }
      } else {
        Req req = TRY(internal::FirstArgument<Req>(args));
        auto call = [&]() -> decltype(auto) {
          if constexpr (Request::kContext) {
            return (svc.*fn)(ctx, std::move(req));
          } else {
            return (svc.*fn)(std::move(req));
          }
        };
        if constexpr (std::is_void_v<typename Traits::Return>) {
          call();
          return std::string("null");
        } else {
          return internal::EncodeReturn<std::remove_cvref_t<typename Traits::Return>>(call());
        }
      }
    };
  }

  std::string name_;
  std::vector<BoundMethod> methods_;
  std::vector<DeclaredEvent> events_;
  base::Error (Svc::*startup_)(const base::Context&) = nullptr;
  base::Error (Svc::*shutdown_)() = nullptr;
};

}  // namespace platform::webapp::runtime
