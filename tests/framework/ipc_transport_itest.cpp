// The IPC transport as a hostile or careless local client meets it: raw
// sockets, so every byte on the wire is the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <cstring>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/runtime.h"
#include "framework/app.h"
#include "framework/app_harness.h"
#include "framework/ipc_server.h"
#include "framework/single_instance.h"
#include "json/json.h"
#include "support/full_runtime.h"

namespace quorvel::framework {
namespace {

using namespace std::chrono_literals;
using quorvel::framework::testing::RunningApp;
using ::testing::HasSubstr;

// One parsed reply. The head keeps the line end of its last field, because field() reads a value
// up to the next line end.
struct Reply {
  int status = 0;
  std::string head;  // status line and fields, lower-cased names kept as sent
  std::string body;
  std::string field(const std::string& name) const {
    // The match starts at a line end, so a name inside another field's value is not taken for a
    // field. The case must be as sent, and an absent field gives "". The 4 added below covers CR,
    // LF, the colon and the space.
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// One TCP connection to the server; reads are bounded by `limit`.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect(), because the receive window offered to the server is worked out when
    // the connection is made. 0 keeps the system's default size.
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }

  // Goes on after partial writes until everything is handed to the kernel. MSG_NOSIGNAL turns a
  // connection closed by the server into a false result; without it SIGPIPE would end the test
  // process.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes until `until` is buffered; false on time-out or close.
  bool fill(std::size_t until, std::chrono::milliseconds limit = 10s) {
    auto deadline = runtime::Clock::now() + limit;
    // Counts bytes already buffered too, so it may return without reading. Anything beyond the
    // requested size stays in the buffer for the next reply.
    while (buffer_.size() < until)
      if (receive(deadline) <= 0) return false;
    return true;
  }

  // The next reply (Content-Length framing, as the server sends replies).
  std::optional<Reply> reply(std::chrono::milliseconds limit = 10s) {
    // One deadline covers head and body together: each fill() gets only the time that is left, so
    // a slow reply cannot stretch the limit.
    auto deadline = runtime::Clock::now() + limit;
    std::size_t end;
    // Asks for at least one byte more each round, until the blank line that ends the head has
    // arrived.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(buffer_.size() + 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now())))
        return std::nullopt;
    Reply r;
    r.head = buffer_.substr(0, end + 2);
    // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9.
    r.status = std::stoi(r.head.substr(9, 3));
    buffer_.erase(0, end + 4);
    // A 100 is an interim reply without a body. The final reply follows on the same connection and
    // is read by the next call.
    if (r.status == 100) return r;
    // Without a Content-Length the body is taken as empty. The bytes after the body are left in
    // place, which lets pipelined replies be read one by one.
    std::size_t length = r.field("Content-Length").empty() ? 0 : std::stoul(r.field("Content-Length"));
    if (!fill(length, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now())))
      return std::nullopt;
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  // Whether the server closed the connection (reading, and dropping, what
  // is still in flight) within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit = 10s) {
    auto deadline = runtime::Clock::now() + limit;
    for (;;) {
      auto n = receive(deadline);
      // Tested before the general check, since the time-out value is negative too and would
      // otherwise count as a close. A reset by the server does count as closed.
      if (n == kTimedOut) return false;
      if (n <= 0) return true;
      // Replies not yet read are lost here, so a test reads the ones it needs before asking.
      buffer_.clear();
    }
  }

 private:
  // Has to differ from 0 and -1, which receive() uses for the end of the stream and for an error.
  static constexpr ssize_t kTimedOut = -2;

  // One read into the buffer: its size, 0 at the end, -1 on an error.
  ssize_t receive(runtime::Clock::time_point deadline) {
    // Once the time is up this reports a time-out without reading, even if data is waiting. A
    // failing poll is reported the same way.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return kTimedOut;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
    return n < 0 ? -1 : n;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet handed out, kept from one call to the next.
  std::string buffer_;
};

constexpr std::uint64_t kBodyLimit = 1024;

class TransportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_dir("transport") / "ai.vindrel.quorvel";
    auto config = testing::test_config(dir_);
    // The limits are small so that a test can pass them cheaply: a 2048-byte body against 1024,
    // 8000 bytes of padding against 4096 of header, and 400 connections, which one test fills
    // completely.
    config.ipc_limits.max_body_bytes = kBodyLimit;
    config.ipc_limits.max_header_bytes = 4096;
    config.ipc_limits.max_event_backlog_bytes = 64 * 1024;
    config.ipc_limits.max_connections = 400;
    auto app = Builder()
                   .invoke_handler([this](Invoke inv) { return dispatch(std::move(inv)); })
                   .build(std::move(config));
    ASSERT_TRUE(app) << app.error();
    app_.emplace(app->handle());
    running_ = std::make_unique<RunningApp>(std::move(*app));
    std::ifstream in(dir_ / "ipc.json");
    std::stringstream text;
    text << in.rdbuf();
    auto info = json::parse(text.str());
    ASSERT_TRUE(info) << info.error();
    token_ = info->as_object().find("token")->as_string();
    port_ = static_cast<std::uint16_t>(std::stoi(info->as_object().find("url")->as_string().substr(17)));
  }

  // Returns whether the command is known. "wait" answers later from a runtime task, the others
  // before this returns, and count_ shows which requests got as far as running.
  bool dispatch(Invoke inv) {
    const std::string& c = inv.command;
    if (c == "echo") return inv.reply.resolve_value(inv.payload.json), true;
    if (c == "count") return ++count_, inv.reply.resolve("null"), true;
    if (c == "wait") {  // payload: milliseconds
      runtime::spawn([inv = std::move(inv)] {
        runtime::sleep_for(std::chrono::milliseconds(inv.payload.json.as_u64()));
        inv.reply.resolve_value(inv.payload.json);
      });
      return true;
    }
    if (c == "emit") {
      auto status = app_->emit_value("test-event", inv.payload.json);
      status ? inv.reply.resolve("null") : inv.reply.reject(status.error());
      return true;
    }
    return false;
  }

  // A request head with the token (unless `token` is false).
  std::string post(const std::string& command, const std::string& body, const std::string& extra = "",
                   bool token = true) const {
    std::string head = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (token) head += "Authorization: Bearer " + token_ + "\r\n";
    // An empty body gets no length field, so a test can announce a length of its own through the
    // extra fields and send the body later.
    if (!body.empty()) head += quorvel::format("Content-Length: {}\r\n", body.size());
    return head + extra + "\r\n" + body;
  }

  std::filesystem::path dir_;
  std::optional<AppHandle> app_;
  std::unique_ptr<RunningApp> running_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::atomic<int> count_{0};
};

// Each head is sent alone; the client waits for the reply before it would
// send a single byte of the body it announced.
TEST_F(TransportFixture, RequestsAreJudgedByTheirHeadBeforeTheBody) {
  std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  std::string big_header = "X-Padding: " + std::string(8000, 'x') + "\r\n";
  // The last member says whether the server has to close after replying. If it refuses a request
  // whose announced body has not been read, those bytes would otherwise be taken for the next
  // request; a refused GET without a body keeps its connection. The chunked row does send its
  // body: 800 in hexadecimal is 2048 bytes.
  struct Case {
    std::string name, head;
    int status;
    std::string body;
    bool closes;
  } cases[] = {
      {"no token, 1 GiB body", "POST /ipc/count HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", 401,
       R"("missing or wrong IPC token")", true},
      {"body over the limit", "POST /ipc/count HTTP/1.1\r\n" + auth + "Content-Length: 2048\r\n\r\n", 413,
       R"("request body of 2048 bytes exceeds the limit of 1024 bytes")", true},
      {"chunked body over the limit",
       "POST /ipc/count HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, ' ') +
           "\r\n0\r\n\r\n",
       413, R"("request body exceeds the limit of 1024 bytes")", true},
      {"gzip body", "POST /ipc/count HTTP/1.1\r\n" + auth + "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\n",
       415, R"("content encoding \"gzip\" is not supported")", true},
      {"foreign origin", "POST /ipc/count HTTP/1.1\r\n" + auth + "Origin: http://evil.example\r\nContent-Length: 1073741824\r\n\r\n",
       400, R"("Command count not allowed by ACL")", true},
      {"huge header", "POST /ipc/count HTTP/1.1\r\n" + auth + big_header + "\r\n", 431, "", true},
      {"no token on the event stream", "GET /events HTTP/1.1\r\n\r\n", 401, R"("missing or wrong IPC token")", false},
      {"no Content-Length is an empty body", "POST /ipc/echo HTTP/1.1\r\n" + auth + "\r\n", 200, "{}", false},
      {"malformed head", "POST /ipc/count HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, "", true},
  };
  for (auto& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.head)) << c.name;
    auto reply = client.reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body) << c.name;
    }
    // A connection expected to close gets 5 seconds to do so. One expected to stay open is watched
    // for only 300 ms, as that time is always spent in full.
    EXPECT_EQ(client.closed_by_server(c.closes ? 5000ms : 300ms), c.closes) << c.name;
  }
  EXPECT_EQ(count_, 0);
}

TEST_F(TransportFixture, ContinueIsSentOnlyAfterTheHeadPassed) {
  RawClient refused(port_);
  // No token is sent, so the answer must be the final 401 and not a 100 that would invite the
  // body.
  ASSERT_TRUE(refused.send("POST /ipc/echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n"));
  auto first = refused.reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);

  RawClient client(port_);
  // The body argument is empty, so the only length in the head is the 7 given here, which is the
  // size of the {"a":1} sent after the 100.
  ASSERT_TRUE(client.send(post("echo", "", "Expect: 100-continue\r\nContent-Length: 7\r\n")));
  auto go_on = client.reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(client.send(R"({"a":1})"));
  auto answer = client.reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"a":1})");
}

// Pipelined requests are answered in their order, whatever order their
// commands finish in; then the connection serves more.
TEST_F(TransportFixture, PipelinedAndKeptAliveRequestsAreAnsweredInOrder) {
  RawClient client(port_);
  // All four requests leave in one write. The second would be done after 10 ms and the first only
  // after 300, yet the replies must come as 300, 10, [1] and the error.
  ASSERT_TRUE(client.send(post("wait", "300") + post("wait", "10") + post("echo", "[1]") + post("nope", "")));
  std::vector<std::pair<int, std::string>> got;
  for (int i = 0; i < 4; ++i) {
    auto r = client.reply();
    ASSERT_TRUE(r) << i;
    got.emplace_back(r->status, r->body);
  }
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair<int, std::string>{200, "300"}, std::pair<int, std::string>{200, "10"},
                                          std::pair<int, std::string>{200, "[1]"},
                                          std::pair<int, std::string>{400, R"("Command nope not found")"}));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client.send(post("count", "")));
    auto r = client.reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    // No Connection field means that the connection stays open, which the next round relies on.
    EXPECT_EQ(r->field("Connection"), "");
  }
  EXPECT_EQ(count_, 20);
  ASSERT_TRUE(client.send(post("count", "", "Connection: close\r\n")));
  auto last = client.reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->field("Connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(TransportFixture, RangesFollowTheFileSize) {
  std::string content;
  // Repeating the alphabet makes a body that is shifted by a few bytes differ from the expected
  // one. In the table, 990-5000 is cut to 990-999, the last ten bytes.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  { std::ofstream(dir_ / "audio.mp4", std::ios::binary) << content; }
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=2000000-", 416, "bytes */1000", "Range Not Satisfiable"},
      {"bytes=1000-1000", 416, "bytes */1000", "Range Not Satisfiable"},
      {"bytes=-0", 416, "bytes */1000", "Range Not Satisfiable"},
      {"bytes=990-5000", 206, "bytes 990-999/1000", content.substr(990)},
      {"bytes=990-", 206, "bytes 990-999/1000", content.substr(990)},
      {"bytes=-10", 206, "bytes 990-999/1000", content.substr(990)},
      {"bytes=-5000", 206, "bytes 0-999/1000", content},
      {"bytes=3-3", 206, "bytes 3-3/1000", content.substr(3, 1)},
      {"bytes=5-2", 200, "", content},         // malformed: ignored
      {"bytes=1-2,5-6", 200, "", content},     // several parts: served whole
      {"", 200, "", content},
  };
  RawClient client(port_);  // one connection for all: each reply keeps it usable
  for (auto& c : cases) {
    std::string head = "GET /asset/" + (dir_ / "audio.mp4").string() + " HTTP/1.1\r\nAuthorization: Bearer " + token_ + "\r\n";
    if (!c.range.empty()) head += "Range: " + c.range + "\r\n";
    ASSERT_TRUE(client.send(head + "\r\n")) << c.range;
    auto r = client.reply();
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    // An absent field reads as "", so the rows answered with 200 also check that no Content-Range
    // was sent.
    EXPECT_EQ(r->field("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r->body, c.body) << c.range;
  }
}

// An /events client that never reads is dropped once its backlog passes the
// limit; meanwhile every other request is answered.
TEST_F(TransportFixture, AnEventStreamThatDoesNotReadIsDropped) {
  // With a small receive buffer the kernel takes in little for this client, so unsent events soon
  // pile up on the server's side.
  RawClient stalled(port_, 4096);
  ASSERT_TRUE(stalled.send("GET /events HTTP/1.1\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
  // The first byte of the reply proves that the stream is open; events emitted earlier would not
  // count towards its backlog.
  ASSERT_TRUE(stalled.fill(1));  // the stream is open
  // With its quotes the payload has 1002 bytes, so once the socket buffers are full about 65
  // unsent events reach the 64 KiB backlog limit.
  std::string payload = "\"" + std::string(1000, 'y') + "\"";
  RawClient caller(port_);
  bool dropped = false;
  for (int i = 0; i < 5000 && !dropped; ++i) {
    ASSERT_TRUE(caller.send(post("emit", payload)));
    auto r = caller.reply();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
    // Checked only every 50th round, because the check itself reads from the stalled connection
    // and so gives the server room to send.
    if (i % 50 == 49) dropped = stalled.closed_by_server(1ms);
  }
  EXPECT_TRUE(dropped || stalled.closed_by_server(5000ms));
  ASSERT_TRUE(caller.send(post("echo", "[2]")));
  auto after = caller.reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "[2]");
}

TEST_F(TransportFixture, ManyConnectionsAtOnceAreAllAnswered) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // Every request is sent before the first reply is read, so 300 connections are open at the
    // same time.
    ASSERT_TRUE(clients.back()->send(post("count", ""))) << i;
  }
  int answered = 0;
  for (auto& c : clients) {
    auto r = c->reply();
    answered += r && r->status == 200;
  }
  EXPECT_EQ(answered, 300);
  EXPECT_EQ(count_, 300);

  // Past the limit, with every slot held by a caller that presented the
  // token, a connection is closed at once, not left waiting. (A silent one
  // in a slot would give its place to the newcomer instead.)
  for (int i = 0; i < 100; ++i) {
    // Together with the 300 still held open, these 100 bring the count to the configured 400, so
    // the next connection is one too many.
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send(post("count", ""))) << i;
    auto r = clients.back()->reply();
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  RawClient extra(port_);
  ASSERT_TRUE(extra.send(post("count", "")));
  EXPECT_TRUE(extra.closed_by_server(5000ms));
  // Destroying the clients closes their sockets, which gives the slots back.
  clients.clear();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {  // the server notices the closes on its own time
    RawClient later(port_);
    // An attempt may still be closed without a reply while the old slots are being released, so a
    // failure leads to another try and not to a failed test.
    auto r = later.send(post("count", "")) ? later.reply() : std::nullopt;
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// With every worker busy and no room for another, a task command is
// answered 503 and the program goes on.
TEST_F(TransportFixture, ACommandWhoseTaskCannotStartGets503) {
  RawClient client(port_);
  // Declared outside the block so that the refusal outlives the full runtime. The second "wait" is
  // sent only after the block has ended and there is room for a worker again.
  decltype(client.reply()) refused;
  {
    quorvel::testing::FullRuntime full;
    ASSERT_TRUE(client.send(post("wait", "1")));
    refused = client.reply();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_THAT(refused->body, HasSubstr("Command wait was not started: cannot start a worker thread: the limit of"));
  // Sent on the same connection, which shows that the 503 did not cost the client its connection.
  ASSERT_TRUE(client.send(post("wait", "1")));
  auto later = client.reply();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST(SingleInstanceTransport, ATricklingPeerDoesNotBlockASecondLaunch) {
  auto dir = testing::fresh_dir("trickle");
  auto socket = dir / "instance.sock";
  auto [tx, rx] = runtime::channel<LaunchRequest>();
  // The 300 ms given here is well below the 5 seconds polled for at the end, so a stalled peer
  // that is still connected by then is a failure.
  auto listener = InstanceListener::bind(socket, [tx = tx](LaunchRequest r) { tx.send(std::move(r)); }, 300ms);
  ASSERT_TRUE(listener) << listener.error();

  int trickler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(::connect(trickler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(trickler, "QV", 2, MSG_NOSIGNAL), 2);  // and nothing more

  // The first peer is still connected and silent at this point, so the listener has to take this
  // second connection alongside it.
  auto forwarded = forward_to_running_instance(socket, {{"quorvel", "second"}, "/here"});
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_TRUE(*forwarded);
  auto got = rx.recv_for(5s);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->args, ::testing::ElementsAre("quorvel", "second"));

  // The stalled peer is let go once its time is up.
  pollfd p{trickler, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  // A read of 0 bytes is an orderly close by the listener, not data and not a reset.
  EXPECT_EQ(::recv(trickler, &byte, 1, 0), 0);
  ::close(trickler);
}


// Replies that come on the I/O thread itself, at once from another thread,
// and after the I/O thread went to sleep are all written, in order.
TEST(IpcReplyPath, RepliesAreWrittenWheneverTheyCome) {
  const std::chrono::microseconds delays[] = {0us, 5us, 60us, 95us, 100us, 105us, 180us, 400us, 3000us};
  struct Pending {
    ReplyChannel reply;
    std::string body;
    runtime::Clock::time_point due;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Pending> pending;
  bool done = false;
  std::atomic<std::size_t> delivered{0};
  // One thread answers each request once its delay is up.
  std::thread replier([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return done || !pending.empty(); });
      // Woken with nothing pending, the thread can only have been told to stop. While entries
      // remain it goes on answering them, even after done is set.
      if (pending.empty()) return;
      Pending p = std::move(pending.front());
      pending.pop_front();
      // The lock is released while waiting for the due time, so the handler can queue further
      // requests meanwhile. The wait yields and does not sleep, since a sleep could overshoot a
      // delay of a few microseconds.
      lock.unlock();
      while (runtime::Clock::now() < p.due) std::this_thread::yield();
      p.reply.resolve(p.body);
      lock.lock();
    }
  });

  IpcServerOptions options;
  options.data_dir = testing::fresh_dir("reply-poll");
  auto server = IpcServer::start(std::move(options), [&](Invoke inv) {
    auto n = delivered++;
    auto delay = delays[n % std::size(delays)];
    // With nine delays this holds for requests 0, 18, 36 and so on, which are answered inside the
    // handler. Request 9 also has no delay but goes through the other thread, so both ways of
    // replying at once are covered. Dropping the first letter of "n12" leaves "12", which ties
    // each reply to its request.
    if (n % (2 * std::size(delays)) == 0) return (void)inv.reply.resolve(inv.command.substr(1));  // on the I/O thread
    std::lock_guard lock(mutex);
    pending.push_back({inv.reply, inv.command.substr(1), runtime::Clock::now() + delay});
    cv.notify_one();
  });
  ASSERT_TRUE(server) << server.error();
  auto request = [&](int i) {
    return quorvel::format("POST /ipc/n{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", i,
                           (*server)->token());
  };

  RawClient client((*server)->port());
  ASSERT_TRUE(client.connected());
  // Each request waits for its reply before the next is sent, so here the I/O thread has one reply
  // at a time to write and may go idle before it comes.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(client.send(request(i)));
    auto r = client.reply();
    ASSERT_TRUE(r) << "request " << i << " got no reply";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(i));
  }
  // Pipelined: several replies in flight at once.
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += request(i);
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < 40; ++i) {
    auto r = client.reply();
    ASSERT_TRUE(r) << "pipelined request " << i << " got no reply";
    EXPECT_EQ(r->body, std::to_string(i));
  }

  // The server goes first, so no handler can queue another entry once done is set. The replier is
  // joined before the mutex and the queue it uses are destroyed.
  server->reset();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_one();
  replier.join();
}

// An application built but not yet run serves nobody: what it
// emits must not pile up in the queue of the I/O it shares with its loop.
TEST(IpcEvents, WithoutAStreamAnEventIsNotQueuedForTheIoThread) {
  IpcServerOptions options;
  options.data_dir = testing::fresh_dir("no-stream-events");
  // No thread runs this context, so anything the server posts to it stays queued until the test
  // polls.
  auto io = std::make_shared<boost::asio::io_context>();
  auto server = IpcServer::start(std::move(options), [](Invoke) {}, io);
  ASSERT_TRUE(server) << server.error();
  io->poll();  // whatever the start itself left ready
  for (int i = 0; i < 1000; ++i) (*server)->publish("transcript-update", R"({"text":"a sentence"})");
  // poll() returns the number of handlers it ran. One queued handler for each published event
  // would make this 1000.
  EXPECT_EQ(io->poll(), 0u);
}

}  // namespace
}  // namespace quorvel::framework
