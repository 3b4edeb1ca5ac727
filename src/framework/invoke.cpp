/*
 * Carries a command's single answer back to its caller and words the failures met before a command
 * runs. Copies of a reply channel share one State, whose done flag decides which answer counts. If
 * nobody answers, the destructor of State sends an error itself, so the order in which the last
 * handle and its State go matters.
 */
#include "framework/invoke.h"

#include <mutex>

#include "base/format.h"
#include "json/writer.h"

namespace quorvel::framework {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  return quorvel::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return quorvel::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return quorvel::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                         key);
}

Result<const json::Value*> payload_member(const InvokePayload& payload, std::string_view command,
                                          std::string_view key) {
  if (payload.is_bytes()) return Err(bytes_payload_text(command, key));
  const json::Value& args = payload.json;
  // The pointer leads into the payload's own object, so it must not be used after the payload is
  // gone.
  return args.is_object() ? args.as_object().find(key) : nullptr;
}

// One of sender and deliver is set by the constructor used; send prefers deliver.
struct ReplyChannel::State {
  std::string command;
  mutable std::mutex mutex;
  runtime::OneshotSender<InvokeReply> sender;
  std::function<void(InvokeReply)> deliver;
  bool done = false;
  std::string refusal;  // why the runtime did not start the command's task

  bool send(InvokeReply reply) {
    {
      std::lock_guard lock(mutex);
      if (done) return false;
      // Setting done under the lock lets one of several racing threads through. The answer itself
      // goes out after the lock is released, so deliver may call replied() without a deadlock.
      done = true;
    }
    if (deliver) deliver(std::move(reply));
    else sender.send(std::move(reply));
    return true;
  }

  ~State() {
    if (done) return;
    // Dropped unanswered: by a task that failed, or by the runtime that
    // could not start the task at all.
    if (!refusal.empty())
      send({false, quorvel::format("Command {} was not started: {}", command, refusal), true});
    else
      send({false, quorvel::format("Command {} ended without a reply", command)});
  }
};

ReplyChannel::ReplyChannel(std::string command, runtime::OneshotSender<InvokeReply> sender)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sender = std::move(sender);
}

ReplyChannel::ReplyChannel(std::string command, std::function<void(InvokeReply)> deliver)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

// This body runs before state_ lets go of State, so the refusal is in place when State's
// destructor looks for it. A moved-from handle has no state and is skipped.
ReplyChannel::~ReplyChannel() {
  if (!state_) return;
  if (const std::string* refusal = runtime::refusal()) {
    std::lock_guard lock(state_->mutex);
    if (state_->refusal.empty()) state_->refusal = *refusal;
  }
}

bool ReplyChannel::resolve_value(const json::Value& result) const {
  return resolve(json::to_text(result));
}

bool ReplyChannel::resolve(std::string json_text) const {
  return state_ && state_->send({true, std::move(json_text)});
}

bool ReplyChannel::reject(std::string error) const {
  return state_ && state_->send({false, std::move(error)});
}

bool ReplyChannel::replied() const {
  // An empty handle counts as replied, since its resolve and reject can reach nobody.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

std::pair<ReplyChannel, runtime::OneshotReceiver<InvokeReply>> make_reply_channel(
    const std::string& command) {
  auto [tx, rx] = runtime::oneshot<InvokeReply>();
  return {ReplyChannel(command, std::move(tx)), std::move(rx)};
}

}  // namespace quorvel::framework
