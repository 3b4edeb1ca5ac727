// The WebSocket client's connection as the public calls see it: the I/O
// thread, the inbox and the operations that the stream for each kind of
// connection (websocket_stream.h) implements. Kept free of Beast, so only
// the files that instantiate the stream pay for its headers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "net/websocket.h"

namespace quorvel::net::websocket_detail {

using ErrorCode = boost::system::error_code;
using Done = std::function<void(ErrorCode)>;

struct Endpoint {
  bool tls = false;
  std::string host;         // without brackets, for resolution and TLS
  std::string port;
  std::string host_header;  // as the Host header writes it
  std::string target;
};

}  // namespace quorvel::net::websocket_detail

namespace quorvel::net {

struct WebSocket::Impl {
  using ErrorCode = websocket_detail::ErrorCode;
  using Done = websocket_detail::Done;
  enum class Outcome { Done, Timeout, Cancelled };

  virtual ~Impl() = default;

  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ioc.get_executor()};
  std::thread runner;
  websocket_detail::Endpoint endpoint;
  WebSocketOptions options;

  std::mutex inbox_mutex;
  std::condition_variable_any inbox_changed;
  std::deque<Message> inbox;
  bool ended = false;        // the read loop is over
  std::string end_reason;    // why, when it broke
  ErrorKind end_kind = ErrorKind::Other;

  std::mutex send_mutex;     // one frame or close at a time
  // The server's close frame has come: no frame can follow ours, and the
  // stream may hold its writes until the server drops the connection.
  std::atomic<bool> peer_closed{false};
  // Stopped with peer_closed: a write already waiting when the close came
  // gives up at once instead of when its time runs out.
  std::stop_source peer_close_stop;

  // All of these run on the I/O thread.
  virtual void start_connect(Done done) = 0;
  virtual void start_reading() = 0;
  virtual void start_write(bool binary, std::shared_ptr<std::string> data, Done done) = 0;
  // Without a code the close frame has no payload.
  virtual void start_close(std::optional<std::uint16_t> code, std::string reason, Done done) = 0;
  virtual void cancel_now() = 0;  // drop the connection
  // " (HTTP <status>)" once the server answered the handshake, else "".
  virtual std::string handshake_status() const = 0;

  void start_thread();
  // Called first by the concrete destructor, while the stream still exists.
  void shut_down();

  // Runs an operation on the I/O thread and waits for it, at most `limit`,
  // or until the stop token fires; either drops the connection.
  std::pair<Outcome, ErrorCode> run(std::function<void(Done)> op, std::optional<std::chrono::milliseconds> limit,
                                    const std::stop_token& stop);

  void deliver(Message message);
  void finish_reading(std::string reason, ErrorKind kind = ErrorKind::Other);
};

namespace websocket_detail {

// One per kind of connection, each built in a file of its own.
std::unique_ptr<WebSocket::Impl> make_plain_stream();
std::unique_ptr<WebSocket::Impl> make_tls_stream();

}  // namespace websocket_detail

}  // namespace quorvel::net
