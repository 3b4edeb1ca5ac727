#include "framework/ipc_server.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "framework/acl.h"
#include "framework/assets.h"
#include "json/json.h"
#include "platform/atomic_file.h"

namespace quorvel::framework {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr const char* kIpcServerTarget = "quorvel::framework::ipc";
constexpr const char* kHost = "127.0.0.1";
constexpr std::size_t kFileChunk = 64 * 1024;
// After a refusal the client may still be sending its body: a little of it
// is drained (and dropped) before the close, so the reset that closing
// with unread bytes causes does not destroy the reply in flight.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);

std::string event_frame(const std::string& name, std::string_view payload) {
  // SSE frames a value line by line; a payload holding line breaks gets one
  // "data:" line per line.
  std::string frame = "event: " + name + "\n";
  std::string_view rest = payload;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    frame += "data: ";
    frame += line;
    frame += "\n";
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  frame += "\n";
  return frame;
}

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

bool is_octet_stream(std::string_view content_type) {
  return ascii::equals_ignoring_case(ascii::trim(content_type.substr(0, content_type.find(';'))),
                                     "application/octet-stream");
}

}  // namespace

// The part of a file a GET /asset/ answers with.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// A single "bytes=" range as RFC 9110 reads it against a file of `size`
// bytes: nullopt to serve the whole file (no range, or one we ignore: a
// malformed or multi-part one), an empty range for an unsatisfiable one.
std::optional<std::optional<ByteRange>> resolve_range(std::string_view header, std::uint64_t size) {
  header = ascii::trim(header);
  if (header.empty()) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || ascii::lower(header.substr(0, kUnit.size())) != kUnit) return std::nullopt;
  std::string_view spec = ascii::trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first_text = ascii::trim(spec.substr(0, dash)), last_text = ascii::trim(spec.substr(dash + 1));
  if (first_text.empty()) {  // suffix: the last N bytes
    auto n = ascii::parse_u64(last_text);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::optional<ByteRange>();
    std::uint64_t len = std::min(*n, size);
    return std::optional<ByteRange>(ByteRange{size - len, len});
  }
  auto first = ascii::parse_u64(first_text);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto l = ascii::parse_u64(last_text);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);  // an end past the file is clamped
  }
  if (*first >= size) return std::optional<ByteRange>();
  return std::optional<ByteRange>(ByteRange{*first, last - *first + 1});
}

Result<std::uint16_t> ipc_port_from_environment() {
  const char* value = std::getenv(kIpcPortVariable);
  if (!value || !*value) return 0;
  std::string_view text = value;
  auto port = ascii::parse_u64(text);
  if (!port || *port > 65535)
    return Errf("{} must be a port number from 0 to 65535, not \"{}\"", kIpcPortVariable, text);
  return static_cast<std::uint16_t>(*port);
}

namespace {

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
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    if (held_ > 0) text += fmt::format(" ({} more since the last report)", held_);
    held_ = 0;
    log::warn(kIpcServerTarget, "{}", text);
  }

 private:
  std::chrono::steady_clock::time_point next_{};
  std::uint64_t held_ = 0;
};

// Everything the I/O thread owns. Connections live in `connections` and are
// touched only on the I/O thread; other threads reach them by posting.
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

  bool authorised(std::optional<std::string_view> authorization) const {
    if (!authorization) return false;
    std::string_view header = *authorization;
    constexpr std::string_view kBearer = "Bearer ";
    if (header.size() != kBearer.size() + token.size() || !header.starts_with(kBearer)) return false;
    return sodium_memcmp(header.data() + kBearer.size(), token.data(), token.size()) == 0;
  }

  bool origin_allowed(std::string_view request_origin) const {
    if (request_origin.empty() || request_origin == origin) return true;
    return std::find(options.extra_origins.begin(), options.extra_origins.end(), request_origin) !=
           options.extra_origins.end();
  }

  // Whether `file` (already canonical) lies inside one of the asset roots.
  bool inside_asset_roots(const std::filesystem::path& file) const {
    for (const auto& root : options.asset_roots) {
      std::error_code ec;
      auto real_root = std::filesystem::canonical(root, ec);
      if (ec) continue;
      auto [r, f] = std::mismatch(real_root.begin(), real_root.end(), file.begin(), file.end());
      if (r == real_root.end() && f != file.end()) return true;
    }
    return false;
  }
};

struct Header {
  std::string name, value;
};

const std::vector<Header>& json_headers() {
  // Never destroyed: the I/O thread may still answer while the process exits.
  static const auto& headers = *new std::vector<Header>{{"Content-Type", "application/json"}};
  return headers;
}

// The request headers the server reads, found in one walk over the head: a
// lookup by name compares names case-blind letter by letter, and a command
// request needs five of them. Of a repeated header the first counts, as
// with a lookup. The views live as long as the request.
struct HeadFields {
  std::optional<std::string_view> authorization, origin, content_type, content_encoding, expect, range, window;

  explicit HeadFields(const http::request<http::string_body>& req) {
    for (const auto& f : req) {
      std::optional<std::string_view>* slot = nullptr;
      switch (f.name()) {
        case http::field::authorization: slot = &authorization; break;
        case http::field::origin: slot = &origin; break;
        case http::field::content_type: slot = &content_type; break;
        case http::field::content_encoding: slot = &content_encoding; break;
        case http::field::expect: slot = &expect; break;
        case http::field::range: slot = &range; break;
        case http::field::unknown:
          if (beast::iequals(f.name_string(), kWindowHeader)) slot = &window;
          break;
        default: break;
      }
      if (slot && !*slot) *slot = std::string_view(f.value().data(), f.value().size());
    }
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, std::uint64_t id, tcp::socket socket)
      : core_(core), id_(id), socket_(std::move(socket)), deadline_(core.io), keep_alive_(core.io) {}

  std::uint64_t id() const { return id_; }
  bool is_event_stream() const { return streaming_; }

  // Waits for the first byte under its own short deadline, then for the
  // rest of the head under the head's.
  void start() {
    const auto started = std::chrono::steady_clock::now();
    arm_deadline(core_.options.limits.first_byte_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), started](error_code ec) {
      if (self->closed_) return;
      self->disarm();
      if (ec) return self->abort();
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      self->read_head(std::max(self->core_.options.limits.header_timeout - spent, std::chrono::milliseconds(0)));
    });
  }

  // Ends the connection at once (server shutdown, a slow stream).
  void abort() {
    if (closed_) return;
    closed_ = true;
    if (streaming_) core_.event_streams.fetch_sub(1);
    error_code ignored;
    deadline_.cancel();
    keep_alive_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Released once the handlers still holding it have run.
    core_.connections.erase(id_);
    core_.untrusted.erase(id_);
  }

  // The connection presented the token: it keeps its slot.
  void trust() { core_.untrusted.erase(id_); }

  // The command's answer, on the I/O thread.
  void answer(InvokeReply reply) {
    if (closed_) return;
    unsigned status = reply.ok ? 200 : reply.unavailable ? 503 : 400;
    std::string body = reply.ok ? std::move(reply.body) : json::to_text(json::Value(reply.body));
    send(status, json_headers(), std::move(body), !keep_alive_request_);
  }

  void push_event(const std::shared_ptr<const std::string>& frame) {
    if (closed_ || !streaming_) return;
    if (!events_.empty() && queued_bytes_ + frame->size() > core_.options.limits.max_event_backlog_bytes) {
      log::warn(kIpcServerTarget, "Dropped an /events client that does not read ({} bytes waiting)", queued_bytes_);
      return abort();
    }
    queued_bytes_ += frame->size();
    events_.push_back(frame);
    write_events();
  }

 private:
  using Parser = http::request_parser<http::string_body>;

  // One deadline at a time. Arming and disarming only move `deadline_at_`;
  // the timer itself is reset only for a deadline earlier than the wait in
  // flight, so a busy kept-alive connection costs no timer system calls per
  // request. A wait that ends early looks at the current deadline: past it
  // the connection ends, before it the wait goes on, disarmed it stops.
  void arm_deadline(std::chrono::steady_clock::duration limit) {
    auto at = std::chrono::steady_clock::now() + limit;
    deadline_at_ = at;
    if (deadline_waiting_ && deadline_.expiry() <= at) return;
    deadline_.expires_at(at);  // a wait in flight ends as superseded
    wait_deadline();
  }
  void disarm() { deadline_at_ = std::chrono::steady_clock::time_point::max(); }

  void wait_deadline() {
    deadline_waiting_ = true;
    std::uint64_t generation = ++deadline_generation_;
    deadline_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (generation != self->deadline_generation_) return;  // superseded
      self->deadline_waiting_ = false;
      if (ec || self->closed_ || self->deadline_at_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() < self->deadline_at_) {
        self->deadline_.expires_at(self->deadline_at_);
        return self->wait_deadline();
      }
      self->abort();
    });
  }

  void read_head(std::chrono::milliseconds limit) {
    if (closed_) return;
    fields_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(core_.options.limits.max_header_bytes, UINT32_MAX)));
    // The declared length is judged by on_head, with its own reply.
    // (Not boost::none: this Beast compares a length with it as larger.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    arm_deadline(limit);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->on_head(ec);
    });
  }

  void on_head(error_code ec) {
    if (closed_) return;
    disarm();
    if (ec == http::error::header_limit)
      return refuse(431, "request header fields too large", true);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || buffer_.size() == 0)
        return abort();
      return refuse(400, "malformed request", true);
    }
    auto& req = parser_->get();
    fields_.emplace(req);
    keep_alive_request_ = req.keep_alive();
    has_body_ = !parser_->is_done();
    std::string_view target(req.target().data(), req.target().size());
    // Decoded only when it holds an escape: most paths are used as sent.
    std::string_view path = target.substr(0, target.find('?'));
    std::string decoded;
    if (path.find('%') != std::string_view::npos) path = decoded = ascii::percent_decode(path);
    const auto method = req.method();

    if (method == http::verb::post && path.starts_with("/ipc/")) return on_invoke_head(std::string(path.substr(5)));
    if (method == http::verb::get && path == "/events") {
      if (!core_.authorised(fields_->authorization)) return refuse(401, "missing or wrong IPC token");
      trust();
      return with_body([self = shared_from_this()] { self->start_events(); });
    }
    if (method == http::verb::get && path.starts_with("/asset/") && path.size() > 7) {
      if (!core_.authorised(fields_->authorization)) return refuse(401, "missing or wrong IPC token");
      trust();
      return with_body([self = shared_from_this(), path = std::string(path.substr(7))] { self->serve_asset(path); });
    }
    if (method == http::verb::get)
      return with_body([self = shared_from_this(), path = std::string(path)] { self->serve_page(path); });
    return with_body([self = shared_from_this()] {
      self->send(404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not Found", !self->keep_alive_request_);
    });
  }

  // The checks a body must pass before it is read; a refusal is the reply.
  bool body_acceptable() {
    const auto& limits = core_.options.limits;
    if (auto length = parser_->content_length(); length && *length > limits.max_body_bytes) {
      refuse(413, fmt::format("request body of {} bytes exceeds the limit of {} bytes", *length,
                              limits.max_body_bytes));
      return false;
    }
    if (fields_->content_encoding) {
      std::string coding = ascii::lower(ascii::trim(*fields_->content_encoding));
      if (!coding.empty() && coding != "identity") {
        refuse(415, fmt::format("content encoding \"{}\" is not supported", coding));
        return false;
      }
    }
    return true;
  }

  // Reads the body (answering Expect: 100-continue first), then runs next.
  template <class F>
  void with_body(F next) {
    if (!body_acceptable()) return;
    if (!has_body_) return next();
    parser_->body_limit(core_.options.limits.max_body_bytes);
    auto read = [self = shared_from_this(), next = std::move(next)]() mutable {
      self->arm_deadline(self->core_.options.limits.io_timeout);
      http::async_read(self->socket_, self->buffer_, *self->parser_,
                       [self, next = std::move(next)](error_code ec, std::size_t) mutable {
                         if (self->closed_) return;
                         self->disarm();
                         if (ec == http::error::body_limit)
                           return self->refuse(413, fmt::format("request body exceeds the limit of {} bytes",
                                                                self->core_.options.limits.max_body_bytes),
                                               true);
                         if (ec) return self->abort();
                         self->has_body_ = false;
                         // Trailers of a chunked body join the head's fields.
                         self->fields_.emplace(self->parser_->get());
                         next();
                       });
    };
    if (fields_->expect && ascii::equals_ignoring_case(ascii::trim(*fields_->expect), "100-continue")) {
      head_ = "HTTP/1.1 100 Continue\r\n\r\n";
      arm_deadline(core_.options.limits.io_timeout);
      asio::async_write(socket_, asio::buffer(head_),
                        [self = shared_from_this(), read = std::move(read)](error_code ec, std::size_t) mutable {
                          if (self->closed_) return;
                          self->disarm();
                          if (ec) return self->abort();
                          read();
                        });
      return;
    }
    read();
  }

  void on_invoke_head(std::string command) {
    if (!core_.authorised(fields_->authorization)) return refuse(401, "missing or wrong IPC token");
    trust();
    // Replies name the command in JSON text, which must be UTF-8.
    if (!unicode::is_valid_utf8(command)) return refuse(400, "Command name is not valid UTF-8");
    std::string origin;
    if (fields_->origin) origin = *fields_->origin;
    if (!core_.origin_allowed(origin)) return refuse(400, acl_refusal_text(command));
    with_body([self = shared_from_this(), command = std::move(command), origin = std::move(origin)]() mutable {
      self->invoke(std::move(command), std::move(origin));
    });
  }

  void invoke(std::string command, std::string origin) {
    auto& req = parser_->get();
    Invoke call;
    call.local = origin.empty() || origin == core_.origin;
    call.origin = std::move(origin);
    if (fields_->window) call.window = *fields_->window;
    if (fields_->content_type && is_octet_stream(*fields_->content_type)) {
      call.payload.kind = InvokePayload::Kind::Bytes;
      call.payload.json = nullptr;
      call.payload.bytes = std::move(req.body());
    } else if (!req.body().empty()) {
      // Parsed here, once: of a repeated key the last occurrence wins.
      auto parsed = json::parse(req.body());
      if (!parsed)
        return refuse(400, fmt::format("invalid JSON payload for command {}: {}", command, parsed.error()));
      call.payload.json = std::move(*parsed);
    }
    req.body().clear();
    req.body().shrink_to_fit();
    // The answer comes from the main thread or a task; it is written here,
    // on the I/O thread, by id, so a connection gone meanwhile is no harm.
    std::weak_ptr<Core> weak = core_.weak_from_this();
    std::uint64_t id = id_;
    call.reply = ReplyChannel(command, [weak, id](InvokeReply reply) {
      if (auto core = weak.lock()) core->post_reply(id, std::move(reply));  // else the server is gone
    });
    call.command = std::move(command);
    core_.deliver(std::move(call));
  }

  // An error reply as a JSON string; the connection closes when a body was
  // announced but not read (or the request was broken).
  void refuse(unsigned status, std::string_view text, bool broken = false) {
    bool close = broken || has_body_ || !keep_alive_request_;
    send(status, json_headers(), json::to_text(json::Value(text)), close);
  }

  // Written into `out`, whose buffer is kept from one reply to the next.
  void head(std::string& out, unsigned status, const std::vector<Header>& headers,
            std::optional<std::uint64_t> length, bool close) const {
    // Plain appends: every reply has a head, and a format string would be
    // parsed anew for each line of it.
    auto reason = http::obsolete_reason(http::int_to_status(status));
    auto number = [&out](std::uint64_t n) {
      char digits[20];
      auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
      out.append(digits, end);
    };
    out.clear();
    out += "HTTP/1.1 ";
    number(status);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (auto& h : headers) {
      out += h.name;
      out += ": ";
      out += h.value;
      out += "\r\n";
    }
    if (length) {
      out += "Content-Length: ";
      number(*length);
      out += "\r\n";
    } else {
      out += "Transfer-Encoding: chunked\r\n";
    }
    if (close) out += "Connection: close\r\n";
    else if (parser_ && parser_->get().version() < 11) out += "Connection: keep-alive\r\n";
    out += "\r\n";
  }

  // One reply in one gathered write; then the next request, or the close.
  void send(unsigned status, const std::vector<Header>& headers, std::string body, bool close) {
    body_ = std::move(body);
    send_view(status, headers, body_, close);
  }

  void send_view(unsigned status, const std::vector<Header>& headers, std::string_view body, bool close) {
    head(head_, status, headers, body.size(), close);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body.data(), body.size())};
    arm_deadline(core_.options.limits.io_timeout);
    asio::async_write(socket_, buffers, [self = shared_from_this(), close](error_code ec, std::size_t) {
      if (self->closed_) return;
      self->disarm();
      self->body_.clear();
      self->body_.shrink_to_fit();
      if (ec) return self->abort();
      if (close) return self->linger();
      self->read_head(self->core_.options.limits.keep_alive_timeout);
    });
  }

  // Half-closes, drops what the client still sends for a short while, then
  // closes.
  void linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drain_.resize(16 * 1024);
    arm_deadline(kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed_) return;
      self->drained_ += n;
      if (ec || self->drained_ >= kLingerBytes) return self->abort();
      self->drain();
    });
  }

  void serve_page(const std::string& path) {
    std::vector<Header> headers{{"Content-Security-Policy", core_.options.content_security_policy},
                                {"X-Content-Type-Options", "nosniff"}};
    const Asset* asset = find_asset(path);
    if (!asset) {
      headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
      return send(404, headers, "Not Found", !keep_alive_request_);
    }
    headers.push_back({"Content-Type", std::string(content_type_for(asset->path))});
    send_view(200, headers,
              std::string_view(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()),
              !keep_alive_request_);
  }

  void serve_asset(const std::string& requested) {
    std::vector<Header> headers{{"Content-Security-Policy", core_.options.content_security_policy},
                                {"X-Content-Type-Options", "nosniff"}};
    auto plain = [&](unsigned status, const char* text) {
      headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
      send(status, headers, text, !keep_alive_request_);
    };
    std::filesystem::path path(requested);
    std::error_code ec;
    auto real = path.is_absolute() ? std::filesystem::canonical(path, ec) : std::filesystem::path();
    if (real.empty() || ec || !std::filesystem::is_regular_file(real, ec)) return plain(404, "Not Found");
    if (!core_.inside_asset_roots(real)) {
      log::warn(kIpcServerTarget, "Refused asset outside the allowed folders: {}", real.string());
      return plain(403, "Forbidden");
    }
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return plain(404, "Not Found");
    }
    file_ = fd;
    auto size = static_cast<std::uint64_t>(st.st_size);
    headers.push_back({"Accept-Ranges", "bytes"});
    std::optional<std::optional<ByteRange>> range;
    if (fields_->range) range = resolve_range(*fields_->range, size);
    unsigned status = 200;
    ByteRange part{0, size};
    if (range) {
      if (!*range) {
        close_file();
        headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
        return plain(416, "Range Not Satisfiable");
      }
      status = 206;
      part = **range;
      headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", part.first,
                                                      part.first + part.length - 1, size)});
    }
    headers.push_back({"Content-Type", std::string(content_type_for(real.string()))});
    file_offset_ = part.first;
    file_left_ = part.length;
    bool close = !keep_alive_request_;
    head(head_, status, headers, part.length, close);
    // The head goes out with the first piece of the file.
    write_file_piece(close, true);
  }

  void close_file() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
  }

  void write_file_piece(bool close, bool with_head) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, kFileChunk));
    body_.resize(want);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(file_, body_.data() + got, want - got, static_cast<off_t>(file_offset_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < want) {
      // The file shrank under us: the promised length cannot be kept.
      log::warn(kIpcServerTarget, "An asset file ended early while it was sent");
      close_file();
      return abort();
    }
    file_offset_ += got;
    file_left_ -= got;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(with_head ? std::string_view(head_) : std::string_view()),
                                             asio::buffer(body_.data(), got)};
    arm_deadline(core_.options.limits.io_timeout);
    asio::async_write(socket_, buffers, [self = shared_from_this(), close](error_code ec, std::size_t) {
      if (self->closed_) return self->close_file();
      self->disarm();
      if (ec) {
        self->close_file();
        return self->abort();
      }
      if (self->file_left_ > 0) return self->write_file_piece(close, false);
      self->close_file();
      self->body_.clear();
      self->body_.shrink_to_fit();
      if (close) return self->linger();
      self->read_head(self->core_.options.limits.keep_alive_timeout);
    });
  }

  void start_events() {
    streaming_ = true;
    core_.event_streams.fetch_add(1);
    head(head_, 200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, std::nullopt, false);
    events_.push_back(std::make_shared<const std::string>(std::move(head_)));
    queued_bytes_ = events_.back()->size();
    write_events();
    watch_peer();
    arm_keep_alive();
  }

  // A stream's client never sends more; the read ends when it goes away.
  void watch_peer() {
    drain_.resize(4096);
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->abort();
      self->watch_peer();
    });
  }

  void arm_keep_alive() {
    keep_alive_.expires_after(core_.options.limits.event_keep_alive);
    keep_alive_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      if (self->events_.empty()) {
        static const auto comment = std::make_shared<const std::string>(chunk(": keep-alive\n\n"));
        self->push_event(comment);
      }
      self->arm_keep_alive();
    });
  }

  void write_events() {
    if (writing_ || events_.empty() || closed_) return;
    writing_ = true;
    auto frame = events_.front();
    arm_deadline(core_.options.limits.io_timeout);
    asio::async_write(socket_, asio::buffer(*frame), [self = shared_from_this(), frame](error_code ec, std::size_t) {
      if (self->closed_) return;
      self->writing_ = false;
      self->disarm();
      if (ec) return self->abort();
      self->queued_bytes_ -= frame->size();
      self->events_.pop_front();
      self->write_events();
    });
  }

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
  int file_ = -1;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_left_ = 0;
  bool streaming_ = false;
  bool writing_ = false;
  std::deque<std::shared_ptr<const std::string>> events_;
  std::size_t queued_bytes_ = 0;

 public:
  ~Connection() { close_file(); }
};

void Core::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      // The silent connections' short time-out gives descriptors back.
      accept_warning.warn(options.limits.warning_interval, "Failed to accept an IPC connection: {}", ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](error_code wait) {
        if (!wait && !stopping) accept();
      });
      return;
    }
    if (connections.size() >= options.limits.max_connections) {
      // Holding a connection needs no token: whoever has not presented it
      // yet gives way, so that such connections cannot shut out the pages.
      if (untrusted.empty()) {
        error_code ignored;
        socket.close(ignored);
        slots_warning.warn(options.limits.warning_interval,
                           "All {} IPC connection slots are taken by connections with the token: closed a new one",
                           options.limits.max_connections);
        return accept();
      }
      slots_warning.warn(options.limits.warning_interval,
                         "All {} IPC connection slots are taken: closed the oldest connection without the token",
                         options.limits.max_connections);
      auto oldest = connections.find(*untrusted.begin());
      if (oldest == connections.end()) {
        untrusted.erase(untrusted.begin());
      } else {
        auto evicted = oldest->second;  // kept alive across its own removal
        evicted->abort();
      }
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::uint64_t id = next_id++;
    auto connection = std::make_shared<Connection>(*this, id, std::move(socket));
    connections.emplace(id, connection);
    untrusted.insert(id);
    connection->start();
    accept();
  });
}

void Core::post_reply(std::uint64_t id, InvokeReply reply) {
  if (io.get_executor().running_in_this_thread()) {
    // Given on the I/O thread (a command run where its request was read):
    // written now, with no wake-up. A connection answers one request at a
    // time, so nothing of it runs after the delivery that led here.
    auto it = connections.find(id);
    if (it != connections.end()) it->second->answer(std::move(reply));
    return;
  }
  bool ring = false;
  {
    std::lock_guard lock(inbox_mutex);
    inbox.emplace_back(id, std::move(reply));
    ring = !std::exchange(rung, true);
  }
  if (ring) {
    std::uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable anyway.
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
}

void Core::watch_inbox() {
  wake.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec || stopping) return;
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(wake.native_handle(), &count, sizeof count);
    answer_inbox();
    watch_inbox();
  });
}

void Core::answer_inbox() {
  {
    std::lock_guard lock(inbox_mutex);
    taken.swap(inbox);
    rung = false;
  }
  for (auto& [id, reply] : taken) {
    auto it = connections.find(id);
    if (it != connections.end()) it->second->answer(std::move(reply));
  }
  taken.clear();
}

void Core::shutdown() {
  // Replies given before the stop still go out (a command that ends the
  // program answers first), as they would had the I/O thread seen them first.
  answer_inbox();
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  wake.cancel(ignored);  // closed with the core: a late reply may still ring it
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [id, c] : connections) open.push_back(c);
  for (auto& c : open) c->abort();
  connections.clear();
}

}  // namespace

struct IpcServer::Impl {
  std::shared_ptr<Core> core;
  std::thread io_thread;
  std::uint16_t port = 0;

  std::filesystem::path info_path() const { return core->options.data_dir / kIpcInfoFile; }
};

IpcServer::IpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<IpcServer>> IpcServer::start(IpcServerOptions options, Deliver deliver,
                                                    std::shared_ptr<boost::asio::io_context> shared) {
  if (sodium_init() < 0) return Err("Failed to start the IPC server: libsodium did not initialise");
  auto impl = std::make_unique<Impl>();
  const bool own_thread = !shared;
  impl->core = std::make_shared<Core>(own_thread ? std::make_shared<asio::io_context>(1) : std::move(shared));
  Core& core = *impl->core;
  core.options = std::move(options);
  core.deliver = std::move(deliver);
  core.token = random_token();

  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0)
    return Errf("Failed to start the IPC server: cannot make its wake-up descriptor: {}", std::strerror(errno));
  core.wake.assign(wake_fd);
  core.wake_fd = wake_fd;

  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4(kHost), core.options.port);
  core.acceptor.open(endpoint.protocol(), ec);
  if (!ec) core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core.acceptor.bind(endpoint, ec);
  if (!ec) core.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Errf("Failed to start the IPC server: cannot listen on {}:{}: {}", kHost, core.options.port,
                ec.message());
  impl->port = core.acceptor.local_endpoint().port();
  core.origin = fmt::format("http://{}:{}", kHost, impl->port);

  std::string info = fmt::format(R"({{"url":"{}","token":"{}"}})", core.origin, core.token);
  // The token in it is a secret: the file is readable by the user only. It
  // is written anew at each start and removed at exit, so it is not flushed
  // to disk (two fsyncs, milliseconds before the first answer): the rename
  // still shows a client the whole file or none.
  if (auto written = platform::write_transient_file_atomically(impl->info_path(), info, 0600); !written)
    return Errf("Failed to start the IPC server: Failed to write {}: {}", impl->info_path().string(),
                written.error());
  core.watch_inbox();
  core.accept();
  if (own_thread) {
    try {
      impl->io_thread = std::thread([&core] { core.io.run(); });
    } catch (const std::system_error& e) {
      std::error_code removed;
      std::filesystem::remove(impl->info_path(), removed);
      return Errf("Failed to start the IPC server: cannot start its thread: {}", e.what());
    }
  }
  log::info(kIpcServerTarget, "IPC server listening on {}", core.origin);
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(impl)));
}

void IpcServer::serve_on_own_thread() {
  if (impl_->io_thread.joinable()) return;
  Core* core = impl_->core.get();
  try {
    impl_->io_thread = std::thread([core] {
      auto work = asio::make_work_guard(core->io);
      core->io.run();
    });
  } catch (const std::system_error& e) {
    // Served no more; the stop below still answers what was given.
    log::warn(kIpcServerTarget, "Cannot start the IPC server's own thread: {}", e.what());
  }
}

IpcServer::~IpcServer() {
  Core* core = impl_->core.get();
  if (impl_->io_thread.joinable()) {
    asio::post(core->io, [core] {
      core->shutdown();
      core->io.stop();
    });
    impl_->io_thread.join();
  } else {
    // A shared context that nobody runs now (its loop has ended, or never
    // ran): the stop runs here.
    core->shutdown();
  }
  // What the stop cancelled still refers to the core; it runs now, and
  // returns at once, as a shared context outlives the core.
  core->io.restart();
  core->io.poll();
  std::error_code ec;
  std::filesystem::remove(impl_->info_path(), ec);
}

void IpcServer::publish(const std::string& event, const std::string& payload_json) {
  Core* core = impl_->core.get();
  if (core->event_streams.load() == 0) return;
  auto frame = std::make_shared<const std::string>(chunk(event_frame(event, payload_json)));
  asio::post(core->io, [core, frame] {
    // A push may drop its connection, so not while walking the table.
    std::vector<std::shared_ptr<Connection>> streams;
    for (auto& [id, c] : core->connections)
      if (c->is_event_stream()) streams.push_back(c);
    for (auto& c : streams) c->push_event(frame);
  });
}

std::uint16_t IpcServer::port() const { return impl_->port; }
std::string IpcServer::url() const { return impl_->core->origin; }
const std::string& IpcServer::token() const { return impl_->core->token; }
std::filesystem::path IpcServer::info_file() const { return impl_->info_path(); }

}  // namespace quorvel::framework
