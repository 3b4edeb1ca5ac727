// Calling a tool of the Vorlis cloud service with the paired device's
// credential.
//
//   auto config = TRY(stt_engine::load_relay_config(app));   // none: not paired
//   auto result = call_vorlis_tool(*config, "list_meeting_tombstones", args);
//   if (!result && result.error().kind == VorlisToolError::Kind::Unauthorized)
//     mark_device_unauthorized(*config);
//
// One call is one POST of {"args": ...} to <base>/api/tools/<tool> on a client
// of its own; nothing is retried, logged or stored, and the credential never
// appears in an error text.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "net/http.h"
#include "stt_engine/relay_config.h"
#include "vorlis_sync/vorlis_tool_error.h"

namespace quorvel::vorlis_sync {

struct ToolCallOptions {
  // The whole exchange, from connecting until the reply's body has been read.
  std::chrono::milliseconds timeout{30'000};
  // Ends the call early (the program is shutting down).
  std::stop_token stop{};
};

// The reply's `result` member, or null when the reply is no object or has
// none. Only status 200 succeeds; other bodies are not read. The credential
// goes only to https bases or plain http on this machine, and redirects are
// never followed.
Result<json::Value, VorlisToolError> call_vorlis_tool(const stt_engine::RelayConfig& config, std::string_view tool,
                                                      const json::Value& args, const ToolCallOptions& options = {});
// The same, taking the arguments over: a large argument (a recording's
// Base64) is moved into the request body instead of being copied.
Result<json::Value, VorlisToolError> call_vorlis_tool(const stt_engine::RelayConfig& config, std::string_view tool,
                                                      json::Value&& args, const ToolCallOptions& options = {});

// The exchange both tool calls share, the device's and the signed-in
// user's: `credential` is the one header that authorises the call. Refuses a
// base that is neither https nor plain http on this machine before sending.
Result<json::Value, VorlisToolError> send_tool_call(std::string_view base_url, std::string_view tool,
                                                    json::Value args, const net::Header& credential,
                                                    const ToolCallOptions& options);

// Records that the service refused the credential (RelayHealth 3), but only
// for a credential of the service's device-token form; never clears it.
void mark_device_unauthorized(const stt_engine::RelayConfig& config,
                              std::string_view prefix = stt_engine::kDeviceTokenPrefix);

}  // namespace quorvel::vorlis_sync
