#include "framework/invoke.h"

#include <mutex>

#include <fmt/format.h>

#include "json/writer.h"

namespace quorvel::framework {

struct ReplyChannel::State {
  std::string command;
  mutable std::mutex mutex;
  runtime::OneshotSender<InvokeReply> sender;
  bool done = false;

  bool send(InvokeReply reply) {
    std::lock_guard lock(mutex);
    if (done) return false;
    done = true;
    sender.send(std::move(reply));
    return true;
  }

  ~State() {
    if (!done) send({false, fmt::format("Command {} ended without a reply", command)});
  }
};

ReplyChannel::ReplyChannel(std::string command, runtime::OneshotSender<InvokeReply> sender)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sender = std::move(sender);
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
