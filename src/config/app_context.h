// The application's built-in configuration: identity, the main window, the
// content security policy, the asset scope, the updater and the package
// information. Nothing is read from a file at run time; the two hosts and the
// updater key that a deployment may change are settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/capability.h"
#include "framework/app.h"

namespace quorvel::config {

struct ContextSettings {
  // The cloud service's web host, allowed over https and wss.
  std::string cloud_web_host = "app.vorlis.ai";
  // The release manifest every installed version fetches.
  std::string update_manifest_url = "https://quorvel-releases.s3.amazonaws.com/desktop/latest.json";
  // Base64 of the minisign public key file that update packages are signed with.
  std::string update_pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjJCQzJGQjA3NTAzNDQzMQpSV1F4UkFOMXNDKzhJaWZXdnlWSDFtRTQ1"
      "ZjkwYTZja0NabS81VmhUakNmWFNLQmFBN3NHOFNpSAo=";
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible };

// The window settings that the configuration states; everything else keeps
// the framework's defaults.
struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  Theme theme = Theme::Light;
  bool create = true;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool drag_drop_enabled = true;
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool allow_link_preview = true;
};

struct CspDirective {
  std::string name;
  std::string sources;  // separated by single spaces
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::vector<CspDirective> csp;
  // Path patterns the asset protocol may serve; "$APPDATA" is the
  // application data folder.
  std::vector<std::string> asset_scope;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  UpdaterSettings updater;
  PackageInfo package;
  // 32 x 32 RGBA, fully opaque; the tray icon too.
  std::vector<unsigned char> default_window_icon;
  // The program's one capability, and what the framework checks plugin
  // commands against (resolved from it once, shared with the framework).
  Capability capability;
  std::shared_ptr<const PermissionTable> permissions;
};

// Fails when one of the parsed literals (version, development address) does
// not parse, or the capability names a permission that is not defined, which
// the literals here never do.
Result<AppContext> build_app_context(const ContextSettings& settings = {});

// The policy as one header value: "directive sources; directive sources".
std::string content_security_policy(const AppContext& context);

// What the framework builds the application from.
framework::AppConfig framework_config(const AppContext& context, std::filesystem::path app_data_dir,
                                      std::vector<std::string> args);

}  // namespace quorvel::config
