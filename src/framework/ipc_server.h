// The IPC transport: loopback HTTP between the pages and the back end.
//
//   POST /ipc/<command>   Authorization: Bearer <token>; body = JSON payload
//                         (empty = {}), or raw bytes with
//                         Content-Type: application/octet-stream.
//                         200 + result JSON, 400 + error as a JSON string,
//                         401 for a missing or wrong token (nothing runs).
//   GET /events           the same token; text/event-stream of emitted events.
//   GET /asset/<path>     the same token; a file under one of the asset roots
//                         (<path> is the percent-encoded absolute path).
//   GET <anything else>   the compiled-in pages, with the CSP header.
//
// The per-launch token and the address are written to <data dir>/ipc.json
// (mode 0600) at start and removed when the server stops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/invoke.h"

namespace quorvel::framework {

inline constexpr const char* kIpcInfoFile = "ipc.json";
inline constexpr const char* kIpcPortVariable = "QUORVEL_IPC_PORT";

struct IpcServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::filesystem::path data_dir;
  std::string content_security_policy;
  // Page origins besides the server's own that may call commands.
  std::vector<std::string> extra_origins;
  // Only files inside these folders (after resolving links and "..") are
  // served under /asset/.
  std::vector<std::filesystem::path> asset_roots;
};

class IpcServer {
 public:
  // Called on a transport thread for each authorised request from an
  // allowed origin; the reply goes through invoke.reply.
  using Deliver = std::function<void(Invoke invoke)>;

  static Result<std::unique_ptr<IpcServer>> start(IpcServerOptions options, Deliver deliver);
  ~IpcServer();

  // Sends an event to every /events subscriber.
  void publish(const std::string& event, const std::string& payload_json);

  std::uint16_t port() const;
  std::string url() const;
  const std::string& token() const;
  std::filesystem::path info_file() const;

  struct Impl;

 private:
  explicit IpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The port from QUORVEL_IPC_PORT, or an error naming a bad value; 0 when unset.
Result<std::uint16_t> ipc_port_from_environment();

}  // namespace quorvel::framework
