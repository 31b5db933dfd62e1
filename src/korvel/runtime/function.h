// Two small callable wrappers the runtime needs and C++20 lacks:
// UniqueFunction (an owning, move-only std::function, for completion
// handlers that cannot be copied) and FunctionRef (a non-owning reference to
// a callable, valid while the referenced callable lives).
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvel::rt {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}

  // Excluding UniqueFunction itself keeps moves on the move constructor instead of wrapping one
  // wrapper in another; the callable is kept on the heap as a decayed copy or move.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  UniqueFunction(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(std::nullptr_t) noexcept {
    impl_.reset();
    return *this;
  }

  // One virtual call into Impl; each argument is forwarded as its declared type, so an
  // rvalue-reference parameter is moved on.
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  // Base gives one virtual call and a virtual destructor, so impl_ destroys whichever Impl it
  // owns.
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Only the address of f is kept, so this is valid only while f lives; excluding FunctionRef
  // itself makes a copy share the callable.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          // The captureless lambda becomes a plain function pointer; it casts back to F's type,
          // constness included, so a const callable is still called as const.
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace korvel::rt
