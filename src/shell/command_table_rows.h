// Shared by every slice of the command table (command_table_*.cpp): the
// row templates and the short names the rows are written with. Each slice
// includes the command headers of its own rows itself.
//
// Besides AppCtx, StateOf and Arg (dispatcher.h), a row may name:
//
//   SlotRefOf<S, Key, Ref>   framework-supplied: the shared slot S of lib.h
//                            as its subsystem takes it, the reference Ref
//                            to the slot's lock and value ("not managed"
//                            like StateOf<S, Key> when S is not registered)
//   ProcessConsole           framework-supplied: the process's console
//   Defaulted<T>             after the JSON arguments: a parameter the
//                            command always takes at its default, T{} (the
//                            settings a test gives the body)
//
// so that a row names the subsystem's own function as its body.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "shell/dispatcher.h"

namespace quorvel::database {
struct AppState;
}

namespace quorvel::shell {

template <class S, FixedString Key, class Ref>
struct SlotRefOf {
  // The reference, with the state held for as long as the call runs.
  struct type : Ref {
    std::shared_ptr<S> held;
  };
  static constexpr bool kContext = true;
  static Result<type> decode(CallContext& call) {
    std::shared_ptr<S> state = TRY((StateOf<S, Key>::decode(call)));
    auto& inner = [&]() -> auto& {
      if constexpr (requires { state->slot; }) return *state->slot.inner;
      else return *state->inner;
    }();
    return type{Ref{inner.mutex, inner.value}, std::move(state)};
  }
};

struct ProcessConsole {
  using type = std::reference_wrapper<platform::Console>;
  static constexpr bool kContext = true;
  static Result<type> decode(CallContext&) { return std::ref(platform::process_console()); }
};

template <class T>
struct Defaulted {
  using type = T;
  static constexpr bool kContext = false;
  static Result<T> decode(CallContext&) { return T{}; }
};

namespace table_rows {

using std::optional;
using std::string;
using std::vector;
using OptString = std::optional<string>;
using AppStateArg = StateOf<database::AppState, "state">;
inline constexpr RunMode Sync = RunMode::Sync;
inline constexpr RunMode Task = RunMode::Task;

}  // namespace table_rows

}  // namespace quorvel::shell
