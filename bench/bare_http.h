// Loopback HTTP pieces the benchmarks share: a blocking client on a raw
// socket, and the anchor they measure the program against, a bare Beast
// server that answers every request with one fixed reply from the thread
// that runs its I/O context.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quorvel::bench {

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one Content-Length reply and answers whether it was a 200;
// `pending` keeps bytes of the next one.
inline bool read_reply(int fd, std::string& pending) {
  std::size_t end;
  char buf[16384];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  auto at = pending.find("Content-Length: ");
  if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
  while (pending.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  bool ok = pending.compare(9, 3, "200") == 0;
  pending.erase(0, end + 4 + length);
  return ok;
}

// One connection of the anchor: read a request, write the fixed reply, again.
class AnchorSession : public std::enable_shared_from_this<AnchorSession> {
 public:
  AnchorSession(boost::asio::ip::tcp::socket socket, std::string_view reply)
      : socket_(std::move(socket)), reply_(reply) {}
  void read() {
    req_ = {};
    boost::beast::http::async_read(socket_, buffer_, req_,
                                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                     if (ec) return;
                                     self->write();
                                   });
  }

 private:
  void write() {
    namespace http = boost::beast::http;
    res_ = {http::status::ok, req_.version()};
    res_.set(http::field::content_type, "application/json");
    res_.body() = reply_;
    res_.keep_alive(req_.keep_alive());
    res_.prepare_payload();
    http::async_write(socket_, res_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->read();
    });
  }

  boost::asio::ip::tcp::socket socket_;
  std::string_view reply_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<boost::beast::http::string_body> req_;
  boost::beast::http::response<boost::beast::http::string_body> res_;
};

// Accepts connections for as long as the acceptor's context runs; `reply`
// must outlive it.
inline void anchor_accept(boost::asio::ip::tcp::acceptor& acceptor, std::string_view reply) {
  acceptor.async_accept([&acceptor, reply](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
    if (!ec) {
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      std::make_shared<AnchorSession>(std::move(socket), reply)->read();
    }
    anchor_accept(acceptor, reply);
  });
}

}  // namespace quorvel::bench
