#include "net/websocket_stream.h"

namespace quorvel::net::websocket_detail {

QUORVEL_WEBSOCKET_STREAM_LIFETIME(, PlainLayer)
QUORVEL_WEBSOCKET_STREAM_LIFETIME(, TlsLayer)
QUORVEL_WEBSOCKET_STREAM_CONNECT(, PlainLayer)
QUORVEL_WEBSOCKET_STREAM_CONNECT(, TlsLayer)

std::unique_ptr<WebSocket::Impl> make_plain_stream() { return std::make_unique<StreamImpl<PlainLayer>>(); }
std::unique_ptr<WebSocket::Impl> make_tls_stream() { return std::make_unique<StreamImpl<TlsLayer>>(); }

}  // namespace quorvel::net::websocket_detail
