/*
 * Drives one client connection as a chain of asynchronous steps. A request passes from read_head
 * through on_head and, where needed, with_body to a reply; then read_head starts the next request
 * or linger closes the connection. An /events request leaves this cycle and keeps writing queued
 * frames until abort. Handlers hold a shared pointer to the connection and check closed_ before
 * going on, because abort can run while they are pending. Replies share head_ and body_, which
 * must stay unchanged until the write that uses them has ended.
 */
#include "framework/ipc_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "base/unicode.h"
#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/http_text.h"
#include "json/json.h"

namespace quorvel::framework::ipc {
namespace {

constexpr std::size_t kFileChunk = 64 * 1024;
// After a refusal the client may still be sending its body: a little of it
// is drained (and dropped) before the close, so the reset that closing
// with unread bytes causes does not destroy the reply in flight.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);

const std::vector<Header>& json_headers() {
  // Never destroyed: the I/O thread may still answer while the process exits.
  static const NoDestructor<std::vector<Header>> headers(std::vector<Header>{{"Content-Type", "application/json"}});
  return *headers;
}

}  // namespace

// The slots are views into req, not copies, so they must be rebuilt or reset when that message
// changes. Of a repeated field the first occurrence counts.
HeadFields::HeadFields(const http::request<http::string_body>& req) {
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
        // Beast has no enum value for this header, so it arrives as unknown and is compared by
        // name.
        if (beast::iequals(f.name_string(), kWindowHeader)) slot = &window;
        break;
      default: break;
    }
    if (slot && !*slot) *slot = std::string_view(f.value().data(), f.value().size());
  }
}

void Connection::start() {
  const auto started = std::chrono::steady_clock::now();
  // Waiting for readability first gives a silent client its own limit, separate from the one for
  // sending a head.
  arm_deadline(core_.options.limits.first_byte_timeout);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), started](error_code ec) {
    if (self->closed_) return;
    self->disarm();
    if (ec) return self->abort();
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The header time counts from the start of the connection: with a limit of 10 s and a first
    // byte after 2 s, 8 s remain. The floor of 0 keeps the rest from going negative.
    self->read_head(std::max(self->core_.options.limits.header_timeout - spent, std::chrono::milliseconds(0)));
  });
}

void Connection::abort() {
  if (closed_) return;
  // Set before anything else, so a second call returns at once, the stream count goes down only
  // once, and handlers cancelled below see that they must stop.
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

void Connection::answer(InvokeReply reply) {
  if (closed_) return;
  unsigned status = reply.ok ? 200 : reply.unavailable ? 503 : 400;
  // A result is JSON text already, while an error is plain text and is turned into a JSON string
  // here, so the body matches the JSON content type either way.
  std::string body = reply.ok ? std::move(reply.body) : json::to_text(json::Value(reply.body));
  send(status, json_headers(), std::move(body), !keep_alive_request_);
}

// The frame must already be a complete chunk, because start_events announces a chunked body. It is
// shared, so several clients can be sent the same bytes without copies.
void Connection::push_event(const std::shared_ptr<const std::string>& frame) {
  if (closed_ || !streaming_) return;
  // An empty queue takes a frame of any size, so one frame above the limit can still be delivered.
  // With a limit of 1000 and 800 bytes waiting, a frame of 300 drops the client. The frame being
  // written still counts as waiting.
  if (!events_.empty() && queued_bytes_ + frame->size() > core_.options.limits.max_event_backlog_bytes) {
    log::warn(kIpcServerTarget, "Dropped an /events client that does not read ({} bytes waiting)", queued_bytes_);
    return abort();
  }
  queued_bytes_ += frame->size();
  events_.push_back(frame);
  write_events();
}

void Connection::arm_deadline(std::chrono::steady_clock::duration limit) {
  auto at = std::chrono::steady_clock::now() + limit;
  deadline_at_ = at;
  // A wait that ends sooner is left alone and renews itself for the later time. With a wait due at
  // 5 s and a new deadline at 30 s, the handler wakes at 5 s, finds time left and waits until 30
  // s. Only an earlier deadline has to replace the timer's wait.
  if (deadline_waiting_ && deadline_.expiry() <= at) return;
  deadline_.expires_at(at);  // a wait in flight ends as superseded
  wait_deadline();
}

void Connection::wait_deadline() {
  deadline_waiting_ = true;
  // Changing the expiry cancels the old wait, but its handler still runs later. The number tells
  // it apart; otherwise it would clear deadline_waiting_ while the new wait is pending.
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

void Connection::read_head(std::chrono::milliseconds limit) {
  if (closed_) return;
  // The fields view the message inside the old parser, so they go before it is replaced. buffer_
  // is kept, as it may already hold the start of the next request.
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

void Connection::on_head(error_code ec) {
  if (closed_) return;
  disarm();
  if (ec == http::error::header_limit)
    return refuse(431, "request header fields too large", true);
  if (ec) {
    // With the peer gone, or with no bytes received, there is nothing to answer, so the connection
    // closes quietly. Other parse errors get a 400.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || buffer_.size() == 0)
      return abort();
    return refuse(400, "malformed request", true);
  }
  auto& req = parser_->get();
  fields_.emplace(req);
  keep_alive_request_ = req.keep_alive();
  // Stays true until with_body has read the body. While it is true, refuse closes the connection,
  // since the unread bytes would otherwise be parsed as the next request.
  has_body_ = !parser_->is_done();
  std::string_view target(req.target().data(), req.target().size());
  // Decoded only when it holds an escape: most paths are used as sent.
  std::string_view path = target.substr(0, target.find('?'));
  std::string decoded;
  // The query was cut off first, so an escaped %3F remains part of the path. path may now view the
  // local decoded, which is why the handlers below take copies of it.
  if (path.find('%') != std::string_view::npos) path = decoded = ascii::percent_decode(path);
  const auto method = req.method();

  if (method == http::verb::post && path.starts_with("/ipc/")) return on_invoke_head(std::string(path.substr(5)));
  if (method == http::verb::get && path == "/events") {
    // The head alone decides this, so a refused request does not get its body read into memory
    // first.
    if (!core_.authorised(fields_->authorization)) return refuse(401, "missing or wrong IPC token");
    trust();
    return with_body([self = shared_from_this()] { self->start_events(); });
  }
  // The length test demands something after the prefix. What follows must itself be an absolute
  // path, as in "/asset//home/a.png", which passes "/home/a.png" on.
  if (method == http::verb::get && path.starts_with("/asset/") && path.size() > 7) {
    if (!core_.authorised(fields_->authorization)) return refuse(401, "missing or wrong IPC token");
    trust();
    return with_body([self = shared_from_this(), path = std::string(path.substr(7))] { self->serve_asset(path); });
  }
  // Takes every GET not matched above, so more specific GET routes must come before it.
  if (method == http::verb::get)
    return with_body([self = shared_from_this(), path = std::string(path)] { self->serve_page(path); });
  return with_body([self = shared_from_this()] {
    self->send(404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not Found", !self->keep_alive_request_);
  });
}

// On false the refusal has already been sent, so the caller must only return. A chunked body
// declares no length and passes here; the parser's limit in with_body stops it if it grows too
// large.
bool Connection::body_acceptable() {
  const auto& limits = core_.options.limits;
  if (auto length = parser_->content_length(); length && *length > limits.max_body_bytes) {
    refuse(413, quorvel::format("request body of {} bytes exceeds the limit of {} bytes", *length,
                                limits.max_body_bytes));
    return false;
  }
  if (fields_->content_encoding) {
    std::string coding = ascii::lower(ascii::trim(*fields_->content_encoding));
    if (!coding.empty() && coding != "identity") {
      refuse(415, quorvel::format("content encoding \"{}\" is not supported", coding));
      return false;
    }
  }
  return true;
}

// Calls next once the body is complete, or at once when there is none. If the body is refused or
// the read fails, next is dropped and the connection has already been answered or closed.
template <class F>
void Connection::with_body(F next) {
  if (!body_acceptable()) return;
  if (!has_body_) return next();
  // Replaces the unlimited setting from read_head. It has to happen before the first body read, as
  // it is what bounds a body without a declared length.
  parser_->body_limit(core_.options.limits.max_body_bytes);
  auto read = [self = shared_from_this(), next = std::move(next)]() mutable {
    self->arm_deadline(self->core_.options.limits.io_timeout);
    http::async_read(self->socket_, self->buffer_, *self->parser_,
                     [self, next = std::move(next)](error_code ec, std::size_t) mutable {
                       if (self->closed_) return;
                       self->disarm();
                       if (ec == http::error::body_limit)
                         return self->refuse(413, quorvel::format("request body exceeds the limit of {} bytes",
                                                                  self->core_.options.limits.max_body_bytes),
                                             true);
                       if (ec) return self->abort();
                       // With the body consumed, the next byte belongs to a new request, so a
                       // later refusal may keep the connection open.
                       self->has_body_ = false;
                       // Trailers of a chunked body join the head's fields.
                       self->fields_.emplace(self->parser_->get());
                       next();
                     });
  };
  if (fields_->expect && ascii::equals_ignoring_case(ascii::trim(*fields_->expect), "100-continue")) {
    // Such a client may hold its body back until it gets this line, so the read starts only after
    // the write. A body refused by body_acceptable never gets this far. head_ is free to hold the
    // text because the real reply comes later.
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

void Connection::on_invoke_head(std::string command) {
  if (!core_.authorised(fields_->authorization)) return refuse(401, "missing or wrong IPC token");
  trust();
  // Replies name the command in JSON text, which must be UTF-8.
  if (!unicode::is_valid_utf8(command)) return refuse(400, "Command name is not valid UTF-8");
  // Copied before the body is read, because with_body rebuilds fields_ afterwards. The origin
  // checked here is thus the very one that invoke receives.
  std::string origin;
  if (fields_->origin) origin = *fields_->origin;
  if (!core_.origin_allowed(origin)) return refuse(400, acl_refusal_text(command));
  with_body([self = shared_from_this(), command = std::move(command), origin = std::move(origin)]() mutable {
    self->invoke(std::move(command), std::move(origin));
  });
}

void Connection::invoke(std::string command, std::string origin) {
  auto& req = parser_->get();
  Invoke call;
  call.local = origin.empty() || origin == core_.origin;
  call.origin = std::move(origin);
  if (fields_->window) call.window = *fields_->window;
  // A bytes body is moved into the payload unparsed. Any other body must be JSON, whatever its
  // declared type, and an empty one leaves the payload's default of {}.
  if (fields_->content_type && http_text::is_octet_stream(*fields_->content_type)) {
    call.payload.kind = InvokePayload::Kind::Bytes;
    call.payload.json = nullptr;
    call.payload.bytes = std::move(req.body());
  } else if (!req.body().empty()) {
    // Parsed here, once: of a repeated key the last occurrence wins.
    auto parsed = json::parse(req.body());
    if (!parsed)
      return refuse(400, quorvel::format("invalid JSON payload for command {}: {}", command, parsed.error()));
    call.payload.json = std::move(*parsed);
  }
  // Gives the memory back now, so a large body is not held in the request while the command runs.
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
  // No read is pending from here until the answer has been written, so a further request on this
  // connection waits its turn.
  core_.deliver(std::move(call));
}

void Connection::refuse(unsigned status, std::string_view text, bool broken) {
  // Reuse needs a known position in the input: a broken parse or an unread body loses it, so both
  // force a close.
  bool close = broken || has_body_ || !keep_alive_request_;
  send(status, json_headers(), json::to_text(json::Value(text)), close);
}

// Without a length the reply is announced as chunked, and what follows must then be framed by
// http_text::chunk. Header values are written as given, so they must hold no line breaks.
void Connection::head(std::string& out, unsigned status, const std::vector<Header>& headers,
                      std::optional<std::uint64_t> length, bool close) const {
  // Plain appends: every reply has a head, and a format string would be
  // parsed anew for each line of it.
  auto reason = http::obsolete_reason(http::int_to_status(status));
  auto number = [&out](std::uint64_t n) {
    // The largest 64-bit number has 20 digits, so to_chars always has room.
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
  // HTTP/1.1 keeps connections open by default, so only closing needs a header there. An older
  // client has to be told explicitly that the connection stays open.
  if (close) out += "Connection: close\r\n";
  else if (parser_ && parser_->get().version() < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

void Connection::send(unsigned status, const std::vector<Header>& headers, std::string body, bool close) {
  // Asio does not copy buffers, so the text moves into the connection, where it outlives this
  // call.
  body_ = std::move(body);
  send_view(status, headers, body_, close);
}

// Borrows body: the bytes must stay valid and unchanged until the write has ended. body_ is
// released then, which does nothing when the bytes came from elsewhere.
void Connection::send_view(unsigned status, const std::vector<Header>& headers, std::string_view body, bool close) {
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

void Connection::linger() {
  error_code ignored;
  // Only the sending side closes, so the client sees the end of the reply while its remaining
  // bytes can still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  drain_.resize(16 * 1024);
  // Set once for the whole drain and not renewed per read, so a client that trickles bytes cannot
  // stretch it.
  arm_deadline(kLingerTime);
  drain();
}

void Connection::drain() {
  socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, std::size_t n) {
    if (self->closed_) return;
    self->drained_ += n;
    // The client's own close arrives as an error and ends the drain early. Otherwise 16 full reads
    // of 16 KiB reach the 256 KiB limit.
    if (ec || self->drained_ >= kLingerBytes) return self->abort();
    self->drain();
  });
}

void Connection::serve_page(const std::string& path) {
  std::vector<Header> headers{{"Content-Security-Policy", core_.options.content_security_policy},
                              {"X-Content-Type-Options", "nosniff"}};
  const Asset* asset = find_asset(path);
  if (!asset) {
    headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    return send(404, headers, "Not Found", !keep_alive_request_);
  }
  headers.push_back({"Content-Type", std::string(content_type_for(asset->path))});
  // The asset's bytes are sent in place without a copy, so they must stay valid until the write
  // ends.
  send_view(200, headers,
            std::string_view(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()),
            !keep_alive_request_);
}

void Connection::serve_asset(const std::string& requested) {
  std::vector<Header> headers{{"Content-Security-Policy", core_.options.content_security_policy},
                              {"X-Content-Type-Options", "nosniff"}};
  auto plain = [&](unsigned status, const char* text) {
    headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    send(status, headers, text, !keep_alive_request_);
  };
  std::filesystem::path path(requested);
  std::error_code ec;
  // Links and ".." are resolved before the folder check, so that check judges where the file
  // really lies. A relative path leaves real empty and ends as a 404.
  auto real = path.is_absolute() ? std::filesystem::canonical(path, ec) : std::filesystem::path();
  if (real.empty() || ec || !std::filesystem::is_regular_file(real, ec)) return plain(404, "Not Found");
  if (!core_.inside_asset_roots(real)) {
    log::warn(kIpcServerTarget, "Refused asset outside the allowed folders: {}", real.string());
    return plain(403, "Forbidden");
  }
  auto opened = platform::RegularFile::open(real);
  if (!opened) return plain(404, "Not Found");
  file_ = std::move(*opened);
  // Range, Content-Length and the pieces all rest on this one size, taken from the opened file, so
  // they agree even if the file changes later.
  const std::uint64_t size = file_->size_at_open();
  headers.push_back({"Accept-Ranges", "bytes"});
  std::optional<std::optional<http_text::ByteRange>> range;
  if (fields_->range) range = http_text::resolve_range(*fields_->range, size);
  unsigned status = 200;
  http_text::ByteRange part{0, size};
  // No outer value means the whole file with status 200, an outer value without an inner one means
  // 416, and a full one means 206.
  if (range) {
    if (!*range) {
      close_file();
      headers.push_back({"Content-Range", quorvel::format("bytes */{}", size)});
      return plain(416, "Range Not Satisfiable");
    }
    status = 206;
    part = **range;
    // The header names the last byte, not the length: first 900 and length 100 of 1000 bytes read
    // "bytes 900-999/1000". resolve_range never returns a zero length, so the subtraction cannot
    // wrap.
    headers.push_back({"Content-Range", quorvel::format("bytes {}-{}/{}", part.first,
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

void Connection::close_file() { file_.reset(); }

// Sends one piece and lets the write's handler start the next, so memory stays at one piece
// however large the file. A part of 150000 bytes goes out as 65536, 65536 and 18928. An empty file
// has one piece of no bytes, which still carries the head.
void Connection::write_file_piece(bool close, bool with_head) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, kFileChunk));
  body_.resize(want);
  // A failed read counts as 0 bytes and so takes the same path as a file that ended early.
  const std::size_t got = file_->read_at(file_offset_, body_.data(), want).value_or(0);
  if (got < want) {
    // The file shrank under us: the promised length cannot be kept.
    log::warn(kIpcServerTarget, "An asset file ended early while it was sent");
    close_file();
    // The head may be out already, so no error reply can follow; closing short of the promised
    // length shows the client that the file is incomplete.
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

void Connection::start_events() {
  // From here on push_event accepts frames, and abort knows it has to lower the stream count.
  streaming_ = true;
  core_.event_streams.fetch_add(1);
  head(head_, 200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, std::nullopt, false);
  // The head travels as the first queued frame, so the same writer sends it before any event.
  events_.push_back(std::make_shared<const std::string>(std::move(head_)));
  queued_bytes_ = events_.back()->size();
  write_events();
  watch_peer();
  arm_keep_alive();
}

// Keeps a read pending so a client that leaves is noticed even while there is nothing to write.
// Whatever it sends is dropped.
void Connection::watch_peer() {
  drain_.resize(4096);
  socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->abort();
    self->watch_peer();
  });
}

void Connection::arm_keep_alive() {
  keep_alive_.expires_after(core_.options.limits.event_keep_alive);
  keep_alive_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->closed_) return;
    // Queued events already put traffic on the connection, so the filler is needed only when
    // nothing waits. A line starting with a colon is a comment in an event stream, which clients
    // ignore.
    if (self->events_.empty()) {
      static const auto comment = std::make_shared<const std::string>(http_text::chunk(": keep-alive\n\n"));
      self->push_event(comment);
    }
    self->arm_keep_alive();
  });
}

void Connection::write_events() {
  // Only one write may be under way, as overlapping ones could mix their bytes. Frames pushed
  // meanwhile stay queued, and the handler below calls this method again for the next.
  if (writing_ || events_.empty() || closed_) return;
  writing_ = true;
  auto frame = events_.front();
  arm_deadline(core_.options.limits.io_timeout);
  asio::async_write(socket_, asio::buffer(*frame), [self = shared_from_this(), frame](error_code ec, std::size_t) {
    if (self->closed_) return;
    self->writing_ = false;
    self->disarm();
    if (ec) return self->abort();
    // The frame leaves the count and the queue only once it is fully written, which keeps the
    // backlog test in push_event honest.
    self->queued_bytes_ -= frame->size();
    self->events_.pop_front();
    self->write_events();
  });
}

}  // namespace quorvel::framework::ipc
