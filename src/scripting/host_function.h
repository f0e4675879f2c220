#pragma once
// Host functions as Lua values. A body reaches Lua as a full userdata whose
// metatable (the registry's "HostImportedFunction") calls it through the C
// shim; "__gc" releases the body when Lua collects the userdata.
//
// Failure protocol: a body returns a result count >= 0 with that many
// results on the top, or -1 with the error message on the top; the shim then
// raises the message, after the body's C++ scope has ended. Bodies catch only
// std::exception: Lua's own errors are C++ exceptions that must pass through.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "scripting/host_arguments.h"
#include "scripting/lua_operations.h"
#include "scripting/stack_value.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// A host C-function body: works on the calling state's stack, returns the
// result count (or -1 with the message on the top).
using HostBody = std::function<int(LuaState)>;

inline constexpr const char* hostFunctionMetatableName = "HostImportedFunction";

// Pushes Lua's argument error "bad argument #k to '?' (message)" onto the
// stack without unwinding the host; returns -1.
int argumentError(LuaState L, int argumentIndex, const Text& message);

// Pushes a new host-function userdata owning its own reference to `body`.
void pushHostFunction(LuaState L, HostBody body);

extern "C" {
// "__call": runs hostmethod__call; raises the message when it fails.
int hostmethod_call_shim(lua_State* L);
// Runs the body of the host-function userdata at argument 1 with the other
// arguments; -1 with a message for anything that is not such a userdata.
int hostmethod__call(lua_State* L);
// "__gc": releases the body of the host-function userdata at the top, once;
// a Lua error for anything that is not such a userdata.
int hostmethod__gc(lua_State* L);
}

namespace host_function_detail {
template <class T>
using Arg = std::decay_t<T>;

template <class R>
int pushResult(LuaState L, R&& result) {
  StackValue<std::decay_t<R>>::pushValue(L, std::forward<R>(result));
  return 1;
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using type = R(A...);
};
template <class R, class... A>
struct Signature<R(A...)> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using type = R(A...);
};
template <class R, class... A>
struct Signature<std::function<R(A...)>> {
  using type = R(A...);
};
}  // namespace host_function_detail

// Reads the arguments of a typed host function of signature Sig from the
// stack, runs it and pushes its result. Arguments and the result need a
// StackValue; a void or Unit result pushes nil.
template <class Sig>
struct LuaImport;

template <class R, class... Args>
struct LuaImport<R(Args...)> {
  // Reads the arguments from `first` upward; the first unreadable one becomes
  // an argument error, else f runs and its result is pushed (count 1).
  template <class F>
  static int importFunction(int first, const F& f, LuaState L) {
    return importWith(first, f, L, std::index_sequence_for<Args...>{});
  }

  // Reports the argument at `index` as unusable; the function is not run.
  static int reportArgumentError(int index, const Text& message, LuaState L) {
    return argumentError(L, index, message);
  }

 private:
  template <class F, std::size_t... I>
  static int importWith(int first, const F& f, LuaState L, std::index_sequence<I...>) {
    [[maybe_unused]] std::tuple<std::optional<host_function_detail::Arg<Args>>...> args;
    int bad = 0;
    Text message;
    [[maybe_unused]] auto readOne = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      if (bad != 0) return;
      using A = std::tuple_element_t<K, std::tuple<host_function_detail::Arg<Args>...>>;
      int index = first + static_cast<int>(K);
      std::get<K>(args) = StackValue<A>::peekValue(L, index);
      if (!std::get<K>(args)) {
        bad = index;
        message = argumentMismatch(L, index, typeName(L, StackValue<A>::valueType()));
      }
    };
    (readOne(std::integral_constant<std::size_t, I>{}), ...);
    if (bad != 0) return reportArgumentError(bad, message, L);
    if constexpr (std::is_void_v<R>) {
      f(std::move(*std::get<I>(args))...);
      lua_pushnil(L);
      return 1;
    } else {
      return host_function_detail::pushResult(L, f(std::move(*std::get<I>(args))...));
    }
  }
};

// The body of a typed host function: its arguments from index 1; any failure
// pushes the failure's display text and returns -1.
template <class F>
HostBody wrapHostFunction(F f) {
  using Sig = typename host_function_detail::Signature<std::decay_t<F>>::type;
  return [f = std::move(f)](LuaState L) -> int {
    try {
      return LuaImport<Sig>::importFunction(1, f, L);
    } catch (const std::exception& e) {
      StackValue<Text>::pushValue(L, displayText(e));
      return -1;
    }
  };
}

// Makes the typed host function the value of the global `name`.
template <class F>
void registerHostFunction(LuaState L, const Text& name, F f) {
  pushHostFunction(L, wrapHostFunction(std::move(f)));
  setGlobal(L, name);
}

}  // namespace quorvane
