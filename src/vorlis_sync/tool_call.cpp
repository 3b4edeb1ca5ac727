/*
 * Sends one tool call as a JSON POST and turns the answer into a value or a typed error. Both
 * device overloads end in the one taking the arguments by rvalue, which checks the credential and
 * passes on to send_tool_call. That function checks the address, writes the body, runs the
 * exchange and then judges the status before it reads the reply. 401, 403 and other statuses keep
 * a kind of their own so that callers can branch on them; the remaining failures differ only in
 * their text.
 */
#include "vorlis_sync/tool_call.h"

#include <string>

#include "json/json.h"
#include "net/http.h"
#include "net/url_policy.h"

namespace quorvel::vorlis_sync {

namespace {

// About the length of the value's compact text: exact for texts without
// escapes, which is what large arguments are (Base64).
std::size_t text_size_hint(const json::Value& value) {
  // The 2 stands for quotes or brackets, the 4 per member for two quotes, a colon and a comma.
  // {"args":"abcd"} gives 2 + (4 + 4 + 6) = 16 for 15 characters written.
  switch (value.kind()) {
    case json::Value::Kind::String:
      return value.as_string().size() + 2;
    case json::Value::Kind::Array: {
      std::size_t size = 2;
      for (const auto& element : value.as_array()) size += text_size_hint(element) + 1;
      return size;
    }
    case json::Value::Kind::Object: {
      std::size_t size = 2;
      for (const auto& [key, member] : value.as_object()) size += key.size() + 4 + text_size_hint(member);
      return size;
    }
    default:
      // Numbers, booleans and null are not measured, so many small values overestimate the text.
      return 24;
  }
}

}  // namespace

Result<json::Value, VorlisToolError> call_vorlis_tool(const stt_engine::RelayConfig& config, std::string_view tool,
                                                      const json::Value& args, const ToolCallOptions& options) {
  // The explicit copy leaves the caller's value intact and, being a temporary, selects the rvalue
  // overload; passing args itself would call this function again without end.
  return call_vorlis_tool(config, tool, json::Value(args), options);
}

Result<json::Value, VorlisToolError> call_vorlis_tool(const stt_engine::RelayConfig& config, std::string_view tool,
                                                      json::Value&& args, const ToolCallOptions& options) {
  // Applies only when the address is acceptable, so with both at fault the caller gets the https
  // message from send_tool_call.
  if (!net::valid_header_value(config.credential) && net::credential_url_allowed(config.base_url))
    return tl::unexpected(VorlisToolError::other("Vorlis unreachable: the device credential holds a control character"));
  return send_tool_call(config.base_url, tool, std::move(args), {"x-vorlis-key", config.credential}, options);
}

Result<json::Value, VorlisToolError> send_tool_call(std::string_view base_url, std::string_view tool,
                                                    json::Value args, const net::Header& credential,
                                                    const ToolCallOptions& options) {
  using Fail = tl::unexpected<VorlisToolError>;
  // Checked before anything is sent, so the credential never leaves in the clear.
  if (!net::credential_url_allowed(base_url))
    return Fail(VorlisToolError::other("Vorlis unreachable: the Vorlis server address must use https"));

  net::Request request;
  {
    // The arguments are written once, into room reserved for them, and
    // dropped before the request goes out: a recording's Base64 is tens of
    // megabytes, and it is held at most twice (value and text) at any time.
    json::Object body;
    body.insert_or_assign("args", std::move(args));
    const json::Value whole(std::move(body));
    json::Writer writer(request.body);
    writer.reserve(text_size_hint(whole));
    writer.value(whole);
  }
  request.method = "POST";
  // Base and tool are joined unchanged, so the base is expected without a trailing slash and the
  // tool as a plain path segment.
  request.url = std::string(base_url) + "/api/tools/" + std::string(tool);
  request.headers = {credential, {"Content-Type", "application/json"}};
  request.timeout = options.timeout;
  // Following a redirect could carry the credential header to an address that the check above has
  // not seen.
  request.max_redirects = 0;

  auto response = net::send(std::move(request), options.stop);
  if (!response) {
    const auto kind = response.error().kind;
    if (kind == net::ErrorKind::InvalidRequest)
      return Fail(VorlisToolError::other("HTTP client error: " + response.error().message));
    return Fail(VorlisToolError::other("Vorlis unreachable: " + net::failure_cause(response.error(), options.timeout)));
  }
  const int status = response->status();
  if (status == 401) return Fail(VorlisToolError::unauthorized());
  if (status == 403) return Fail(VorlisToolError::forbidden());
  // Other success codes count as failures too: a 204 becomes http_status(204).
  if (status != 200) return Fail(VorlisToolError::http_status(static_cast<uint16_t>(status)));

  auto text = response->read_all({.stall = {}, .stop = options.stop});
  if (!text) return Fail(VorlisToolError::other("bad response from Vorlis: " + net::failure_cause(text.error(), options.timeout)));
  auto reply = json::parse(*text);
  if (!reply) return Fail(VorlisToolError::other("bad response from Vorlis: " + reply.error()));
  // The pointer looks into the local reply, so the member is copied out. A reply without it is a
  // success with null.
  if (const json::Value* result = reply->find("result")) return *result;
  return json::Value();
}

void mark_device_unauthorized(const stt_engine::RelayConfig& config, std::string_view prefix) {
  if (stt_engine::is_device_token(config.credential, prefix))
    stt_engine::set_relay_health(stt_engine::RelayHealth::device_unauthorized);
}

}  // namespace quorvel::vorlis_sync
