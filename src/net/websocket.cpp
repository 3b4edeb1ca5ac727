#include "net/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quorvel::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Done = std::function<void(beast::error_code)>;

// After a cancel, pending operations finish at once; this only guards
// against a stuck peer library.
constexpr std::chrono::seconds kCancelGrace{5};

struct Endpoint {
  bool tls = false;
  std::string host;         // without brackets, for resolution and TLS
  std::string port;
  std::string host_header;  // as the Host header writes it
  std::string target;
};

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
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return invalid("the URL holds a blank or a control character");
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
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
  bool done = false;
  beast::error_code ec;
  void set(beast::error_code e) {
    {
      std::lock_guard lock(mutex);
      done = true;
      ec = e;
    }
    cv.notify_all();
  }
};

}  // namespace

struct WebSocket::Impl {
  enum class Outcome { Done, Timeout, Cancelled };

  virtual ~Impl() = default;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::thread runner;
  Endpoint endpoint;
  WebSocketOptions options;

  std::mutex inbox_mutex;
  std::condition_variable_any inbox_changed;
  std::deque<Message> inbox;
  bool ended = false;        // the read loop is over
  std::string end_reason;    // why, when it broke

  std::mutex send_mutex;     // one frame or close at a time

  virtual void start_connect(Done done) = 0;
  virtual void start_reading() = 0;
  virtual void start_write(bool binary, std::shared_ptr<std::string> data, Done done) = 0;
  virtual void start_close(websocket::close_reason reason, Done done) = 0;
  virtual void cancel_now() = 0;  // on the I/O thread: drop the connection

  void start_thread() {
    runner = std::thread([this] { ioc.run(); });
  }

  // Called first by the concrete destructor, while the stream still exists.
  void shut_down() {
    if (!runner.joinable()) return;
    // Pending operations (the handshake's own timer among them) are
    // abandoned rather than awaited.
    asio::post(ioc, [this] {
      cancel_now();
      ioc.stop();
    });
    work.reset();
    runner.join();
  }

  // Runs an operation on the I/O thread and waits for it, at most `limit`,
  // or until the stop token fires; either drops the connection.
  std::pair<Outcome, beast::error_code> run(std::function<void(Done)> op,
                                            std::optional<std::chrono::milliseconds> limit,
                                            const std::stop_token& stop) {
    auto signal = std::make_shared<Signal>();
    asio::post(ioc, [op = std::move(op), signal] { op([signal](beast::error_code ec) { signal->set(ec); }); });
    std::unique_lock lock(signal->mutex);
    auto ready = [&] { return signal->done; };
    bool finished = limit ? signal->cv.wait_until(lock, stop, Clock::now() + *limit, ready)
                          : signal->cv.wait(lock, stop, ready);
    if (finished) return {Outcome::Done, signal->ec};
    Outcome outcome = stop.stop_requested() ? Outcome::Cancelled : Outcome::Timeout;
    asio::post(ioc, [this] { cancel_now(); });
    signal->cv.wait_for(lock, kCancelGrace, ready);
    return {outcome, signal->ec};
  }

  void deliver(Message message) {
    {
      std::lock_guard lock(inbox_mutex);
      inbox.push_back(std::move(message));
    }
    inbox_changed.notify_all();
  }

  void finish_reading(std::string reason) {
    {
      std::lock_guard lock(inbox_mutex);
      ended = true;
      end_reason = std::move(reason);
    }
    inbox_changed.notify_all();
  }
};

namespace {

template <class NextLayer>
class StreamImpl final : public WebSocket::Impl {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  StreamImpl() : tls_(asio::ssl::context::tls_client), resolver_(ioc), ws_(make_stream()) {}
  ~StreamImpl() override { shut_down(); }

  void start_connect(Done done) override {
    resolver_.async_resolve(endpoint.host, endpoint.port, [this, done](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return done(ec);
      beast::get_lowest_layer(ws_).async_connect(results, [this, done](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return done(ec2);
        if constexpr (kTls) {
          boost::system::error_code not_an_address;
          asio::ip::make_address(endpoint.host, not_an_address);
          bool is_address = !not_an_address;
          if (!is_address && !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), endpoint.host.c_str()))
            return done(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
          ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
          ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this, done](beast::error_code ec3) {
            if (ec3) return done(ec3);
            handshake(done);
          });
        } else {
          handshake(done);
        }
      });
    });
  }

  void start_reading() override { read_next(); }

  void start_write(bool binary, std::shared_ptr<std::string> data, Done done) override {
    ws_.binary(binary);
    ws_.async_write(asio::buffer(*data), [data, done](beast::error_code ec, std::size_t) { done(ec); });
  }

  void start_close(websocket::close_reason reason, Done done) override {
    ws_.async_close(reason, [done](beast::error_code ec) { done(ec); });
  }

  void cancel_now() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::string handshake_status() const {
    return response_.result_int() ? fmt::format(" (HTTP {})", response_.result_int()) : "";
  }

 private:
  websocket::stream<NextLayer> make_stream() {
    if constexpr (kTls) {
      tls_.set_default_verify_paths();
      tls_.set_verify_mode(asio::ssl::verify_peer);
      return websocket::stream<NextLayer>(ioc, tls_);
    } else {
      return websocket::stream<NextLayer>(ioc);
    }
  }

  void handshake(Done done) {
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    ws_.async_handshake(response_, endpoint.host_header, endpoint.target, [done](beast::error_code ec) { done(ec); });
  }

  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        Message close{Message::Type::Close, std::string(reason.reason.c_str(), reason.reason.size()), std::nullopt};
        if (reason.code != websocket::close_code::none) close.close_code = static_cast<std::uint16_t>(reason.code);
        deliver(std::move(close));
        return finish_reading("the connection is closed");
      }
      if (ec) return finish_reading(ec.message());
      Message message{ws_.got_text() ? Message::Type::Text : Message::Type::Binary,
                      beast::buffers_to_string(buffer_.data()), std::nullopt};
      buffer_.consume(buffer_.size());
      deliver(std::move(message));
      read_next();
    });
  }

  asio::ssl::context tls_;
  tcp::resolver resolver_;
  websocket::stream<NextLayer> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
};

using PlainImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

HttpResult<WebSocket> WebSocket::connect(std::string_view url, const WebSocketOptions& options, std::stop_token stop) {
  Endpoint endpoint = TRY(parse_url(url));
  for (const auto& h : options.headers) {
    if (!valid_header_name(h.name)) return invalid("invalid header name");
    if (!valid_header_value(h.value)) return invalid(fmt::format("invalid value for header {}", h.name));
  }
  if (stop.stop_requested()) return tl::unexpected(Error{ErrorKind::Cancelled, "connect cancelled"});

  std::unique_ptr<Impl> impl;
  if (endpoint.tls) impl = std::make_unique<TlsImpl>();
  else impl = std::make_unique<PlainImpl>();
  impl->endpoint = std::move(endpoint);
  impl->options = options;
  impl->start_thread();

  Impl& self = *impl;
  auto [outcome, ec] = self.run([&self](Done done) { self.start_connect(std::move(done)); }, options.connect_timeout, stop);
  if (outcome == Impl::Outcome::Cancelled) return tl::unexpected(Error{ErrorKind::Cancelled, "connect cancelled"});
  if (outcome == Impl::Outcome::Timeout)
    return tl::unexpected(Error{ErrorKind::Timeout, fmt::format("connect timed out after {} ms", options.connect_timeout->count())});
  if (ec) {
    std::string status = self.endpoint.tls ? static_cast<TlsImpl&>(self).handshake_status()
                                           : static_cast<PlainImpl&>(self).handshake_status();
    ErrorKind kind = ec == beast::error::timeout || ec == asio::error::timed_out ? ErrorKind::Timeout : ErrorKind::Connect;
    return tl::unexpected(Error{kind, ec.message() + status});
  }
  asio::post(self.ioc, [&self] { self.start_reading(); });
  return WebSocket(std::move(impl));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

namespace {

HttpResult<void> send_frame(WebSocket::Impl& self, bool binary, std::string_view bytes) {
  std::lock_guard lock(self.send_mutex);
  auto data = std::make_shared<std::string>(bytes);
  auto [outcome, ec] = self.run(
      [&self, binary, data](Done done) { self.start_write(binary, data, std::move(done)); },
      self.options.send_timeout, {});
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
    return tl::unexpected(Error{ErrorKind::Stalled, fmt::format("no message within {} ms", limits.stall->count())});
  }
  if (!self.inbox.empty()) {
    Message message = std::move(self.inbox.front());
    self.inbox.pop_front();
    return message;
  }
  return tl::unexpected(Error{ErrorKind::Other, self.end_reason});
}

HttpResult<void> WebSocket::close(std::optional<std::uint16_t> code, std::string_view reason) {
  Impl& self = *impl_;
  std::lock_guard lock(self.send_mutex);
  websocket::close_reason close_reason;
  if (code) {
    close_reason.code = *code;
    close_reason.reason = std::string(reason.substr(0, 123));  // a control frame holds 125 bytes
  }
  auto [outcome, ec] = self.run([&self, close_reason](Done done) { self.start_close(close_reason, std::move(done)); },
                                self.options.send_timeout, {});
  if (outcome == Impl::Outcome::Timeout)
    return tl::unexpected(Error{ErrorKind::Timeout, "the closing handshake timed out; the connection was dropped"});
  if (ec) return tl::unexpected(Error{ErrorKind::Other, ec.message()});
  return {};
}

}  // namespace quorvel::net
