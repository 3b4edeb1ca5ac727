// One IPC request as the framework hands it to the command dispatcher, and
// the reply channel through which exactly one answer goes back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/runtime_channel.h"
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
};

// A channel pair for one request: the reply channel for the Invoke and the
// receiver the transport waits on.
std::pair<ReplyChannel, runtime::OneshotReceiver<InvokeReply>> make_reply_channel(
    const std::string& command);

}  // namespace quorvel::framework
