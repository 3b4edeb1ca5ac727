// One IPC request as the framework hands it to the command dispatcher, and
// the reply channel through which exactly one answer goes back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "base/runtime_channel.h"
#include "json/record.h"
#include "json/value.h"

namespace quorvel::framework {

struct InvokePayload {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  // The parsed arguments (an empty body is {}); null for a bytes payload.
  json::Value json = json::Object{};
  // The raw body of a bytes payload.
  std::string bytes;

  bool is_bytes() const { return kind == Kind::Bytes; }
};

// What the caller receives: a result's JSON text, or an error text.
struct InvokeReply {
  bool ok = false;
  std::string body;
  // The command could not be started (no task or thread for it).
  bool unavailable = false;
};

// Copyable handle; the first resolve or reject wins and later ones are
// ignored. When the last copy goes away unanswered (a command's task failed
// or was dropped) the caller still gets one error reply.
class ReplyChannel {
 public:
  ReplyChannel() = default;
  ReplyChannel(std::string command, runtime::OneshotSender<InvokeReply> sender);
  // The answer goes to `deliver`, called once on the thread that answers.
  ReplyChannel(std::string command, std::function<void(InvokeReply)> deliver);
  ReplyChannel(const ReplyChannel&) = default;
  ReplyChannel(ReplyChannel&&) noexcept = default;
  ReplyChannel& operator=(const ReplyChannel&) = default;
  ReplyChannel& operator=(ReplyChannel&&) noexcept = default;
  // A copy that goes down with a job the runtime refused marks the request
  // as not started, which its unanswered end then reports.
  ~ReplyChannel();

  // Answers with a result, given as JSON text.
  bool resolve(std::string json_text) const;
  // Answers with a result given as a JSON value.
  bool resolve_value(const json::Value& result) const;
  // Answers with an error text (the caller sees it as a JSON string).
  bool reject(std::string error) const;
  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  InvokePayload payload;
  ReplyChannel reply;
  // The Origin header of the request ("" when the caller sent none).
  std::string origin;
  // A page the program serves itself: no Origin, or the server's own.
  bool local = true;
  // The label of the calling window.
  std::string window = "main";
};

// The framework's texts for failures before a command's body runs.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// The payload's top-level member `key`, or nullptr when it has none (a
// payload that is not an object has none). Fails, with the cause text, on a
// bytes payload.
Result<const json::Value*> payload_member(const InvokePayload& payload, std::string_view command,
                                          std::string_view key);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The argument `key` of `command`, decoded as T; with std::optional<T>,
// absent and null are none. Fails with the argument texts above.
template <class T>
Result<T> decode_arg(const InvokePayload& payload, std::string_view command, std::string_view key) {
  auto fail = [&](std::string_view cause) { return Err(invalid_args_text(key, command, cause)); };
  auto member = payload_member(payload, command, key);
  if (!member) return fail(member.error());
  const json::Value* value = *member;
  if constexpr (detail::is_optional<T>::value) {
    if (!value || value->is_null()) return T{};
    auto decoded = json::from_value<typename T::value_type>(*value);
    if (!decoded) return fail(decoded.error());
    return T(std::move(*decoded));
  } else {
    if (!value) return fail(missing_key_text(command, key));
    auto decoded = json::from_value<T>(*value);
    if (!decoded) return fail(decoded.error());
    return std::move(*decoded);
  }
}

// A channel pair for one request: the reply channel for the Invoke and the
// receiver the transport waits on.
std::pair<ReplyChannel, runtime::OneshotReceiver<InvokeReply>> make_reply_channel(
    const std::string& command);

}  // namespace quorvel::framework
