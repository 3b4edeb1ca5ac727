/*
 * Judges from a URL's text alone, without resolving names, whether credentials may go to it:
 * characters are screened first, then the scheme picks the rule for the host cut from the
 * authority.
 */
#include "net/url_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "base/ascii.h"

namespace quorvel::net {

namespace {

// The host of "scheme://[userinfo@]host[:port][/...]", or empty.
std::string_view host_of(std::string_view rest) {
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends the userinfo, so "localhost@other" yields "other" and cannot pass as
  // loopback.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return {};
    return authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (ascii::equals_ignoring_case(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton needs a terminated string, which a view does not guarantee.
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

bool credential_url_allowed(std::string_view url) {
  // Unsigned, or bytes from 0x80 up could compare as negative and be refused as blanks.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  for (std::string_view secure : {"https://", "wss://"})
    if (url.starts_with(secure)) return !host_of(url.substr(secure.size())).empty();
  for (std::string_view plain : {"http://", "ws://"})
    if (url.starts_with(plain)) return is_loopback_host(host_of(url.substr(plain.size())));
  return false;
}

}  // namespace quorvel::net
