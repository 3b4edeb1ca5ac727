// The updater plugin: looks up the release manifest at the configured
// addresses, offers a newer version to the page, downloads its package with
// progress events and checks the package's minisign signature against the
// configured public key. Installing is not possible on this platform: the
// install step answers a clear error.
//
// Manifest: {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64":
// {"url", "signature"}}} or the same with "url" and "signature" at the top.
// A 204 reply means no update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/app.h"

namespace quorvel::framework::plugins {

inline constexpr const char* kUpdaterPluginName = "updater";

// Replace the configured manifest address and public key (tests, a
// deployment of its own).
inline constexpr const char* kUpdaterEndpointVariable = "QUORVEL_UPDATER_ENDPOINT";
inline constexpr const char* kUpdaterPubkeyVariable = "QUORVEL_UPDATER_PUBKEY";

struct UpdaterLimits {
  std::chrono::milliseconds manifest_timeout = std::chrono::seconds(30);
  // No package data for this long ends the download.
  std::chrono::milliseconds download_stall = std::chrono::seconds(60);
  std::uint64_t max_manifest_bytes = 1024 * 1024;
  std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;
};

// Answers a variable's value, or nullptr when it is unset.
using UpdaterEnvironment = std::function<const char*(const char*)>;

// Takes its settings from the application's configuration, each replaced by
// its variable when that is set and not empty.
Plugin updater_plugin(UpdaterLimits limits = {}, UpdaterEnvironment env = {});

// The settings the plugin was set up with; none when it is not registered.
std::optional<UpdaterConfig> updater_config(const AppHandle& app);

// This machine's manifest key, "linux-" and the architecture ("x86_64").
std::string updater_target();

// -1, 0, 1 as a is older than, equal to or newer than b ("1.2.3", an
// optional leading "v", a pre-release part after "-"); none when either is
// not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace quorvel::framework::plugins
