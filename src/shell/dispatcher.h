// The IPC command dispatcher and the templates that turn one row of the
// command table into its wrapper.
//
// A row names the command, its run mode, its body and its parameters in the
// order the body takes them:
//
//   command<"api_get_meetings", RunMode::Task, &api_get_meetings,
//           StateOf<database::AppState, "state">,
//           Arg<std::optional<std::string>, "authToken">>()
//
// Parameters the framework supplies (AppCtx, StateOf) come first, in
// parameter order, then the JSON arguments in table order; the wrapper
// decodes them in that order and reports only the first failure. The form
// of a JSON argument follows from its type:
//
//   T                    required: absent fails, otherwise decoded as T
//                        (json::Value takes any value, null included)
//   std::optional<T>     absent or null: not given
//
// with T a string, bool, std::int64_t, std::uint32_t, std::int32_t, float,
// std::vector<std::string>, std::vector<json::Value>, json::Value or a
// described record; ranges and type errors are the record codec's texts.
// A body answers a value, Result<value>, Status or nothing; nothing and
// Status answer null.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/result.h"
#include "base/runtime.h"
#include "framework/app.h"
#include "framework/invoke.h"
#include "json/json.h"
#include "json/record.h"
#include "json/type_text.h"

namespace quorvel::shell {

template <std::size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

enum class RunMode { Sync, Task };

// The framework's texts for failures before a body runs.
using framework::bytes_payload_text;
using framework::invalid_args_text;
using framework::missing_key_text;
std::string state_not_managed_text(std::string_view key, std::string_view command);

// One request as a wrapper sees it.
class CallContext {
 public:
  CallContext(std::string_view command, framework::AppHandle app, framework::InvokePayload payload)
      : command_(command), app_(std::move(app)), payload_(std::move(payload)) {}

  std::string_view command() const { return command_; }
  const framework::AppHandle& app() const { return app_; }

  const framework::InvokePayload& payload() const { return payload_; }

 private:
  std::string_view command_;
  framework::AppHandle app_;
  framework::InvokePayload payload_;
};

// What the command reference (command_reference.h) lists of a JSON
// argument: its key, whether it may be left out, and how its value reads.
struct ArgDoc {
  std::string_view key;
  bool optional = false;
  std::string (*type_text)(json::TypeNotes&) = nullptr;
};

// A JSON argument under `Key`.
template <class T, FixedString Key>
struct Arg {
  using type = T;
  static constexpr bool kContext = false;
  static constexpr ArgDoc kDoc = [] {
    if constexpr (json::detail::is_optional<T>::value)
      return ArgDoc{Key.view(), true, &json::type_text<typename T::value_type>};
    else return ArgDoc{Key.view(), false, &json::type_text<T>};
  }();

  static Result<T> decode(CallContext& call) {
    return framework::decode_arg<T>(call.payload(), call.command(), Key.view());
  }
};

// The application handle (parameter `app` or `appHandle`).
struct AppCtx {
  using type = framework::AppHandle;
  static constexpr bool kContext = true;
  static Result<type> decode(CallContext& call) { return call.app(); }
};

// Managed shared state looked up by type (parameter `Key`: "state",
// "managerState", "detectorState").
template <class S, FixedString Key>
struct StateOf {
  using type = std::shared_ptr<S>;
  static constexpr bool kContext = true;
  static Result<type> decode(CallContext& call) {
    auto state = call.app().template try_state<S>();
    if (!state) return Err(state_not_managed_text(Key.view(), call.command()));
    return state;
  }
};

// One row of the command table, with its generated wrapper.
struct CommandEntry {
  std::string_view name;
  RunMode mode;
  // Takes over the request and answers it (now, or from a task).
  void (*start)(const framework::AppHandle& app, framework::Invoke invoke);
  // The JSON arguments, in row order.
  std::span<const ArgDoc> args;
};

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// A body's answer as the JSON text of a reply, or its error text.
template <class R>
Result<std::string> reply_text(R&& result) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, Status>) {
    if (!result) return Err(std::move(result.error()));
    return std::string("null");
  } else if constexpr (is_result<V>::value) {
    if (!result) return Err(std::move(result.error()));
    // Text already written is the reply as it stands: moved, not copied.
    if constexpr (std::is_same_v<typename V::value_type, json::Prewritten>) return std::move(result->text);
    else return json::to_text(*result);
  } else {
    return json::to_text(result);
  }
}

void send_reply(const framework::ReplyChannel& reply, Result<std::string> text);

template <class... Params>
constexpr bool context_first() {
  bool seen_argument = false;
  bool ok = true;
  ((Params::kContext ? (ok = ok && !seen_argument) : (seen_argument = true)), ...);
  return ok;
}

template <FixedString Name, auto Body, class... Params>
Result<std::string> run_command(CallContext& call) {
  std::tuple<std::optional<typename Params::type>...> values;
  std::string error;
  bool decoded = [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using P = std::tuple_element_t<J, std::tuple<Params...>>;
      auto value = P::decode(call);
      if (!value) {
        error = std::move(value.error());
        return false;
      }
      std::get<J>(values).emplace(std::move(*value));
      return true;
    };
    return (true && ... && one(std::integral_constant<std::size_t, I>{}));
  }(std::index_sequence_for<Params...>{});
  if (!decoded) return Err(std::move(error));
  return std::apply(
      [](auto&... v) -> Result<std::string> {
        using R = decltype(Body(std::move(*v)...));
        if constexpr (std::is_void_v<R>) {
          Body(std::move(*v)...);
          return std::string("null");
        } else {
          return reply_text(Body(std::move(*v)...));
        }
      },
      values);
}

template <class... Params>
struct ArgDocs {
  static constexpr auto kList = [] {
    std::array<ArgDoc, (std::size_t{0} + ... + (requires { Params::kDoc; } ? 1 : 0))> list{};
    [[maybe_unused]] std::size_t i = 0;
    (
        [&] {
          if constexpr (requires { Params::kDoc; }) list[i++] = Params::kDoc;
        }(),
        ...);
    return list;
  }();
};

template <FixedString Name, RunMode Mode, auto Body, class... Params>
struct Wrapper {
  static_assert(context_first<Params...>(),
                "framework-supplied parameters come before the JSON arguments");

  static void start(const framework::AppHandle& app, framework::Invoke invoke) {
    if constexpr (Mode == RunMode::Sync) {
      CallContext call(Name.view(), app, std::move(invoke.payload));
      send_reply(invoke.reply, run_command<Name, Body, Params...>(call));
    } else if constexpr (sizeof...(Params) == 0) {
      // Nothing to decode: only the reply channel goes into the task.
      runtime::spawn([reply = std::move(invoke.reply)] {
        CallContext call(Name.view(), framework::AppHandle(nullptr), {});
        send_reply(reply, run_command<Name, Body>(call));
      });
    } else {
      runtime::spawn([app, invoke = std::move(invoke)]() mutable {
        CallContext call(Name.view(), app, std::move(invoke.payload));
        send_reply(invoke.reply, run_command<Name, Body, Params...>(call));
      });
    }
  }
};

}  // namespace detail

template <FixedString Name, RunMode Mode, auto Body, class... Params>
constexpr CommandEntry command() {
  return {Name.view(), Mode, &detail::Wrapper<Name, Mode, Body, Params...>::start, detail::ArgDocs<Params...>::kList};
}

// The application's command table (command_table.cpp).
std::span<const CommandEntry> command_table();

// Exact match: byte for byte, whole name; allocates nothing.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

// True when the name is a command of the table; the request then belongs to
// its wrapper. False leaves the request unanswered for the framework to
// reject ("Command {} not found").
bool dispatch_ipc_command(std::span<const CommandEntry> table, const framework::AppHandle& app,
                          framework::Invoke& invoke);
bool dispatch_ipc_command(const framework::AppHandle& app, framework::Invoke& invoke);

}  // namespace quorvel::shell
