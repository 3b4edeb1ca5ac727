/*
 * Compiles the plain stream's read, write and close operations for other files to link.
 */
#include "net/websocket_stream.h"

namespace quorvel::net::websocket_detail {

QUORVEL_WEBSOCKET_STREAM_READ(, PlainLayer)
QUORVEL_WEBSOCKET_STREAM_WRITE(, PlainLayer)
QUORVEL_WEBSOCKET_STREAM_CLOSE(, PlainLayer)

}  // namespace quorvel::net::websocket_detail
