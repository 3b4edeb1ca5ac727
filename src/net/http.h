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

  // The next piece of the body as it arrived, or nullopt at its end.
  HttpResult<std::optional<std::string>> read_chunk(const ReadLimits& limits = {});
  // The rest of the body.
  HttpResult<std::string> read_all(const ReadLimits& limits = {});

 private:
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

// Cuts a byte stream into lines at "\n" (a "\r" before it is kept; callers
// trim). What follows the last line feed waits for the next chunk.
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view chunk);
  // Text after the last line feed, not yet a line.
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

}  // namespace quorvel::net
