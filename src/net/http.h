// The HTTP client. One request is one transfer; nothing is pooled or shared
// between requests, so any thread may send at any time.
//
//   auto reply = TRY(net::send({.method = "POST", .url = url, .headers = {...},
//                               .body = json, .timeout = 30s}, stop));
//   if (reply.status() != 200) return ...;        // the body is never read
//   auto body = TRY(reply.read_all());
//
// `send` answers once the reply head (status, reason phrase, headers) has
// arrived; the body is read afterwards, whole or chunk by chunk. Only the
// headers the caller lists are added to the request line, Host and
// Content-Length (no Accept, no Expect, no User-Agent, no default
// Content-Type). Redirects are not followed unless the request allows them,
// and then only to https addresses. TLS uses the system's trusted roots;
// HTTP/2 is negotiated for https.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::net {

enum class ErrorKind {
  InvalidRequest,  // the request could not be built (URL, header); nothing was sent
  Connect,         // name resolution, refused or unreachable connection, TLS set-up
  Timeout,         // the connect or total time limit ran out (also an OS time-out)
  Stalled,         // no body data arrived within the caller's stall limit
  Cancelled,       // the stop token fired
  Status,          // a download was answered with a status outside 200-299
  Body,            // the body broke off after the reply head had arrived
  File,            // a download could not open or write its file
  TooLarge,        // the body went past the request's size bound
  Other,           // anything else (no reply, a refused redirect, ...)
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message{};  // the client's own text; never carries header values
  int status = 0;       // set for ErrorKind::Status
};

template <class T>
using HttpResult = Result<T, Error>;

struct Header {
  std::string name{};
  std::string value{};
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header of that name (case-insensitive).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A header value may hold any byte except the control characters (tab
// allowed) and DEL; a name must be a non-empty HTTP token.
bool valid_header_value(std::string_view value);
bool valid_header_name(std::string_view name);

// Far above any real reply of the services we talk to (a summary, a
// transcript, a model list); a reply beyond it is refused, not held.
inline constexpr std::uint64_t kDefaultMaxReplyBody = std::uint64_t{16} << 20;
// How much of a peer's text goes into an error text or a log line.
inline constexpr std::size_t kPeerExcerptBytes = 1000;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // The whole exchange, from connecting until the last body byte.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Redirects to follow (0: a 3xx is answered as it is). Followed
  // redirects must lead to https.
  int max_redirects = 0;
  // The most body bytes the reply may bring (a read beyond fails with
  // TooLarge); nullopt for no bound, for streams that are read piece by
  // piece and never held whole.
  std::optional<std::uint64_t> max_body = kDefaultMaxReplyBody;
  // Credentials the request carries outside its headers (in the address or
  // the body). They and every credential header's value (Authorization,
  // *-key, *token*, ...) are masked out of the reply's text.
  std::vector<std::string> secrets{};
};

struct ResponseHead {
  int status = 0;
  std::string reason;  // as the server wrote it (empty over HTTP/2)
  Headers headers;
  std::optional<std::uint64_t> content_length;
};

// How long one body read may wait, and what may interrupt it.
struct ReadLimits {
  std::optional<std::chrono::milliseconds> stall{};  // no data for this long: Stalled
  std::stop_token stop{};
};

class Transfer;

class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // abandons an unread body and closes the connection

  const ResponseHead& head() const;
  int status() const { return head().status; }

  // The next piece of the body as it arrived, or nullopt at its end. The
  // bytes are raw: a credential may be split between pieces, so a caller
  // that shows them masks them itself (`mask`).
  HttpResult<std::optional<std::string>> read_chunk(const ReadLimits& limits = {});
  // The rest of the body, with the request's credentials masked.
  HttpResult<std::string> read_all(const ReadLimits& limits = {});
  // The body of a refusal as text for an error, a log line or a stored row:
  // at most `limit` bytes of it read (the rest is abandoned), credentials
  // masked, cut to `limit` bytes at a character boundary with "…" added.
  HttpResult<std::string> read_error_text(const ReadLimits& limits = {}, std::size_t limit = kPeerExcerptBytes);
  // The text with every credential of the request masked.
  std::string mask(std::string text) const;

 private:
  // `bounded`: the request's size bound applies.
  HttpResult<std::optional<std::string>> read_piece(const ReadLimits& limits, bool bounded);
  std::unique_ptr<Transfer> transfer_;
};

// Sends the request and waits for the reply head. The stop token is watched
// only until the head has arrived.
HttpResult<Response> send(const Request& request, std::stop_token stop = {});
// The same, taking the request's body over instead of copying it (a large
// upload is then held once).
HttpResult<Response> send(Request&& request, std::stop_token stop = {});

// A whole exchange: the head and the complete body.
struct Reply {
  ResponseHead head;
  std::string body;
};
HttpResult<Reply> fetch(const Request& request, std::stop_token stop = {});

// Peer text cut for an error text or a log line: at most `limit` bytes,
// ending on a whole UTF-8 character, with "…" added when cut.
std::string peer_excerpt(std::string_view text, std::size_t limit = kPeerExcerptBytes);

// "300 seconds", "1 second", "250 milliseconds": a time limit as it was set,
// for the texts that name one.
std::string limit_text(std::chrono::milliseconds limit);

// Why an exchange failed, for the end of an error text: a time-out names
// the bound that ended it (when the caller knows it), anything else is the
// client's own text, which names a certificate problem or a refused
// connection. Never peer text.
std::string failure_cause(const Error& error, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Every occurrence of each secret replaced with "***" (secrets shorter
// than four bytes are left, as masking them would garble the text).
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

// Cuts a byte stream into lines at "\n" (a "\r" before it is kept; callers
// trim). What follows the last line feed waits for the next chunk; each byte
// is looked at once. An unfinished line longer than `max_line` fails the
// feed.
class LineSplitter {
 public:
  explicit LineSplitter(std::optional<std::size_t> max_line = std::nullopt) : max_line_(max_line) {}
  Result<std::vector<std::string>> feed(std::string_view chunk);
  // Text after the last line feed, not yet a line.
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
  std::optional<std::size_t> max_line_;
};

}  // namespace quorvel::net
