// Calls commands through the dispatcher the way the transport does, with a
// built (not running) application for the framework-supplied context.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/dispatcher.h"
#include "framework/app.h"
#include "framework/app_harness.h"
#include "json/json.h"

namespace quorvel::shell::testing {

struct Reply {
  bool ok = false;
  std::string body;
  bool operator==(const Reply&) const = default;
};

inline Reply ok(std::string body) { return {true, std::move(body)}; }
inline Reply err(std::string body) { return {false, std::move(body)}; }

inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << (r.ok ? "ok " : "err ") << r.body;
}

class DispatchHarness {
 public:
  // `plugins` are registered first (the store, for commands that keep files
  // in the application data folder, which is dir()).
  explicit DispatchHarness(std::vector<framework::Plugin> plugins = {}) {
    dir_ = framework::testing::fresh_dir("dispatch");
    framework::Builder builder;
    for (auto& plugin : plugins) builder.plugin(std::move(plugin));
    auto app = builder.build(framework::testing::test_config(dir_));
    // Without an application the first use throws, which ends the test.
    if (!app) {
      ADD_FAILURE() << "the harness's application was not built: " << app.error();
      return;
    }
    app_.emplace(std::move(*app));
  }

  framework::AppHandle handle() const { return app_.value().handle(); }
  // How long call waits for a reply: generous, as a first-launch migration
  // under a sanitizer on a loaded disk takes well over 10 s.
  void set_reply_limit(std::chrono::milliseconds limit) { reply_limit_ = limit; }
  const std::filesystem::path& dir() const { return dir_; }

  // "Command {} not found" when the table does not know the name, as the
  // framework answers it.
  Reply call(std::span<const CommandEntry> table, const std::string& command, std::string payload = "{}",
             bool bytes = false) {
    auto [channel, receiver] = framework::make_reply_channel(command);
    framework::InvokePayload body;
    if (bytes) {
      body.kind = framework::InvokePayload::Kind::Bytes;
      body.json = nullptr;
      body.bytes = std::move(payload);
    } else {
      // As the transport does: the body parsed, an empty one being {}.
      auto parsed = json::parse(payload.empty() ? "{}" : payload);
      if (!parsed) return err("not JSON: " + parsed.error());
      body.json = std::move(*parsed);
    }
    framework::Invoke invoke{command, std::move(body), channel, ""};
    if (!dispatch_ipc_command(table, handle(), invoke)) return err("Command " + command + " not found");
    auto reply = receiver.recv_for(reply_limit_);
    if (!reply) return err("no reply");
    return {reply->ok, reply->body};
  }
  Reply call(const std::string& command, std::string payload = "{}") {
    return call(command_table(), command, std::move(payload));
  }

 private:
  std::filesystem::path dir_;
  std::optional<framework::App> app_;
  std::chrono::milliseconds reply_limit_{std::chrono::seconds(120)};
};

}  // namespace quorvel::shell::testing
