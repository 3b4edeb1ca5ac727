/*
 * Checks for newer versions and downloads signed packages on behalf of pages; it does not install
 * them. Setup fixes the endpoints and the public key, with environment variables taking precedence
 * over the configuration. `check` asks the endpoints in turn for a manifest and, when it offers an
 * acceptable version, files a `PendingUpdate` under a resource id; `download` takes that id,
 * fetches the package and keeps its bytes only after the signature verifies against the key. Both
 * do their network work on a worker that holds the application weakly and answers through the
 * invoke's reply.
 */
#include "framework/plugins/updater.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <mutex>

#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "framework/plugin_commands.h"
#include "framework/plugins/minisign.h"
#include "json/json.h"
#include "net/http.h"
#include "net/url_policy.h"

namespace quorvel::framework::plugins {
namespace {

constexpr std::string_view kUpdaterTarget = "quorvel::framework::updater";
constexpr const char* kInstallNotSupported =
    "Installing updates is not supported on this platform: install the new version with the system's package "
    "tools";

// Filled in setup. Workers hold it by shared pointer, so it outlives the command that started
// them.
struct UpdaterPluginState {
  UpdaterConfig config;
  UpdaterLimits limits;
};

// A version the manifest offers, held by id between check and download.
struct PendingUpdate {
  // The version, address and signature are set before the resource gets its id and are read
  // without the lock; the mutex covers `package`, which a download worker writes later.
  std::string version;
  std::string url;
  MinisignSignature signature;
  std::mutex mutex;
  std::optional<std::string> package;  // the verified bytes, once downloaded
};

// Manifests and packages come over https, or plain http from this machine.
bool fetchable(std::string_view url) {
  // The prefix test narrows the shared address policy to the two HTTP schemes, whatever else that
  // policy accepts.
  return net::credential_url_allowed(url) && (url.starts_with("https://") || url.starts_with("http://"));
}

// An empty `pre` means a release. Build metadata is not kept, so versions that differ in it alone
// compare equal.
struct ParsedVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

// Accepts three numeric parts with an optional `v`, pre-release and build suffix. `v1.2.3-rc.1+b7`
// loses the `v` and `+b7`, gives `pre` = "rc.1", and leaves `1.2.3` for the loop.
std::optional<ParsedVersion> parse_version(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // Cut before looking for the dash, so that a dash inside the build metadata, as in `1.0.0+a-b`,
  // is not taken for a pre-release.
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  ParsedVersion out;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    // `1.2.3-` is refused, because an empty `pre` would make it pass for the release.
    if (out.pre.empty()) return std::nullopt;
    v = v.substr(0, dash);
  }
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0 || digits > 18) return std::nullopt;
    *parts[i] = *ascii::parse_u64(v.substr(0, digits));  // at most 18 digits: it fits
    v.remove_prefix(digits);
    if (i < 2) {
      // A dot must follow the major and minor parts, so `1.2` fails here.
      if (!v.starts_with('.')) return std::nullopt;
      v.remove_prefix(1);
    }
  }
  if (!v.empty()) return std::nullopt;
  return out;
}

// `where` completes the error text, as in "`url` is missing for `linux-x86_64`".
Result<std::string> text_field(const json::Value& object, std::string_view key, std::string_view where) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) return Errf("invalid update manifest: `{}` is missing {}", key, where);
  return v->as_string();
}

struct Manifest {
  std::string version;
  std::optional<std::string> notes, pub_date;
  std::string url;
  std::string signature;
  json::Value raw;
};

// Reads two layouts: with `platforms`, the address and signature come from the target's entry;
// without it, they stand at the top level. The version is read from the top level in both.
Result<Manifest> parse_manifest(const std::string& body, const std::string& target) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return Err("invalid update manifest: not a JSON object");
  Manifest m;
  m.raw = *parsed;
  m.version = TRY(text_field(m.raw, "version", "from the manifest"));
  if (!parse_version(m.version)) return Errf("invalid update manifest: `{}` is not a version", m.version);
  // Notes and date are optional, and a value that is not a string is treated as absent.
  if (const json::Value* n = m.raw.find("notes"); n && n->is_string()) m.notes = n->as_string();
  if (const json::Value* d = m.raw.find("pub_date"); d && d->is_string()) m.pub_date = d->as_string();
  // `entry` points into `m.raw`, which must stay unchanged until the address and signature have
  // been copied out.
  const json::Value* entry = &m.raw;
  if (const json::Value* platforms = m.raw.find("platforms")) {
    entry = platforms->find(target);
    if (!entry) return Errf("the platform `{}` was not found in the update manifest", target);
  }
  std::string where = quorvel::format("for `{}`", target);
  m.url = TRY(text_field(*entry, "url", where));
  m.signature = TRY(text_field(*entry, "signature", where));
  return m;
}

// Takes an object or a list of [name, value] pairs; the list form can repeat a name. One bad
// header fails the whole command, so no request goes out with part of the headers.
Result<net::Headers> request_headers(const Invoke& invoke) {
  auto given = TRY(decode_arg<std::optional<json::Value>>(invoke.payload, invoke.command, "headers"));
  net::Headers headers;
  if (!given) return headers;
  auto add = [&](const json::Value& name, const json::Value& value) -> Status {
    if (!name.is_string() || !value.is_string() || !net::valid_header_name(name.as_string()) ||
        !net::valid_header_value(value.as_string()))
      return Err(invalid_args_text("headers", invoke.command, "each header needs a valid name and value"));
    headers.push_back({name.as_string(), value.as_string()});
    return Ok();
  };
  if (given->is_object()) {
    for (const auto& [name, value] : given->as_object()) TRY(add(json::Value(name), value));
  } else if (given->is_array()) {
    for (const json::Value& pair : given->as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2)
        return Err(invalid_args_text("headers", invoke.command, "expected [name, value] pairs"));
      TRY(add(pair.as_array()[0], pair.as_array()[1]));
    }
  } else {
    return Err(invalid_args_text("headers", invoke.command, "expected an object or a list of pairs"));
  }
  return headers;
}

// No argument gives an empty optional, leaving the choice to the caller: a manifest request falls
// back to `manifest_timeout`, a package request sets no timeout.
Result<std::optional<std::chrono::milliseconds>> timeout_arg(const Invoke& invoke) {
  auto ms = TRY(decode_arg<std::optional<std::uint64_t>>(invoke.payload, invoke.command, "timeout"));
  if (!ms) return std::optional<std::chrono::milliseconds>{};
  return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(*ms));
}

std::string net_text(const net::Error& e) { return e.message; }

// Null: no newer version (or a 204 reply).
Result<json::Value> check_endpoints(const WeakAppHandle& weak, const std::string& current_version,
                                    const UpdaterPluginState& state, net::Headers headers,
                                    std::optional<std::chrono::milliseconds> timeout, bool allow_downgrades,
                                    const std::string& target) {
  const auto& endpoints = state.config.endpoints;
  if (endpoints.empty()) return Err("no update endpoint is configured");
  // Parsed before the first request, so a malformed key fails without using the network.
  auto key = TRY(parse_minisign_public_key(state.config.pubkey));
  // Each endpoint that is passed over replaces this text, so the page sees the reason of the last
  // one.
  std::string last_error = "no update endpoint answered";
  for (const std::string& url : endpoints) {
    if (!fetchable(url)) {
      last_error = "the update endpoint must be an https address";
      log::warn(kUpdaterTarget, "Update endpoint refused: {}", last_error);
      continue;
    }
    auto reply = net::send({.method = "GET", .url = url, .headers = headers,
                            .timeout = timeout.value_or(state.limits.manifest_timeout), .max_redirects = 5});
    if (!reply) {
      last_error = quorvel::format("the update manifest could not be fetched: {}", net_text(reply.error()));
      log::warn(kUpdaterTarget, "{}", last_error);
      continue;
    }
    // This ends the search: the remaining endpoints are not asked.
    if (reply->status() == 204) return json::Value(nullptr);
    if (reply->status() < 200 || reply->status() > 299) {
      last_error = quorvel::format("the update endpoint answered status {}", reply->status());
      log::warn(kUpdaterTarget, "{}", last_error);
      continue;
    }
    // From a successful status on, an error ends the whole check instead of moving to the next
    // endpoint. The declared length allows an early refusal; the loop below counts the real bytes,
    // since the length may be absent.
    if (reply->head().content_length && *reply->head().content_length > state.limits.max_manifest_bytes)
      return Errf("the update manifest exceeds {} bytes", state.limits.max_manifest_bytes);
    std::string body;
    while (true) {
      auto chunk = reply->read_chunk();
      if (!chunk) return Errf("the update manifest could not be read: {}", net_text(chunk.error()));
      if (!*chunk) break;
      body += **chunk;
      if (body.size() > state.limits.max_manifest_bytes)
        return Errf("the update manifest exceeds {} bytes", state.limits.max_manifest_bytes);
    }
    Manifest m = TRY(parse_manifest(body, target));
    auto signature = parse_minisign_signature(m.signature);
    if (!signature) return Errf("invalid update manifest: {}", signature.error());
    // Compares key ids only, to refuse a mismatch before the package is fetched. The signature
    // itself is checked against the bytes in `download_package`.
    if (signature->key_id != key.key_id) return Err("invalid update manifest: the signature was made with another key");
    if (!fetchable(m.url)) return Err("invalid update manifest: the package address must be an https address");
    auto order = compare_versions(m.version, current_version);
    // The manifest's version was already parsed in `parse_manifest`, so a missing result means
    // that the current version is malformed.
    if (!order) return Errf("the current version `{}` is not a version", current_version);
    // With 1.4.0 running, an offer of 1.4.0 answers null, 1.3.9 does so unless downgrades are
    // allowed, and 1.5.0 goes on.
    if (*order == 0 || (*order < 0 && !allow_downgrades)) return json::Value(nullptr);
    auto pending = std::make_shared<PendingUpdate>();
    pending->version = m.version;
    pending->url = m.url;
    pending->signature = std::move(*signature);
    // Locked only now, so the network wait does not keep the application alive.
    auto app = weak.lock();
    if (!app) return Err("the application is exiting");
    ResourceId rid = app->resources().add(pending);
    json::Object answer{{"currentVersion", json::Value(current_version)},
                        {"rawJson", m.raw},
                        {"rid", json::Value(rid)},
                        {"version", json::Value(m.version)}};
    // The page gets `pub_date` as `date` and `notes` as `body`; a field the manifest lacks is left
    // out.
    if (m.pub_date) answer.insert_or_assign("date", json::Value(*m.pub_date));
    if (m.notes) answer.insert_or_assign("body", json::Value(*m.notes));
    return json::Value(std::move(answer));
  }
  return Err(last_error);
}

// Collects the whole package in memory, verifies it, and only then stores it in `update`. A
// failure on the way leaves `update.package` as it was.
Status download_package(const WeakAppHandle& weak, const UpdaterPluginState& state, PendingUpdate& update,
                        const net::Headers& headers, std::optional<std::chrono::milliseconds> timeout,
                        const std::optional<std::string>& channel) {
  auto key = TRY(parse_minisign_public_key(state.config.pubkey));
  // Without a channel, or once the application is gone, messages are dropped while the download
  // carries on.
  auto progress = [&](json::Value message) {
    if (!channel) return;
    if (auto app = weak.lock()) (void)app->emit_value(*channel, message);
  };
  net::Request request{.method = "GET", .url = update.url, .headers = headers, .max_redirects = 5};
  request.timeout = timeout;
  auto reply = net::send(request);
  if (!reply) return Errf("the update package could not be downloaded: {}", net_text(reply.error()));
  if (reply->status() < 200 || reply->status() > 299)
    return Errf("the update package could not be downloaded: status {}", reply->status());
  auto length = reply->head().content_length;
  if (length && *length > state.limits.max_package_bytes)
    return Errf("the update package exceeds {} bytes", state.limits.max_package_bytes);
  // Sent once the status and declared size are accepted; `contentLength` is null when the server
  // gave none.
  progress(json::Object{{"data", json::Object{{"contentLength", length ? json::Value(*length) : json::Value(nullptr)}}},
                        {"event", json::Value("Started")}});
  std::string package;
  while (true) {
    // The stall limit applies to each read, so a long download may continue as long as data keeps
    // coming.
    auto chunk = reply->read_chunk({.stall = state.limits.download_stall});
    if (!chunk) return Errf("the update package could not be downloaded: {}", net_text(chunk.error()));
    if (!*chunk) break;
    package += **chunk;
    // Checked after each chunk, so the buffer exceeds the limit by at most one chunk before the
    // download is given up.
    if (package.size() > state.limits.max_package_bytes)
      return Errf("the update package exceeds {} bytes", state.limits.max_package_bytes);
    progress(json::Object{{"data", json::Object{{"chunkLength", json::Value((*chunk)->size())}}},
                          {"event", json::Value("Progress")}});
  }
  if (auto verified = verify_minisign(key, update.signature, package); !verified) {
    log::warn(kUpdaterTarget, "Update package {} refused: {}", update.version, verified.error());
    return Errf("the update package's signature does not verify: {}", verified.error());
  }
  // Follows verification, so a refused package produces no "Finished" event.
  progress(json::Object{{"event", json::Value("Finished")}});
  // Taken only to store the result, not during the download.
  std::lock_guard lock(update.mutex);
  update.package = std::move(package);
  return Ok();
}

// The package bodies are network waits: they run on a worker.
CommandAnswer download_command(const AppHandle& app, Invoke& invoke, bool then_install) {
  // Arguments are decoded before the worker starts, so a bad one is answered at once. The worker
  // captures copies because `invoke` is only a reference here.
  auto state = app.try_state<UpdaterPluginState>();
  if (!state) return Err("the updater plugin is not registered");
  auto rid = TRY(decode_rid(invoke));
  auto update = TRY(app.resources().get<PendingUpdate>(rid));
  auto headers = TRY(request_headers(invoke));
  auto timeout = TRY(timeout_arg(invoke));
  auto channel = TRY(decode_channel(invoke, "onEvent"));
  runtime::spawn([weak = app.downgrade(), state, update, headers = std::move(headers), timeout, channel,
                  then_install, reply = invoke.reply] {
    auto done = download_package(weak, *state, *update, headers, timeout, channel);
    // With `then_install`, even a verified download ends in a rejection, which tells the page that
    // installing is not supported.
    if (!done) reply.reject(std::move(done.error()));
    else if (then_install) reply.reject(kInstallNotSupported);
    else reply.resolve("null");
  });
  // Tells the caller that the answer comes later, through the worker's copy of `reply`.
  return Deferred{};
}

PluginCommands updater_commands() {
  PluginCommands c;
  c["check"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto state = app.try_state<UpdaterPluginState>();
    if (!state) return Err("the updater plugin is not registered");
    auto headers = TRY(request_headers(invoke));
    auto timeout = TRY(timeout_arg(invoke));
    auto target = TRY(decode_arg<std::optional<std::string>>(invoke.payload, invoke.command, "target"));
    auto downgrades = TRY(decode_arg<std::optional<bool>>(invoke.payload, invoke.command, "allowDowngrades"));
    // Defaults are settled here: this machine's target when the page names none, and no
    // downgrades.
    runtime::spawn([weak = app.downgrade(), version = app.config().version, state, headers = std::move(headers),
                    timeout, target = target.value_or(updater_target()), downgrades = downgrades.value_or(false),
                    reply = invoke.reply] {
      auto answer = check_endpoints(weak, version, *state, headers, timeout, downgrades, target);
      answer ? reply.resolve_value(*answer) : reply.reject(std::move(answer.error()));
    });
    return Deferred{};
  };
  c["download"] = [](const AppHandle& app, Invoke& invoke) { return download_command(app, invoke, false); };
  c["download_and_install"] = [](const AppHandle& app, Invoke& invoke) {
    return download_command(app, invoke, true);
  };
  c["install"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto rid = TRY(decode_rid(invoke));
    // Looked up although nothing is installed, so that an unknown id gets its own error.
    TRY(app.resources().get<PendingUpdate>(rid));
    return Err(kInstallNotSupported);
  };
  return c;
}

}  // namespace

// Builds the key looked up under `platforms`, such as `linux-x86_64` or `linux-aarch64`. If uname
// fails, x86_64 is assumed.
std::string updater_target() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + machine;
}

// Gives -1, 0 or 1 as `a` is older than, equal to or newer than `b`, and nothing if either is
// malformed. Parts compare as numbers: 1.10.0 against 1.9.0 gives 1, since 10 > 9.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto l, auto r) { return l < r ? -1 : l > r ? 1 : 0; };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A pre-release comes before its release.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  return cmp(x->pre, y->pre);
}

Plugin updater_plugin(UpdaterLimits limits, UpdaterEnvironment env) {
  Plugin plugin;
  plugin.name = kUpdaterPluginName;
  plugin.setup = [limits, env](AppHandle app) -> Status {
    // `env` lets the caller supply the variable lookup; without it the process environment is
    // read.
    auto lookup = env ? env : [](const char* name) -> const char* { return std::getenv(name); };
    UpdaterConfig config = app.config().updater;
    // An empty variable counts as unset. A set one replaces the whole endpoint list, not just its
    // first entry.
    if (const char* endpoint = lookup(kUpdaterEndpointVariable); endpoint && *endpoint) config.endpoints = {endpoint};
    if (const char* key = lookup(kUpdaterPubkeyVariable); key && *key) config.pubkey = key;
    app.manage(UpdaterPluginState{std::move(config), limits});
    return Ok();
  };
  plugin.on_invoke = [commands = updater_commands()](AppHandle app, Invoke invoke) {
    return run_plugin_command(commands, app, invoke);
  };
  return plugin;
}

// Returns a copy of the settings in force, environment values included, or nothing if setup has
// not run.
std::optional<UpdaterConfig> updater_config(const AppHandle& app) {
  auto state = app.try_state<UpdaterPluginState>();
  if (!state) return std::nullopt;
  return state->config;
}

}  // namespace quorvel::framework::plugins
