/*
 * Passes a later launch's arguments and working directory to the process that already listens on a
 * Unix-domain socket. The plugin's setup first calls forward_to_running_instance and exits when
 * that succeeds; otherwise InstanceListener::bind takes the socket and starts a thread in
 * Impl::serve. That thread polls the listening socket, a wake pipe and the connected peers, and
 * gathers each peer's bytes until the peer shuts down its sending side. The message is then
 * decoded, acknowledged with one byte and given to on_launch.
 */
#include "framework/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"

namespace quorvel::framework {
namespace {

constexpr const char* kSingleInstanceTarget = "quorvel::framework::single_instance";
constexpr char kMagic[4] = {'Q', 'V', 'L', '1'};
constexpr char kAck = 'K';
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutSeconds = 5;

// Message: magic, u32 argument count, each argument and then the working
// directory as u32 length + bytes (lengths little-endian).
void put_u32(std::string& out, std::uint32_t v) {
  // The lowest byte goes first whatever the host's byte order: 258 (0x102) is written as 02 01 00
  // 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The arguments {"app"} and the directory "/" give 4 + 4 + (4 + 3) + (4 + 1) = 20 bytes.
std::string encode(const LaunchRequest& request) {
  std::string out(kMagic, sizeof kMagic);
  put_u32(out, static_cast<std::uint32_t>(request.args.size()));
  for (auto& a : request.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(request.cwd.size()));
  out += request.cwd;
  return out;
}

// Consumes a message from the front; a read answers false when too little is left. It holds only a
// view, so the bytes must outlive it. A failed text() may already have consumed the length, so
// callers give up at the first false.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u32(std::uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended over the
    // higher bits.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(data_[i])) << (8 * i);
    data_.remove_prefix(4);
    return true;
  }
  bool text(std::string& s) {
    std::uint32_t n;
    if (!u32(n) || data_.size() < n) return false;
    s.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool magic() {
    if (data_.size() < sizeof kMagic || data_.substr(0, sizeof kMagic) != std::string_view(kMagic, 4))
      return false;
    data_.remove_prefix(sizeof kMagic);
    return true;
  }
  bool at_end() const { return data_.empty(); }

 private:
  std::string_view data_;
};

std::optional<LaunchRequest> decode(std::string_view data) {
  Reader r(data);
  LaunchRequest request;
  std::uint32_t count;
  if (!r.magic() || !r.u32(count)) return std::nullopt;
  // The count is the peer's claim, so nothing is reserved from it; one that is too large ends at
  // the first text() that finds no data.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string a;
    if (!r.text(a)) return std::nullopt;
    request.args.push_back(std::move(a));
  }
  // Bytes left over after the working directory make the whole message invalid.
  if (!r.text(request.cwd) || !r.at_end()) return std::nullopt;
  return request;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating zero must fit too, so a path exactly as long as sun_path is refused, as is an
  // empty one.
  if (p.empty() || p.size() >= sizeof addr.sun_path)
    return Errf("single-instance socket path is too long: {}", p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  // The limit applies to each send or receive, not to the whole exchange. It keeps a launch from
  // waiting forever for the acknowledgement of an instance that hangs.
  timeval tv{kPeerTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE that would end
    // the process. A send may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so they do not depend on what the peer writes. A failed
  // query counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool something_listens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The probe sends nothing, so a live listener sees an empty message and drops it as malformed.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string current_dir() {
  // With the error code, a working directory that was deleted gives an empty string instead of an
  // exception.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::filesystem::path single_instance_socket_path(const AppConfig& config) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir && *runtime_dir)
    return std::filesystem::path(runtime_dir) / (config.identifier + ".sock");
  return config.app_data_dir / kSingleInstanceSocketFile;
}

Result<bool> forward_to_running_instance(const std::filesystem::path& socket,
                                         const LaunchRequest& request) {
  auto addr = TRY(socket_address(socket));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errf("Failed to create a socket: {}", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    // No socket file, or one that nobody listens on, means that this is the first instance; other
    // failures are reported as errors.
    if (err == ENOENT || err == ECONNREFUSED) return false;
    return Errf("Failed to reach the running instance: {}", std::strerror(err));
  }
  set_timeouts(fd);
  // The shutdown marks the end of the message. The listener decodes only at end of stream, so
  // without it both sides would wait until a timeout.
  bool sent = write_all(fd, encode(request)) && ::shutdown(fd, SHUT_WR) == 0;
  char ack = 0;
  bool acknowledged = sent && ::recv(fd, &ack, 1, 0) == 1 && ack == kAck;
  ::close(fd);
  if (!acknowledged) return Err("the running instance did not take the launch");
  return true;
}

// State of the listening thread, which alone touches peers while it runs. The destructor here
// closes only leftover peers; InstanceListener closes the listening socket and the pipe after the
// join.
struct InstanceListener::Impl {
  using Clock = std::chrono::steady_clock;
  // A peer whose message is still arriving. Peers are read side by side, so
  // one that stalls delays no other launch.
  struct Peer {
    int fd;
    // Set once on accept and not extended by arriving data, so a peer that trickles bytes is
    // dropped as well.
    Clock::time_point deadline;
    std::string data;
  };

  std::filesystem::path path;
  std::function<void(LaunchRequest)> on_launch;
  std::chrono::milliseconds peer_timeout;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::list<Peer> peers;

  ~Impl() {
    for (auto& p : peers) ::close(p.fd);
  }

  void serve() {
    for (;;) {
      auto now = Clock::now();
      for (auto it = peers.begin(); it != peers.end();) {
        if (it->deadline > now) {
          ++it;
          continue;
        }
        log::warn(kSingleInstanceTarget, "Dropped a launch request that did not arrive within {} ms",
                  peer_timeout.count());
        ::close(it->fd);
        it = peers.erase(it);
      }
      // Slots 0 and 1 are fixed and the peers follow from slot 2 in list order; the loop after
      // poll relies on this to pair them again.
      std::vector<pollfd> fds{{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int timeout = -1;
      for (auto& p : peers) {
        fds.push_back({p.fd, POLLIN, 0});
        // Rounded up: 0.4 ms left becomes 1 ms. Rounding down would give 0, and poll would return
        // at once over and over until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      auto peer = peers.begin();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        // Steps on before the read, because read_from may erase the current peer; iterators to
        // other list elements stay valid.
        auto current = peer++;
        if (fds[i].revents) read_from(current);
      }
      if (fds[0].revents & POLLIN) accept_peer();
    }
  }

  void accept_peer() {
    // Non-blocking, because read_from reads until nothing is left; a blocking socket would hold up
    // the other peers there.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (!peer_is_same_user(fd)) {
      log::warn(kSingleInstanceTarget, "Ignored a launch request from another user");
      ::close(fd);
      return;
    }
    set_timeouts(fd);
    peers.push_back({fd, Clock::now() + peer_timeout, {}});
  }

  // Reads what arrived; the message is whole when the peer shuts down its
  // side.
  void read_from(std::list<Peer>::iterator peer) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer->fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n > 0) {
        peer->data.append(buf, static_cast<std::size_t>(n));
        if (peer->data.size() <= kMaxMessage) continue;
      }
      // Reached at end of stream, on an error or above kMaxMessage; only end of stream means that
      // the message is complete.
      auto request = n == 0 ? decode(peer->data) : std::nullopt;
      if (request) {
        // The peer waits for this byte; it fits in the socket's buffer.
        write_all(peer->fd, std::string_view(&kAck, 1));
      } else {
        log::warn(kSingleInstanceTarget, "Ignored a malformed launch request");
      }
      ::close(peer->fd);
      peers.erase(peer);
      // Called last, so the other launch already has its answer and does not wait for this
      // callback.
      if (request) on_launch(std::move(*request));
      return;
    }
  }
};

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<InstanceListener>> InstanceListener::bind(
    std::filesystem::path socket, std::function<void(LaunchRequest)> on_launch,
    std::chrono::milliseconds peer_timeout) {
  auto addr = TRY(socket_address(socket));
  std::error_code ec;
  // The error is not looked at here; a missing directory makes the bind below fail with its own
  // message.
  std::filesystem::create_directories(socket.parent_path(), ec);
  auto impl = std::make_unique<Impl>();
  impl->path = socket;
  impl->on_launch = std::move(on_launch);
  impl->peer_timeout = peer_timeout;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errf("Failed to create a socket: {}", std::strerror(errno));
  auto try_bind = [&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; };
  bool bound = try_bind();
  if (!bound && errno == EADDRINUSE) {
    // A socket file without a listener is left over from a crash.
    if (!something_listens(addr)) {
      ::unlink(socket.c_str());
      bound = try_bind();
    } else {
      // The probe may have changed errno, which the error text below uses.
      errno = EADDRINUSE;
    }
  }
  // Connections are refused until listen, so the 0600 mode is in place before the first peer can
  // connect.
  if (!bound || ::chmod(socket.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return Errf("Failed to listen on {}: {}", socket.string(), std::strerror(err));
  }
  impl->listen_fd = fd;
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(socket.c_str());
    return Errf("Failed to create a pipe: {}", std::strerror(err));
  }
  // The pointer stays valid when the unique_ptr moves, and the destructor joins the thread before
  // Impl is freed.
  Impl* self = impl.get();
  try {
    impl->thread = std::thread([self] { self->serve(); });
  } catch (const std::system_error& e) {
    ::close(fd);
    ::close(impl->wake[0]);
    ::close(impl->wake[1]);
    ::unlink(socket.c_str());
    return Errf("Failed to start the thread that listens on {}: {}", socket.string(), e.what());
  }
  return std::unique_ptr<InstanceListener>(new InstanceListener(std::move(impl)));
}

InstanceListener::~InstanceListener() {
  // The byte makes poll in serve() return; without it the join below would not end. The thread
  // polls the descriptors, so they are closed only after the join.
  char byte = 0;
  (void)!::write(impl_->wake[1], &byte, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  ::unlink(impl_->path.c_str());
}

Plugin single_instance_plugin(SecondInstanceCallback callback, std::filesystem::path socket,
                              std::chrono::milliseconds peer_timeout) {
  // Shared by both lambdas: setup fills it, and on_exit empties it, which stops the thread.
  auto listener = std::make_shared<std::unique_ptr<InstanceListener>>();
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [listener, callback = std::move(callback), socket, peer_timeout](AppHandle app) -> Status {
    auto path = socket.empty() ? single_instance_socket_path(app.config()) : socket;
    LaunchRequest me{app.config().args, current_dir()};
    auto forwarded = forward_to_running_instance(path, me);
    if (forwarded && *forwarded) {
      log::info(kSingleInstanceTarget, "Handed the launch to the running instance");
      std::exit(0);
    }
    // A failed hand-over does not end the start. The bind below still fails if a listener holds
    // the socket, and setup then returns that error.
    if (!forwarded) log::warn(kSingleInstanceTarget, "{}", forwarded.error());
    *listener = TRY(InstanceListener::bind(path, [app, callback](LaunchRequest request) {
      // The listener calls this on its own thread, so the request is moved into a job for the main
      // thread.
      app.run_on_main_thread([app, callback, request = std::move(request)] {
        if (callback) callback(app, request.args, request.cwd);
      });
    }, peer_timeout));
    return Ok();
  };
  plugin.on_exit = [listener] { listener->reset(); };
  return plugin;
}

}  // namespace quorvel::framework
