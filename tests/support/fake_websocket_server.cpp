/*
 * Accepts WebSocket connections on a loopback port, plays a fixed list of steps to the clients it
 * admits and records what they send. One thread accepts, and each connection is served on a thread
 * of its own. These threads write into a shared session list under one mutex and signal a
 * condition variable, on which the wait functions sleep. Frame counts come from a wrapper around
 * the socket that parses the bytes as the stream reads them. Stopping sets a flag and shuts the
 * sockets down, so that blocked threads return and can be joined.
 */
#include "support/fake_websocket_server.h"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quorvel::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kLongestWait{60};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The frames of each client message as they come off the wire: the stream
// hands over whole messages only, however many frames they came in.
class FrameCounter {
 public:
  // Can be fed chunks cut at any byte: an unfinished header waits in header_ and the length of the
  // payload still to come in skip_. A text frame without FIN, a ping and a continuation with FIN
  // count as one message of 2 frames.
  void feed(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (skip_ > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
        skip_ -= k;
        p += k;
        n -= k;
        continue;
      }
      header_.push_back(*p++);
      --n;
      if (header_.size() < 2 || header_.size() < header_length()) continue;
      const bool fin = header_[0] & 0x80;
      const int opcode = header_[0] & 0x0F;
      // Set before the control-frame check, so that a ping's payload is passed over too and not
      // parsed as a header.
      skip_ = payload_length();
      header_.clear();
      if (opcode >= 8) continue;  // control frames come between a message's frames
      ++frames_;
      if (fin) {
        completed_.push_back(frames_);
        frames_ = 0;
      }
    }
  }
  // The frame count of the oldest message not yet taken (1 if unknown).
  std::size_t take() {
    if (completed_.empty()) return 1;
    std::size_t n = completed_.front();
    completed_.erase(completed_.begin());
    return n;
  }

 private:
  std::size_t header_length() const {
    const int length = header_[1] & 0x7F;
    // A masked frame with length code 126 has 2 + 2 + 4 = 8 header bytes.
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
  }
  std::uint64_t payload_length() const {
    const int length = header_[1] & 0x7F;
    if (length < 126) return static_cast<std::uint64_t>(length);
    std::uint64_t value = 0;
    // Big-endian, as on the wire: bytes 0x01 0x2C give 300. The mask key after the length isn't
    // touched.
    for (std::size_t i = 0; i < (length == 126 ? 2u : 8u); ++i) value = (value << 8) | header_[2 + i];
    return value;
  }

  std::vector<unsigned char> header_;
  std::uint64_t skip_ = 0;
  std::size_t frames_ = 0;
  std::vector<std::size_t> completed_;
};

// The connection as the stream reads it, every byte read also counted.
struct CountingSocket {
  // Not owned: the socket and the counter must outlive the stream that holds this wrapper, as they
  // do in run_session.
  tcp::socket& socket;
  FrameCounter* counter;

  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return socket.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    const std::size_t n = socket.read_some(buffers, ec);
    std::size_t left = n;
    for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const std::size_t k = std::min(left, asio::buffer_size(*it));
      counter->feed(static_cast<const unsigned char*>(asio::mutable_buffer(*it).data()), k);
      left -= k;
    }
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return socket.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return socket.write_some(buffers);
  }
};

// Found by the stream's close.
[[maybe_unused]] void teardown(beast::role_type role, CountingSocket& s, beast::error_code& ec) {
  // Beast can tear down a plain TCP socket but not this wrapper, so the call is passed on to the
  // socket inside.
  websocket::teardown(role, s.socket, ec);
}

using ServerStream = websocket::stream<CountingSocket>;

}  // namespace

std::optional<std::string> WsSession::header(std::string_view name) const {
  // Returns the first match, ignoring ASCII case. The sizes are compared first because std::equal
  // would otherwise read past the end of a shorter `name`.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return lower(a) == lower(b); }))
      return v;
  return std::nullopt;
}

struct FakeWebSocketServer::Impl {
  WsScript script;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread acceptor_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  // Only grows, and each connection keeps its index rather than a reference, since a new entry may
  // move the others in memory.
  std::vector<WsSession> sessions;
  std::vector<int> open_fds;
  std::vector<std::thread> connections;

  // Sleeps for d; true when the server is stopping instead.
  bool interrupted_wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate keeps the notifications sent by update() from ending the wait early.
    return changed.wait_for(lock, d, [this] { return stopping; });
  }

  template <class F>
  void update(std::size_t index, F&& f) {
    {
      std::lock_guard lock(mutex);
      // `f` runs with the mutex held, so it must not call anything that locks it again.
      f(sessions[index]);
    }
    changed.notify_all();
  }

  void accept_loop() {
    while (true) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      // Checked under the lock that also adds the socket and its thread: the destructor either
      // finds the new descriptor in open_fds or this loop sees `stopping` and drops the
      // connection.
      if (stopping) return;
      if (ec) continue;
      open_fds.push_back(socket.native_handle());
      std::size_t index = sessions.size();
      sessions.emplace_back();
      connections.emplace_back(
          [this, index, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable { serve(index, std::move(*s)); });
    }
  }

  void serve(std::size_t index, tcp::socket socket) {
    int fd = socket.native_handle();
    run_session(index, socket);
    // Closed under the lock, so the destructor never shuts down a reused fd.
    std::lock_guard lock(mutex);
    std::erase(open_fds, fd);
    beast::error_code ignored;
    socket.close(ignored);
    sessions[index].ended = true;
    changed.notify_all();
  }

  void run_session(std::size_t index, tcp::socket& socket) {
    beast::error_code ec;
    if (script.silent) {
      interrupted_wait(kLongestWait);
      return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    update(index, [&](WsSession& s) {
      s.target = std::string(request.target());
      for (const auto& field : request) s.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    });
    if (ec) return;
    int refused = script.reject_status;
    if (!refused && script.admit) {
      std::lock_guard lock(mutex);
      refused = script.admit(sessions[index]);
    }
    if (refused) {
      http::response<http::string_body> refusal{static_cast<http::status>(refused), request.version()};
      refusal.body() = "refused";
      refusal.prepare_payload();
      http::write(socket, refusal, ec);
      return;
    }
    // The upgrade request was read from the socket directly, so the counter starts at the first
    // WebSocket frame.
    FrameCounter counter;
    ServerStream ws(CountingSocket{socket, &counter});
    ws.accept(request, ec);
    if (!ec) play(index, ws, counter);
  }

  std::size_t last_frame_size(std::size_t index) {
    std::lock_guard lock(mutex);
    // Valid only after read_frame returned true, which means `frames` has an entry. It uses the
    // size, which is recorded even when payloads aren't kept.
    return sessions[index].frames.back().size;
  }

  // Reads one client frame into the record; false once the connection is over.
  bool read_frame(std::size_t index, ServerStream& ws, FrameCounter& counter) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
      auto code = ws.reason().code;
      update(index, [&](WsSession& s) {
        s.client_closed = true;
        // A close frame without a status leaves close_code empty though client_closed is set.
        if (code != websocket::close_code::none) s.close_code = static_cast<std::uint16_t>(code);
      });
      return false;
    }
    if (ec) return false;
    // The stream may read ahead into later messages, so the counter queues its results; one take()
    // per message read keeps the two in step.
    WsFrame frame{ws.got_binary(), {}, buffer.size(), counter.take()};
    if (script.keep_payloads) frame.data = beast::buffers_to_string(buffer.data());
    update(index, [&](WsSession& s) { s.frames.push_back(std::move(frame)); });
    return true;
  }

  void play(std::size_t index, ServerStream& ws, FrameCounter& counter) {
    beast::error_code ec;
    for (const auto& step : script.steps) {
      switch (step.kind) {
        case WsStep::Kind::SendText:
        case WsStep::Kind::SendBinary:
          ws.binary(step.kind == WsStep::Kind::SendBinary);
          ws.write(asio::buffer(step.data), ec);
          if (ec) return;
          break;
        case WsStep::Kind::Receive:
          if (!read_frame(index, ws, counter)) return;
          break;
        case WsStep::Kind::ReceiveUntilEmpty:
          do {
            if (!read_frame(index, ws, counter)) return;
          } while (last_frame_size(index) != 0);
          break;
        case WsStep::Kind::Close: {
          websocket::close_reason reason(step.code);
          reason.reason = step.data;
          // Waits for the client's close frame, so server_closed is set only after that exchange
          // ends or fails.
          ws.close(reason, ec);
          update(index, [](WsSession& s) { s.server_closed = true; });
          return;
        }
        case WsStep::Kind::CloseAndHold: {
          // Written by hand: the stream's own close would wait for the
          // client's answer and then drop the connection.
          std::string frame{'\x88', static_cast<char>(2 + step.data.size()), static_cast<char>(step.code >> 8),
                            static_cast<char>(step.code & 0xFF)};
          // With code 1001 and no reason the frame is 0x88 0x02 0x03 0xE9. The length has to fit
          // the 7-bit field without an extended form, so the reason can have at most 123 bytes.
          frame += step.data;
          asio::write(ws.next_layer().socket, asio::buffer(frame), ec);
          update(index, [](WsSession& s) { s.server_closed = true; });
          interrupted_wait(kLongestWait);
          return;
        }
        case WsStep::Kind::Drop:
          ws.next_layer().socket.shutdown(tcp::socket::shutdown_both, ec);
          return;
        case WsStep::Kind::Wait:
          if (interrupted_wait(step.delay)) return;
          break;
      }
    }
    // With the steps done, goes on recording until the client closes or the connection fails.
    while (read_frame(index, ws, counter)) {
    }
  }
};

FakeWebSocketServer::FakeWebSocketServer(WsScript script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 let the system choose a free port, so the real number is known only after bind.
  // Listening starts before the thread, so clients can connect once the constructor returns.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptor_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeWebSocketServer::~FakeWebSocketServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes every blocked accept and read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  // The accepting thread goes first, as it's the one that adds to `connections`; after that the
  // list can be walked without the lock.
  impl_->acceptor_thread.join();
  for (auto& t : impl_->connections) t.join();
}

std::string FakeWebSocketServer::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<WsSession> FakeWebSocketServer::sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}

bool FakeWebSocketServer::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Looks at the first connection only. The condition is tested before sleeping, so frames that
  // came earlier count, and false means the limit ran out.
  return impl_->changed.wait_for(lock, limit, [&] {
    return !impl_->sessions.empty() && impl_->sessions[0].frames.size() >= n;
  });
}

bool FakeWebSocketServer::wait_for_server_close(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit,
                                 [&] { return !impl_->sessions.empty() && impl_->sessions[0].server_closed; });
}

bool FakeWebSocketServer::wait_until_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return !impl_->sessions.empty() && impl_->sessions[0].ended; });
}

}  // namespace quorvel::testing
