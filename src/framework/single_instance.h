// Single instance: the first launch listens on a Unix-domain socket; a later
// launch hands its argument list and working directory to it and ends with
// status 0. Only a peer of the same user is listened to.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"

namespace quorvel::framework {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

inline constexpr const char* kSingleInstanceSocketFile = "single-instance.sock";

// $XDG_RUNTIME_DIR/<identifier>.sock, else <app data dir>/single-instance.sock.
std::filesystem::path single_instance_socket_path(const AppConfig& config);

// True when a running instance took the request; false when none listens.
Result<bool> forward_to_running_instance(const std::filesystem::path& socket,
                                         const LaunchRequest& request);

// A peer must send its whole launch within this time or is dropped.
inline constexpr std::chrono::milliseconds kDefaultLaunchPeerTimeout{1000};

// Listens on the socket (replacing a stale one) and calls on_launch, on its
// own thread, for every request. The destructor stops and joins that thread
// and removes the socket.
class InstanceListener {
 public:
  static Result<std::unique_ptr<InstanceListener>> bind(
      std::filesystem::path socket, std::function<void(LaunchRequest)> on_launch,
      std::chrono::milliseconds peer_timeout = kDefaultLaunchPeerTimeout);
  ~InstanceListener();

  struct Impl;

 private:
  explicit InstanceListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using SecondInstanceCallback =
    std::function<void(AppHandle app, std::vector<std::string> args, std::string cwd)>;

// The plugin "single-instance": at build time a second launch forwards its
// launch to the running instance and exits the process with status 0; the
// first instance runs the callback on the main thread for each later launch.
// An empty socket path means single_instance_socket_path(config).
Plugin single_instance_plugin(SecondInstanceCallback callback, std::filesystem::path socket = {},
                              std::chrono::milliseconds peer_timeout = kDefaultLaunchPeerTimeout);

}  // namespace quorvel::framework
