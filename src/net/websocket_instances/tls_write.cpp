/*
 * Compiles the TLS stream's frame write for other files to link.
 */
#include "net/websocket_stream.h"

namespace quorvel::net::websocket_detail {

QUORVEL_WEBSOCKET_STREAM_WRITE(, TlsLayer)

}  // namespace quorvel::net::websocket_detail
