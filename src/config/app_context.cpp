/*
 * Builds the application's settings in one value and translates them into the form the framework
 * starts from. build_app_context fills an AppContext from literals plus the host, manifest address
 * and key in ContextSettings, resolves the capability into a permission table, and returns an
 * error instead of a context if a check fails. framework_config then takes that finished context
 * together with the run's data folder and arguments, joining the policy directives through
 * content_security_policy and turning asset patterns into real folders. No state is kept between
 * calls.
 */
#include "config/app_context.h"

#include <cctype>

#include "base/format.h"

namespace quorvel::config {
namespace {

// "major.minor.patch", each part digits only.
bool is_version(std::string_view v) {
  // Counts dots, not parts, so the last part is checked only by the final test. "0.4.1" ends with
  // parts 2 and digits 1 and passes; "1..2" stops at the second dot, and "1.2." ends with digits
  // 0.
  int parts = 0;
  std::size_t digits = 0;
  for (char c : v) {
    // The cast matters because std::isdigit is undefined for negative values other than EOF, which
    // a plain char can hold.
    if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else if (c == '.' && digits > 0) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

bool is_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  return url.starts_with(scheme) && url.size() > scheme.size() && url.find(' ') == std::string_view::npos;
}

}  // namespace

Result<AppContext> build_app_context(const ContextSettings& settings) {
  AppContext c;
  c.product_name = "Quorvel";
  c.version = "0.4.1";
  c.identifier = "ai.vindrel.quorvel";

  WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quorvel";
  main.width = 1100;
  main.height = 700;
  main.theme = Theme::Light;
  c.windows.push_back(main);

  const std::string& host = settings.cloud_web_host;
  c.csp = {
      {"default-src", "'self'"},
      {"connect-src", quorvel::format("'self' http://localhost:11434 http://localhost:4173 ws://localhost:4173 "
                                      "https://{} wss://{}",
                                      host, host)},
      {"img-src", "'self' asset: https://asset.localhost data:"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  c.asset_scope = {"$APPDATA/**"};
  c.dev_url = "http://localhost:3118/";
  c.frontend_dist = "../out";
  c.icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
  c.updater.endpoints = {settings.update_manifest_url};
  c.updater.pubkey = settings.update_pubkey;
  c.package = {"Quorvel", c.version, "Vindrel",
               "Quorvel, the meeting recorder and note-taker for the Vorlis cloud service, derived from the "
               "Brannoc family of Brannoc Labs, under the MIT licence.",
               "quorvel"};
  // 32 * 32 pixels of 4 bytes give 4096 bytes, so the loop's steps of 4 never write past the end.
  c.default_window_icon.assign(32 * 32 * 4, 0);
  for (std::size_t i = 0; i < c.default_window_icon.size(); i += 4) {
    c.default_window_icon[i] = 0x2b;
    c.default_window_icon[i + 1] = 0x6c;
    c.default_window_icon[i + 2] = 0xe0;
    c.default_window_icon[i + 3] = 0xff;
  }

  c.capability = main_capability();
  // The capability must be set first, since the table is resolved from it. A failure here returns
  // before the version and address checks run.
  c.permissions =
      std::make_shared<const PermissionTable>(TRY(resolve_permissions(c.capability, permission_definitions())));

  if (!is_version(c.version)) return Errf("invalid version `{}`", c.version);
  if (!is_http_url(c.dev_url)) return Errf("invalid development server address `{}`", c.dev_url);
  return c;
}

std::string content_security_policy(const AppContext& context) {
  std::string policy;
  for (const CspDirective& d : context.csp) {
    // Policy is empty only before the first directive, so the separator falls between directives
    // and never at either end.
    if (!policy.empty()) policy += "; ";
    policy += d.name;
    policy += ' ';
    policy += d.sources;
  }
  return policy;
}

framework::AppConfig framework_config(const AppContext& context, std::filesystem::path app_data_dir,
                                      std::vector<std::string> args) {
  framework::AppConfig config;
  config.identifier = context.identifier;
  config.product_name = context.product_name;
  config.version = context.version;
  for (const WindowSettings& w : context.windows) {
    if (!w.create) continue;
    // The casts drop any fraction of the width and height.
    framework::WindowConfig window{w.label, w.title, static_cast<int>(w.width), static_cast<int>(w.height),
                                   w.visible};
    window.resizable = w.resizable;
    window.maximizable = w.maximizable;
    window.minimizable = w.minimizable;
    window.closable = w.closable;
    window.decorations = w.decorations;
    window.always_on_top = w.always_on_top;
    window.theme = w.theme == Theme::Light ? "light" : "dark";
    config.windows.push_back(std::move(window));
  }
  config.content_security_policy = content_security_policy(context);
  // "$APPDATA/<sub>/**" allows everything below that folder; no other
  // pattern form is used.
  for (const std::string& pattern : context.asset_scope) {
    std::string_view p = pattern;
    // A pattern of another form is skipped without an error and adds no root.
    if (!p.starts_with("$APPDATA") || !p.ends_with("/**")) continue;
    p.remove_prefix(std::string_view("$APPDATA").size());
    p.remove_suffix(3);
    while (p.starts_with('/')) p.remove_prefix(1);
    config.asset_roots.push_back(p.empty() ? app_data_dir : app_data_dir / std::string(p));
  }
  // Moved only after the loop above, which still reads app_data_dir for each root.
  config.app_data_dir = std::move(app_data_dir);
  config.args = std::move(args);
  config.default_window_icon = context.default_window_icon;
  config.updater = framework::UpdaterConfig{context.updater.endpoints, context.updater.pubkey};
  // Copies the pointer, so context and framework share one read-only table.
  config.permissions = context.permissions;
  return config;
}

}  // namespace quorvel::config
