#include "framework/ipc_server.h"

#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "framework/http_text.h"
#include "framework/ipc_connection.h"
#include "platform/atomic_file.h"

namespace quorvel::framework {

using namespace ipc;

namespace {

constexpr const char* kHost = "127.0.0.1";

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

}  // namespace

Result<std::uint16_t> ipc_port_from_environment() {
  const char* value = std::getenv(kIpcPortVariable);
  if (!value || !*value) return 0;
  std::string_view text = value;
  auto port = ascii::parse_u64(text);
  if (!port || *port > 65535)
    return Errf("{} must be a port number from 0 to 65535, not \"{}\"", kIpcPortVariable, text);
  return static_cast<std::uint16_t>(*port);
}

namespace ipc {

bool Core::authorised(std::optional<std::string_view> authorization) const {
  if (!authorization) return false;
  std::string_view header = *authorization;
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() != kBearer.size() + token.size() || !header.starts_with(kBearer)) return false;
  return sodium_memcmp(header.data() + kBearer.size(), token.data(), token.size()) == 0;
}

bool Core::origin_allowed(std::string_view request_origin) const {
  if (request_origin.empty() || request_origin == origin) return true;
  return std::find(options.extra_origins.begin(), options.extra_origins.end(), request_origin) !=
         options.extra_origins.end();
}

bool Core::inside_asset_roots(const std::filesystem::path& file) const {
  for (const auto& root : options.asset_roots) {
    std::error_code ec;
    auto real_root = std::filesystem::canonical(root, ec);
    if (ec) continue;
    auto [r, f] = std::mismatch(real_root.begin(), real_root.end(), file.begin(), file.end());
    if (r == real_root.end() && f != file.end()) return true;
  }
  return false;
}

void Core::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      // The silent connections' short time-out gives descriptors back.
      accept_warning.warn(options.limits.warning_interval, "Failed to accept an IPC connection: {}", ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](error_code wait) {
        if (!wait && !stopping) accept();
      });
      return;
    }
    if (connections.size() >= options.limits.max_connections) {
      // Holding a connection needs no token: whoever has not presented it
      // yet gives way, so that such connections cannot shut out the pages.
      if (untrusted.empty()) {
        error_code ignored;
        socket.close(ignored);
        slots_warning.warn(options.limits.warning_interval,
                           "All {} IPC connection slots are taken by connections with the token: closed a new one",
                           options.limits.max_connections);
        return accept();
      }
      slots_warning.warn(options.limits.warning_interval,
                         "All {} IPC connection slots are taken: closed the oldest connection without the token",
                         options.limits.max_connections);
      auto oldest = connections.find(*untrusted.begin());
      if (oldest == connections.end()) {
        untrusted.erase(untrusted.begin());
      } else {
        auto evicted = oldest->second;  // kept alive across its own removal
        evicted->abort();
      }
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::uint64_t id = next_id++;
    auto connection = std::make_shared<Connection>(*this, id, std::move(socket));
    connections.emplace(id, connection);
    untrusted.insert(id);
    connection->start();
    accept();
  });
}

void Core::post_reply(std::uint64_t id, InvokeReply reply) {
  if (io.get_executor().running_in_this_thread()) {
    // Given on the I/O thread (a command run where its request was read):
    // written now, with no wake-up. A connection answers one request at a
    // time, so nothing of it runs after the delivery that led here.
    auto it = connections.find(id);
    if (it != connections.end()) it->second->answer(std::move(reply));
    return;
  }
  bool ring = false;
  {
    std::lock_guard lock(inbox_mutex);
    inbox.emplace_back(id, std::move(reply));
    ring = !std::exchange(rung, true);
  }
  if (ring) {
    std::uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable anyway.
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
}

void Core::watch_inbox() {
  wake.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec || stopping) return;
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(wake.native_handle(), &count, sizeof count);
    answer_inbox();
    watch_inbox();
  });
}

void Core::answer_inbox() {
  {
    std::lock_guard lock(inbox_mutex);
    taken.swap(inbox);
    rung = false;
  }
  for (auto& [id, reply] : taken) {
    auto it = connections.find(id);
    if (it != connections.end()) it->second->answer(std::move(reply));
  }
  taken.clear();
}

void Core::shutdown() {
  // Replies given before the stop still go out (a command that ends the
  // program answers first), as they would had the I/O thread seen them first.
  answer_inbox();
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  wake.cancel(ignored);  // closed with the core: a late reply may still ring it
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [id, c] : connections) open.push_back(c);
  for (auto& c : open) c->abort();
  connections.clear();
}

}  // namespace ipc

struct IpcServer::Impl {
  std::shared_ptr<Core> core;
  std::thread io_thread;
  std::uint16_t port = 0;

  std::filesystem::path info_path() const { return core->options.data_dir / kIpcInfoFile; }
};

IpcServer::IpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<IpcServer>> IpcServer::start(IpcServerOptions options, Deliver deliver,
                                                    std::shared_ptr<boost::asio::io_context> shared) {
  if (sodium_init() < 0) return Err("Failed to start the IPC server: libsodium did not initialise");
  auto impl = std::make_unique<Impl>();
  const bool own_thread = !shared;
  impl->core = std::make_shared<Core>(own_thread ? std::make_shared<asio::io_context>(1) : std::move(shared));
  Core& core = *impl->core;
  core.options = std::move(options);
  core.deliver = std::move(deliver);
  core.token = random_token();

  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0)
    return Errf("Failed to start the IPC server: cannot make its wake-up descriptor: {}", std::strerror(errno));
  core.wake.assign(wake_fd);
  core.wake_fd = wake_fd;

  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4(kHost), core.options.port);
  core.acceptor.open(endpoint.protocol(), ec);
  if (!ec) core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core.acceptor.bind(endpoint, ec);
  if (!ec) core.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Errf("Failed to start the IPC server: cannot listen on {}:{}: {}", kHost, core.options.port,
                ec.message());
  impl->port = core.acceptor.local_endpoint().port();
  core.origin = quorvel::format("http://{}:{}", kHost, impl->port);

  std::string info = quorvel::format(R"({{"url":"{}","token":"{}"}})", core.origin, core.token);
  // The token in it is a secret: the file is readable by the user only. It
  // is written anew at each start and removed at exit, so it is not flushed
  // to disk (two fsyncs, milliseconds before the first answer): the rename
  // still shows a client the whole file or none.
  if (auto written = platform::write_transient_file_atomically(impl->info_path(), info, 0600); !written)
    return Errf("Failed to start the IPC server: Failed to write {}: {}", impl->info_path().string(),
                written.error());
  core.watch_inbox();
  core.accept();
  if (own_thread) {
    try {
      impl->io_thread = std::thread([&core] { core.io.run(); });
    } catch (const std::system_error& e) {
      std::error_code removed;
      std::filesystem::remove(impl->info_path(), removed);
      return Errf("Failed to start the IPC server: cannot start its thread: {}", e.what());
    }
  }
  log::info(kIpcServerTarget, "IPC server listening on {}", core.origin);
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(impl)));
}

void IpcServer::serve_on_own_thread() {
  if (impl_->io_thread.joinable()) return;
  Core* core = impl_->core.get();
  try {
    impl_->io_thread = std::thread([core] {
      auto work = asio::make_work_guard(core->io);
      core->io.run();
    });
  } catch (const std::system_error& e) {
    // Served no more; the stop below still answers what was given.
    log::warn(kIpcServerTarget, "Cannot start the IPC server's own thread: {}", e.what());
  }
}

IpcServer::~IpcServer() {
  Core* core = impl_->core.get();
  if (impl_->io_thread.joinable()) {
    asio::post(core->io, [core] {
      core->shutdown();
      core->io.stop();
    });
    impl_->io_thread.join();
  } else {
    // A shared context that nobody runs now (its loop has ended, or never
    // ran): the stop runs here.
    core->shutdown();
  }
  // What the stop cancelled still refers to the core; it runs now, and
  // returns at once, as a shared context outlives the core.
  core->io.restart();
  core->io.poll();
  std::error_code ec;
  std::filesystem::remove(impl_->info_path(), ec);
}

void IpcServer::publish(const std::string& event, const std::string& payload_json) {
  Core* core = impl_->core.get();
  if (core->event_streams.load() == 0) return;
  auto frame =
      std::make_shared<const std::string>(http_text::chunk(http_text::event_frame(event, payload_json)));
  asio::post(core->io, [core, frame] {
    // A push may drop its connection, so not while walking the table.
    std::vector<std::shared_ptr<Connection>> streams;
    for (auto& [id, c] : core->connections)
      if (c->is_event_stream()) streams.push_back(c);
    for (auto& c : streams) c->push_event(frame);
  });
}

std::uint16_t IpcServer::port() const { return impl_->port; }
std::string IpcServer::url() const { return impl_->core->origin; }
const std::string& IpcServer::token() const { return impl_->core->token; }
std::filesystem::path IpcServer::info_file() const { return impl_->info_path(); }

}  // namespace quorvel::framework
