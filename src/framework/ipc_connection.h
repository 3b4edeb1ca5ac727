// Private to the IPC server (ipc_server.cpp and ipc_connection.cpp, the
// only files that include it, as it brings in Asio and Beast): what the
// server's I/O thread owns (Core) and one client connection (Connection).
//
// A connection is a state machine driven by its own completion handlers,
// all on the I/O thread: wait for the first byte, read a request head,
// judge it (route, token, origin, size, encoding), read the body or refuse
// without reading it, hand the call over and wait for its reply, write the
// reply, then read the next head or linger and close. A GET /events
// connection turns into an event stream instead; a GET /asset/ one writes
// a file piece by piece. One deadline at a time bounds every wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/format.h"
#include "base/log.h"
#include "framework/invoke.h"
#include "framework/ipc_server.h"
#include "platform/regular_file.h"

namespace quorvel::framework::ipc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr const char* kIpcServerTarget = "quorvel::framework::ipc";

class Connection;

// A warning a flood would repeat without end: written at most once per
// interval, with the count of those held back meanwhile. I/O thread only.
class RateLimitedWarning {
 public:
  template <class... Args>
  void warn(std::chrono::milliseconds interval, fmt::format_string<Args...> format, Args&&... args) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      ++held_;
      return;
    }
    next_ = now + interval;
    std::string text = quorvel::format(format, std::forward<Args>(args)...);
    if (held_ > 0) text += quorvel::format(" ({} more since the last report)", held_);
    held_ = 0;
    log::warn(kIpcServerTarget, "{}", text);
  }

 private:
  std::chrono::steady_clock::time_point next_{};
  std::uint64_t held_ = 0;
};

// Everything the I/O thread owns (ipc_server.cpp). Connections live in
// `connections` and are touched only on the I/O thread; other threads
// reach them by posting.
struct Core : std::enable_shared_from_this<Core> {
  IpcServerOptions options;
  IpcServer::Deliver deliver;
  std::string token;
  std::string origin;
  // Shared with the event loop when the loop thread serves the transport;
  // held here so that it outlives every object of the core registered in it.
  std::shared_ptr<asio::io_context> io_owner;
  asio::io_context& io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  // The open connections that have not presented the token yet, oldest
  // (smallest id) first: the ones a new connection may take the place of.
  std::set<std::uint64_t> untrusted;
  // Open event streams, read by publishers on any thread: with none, an
  // event is not handed to the I/O thread at all, so nothing waits in its
  // queue for a stream, nor while no thread serves it.
  std::atomic<std::size_t> event_streams{0};
  RateLimitedWarning slots_warning, accept_warning;
  std::uint64_t next_id = 1;
  bool stopping = false;

  // Command replies on their way to the I/O thread, by connection id. The
  // first reply into an empty inbox rings `wake` after the lock is let go,
  // so the I/O thread never wakes only to wait for a lock held by the
  // thread that woke it (as a post would, which wakes it under the
  // scheduler's lock). The I/O thread sleeps until then: waiting costs
  // nothing, whatever the load.
  std::mutex inbox_mutex;
  std::vector<std::pair<std::uint64_t, InvokeReply>> inbox;
  bool rung = false;  // guarded by inbox_mutex
  asio::posix::stream_descriptor wake{io};
  int wake_fd = -1;  // wake's descriptor, for the ringing threads
  std::vector<std::pair<std::uint64_t, InvokeReply>> taken;  // I/O thread only

  explicit Core(std::shared_ptr<asio::io_context> context) : io_owner(std::move(context)), io(*io_owner) {}

  void accept();
  void shutdown();
  // Any thread: the reply to the request of connection `id`.
  void post_reply(std::uint64_t id, InvokeReply reply);
  void watch_inbox();
  // Takes the inbox (a later reply rings again) and answers what it held.
  void answer_inbox();

  // "Bearer <token>", compared in constant time.
  bool authorised(std::optional<std::string_view> authorization) const;
  // No origin (a client of our own), the server's own, or an extra one.
  bool origin_allowed(std::string_view request_origin) const;
  // Whether `file` (already canonical) lies inside one of the asset roots.
  bool inside_asset_roots(const std::filesystem::path& file) const;
};

struct Header {
  std::string name, value;
};

// The request headers the server reads, found in one walk over the head: a
// lookup by name compares names case-blind letter by letter, and a command
// request needs five of them. Of a repeated header the first counts, as
// with a lookup. The views live as long as the request.
struct HeadFields {
  std::optional<std::string_view> authorization, origin, content_type, content_encoding, expect, range, window;

  explicit HeadFields(const http::request<http::string_body>& req);
};

// One client connection (ipc_connection.cpp). Owned by Core::connections
// while open and by the handlers of its operations in flight; I/O thread
// only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, std::uint64_t id, tcp::socket socket)
      : core_(core), id_(id), socket_(std::move(socket)), deadline_(core.io), keep_alive_(core.io) {}
  ~Connection() { close_file(); }

  std::uint64_t id() const { return id_; }
  bool is_event_stream() const { return streaming_; }

  // Waits for the first byte under its own short deadline, then for the
  // rest of the head under the head's.
  void start();
  // Ends the connection at once (server shutdown, a slow stream).
  void abort();
  // The command's answer, on the I/O thread.
  void answer(InvokeReply reply);
  // Queues an event frame on a stream (a slow reader is dropped).
  void push_event(const std::shared_ptr<const std::string>& frame);

 private:
  using Parser = http::request_parser<http::string_body>;

  // One deadline at a time. Arming and disarming only move `deadline_at_`;
  // the timer itself is reset only for a deadline earlier than the wait in
  // flight, so a busy kept-alive connection costs no timer system calls per
  // request. A wait that ends early looks at the current deadline: past it
  // the connection ends, before it the wait goes on, disarmed it stops.
  void arm_deadline(std::chrono::steady_clock::duration limit);
  void disarm() { deadline_at_ = std::chrono::steady_clock::time_point::max(); }
  void wait_deadline();

  // The connection presented the token: it keeps its slot.
  void trust() { core_.untrusted.erase(id_); }

  // Requests: the head, its route, the body, the call.
  void read_head(std::chrono::milliseconds limit);
  void on_head(error_code ec);
  // The checks a body must pass before it is read; a refusal is the reply.
  bool body_acceptable();
  // Reads the body (answering Expect: 100-continue first), then runs next.
  template <class F>
  void with_body(F next);
  void on_invoke_head(std::string command);
  void invoke(std::string command, std::string origin);

  // Replies. refuse: an error reply as a JSON string; the connection closes
  // when a body was announced but not read (or the request was broken).
  void refuse(unsigned status, std::string_view text, bool broken = false);
  // Written into `out`, whose buffer is kept from one reply to the next.
  void head(std::string& out, unsigned status, const std::vector<Header>& headers,
            std::optional<std::uint64_t> length, bool close) const;
  // One reply in one gathered write; then the next request, or the close.
  void send(unsigned status, const std::vector<Header>& headers, std::string body, bool close);
  void send_view(unsigned status, const std::vector<Header>& headers, std::string_view body, bool close);
  // Half-closes, drops what the client still sends for a short while, then
  // closes.
  void linger();
  void drain();

  // Pages and files.
  void serve_page(const std::string& path);
  void serve_asset(const std::string& requested);
  void close_file();
  void write_file_piece(bool close, bool with_head);

  // Event streams.
  void start_events();
  // A stream's client never sends more; the read ends when it goes away.
  void watch_peer();
  void arm_keep_alive();
  void write_events();

  Core& core_;
  const std::uint64_t id_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point deadline_at_ = std::chrono::steady_clock::time_point::max();
  bool deadline_waiting_ = false;
  std::uint64_t deadline_generation_ = 0;
  asio::steady_timer keep_alive_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<HeadFields> fields_;  // of parser_'s request, once its head is read
  bool keep_alive_request_ = true;
  bool has_body_ = false;
  bool closed_ = false;
  // Kept until the write that uses them completes.
  std::string head_;
  std::string body_;
  std::string drain_;
  std::size_t drained_ = 0;
  std::optional<platform::RegularFile> file_;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_left_ = 0;
  bool streaming_ = false;
  bool writing_ = false;
  std::deque<std::shared_ptr<const std::string>> events_;
  std::size_t queued_bytes_ = 0;
};

}  // namespace quorvel::framework::ipc
