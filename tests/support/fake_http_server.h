// Scriptable HTTP servers for tests, listening on 127.0.0.1 at a free port.
//
//   FakeHttpServer server;
//   server.route("POST", "/api/tools/x", Reply::json(200, R"({"result":1})"));
//   ... send to server.url("/api/tools/x") ...
//   EXPECT_EQ(server.requests().at(0).body, R"({"args":{}})");
//
// A reply can wait before its head, hang without ever answering, stream its
// body in timed chunks (chunked, or with a declared length), then finish,
// stall or drop the connection. RawHttpServer records every request's exact
// bytes and answers with scripted bytes, for assertions on the wire itself.
// Both stop (and release every waiting reply) when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Chunk {
  std::chrono::milliseconds delay{0};  // before this chunk is written
  std::string data{};
};

struct Reply {
  enum class End { Finish, Stall, Drop };

  int status = 200;
  HeaderList headers{};
  std::string content_type = "text/plain";
  std::string body{};  // the whole body, unless `chunks` is used
  std::chrono::milliseconds delay{0};  // before the head
  bool hang = false;                   // never send the head
  std::vector<Chunk> chunks{};         // a streamed body, written after the head
  std::optional<std::size_t> length{}; // streamed with this Content-Length (else chunked)
  End end = End::Finish;               // after the chunks: finish, stall, or drop

  static Reply text(int status, std::string body);
  static Reply json(int status, std::string body);
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  HeaderList headers;  // header names as sent, ordered by name
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Another loopback address (127.0.0.2) stands in for a remote host.
  explicit FakeHttpServer(std::string host = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT" followed by the path.
  std::string url(std::string_view path = "") const;

  // The same reply to every request for the method and path.
  void route(std::string method, std::string path, Reply reply);
  // The replies in turn; the last one repeats.
  void route(std::string method, std::string path, std::vector<Reply> replies);
  void route(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests have arrived; false after the limit.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = 0;
};

struct RawReply {
  std::string bytes{};  // written as they are, then the connection closes
  bool drop = false;  // close without writing anything
  bool hang = false;  // write nothing and keep the connection open
  bool at_once = false;  // answer on connecting, without reading a request
};

class RawHttpServer {
 public:
  explicit RawHttpServer(RawReply reply);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  // Each request's bytes: the head up to its blank line, then as many body
  // bytes as its Content-Length announced.
  std::vector<std::string> requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void accept_loop();
  void serve(int fd);

  RawReply reply_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 whose accept queue is full, so a new connection never
// completes: for connect time limits.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port();

}  // namespace quorvel::testing
