/*
 * Stands in for HTTP servers at two levels. FakeHttpServer runs httplib on a listener thread: a
 * request is recorded, matched to a route by method and path, and its Reply becomes a plain body
 * or a scripted stream. RawHttpServer uses bare sockets, with a thread per connection that reads
 * one request and writes fixed bytes. Both end their scripted waits through a stopping flag and a
 * condition variable, which the destructors use before joining. FullListener and closed_port()
 * give ports for failing connects.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include <httplib.h>

namespace quorvel::testing {

namespace {

// No scripted wait outlives this, so a forgotten server cannot hang a test.
constexpr std::chrono::seconds kLongestWait{60};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The size check has to come first, since this std::equal reads as many characters of b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::json(int status, std::string body) {
  Reply r = text(status, std::move(body));
  r.content_type = "application/json";
  return r;
}

// A repeated header gives its first recorded value; one sent empty gives an empty string, not
// nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct FakeHttpServer::Impl {
  httplib::Server server;
  std::thread listener;

  mutable std::mutex mutex;
  // Signals both new requests and stopping, so waiters check their own predicate and an arriving
  // request does not cut a scripted delay short.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, Handler> routes;

  // Sleeps for d; true when the server is stopping instead.
  bool interrupted_wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, d, [this] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The script answers Range requests itself; httplib would slice every
    // reply by them. The request object is httplib's own, not const.
    const_cast<httplib::Request&>(req).ranges.clear();
    RecordedRequest rec{req.method, req.path, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    Handler handler;
    {
      // The handler is copied out and called without the lock, so it may itself call requests() or
      // route(), and replacing its route meanwhile does not disturb it.
      std::lock_guard lock(mutex);
      requests.push_back(rec);
      // httplib passes HEAD to the Get handlers, so the GET route answers it; the record still
      // says HEAD.
      auto it = routes.find({req.method == "HEAD" ? "GET" : req.method, req.path});
      if (it != routes.end()) handler = it->second;
    }
    // Comes before the reply is worked out, so a test can wait for a request whose answer hangs.
    changed.notify_all();
    if (!handler) {
      res.status = 404;
      res.set_content("no route", "text/plain");
      return;
    }
    Reply reply = handler(rec);
    // What the handler read of the test's state is ordered before the test's
    // next look at the server: the reply's way back through the HTTP library
    // is not one the sanitizer sees.
    { std::lock_guard lock(mutex); }
    // Tested before the delay, which a hanging reply ignores. The 503 follows only when the server
    // stops or the longest wait runs out.
    if (reply.hang) {
      interrupted_wait(kLongestWait);
      res.status = 503;
      return;
    }
    if (reply.delay.count() > 0 && interrupted_wait(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // Without chunks, Stall and Drop still take the streaming path below: the head goes out,
    // `body` is not used, and the connection then stalls or closes.
    if (reply.chunks.empty() && reply.end == Reply::End::Finish) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // httplib calls the provider after handle() has returned, so the reply and the position are
    // shared between the copies of the lambda.
    auto script = std::make_shared<Reply>(std::move(reply));
    auto next = std::make_shared<std::size_t>(0);
    auto write_next = [this, script, next](httplib::DataSink& sink, bool chunked) {
      if (*next < script->chunks.size()) {
        const Chunk& chunk = script->chunks[(*next)++];
        if (chunk.delay.count() > 0 && interrupted_wait(chunk.delay)) return false;
        return sink.write(chunk.data.data(), chunk.data.size());
      }
      switch (script->end) {
        // done() ends a chunked body. With a declared length httplib stops asking once it is
        // filled, so getting here means the chunks fell short, say 6 bytes of 10, and false cuts
        // the connection.
        case Reply::End::Finish:
          if (chunked) sink.done();
          return chunked;
        case Reply::End::Stall:
          interrupted_wait(kLongestWait);
          return false;
        case Reply::End::Drop:
          return false;
      }
      return false;
    };
    if (script->length) {
      res.set_content_provider(*script->length, script->content_type,
                               [write_next](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 return write_next(sink, false);
                               });
    } else {
      res.set_chunked_content_provider(
          script->content_type, [write_next](std::size_t, httplib::DataSink& sink) { return write_next(sink, true); });
    }
  }
};

FakeHttpServer::FakeHttpServer(std::string host) : impl_(std::make_unique<Impl>()), host_(std::move(host)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", handler);
  // In seconds: an idle kept-alive connection can occupy a worker this long, and the destructor
  // waits for the workers.
  impl_->server.set_keep_alive_timeout(1);
  port_ = impl_->server.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("fake HTTP server: cannot bind " + host_);
  impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the server runs, so a quick destruction could
  // otherwise leave the listener blocked for good.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  {
    // Must precede stop() and join(): the listener ends only after its workers, and one in a
    // scripted wait could hold it up for a minute.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::route(std::string method, std::string path, std::vector<Reply> replies) {
  // Held by pointer because a Handler must be copyable and a mutex is not; the copy made for each
  // request then advances the same counter.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  route(std::move(method), std::move(path), [state, replies = std::move(replies)](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    // Two replies are served as 0, 1, 1, 1. At least one is required, as at() throws on an empty
    // list.
    std::size_t i = std::min(state->second++, replies.size() - 1);
    return replies.at(i);
  });
}

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

// ---------------------------------------------------------------------------

RawHttpServer::RawHttpServer(RawReply reply) : reply_(std::move(reply)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("raw HTTP server: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The byte is never read, so the pipe stays readable and one write wakes the acceptor and every
  // connection still polling.
  char byte = 0;
  (void)!::write(wake_pipe_[1], &byte, 1);
  // The acceptor is joined first because it adds to connections_; after that the list no longer
  // changes.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string RawHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool RawHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void RawHttpServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// Owns fd and closes it after one exchange. A request cut short is still recorded and answered;
// with at_once the record is an empty string.
void RawHttpServer::serve(int fd) {
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  char buf[4096];
  while (!reply_.at_once) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head_end += 4;
        std::string head = data.substr(0, head_end);
        for (char& c : head) c = lower(c);
        auto at = head.find("\r\ncontent-length:");
        // 17 is the length of the text searched for, so parsing starts after the colon. A 60-byte
        // head announcing 5 gives wanted = 65; without the header the request ends at the blank
        // line.
        wanted = head_end + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 17)));
      }
    }
    if (head_end != std::string::npos && data.size() >= wanted) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before anything is sent, so a client holding its reply finds its request in
    // requests().
    requests_.push_back(data);
  }
  changed_.notify_all();
  if (reply_.hang) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kLongestWait, [this] { return stopping_; });
  } else if (!reply_.drop) {
    std::string_view out = reply_.bytes;
    while (!out.empty()) {
      // One call may take only part of the bytes. MSG_NOSIGNAL turns a departed client into an
      // error instead of a SIGPIPE.
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------

namespace {

sockaddr_in loopback_any_port() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

FullListener::FullListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_any_port();
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("full listener: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  // Nothing accepts these connections, and they stay open to keep the queue's few places taken.
  // They are non-blocking so that one left waiting does not hang the constructor.
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the queue fill
}

FullListener::~FullListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

int closed_port() {
  // Binding without listening obtains a free port number from the kernel. Nothing reserves it
  // after the close.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_any_port();
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quorvel::testing
