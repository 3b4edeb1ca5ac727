// Where credentials may travel: a device credential or a user token goes
// only over https/wss, or over plain http/ws to this machine itself, so it
// never crosses a network in the clear. Callers refuse other addresses with
// their own invalid-URL text.
#pragma once

#include <string_view>

namespace quorvel::net {

// True for "localhost", any 127.0.0.0/8 address in dotted-decimal form and
// the IPv6 loopback address (with or without brackets).
bool is_loopback_host(std::string_view host);

// True when the URL is https:// or wss://, or http:// or ws:// with a
// loopback host. Schemes are lower case, as they are compared everywhere
// else; a URL with control characters, blanks or backslashes is refused.
bool credential_url_allowed(std::string_view url);

}  // namespace quorvel::net
