/*
 * Lets callers block on a connection whose I/O runs on a thread of its own. connect parses the
 * URL, builds a plain or TLS stream, starts the thread and, once the handshake has succeeded, the
 * read loop. Connecting, sending and closing go through Impl::run, which posts an operation to
 * that thread and waits for its completion, a time limit or a stop. Messages travel the other way:
 * the I/O thread puts them in the inbox and receive takes them out. inbox_mutex guards the inbox
 * and the end state, while send_mutex lets one frame or close through at a time.
 */
#include "net/websocket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "net/websocket_impl.h"

namespace quorvel::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using websocket_detail::Done;
using websocket_detail::Endpoint;
using websocket_detail::ErrorCode;
using Clock = std::chrono::steady_clock;

// After a cancel, pending operations finish at once; this only guards
// against a stuck peer library.
constexpr std::chrono::seconds kCancelGrace{5};

tl::unexpected<Error> invalid(std::string message) {
  return tl::unexpected(Error{ErrorKind::InvalidRequest, std::move(message)});
}

HttpResult<Endpoint> parse_url(std::string_view url) {
  Endpoint e;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    e.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return invalid("the URL must start with ws:// or wss://");
  }
  // The target goes into the handshake request, where a line break or a blank would alter the
  // request. The bytes are read as unsigned because a signed char above 0x7f would be negative and
  // be refused here too.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return invalid("the URL holds a blank or a control character");
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // A fragment is for the client alone and is not sent. With nothing left before it, the target
  // becomes "/".
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return invalid("the URL must not carry user information");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("the URL has an unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return invalid("the URL has a malformed host");
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return invalid("the URL has no host");
  for (char c : port)
    if (c < '0' || c > '9') return invalid("the URL has a malformed port");
  e.host = std::string(host);
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  e.host_header = authority.starts_with('[') ? "[" + e.host + "]" : e.host;
  if (!port.empty()) e.host_header += ":" + e.port;
  e.target = path.empty() ? "/" : (path.starts_with('?') ? "/" + std::string(path) : std::string(path));
  return e;
}

// A completion that a caller thread waits for.
struct Signal {
  std::mutex mutex;
  std::condition_variable_any cv;
  // The waiter tests this flag under the mutex, so a completion that comes before the wait begins
  // is not lost.
  bool done = false;
  ErrorCode ec;
  void set(ErrorCode e) {
    {
      std::lock_guard lock(mutex);
      done = true;
      ec = e;
    }
    cv.notify_all();
  }
};

}  // namespace

void WebSocket::Impl::start_thread() {
  // The work guard keeps ioc.run() from returning while nothing is pending, so the thread lives on
  // between operations.
  runner = std::thread([this] { ioc.run(); });
}

void WebSocket::Impl::shut_down() {
  if (!runner.joinable()) return;
  // Pending operations (the handshake's own timer among them) are
  // abandoned rather than awaited.
  asio::post(ioc, [this] {
    cancel_now();
    ioc.stop();
  });
  // Dropping the guard would not end run() while a read is pending, so the posted stop() does
  // that. After the join no handler can run, and the stream may be destroyed. The I/O thread
  // itself must not come here, as it would join itself.
  work.reset();
  runner.join();
}

std::pair<WebSocket::Impl::Outcome, ErrorCode> WebSocket::Impl::run(std::function<void(Done)> op,
                                                                    std::optional<std::chrono::milliseconds> limit,
                                                                    const std::stop_token& stop) {
  // Shared with the completion, which may come after this call has given up: it then still writes
  // to a live Signal.
  auto signal = std::make_shared<Signal>();
  asio::post(ioc, [op = std::move(op), signal] { op([signal](ErrorCode ec) { signal->set(ec); }); });
  std::unique_lock lock(signal->mutex);
  auto ready = [&] { return signal->done; };
  // Both waits return the state of the flag, so an operation that completed just as the limit ran
  // out still counts as done.
  bool finished = limit ? signal->cv.wait_until(lock, stop, Clock::now() + *limit, ready)
                        : signal->cv.wait(lock, stop, ready);
  if (finished) return {Outcome::Done, signal->ec};
  // A stop takes precedence when the time has run out as well.
  Outcome outcome = stop.stop_requested() ? Outcome::Cancelled : Outcome::Timeout;
  asio::post(ioc, [this] { cancel_now(); });
  // The wait releases the lock, which the completion needs to record its result. The outcome stays
  // Cancelled or Timeout even if the operation finishes during the grace time.
  signal->cv.wait_for(lock, kCancelGrace, ready);
  return {outcome, signal->ec};
}

void WebSocket::Impl::deliver(Message message) {
  {
    std::lock_guard lock(inbox_mutex);
    inbox.push_back(std::move(message));
  }
  inbox_changed.notify_all();
}

void WebSocket::Impl::finish_reading(std::string reason, ErrorKind kind) {
  {
    std::lock_guard lock(inbox_mutex);
    // Messages already queued stay in the inbox, and receive hands them out before it reports the
    // end.
    ended = true;
    end_reason = std::move(reason);
    end_kind = kind;
  }
  inbox_changed.notify_all();
}

HttpResult<WebSocket> WebSocket::connect(std::string_view url, const WebSocketOptions& options, std::stop_token stop) {
  Endpoint endpoint = TRY(parse_url(url));
  for (const auto& h : options.headers) {
    if (!valid_header_name(h.name)) return invalid("invalid header name");
    if (!valid_header_value(h.value)) return invalid(quorvel::format("invalid value for header {}", h.name));
  }
  if (stop.stop_requested()) return tl::unexpected(Error{ErrorKind::Cancelled, "connect cancelled"});

  std::unique_ptr<Impl> impl = endpoint.tls ? websocket_detail::make_tls_stream() : websocket_detail::make_plain_stream();
  // The I/O thread reads the endpoint and the options without a lock, so both must be in place
  // before it starts.
  impl->endpoint = std::move(endpoint);
  impl->options = options;
  impl->start_thread();

  // The Impl stays at its address when the pointer to it moves into the WebSocket, so the posted
  // handlers may keep this reference. On the error returns below, destroying impl joins the
  // thread.
  Impl& self = *impl;
  auto [outcome, ec] = self.run([&self](Done done) { self.start_connect(std::move(done)); }, options.connect_timeout, stop);
  if (outcome == Impl::Outcome::Cancelled) return tl::unexpected(Error{ErrorKind::Cancelled, "connect cancelled"});
  if (outcome == Impl::Outcome::Timeout)
    return tl::unexpected(Error{ErrorKind::Timeout, quorvel::format("connect timed out after {} ms", options.connect_timeout->count())});
  if (ec) {
    std::string status = self.handshake_status();
    // The stream has a handshake timer of its own, so a timeout can arrive here even when no
    // connect_timeout was given.
    ErrorKind kind = ec == beast::error::timeout || ec == asio::error::timed_out ? ErrorKind::Timeout : ErrorKind::Connect;
    return tl::unexpected(Error{kind, ec.message() + status});
  }
  // From here on messages gather in the inbox, whether or not receive is being called.
  asio::post(self.ioc, [&self] { self.start_reading(); });
  return WebSocket(std::move(impl));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
// Assigning destroys the connection held before, which also waits for its I/O thread to end.
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

namespace {

HttpResult<void> send_frame(WebSocket::Impl& self, bool binary, std::string_view bytes) {
  // Held until the frame is written or given up, because Beast allows one write at a time on a
  // stream.
  std::lock_guard lock(self.send_mutex);
  if (self.peer_closed) return tl::unexpected(Error{ErrorKind::Other, "the server closed the connection"});
  // A copy that the write shares: after a timeout this call may return, and the caller's bytes go
  // away, before the write has let go of them.
  auto data = std::make_shared<std::string>(bytes);
  auto [outcome, ec] = self.run(
      [&self, binary, data](Done done) { self.start_write(binary, data, std::move(done)); },
      self.options.send_timeout, self.peer_close_stop.get_token());
  // The server's close came while the frame waited: the stream would hold
  // it until the server drops the connection, which it need not do.
  if (outcome == WebSocket::Impl::Outcome::Cancelled)
    return tl::unexpected(Error{ErrorKind::Other, "the server closed the connection"});
  if (outcome == WebSocket::Impl::Outcome::Timeout)
    return tl::unexpected(Error{ErrorKind::Timeout, "sending timed out; the connection was dropped"});
  if (ec) return tl::unexpected(Error{ErrorKind::Other, ec.message()});
  return {};
}

}  // namespace

HttpResult<void> WebSocket::send_text(std::string_view text) { return send_frame(*impl_, false, text); }
HttpResult<void> WebSocket::send_binary(std::string_view bytes) { return send_frame(*impl_, true, bytes); }

HttpResult<Message> WebSocket::receive(const ReadLimits& limits) {
  Impl& self = *impl_;
  std::unique_lock lock(self.inbox_mutex);
  auto ready = [&] { return !self.inbox.empty() || self.ended; };
  bool got = limits.stall ? self.inbox_changed.wait_until(lock, limits.stop, Clock::now() + *limits.stall, ready)
                          : self.inbox_changed.wait(lock, limits.stop, ready);
  if (!got) {
    if (limits.stop.stop_requested()) return tl::unexpected(Error{ErrorKind::Cancelled, "receive cancelled"});
    return tl::unexpected(Error{ErrorKind::Stalled, quorvel::format("no message within {} ms", limits.stall->count())});
  }
  // Queued messages come before the end state. That state is not cleared, so once the inbox is
  // empty each further call returns the same error.
  if (!self.inbox.empty()) {
    Message message = std::move(self.inbox.front());
    self.inbox.pop_front();
    return message;
  }
  return tl::unexpected(Error{self.end_kind, self.end_reason});
}

// The code takes two of a control frame's bytes, which leaves 123 for the reason: one of 200 bytes
// loses its last 77. Without a code the reason is dropped.
HttpResult<void> WebSocket::close(std::optional<std::uint16_t> code, std::string_view reason) {
  Impl& self = *impl_;
  std::lock_guard lock(self.send_mutex);
  // The server closed first, and the stream has answered it already.
  if (self.peer_closed) return {};
  // A control frame holds 125 bytes.
  std::string text = code ? std::string(reason.substr(0, 123)) : std::string();
  auto [outcome, ec] = self.run([&self, code, text](Done done) { self.start_close(code, text, std::move(done)); },
                                self.options.send_timeout, self.peer_close_stop.get_token());
  if (outcome == Impl::Outcome::Cancelled) return {};  // the server closed meanwhile
  if (outcome == Impl::Outcome::Timeout)
    return tl::unexpected(Error{ErrorKind::Timeout, "the closing handshake timed out; the connection was dropped"});
  if (ec) return tl::unexpected(Error{ErrorKind::Other, ec.message()});
  return {};
}

}  // namespace quorvel::net
