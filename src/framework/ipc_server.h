// The IPC transport: loopback HTTP between the pages and the back end.
//
//   POST /ipc/<command>   Authorization: Bearer <token>; body = JSON payload
//                         (empty = {}), or raw bytes with
//                         Content-Type: application/octet-stream.
//                         200 + result JSON, 400 + error as a JSON string,
//                         401 for a missing or wrong token (nothing runs).
//                         X-Quorvel-Window: the calling window's label
//                         (without it, the main window).
//   GET /events           the same token; text/event-stream of emitted events.
//   GET /asset/<path>     the same token; a file under one of the asset roots
//                         (<path> is the percent-encoded absolute path).
//   GET <anything else>   the compiled-in pages, with the CSP header.
//
// The per-launch token and the address are written to <data dir>/ipc.json
// (mode 0600) at start and removed when the server stops.
//
// One I/O thread serves every connection: the server's own, or the thread
// of the event loop whose I/O context it shares, which then runs what a
// delivery starts (a command's wrapper) where the request was read, and
// writes a reply given there at once. A request is judged from its head
// (route, token, origin, size, encoding) before any byte of its body is
// read, and a refused one is answered and its connection closed. Requests
// on one connection are answered in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/invoke.h"

namespace boost::asio {
class io_context;
}

namespace quorvel::framework {

inline constexpr const char* kIpcInfoFile = "ipc.json";
inline constexpr const char* kIpcPortVariable = "QUORVEL_IPC_PORT";
inline constexpr const char* kWindowHeader = "X-Quorvel-Window";

// What one client may cost the server; every limit is a setting so tests
// can run with small ones.
struct IpcLimits {
  // Larger bodies are refused with 413 before they are read.
  std::uint64_t max_body_bytes = 64ull << 20;
  // A longer request head is refused with 431.
  std::size_t max_header_bytes = 16 * 1024;
  // A connection that has sent no byte by then is closed: held open in
  // silence it would only take a slot and a descriptor.
  std::chrono::milliseconds first_byte_timeout{2'000};
  // From the connection's start to the end of the first request head.
  std::chrono::milliseconds header_timeout{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds keep_alive_timeout{5'000};
  // Reading one body, and each write of a reply or event.
  std::chrono::milliseconds io_timeout{30'000};
  // Open connections at most. A new one beyond it takes the place of the
  // oldest that has not presented the token yet; when every one has, it is
  // closed as soon as it is accepted.
  std::size_t max_connections = 4096;
  // The least time between two warnings of one kind that a flood repeats
  // (slots full, accept failing); those in between are counted.
  std::chrono::milliseconds warning_interval{10'000};
  // Event bytes that may wait for one /events client; a client that lets
  // more pile up is dropped.
  std::size_t max_event_backlog_bytes = 4u << 20;
  // A silent /events stream gets a comment this often, so a client that
  // went away is noticed.
  std::chrono::milliseconds event_keep_alive{15'000};
};

struct IpcServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::filesystem::path data_dir;
  std::string content_security_policy;
  // Page origins besides the server's own that may call commands.
  std::vector<std::string> extra_origins;
  // Only files inside these folders (after resolving links and "..") are
  // served under /asset/.
  std::vector<std::filesystem::path> asset_roots;
  IpcLimits limits;
};

class IpcServer {
 public:
  // Called on the I/O thread for each authorised request from an allowed
  // origin; it must not block for long, as every connection waits for it.
  // The reply goes through invoke.reply, from any thread.
  using Deliver = std::function<void(Invoke&& invoke)>;

  // Without `shared`, the server runs its I/O on a thread of its own. With
  // it, whoever runs that context serves the transport (an event loop); it
  // must not be run yet, and the server is destroyed only while nobody runs
  // it, or after serve_on_own_thread().
  static Result<std::unique_ptr<IpcServer>> start(IpcServerOptions options, Deliver deliver,
                                                  std::shared_ptr<boost::asio::io_context> shared = nullptr);
  ~IpcServer();

  // A shared context's runner has ended: the server goes on serving (replies
  // still due, events) on a thread of its own until it is destroyed.
  void serve_on_own_thread();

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
