// The WebSocket client's stream over Beast, for a plain and a TLS connection.
//
// Beast instantiates a deep stack of templates for every operation and every
// kind of stream. Compiled in one file they took minutes and gigabytes, so
// each group of operations is instantiated for one kind of stream in a file
// of its own (websocket_stream.cpp: both kinds' lifetime and connection;
// websocket_instances/plain_*.cpp and tls_*.cpp: the rest, grouped so that
// no file is heavy), and every other file sees only their declarations (the
// extern templates below).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_impl.h"

// StreamImpl makes OpenSSL calls from its constructor on: it is made only
// once tls_library() succeeded (websocket_stream.cpp).

namespace quorvel::net::websocket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

using PlainLayer = beast::tcp_stream;
using TlsLayer = beast::ssl_stream<beast::tcp_stream>;

// The client never offers permessage-deflate, so the stream is built without
// its code (about half of what each operation instantiates).
template <class NextLayer>
using Stream = websocket::stream<NextLayer, /*deflateSupported=*/false>;

template <class NextLayer>
class StreamImpl final : public WebSocket::Impl {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, PlainLayer>;

  StreamImpl();
  ~StreamImpl() override;

  void start_connect(Done done) override;
  void start_reading() override;
  void start_write(bool binary, std::shared_ptr<std::string> data, Done done) override;
  void start_close(std::optional<std::uint16_t> code, std::string reason, Done done) override;
  void cancel_now() override;
  std::string handshake_status() const override;

 private:
  Stream<NextLayer> make_stream();
  void handshake(Done done);
  void read_next();
  void deliver_close();

  asio::ssl::context tls_;
  tcp::resolver resolver_;
  Stream<NextLayer> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  bool close_delivered_ = false;  // on the I/O thread only
};

// Which file instantiates what. EXTERN is `extern` for the declarations and
// empty for the definitions.
#define QUORVEL_WEBSOCKET_STREAM_LIFETIME(EXTERN, Layer)                                       \
  EXTERN template StreamImpl<Layer>::StreamImpl();                                             \
  EXTERN template StreamImpl<Layer>::~StreamImpl();                                            \
  EXTERN template Stream<Layer> StreamImpl<Layer>::make_stream();                   \
  EXTERN template void StreamImpl<Layer>::cancel_now();                                        \
  EXTERN template std::string StreamImpl<Layer>::handshake_status() const;
#define QUORVEL_WEBSOCKET_STREAM_CONNECT(EXTERN, Layer)                                        \
  EXTERN template void StreamImpl<Layer>::start_connect(Done);
#define QUORVEL_WEBSOCKET_STREAM_HANDSHAKE(EXTERN, Layer)                                      \
  EXTERN template void StreamImpl<Layer>::handshake(Done);
#define QUORVEL_WEBSOCKET_STREAM_READ(EXTERN, Layer)                                           \
  EXTERN template void StreamImpl<Layer>::start_reading();                                     \
  EXTERN template void StreamImpl<Layer>::read_next();                                         \
  EXTERN template void StreamImpl<Layer>::deliver_close();
#define QUORVEL_WEBSOCKET_STREAM_WRITE(EXTERN, Layer)                                          \
  EXTERN template void StreamImpl<Layer>::start_write(bool, std::shared_ptr<std::string>, Done);
#define QUORVEL_WEBSOCKET_STREAM_CLOSE(EXTERN, Layer)                                          \
  EXTERN template void StreamImpl<Layer>::start_close(std::optional<std::uint16_t>, std::string, Done);

#define QUORVEL_WEBSOCKET_STREAM_ALL(EXTERN, Layer) \
  QUORVEL_WEBSOCKET_STREAM_LIFETIME(EXTERN, Layer)  \
  QUORVEL_WEBSOCKET_STREAM_CONNECT(EXTERN, Layer)   \
  QUORVEL_WEBSOCKET_STREAM_HANDSHAKE(EXTERN, Layer) \
  QUORVEL_WEBSOCKET_STREAM_READ(EXTERN, Layer)      \
  QUORVEL_WEBSOCKET_STREAM_WRITE(EXTERN, Layer)     \
  QUORVEL_WEBSOCKET_STREAM_CLOSE(EXTERN, Layer)

// ---- Lifetime ----------------------------------------------------------------

template <class NextLayer>
StreamImpl<NextLayer>::StreamImpl() : tls_(asio::ssl::context::tls_client), resolver_(ioc), ws_(make_stream()) {
  // A response starts as 200; the handshake replaces it only once the
  // server's answer has been read, so until then it says "no answer".
  response_.result(beast::http::status::unknown);
}

template <class NextLayer>
StreamImpl<NextLayer>::~StreamImpl() {
  shut_down();
}

template <class NextLayer>
Stream<NextLayer> StreamImpl<NextLayer>::make_stream() {
  if constexpr (kTls) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(asio::ssl::verify_peer);
    return Stream<NextLayer>(ioc, tls_);
  } else {
    return Stream<NextLayer>(ioc);
  }
}

template <class NextLayer>
void StreamImpl<NextLayer>::cancel_now() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

template <class NextLayer>
std::string StreamImpl<NextLayer>::handshake_status() const {
  return response_.result_int() ? quorvel::format(" (HTTP {})", response_.result_int()) : "";
}

// ---- Connecting ----------------------------------------------------------------

template <class NextLayer>
void StreamImpl<NextLayer>::start_connect(Done done) {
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

// ---- The WebSocket handshake --------------------------------------------------------

template <class NextLayer>
void StreamImpl<NextLayer>::handshake(Done done) {
  ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  // One frame per message, as peers such as the speech relay expect a chunk
  // to come; left on, the stream cuts every message into 4 KB frames.
  ws_.auto_fragment(false);
  ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  ws_.async_handshake(response_, endpoint.host_header, endpoint.target, [done](beast::error_code ec) { done(ec); });
}

// ---- Reading ---------------------------------------------------------------------

template <class NextLayer>
void StreamImpl<NextLayer>::start_reading() {
  // The close frame is handed on as soon as it is read: the read itself
  // goes on with the closing handshake, which waits for the server to drop
  // the connection, and a server may keep it open.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) deliver_close();
  });
  read_next();
}

template <class NextLayer>
void StreamImpl<NextLayer>::deliver_close() {
  if (close_delivered_) return;
  close_delivered_ = true;
  peer_closed = true;
  const auto& reason = ws_.reason();
  Message close{Message::Type::Close, std::string(reason.reason.c_str(), reason.reason.size()), std::nullopt};
  if (reason.code != websocket::close_code::none) close.close_code = static_cast<std::uint16_t>(reason.code);
  deliver(std::move(close));
  peer_close_stop.request_stop();
}

template <class NextLayer>
void StreamImpl<NextLayer>::read_next() {
  ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
    if (ec == websocket::error::closed) {
      deliver_close();
      return finish_reading("the connection is closed");
    }
    if (ec == websocket::error::message_too_big)
      return finish_reading(quorvel::format("the server's message exceeded the read limit of {} bytes",
                                            ws_.read_message_max()),
                            ErrorKind::TooLarge);
    if (ec) return finish_reading(ec.message());
    Message message{ws_.got_text() ? Message::Type::Text : Message::Type::Binary,
                    beast::buffers_to_string(buffer_.data()), std::nullopt};
    buffer_.consume(buffer_.size());
    deliver(std::move(message));
    read_next();
  });
}

// ---- Writing -----------------------------------------------------------------------

template <class NextLayer>
void StreamImpl<NextLayer>::start_write(bool binary, std::shared_ptr<std::string> data, Done done) {
  ws_.binary(binary);
  ws_.async_write(asio::buffer(*data), [data, done](beast::error_code ec, std::size_t) { done(ec); });
}

// ---- Closing -----------------------------------------------------------------------

template <class NextLayer>
void StreamImpl<NextLayer>::start_close(std::optional<std::uint16_t> code, std::string reason, Done done) {
  websocket::close_reason close_reason;
  if (code) {
    close_reason.code = *code;
    close_reason.reason = std::move(reason);
  }
  ws_.async_close(close_reason, [done](beast::error_code ec) { done(ec); });
}

QUORVEL_WEBSOCKET_STREAM_ALL(extern, PlainLayer)
QUORVEL_WEBSOCKET_STREAM_ALL(extern, TlsLayer)

}  // namespace quorvel::net::websocket_detail
