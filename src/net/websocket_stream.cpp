#include "net/websocket_stream.h"

#include "net/tls_library.h"

namespace quorvel::net::websocket_detail {

QUORVEL_WEBSOCKET_STREAM_LIFETIME(, PlainLayer)
QUORVEL_WEBSOCKET_STREAM_LIFETIME(, TlsLayer)
QUORVEL_WEBSOCKET_STREAM_CONNECT(, PlainLayer)
QUORVEL_WEBSOCKET_STREAM_CONNECT(, TlsLayer)

namespace {

// Why OpenSSL could not be loaded, as the connect error's message. Owned by
// the stream, never destroyed through a base pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class UnavailableCategory final : public boost::system::error_category {
 public:
  explicit UnavailableCategory(std::string reason) : reason_(std::move(reason)) {}
  const char* name() const noexcept override { return "tls library"; }
  std::string message(int) const override { return reason_; }

 private:
  std::string reason_;
};
#pragma GCC diagnostic pop

// A stream whose connect fails at once: every stream makes a TLS context,
// which without the library cannot be made.
class UnavailableStream final : public WebSocket::Impl {
 public:
  explicit UnavailableStream(std::string reason) : category_(std::move(reason)) {}
  ~UnavailableStream() override { shut_down(); }

  void start_connect(Done done) override { done(ErrorCode(1, category_)); }
  void start_reading() override {}
  void start_write(bool, std::shared_ptr<std::string>, Done done) override { done(ErrorCode(1, category_)); }
  void start_close(std::optional<std::uint16_t>, std::string, Done done) override { done(ErrorCode(1, category_)); }
  void cancel_now() override {}
  std::string handshake_status() const override { return ""; }

 private:
  UnavailableCategory category_;
};

template <class Layer>
std::unique_ptr<WebSocket::Impl> make_stream_of() {
  // No OpenSSL call may come before this: the library is loaded here.
  if (auto loaded = tls_library(); !loaded) return std::make_unique<UnavailableStream>(loaded.error());
  return std::make_unique<StreamImpl<Layer>>();
}

}  // namespace

std::unique_ptr<WebSocket::Impl> make_plain_stream() { return make_stream_of<PlainLayer>(); }
std::unique_ptr<WebSocket::Impl> make_tls_stream() { return make_stream_of<TlsLayer>(); }

}  // namespace quorvel::net::websocket_detail
