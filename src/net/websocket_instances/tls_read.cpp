/*
 * Compiles the TLS stream's read loop and its close delivery.
 */
#include "net/websocket_stream.h"

namespace quorvel::net::websocket_detail {

QUORVEL_WEBSOCKET_STREAM_READ(, TlsLayer)

}  // namespace quorvel::net::websocket_detail
