// A WebSocket over TLS end to end, against a server on 127.0.0.1 that speaks
// TLS with OpenSSL itself: the client's handshake, certificate check, reads
// and writes all go through the program's OpenSSL entries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "net/websocket.h"
#include "support/temp_dir.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, answers the upgrade, sends `greeting` as a text
// frame and reads the client's first frame's payload (unmasked) into `got`.
class TlsWebSocketServer {
 public:
  // Binds to port 0 on loopback so the system picks a free port, which getsockname then reads back
  // for url(). A failed step leaves ok_ false and skips the ones after it, so callers check ok()
  // before connecting. The thread starts either way, which gives the destructor something to join.
  TlsWebSocketServer(const std::string& cert, const std::string& key, std::string greeting)
      : greeting_(std::move(greeting)) {
    context_ = SSL_CTX_new(TLS_server_method());
    ok_ = SSL_CTX_use_certificate_file(context_, cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ok_ = ok_ && ::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) == 0 && ::listen(listener_, 1) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) == 0;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsWebSocketServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above wakes an accept that no client ever reached. The join has to come before
    // the listener is closed and the context freed, since serve() uses both.
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }

  bool ok() const { return ok_; }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Joining first means the conversation is over and got_ can be read without a lock. The empty
  // thread put in its place keeps the destructor's join valid, as joining a thread twice throws.
  std::string got() {
    thread_.join();
    thread_ = std::thread([] {});
    return got_;
  }

 private:
  void serve() {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, client);
    // A client that rejects the certificate makes SSL_accept fail, so no request is read and no
    // greeting is sent.
    if (SSL_accept(ssl) == 1) converse(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(client);
  }

  void converse(SSL* ssl) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, n);
    }
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = request.find(field);
    if (at == std::string::npos) return;
    // Takes the text between the field name and the end of its line. With the field at 100 and the
    // line end at 143, 143 - 100 - 19 leaves the 24 characters of the key.
    std::string key = request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
    // The WebSocket handshake proof: the key with this fixed suffix is hashed with SHA-1 and sent
    // back in base64. A client that checks it refuses the upgrade on any difference.
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    unsigned int digest_size = 0;
    EVP_Digest(key.data(), key.size(), digest, &digest_size, EVP_sha1(), nullptr);
    // Twenty bytes become 28 base64 characters plus a terminating zero, 29 in all, and that zero
    // lets the buffer be appended as a C string.
    unsigned char accept[32];
    EVP_EncodeBlock(accept, digest, 20);
    std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                         "Sec-WebSocket-Accept: " + reinterpret_cast<char*>(accept) + "\r\n\r\n";
    // A final text frame, unmasked as server frames are. The length goes in a single byte, so the
    // greeting must stay under 126 bytes; "hello over tls" gives 14. It leaves in the same write
    // as the upgrade answer, so the client may read both together and must keep what follows the
    // headers.
    answer += static_cast<char>(0x81);
    answer += static_cast<char>(greeting_.size());
    answer += greeting_;
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));

    // The client's frame: two header bytes, the mask, the masked payload.
    std::string frame;
    // The size test comes first so that frame[1] is read only once it exists. "and back" has 8
    // bytes, so the loop ends at 14. Only payloads up to 125 bytes fit this length form.
    while (frame.size() < 6 || frame.size() < 6 + static_cast<std::size_t>(frame[1] & 0x7f)) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      frame.append(buffer, n);
    }
    // The mask is at offsets 2 to 5 and repeats every four bytes: payload byte 5 is frame[11] ^
    // frame[3].
    for (std::size_t i = 0; i < static_cast<std::size_t>(frame[1] & 0x7f); ++i) got_ += frame[6 + i] ^ frame[2 + i % 4];
  }

  std::string greeting_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::string got_;
  std::thread thread_;
};

// A self-signed certificate for 127.0.0.1 and its key.
struct SelfSigned {
  // Declared before the two paths because members are initialised in order and both are built from
  // it.
  quorvel::testing::TempDir dir{"wss"};
  std::string cert = dir.path() / "cert.pem";
  std::string key = dir.path() / "key.pem";
  // Runs the openssl command, which must be installed. The address goes into subjectAltName
  // because the client connects by IP, and -nodes leaves the key without a passphrase so the
  // server can load it unattended.
  bool made() const {
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
    return std::system(make.c_str()) == 0;
  }
};

TEST(WebSocketTlsTest, AWssConnectionToATrustedServerCarriesFramesBothWays) {
  SelfSigned pair;
  ASSERT_TRUE(pair.made());
  const std::string& cert = pair.cert;
  const std::string& key = pair.key;
  // The client trusts the default paths, which OpenSSL takes from here.
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  TlsWebSocketServer server(cert, key, "hello over tls");
  ASSERT_TRUE(server.ok());

  // The variable is removed straight after connecting, before an assertion can return, so later
  // tests do not accept this certificate by accident.
  auto ws = WebSocket::connect(server.url(), {.connect_timeout = 10s});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(ws) << ws.error().message;
  auto first = ws->receive({.stall = 10s});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->type, Message::Type::Text);
  EXPECT_EQ(first->data, "hello over tls");
  ASSERT_TRUE(ws->send_text("and back"));
  EXPECT_EQ(server.got(), "and back");
}

TEST(WebSocketTlsTest, AnUntrustedCertificateFailsWithoutAnHttpStatus) {
  SelfSigned pair;
  ASSERT_TRUE(pair.made());
  TlsWebSocketServer server(pair.cert, pair.key, "never read");
  ASSERT_TRUE(server.ok());
  // SSL_CERT_FILE is not set here, so the self-signed certificate has no matching root and
  // verification ends the connection.
  auto ws = WebSocket::connect(server.url(), {.connect_timeout = 10s});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, ErrorKind::Connect);
  EXPECT_NE(ws.error().message.find("certificate verify failed"), std::string::npos) << ws.error().message;
  // The handshake never reached HTTP.
  EXPECT_EQ(ws.error().message.find("HTTP"), std::string::npos) << ws.error().message;
}

}  // namespace
}  // namespace quorvel::net
