#include "framework/ipc_server.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/log.h"
#include "base/runtime.h"
#include "base/runtime_channel.h"
#include "base/unicode.h"
#include "framework/assets.h"
#include "json/json.h"
#include "platform/atomic_file.h"

namespace quorvel::framework {
namespace {

constexpr const char* kTarget = "quorvel::framework::ipc";
constexpr const char* kHost = "127.0.0.1";
// A silent /events stream gets a comment line this often, so a client that
// went away is noticed.
constexpr auto kEventKeepAlive = std::chrono::seconds(15);

struct Event {
  std::string name;
  std::string payload;
};

// SSE frames a value line by line; a payload holding line breaks gets one
// "data:" line per line.
std::string event_frame(const Event& e) {
  std::string frame = "event: " + e.name + "\n";
  std::string_view rest = e.payload;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    frame += "data: ";
    frame += line;
    frame += "\n";
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  frame += "\n";
  return frame;
}

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

// Writes the file next to its final name and moves it over, so a reader
// never sees half of it; mode 0600 from the start.
bool is_octet_stream(const std::string& content_type) {
  std::string_view type = content_type;
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string lower(type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/octet-stream";
}

// Runs each connection as a task of the elastic runtime, so a long command
// or an open event stream never keeps another request waiting. shutdown()
// waits for every connection to end.
class RuntimeTaskQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    auto job = [this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) idle_.notify_all();
    };
    if (!runtime::global().submit(runtime::Job([job](std::stop_token) { job(); }))) job();
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
};

}  // namespace

Result<std::uint16_t> ipc_port_from_environment() {
  const char* value = std::getenv(kIpcPortVariable);
  if (!value || !*value) return 0;
  std::string_view text = value;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535)
    return Errf("{} must be a port number from 0 to 65535, not \"{}\"", kIpcPortVariable, text);
  return static_cast<std::uint16_t>(port);
}

struct IpcServer::Impl {
  IpcServerOptions options;
  Deliver deliver;
  std::string token;
  std::uint16_t port = 0;
  std::string origin;
  httplib::Server server;
  std::thread listener;
  std::stop_source stop;

  std::mutex subscribers_mutex;
  std::list<runtime::Sender<Event>> subscribers;

  std::filesystem::path info_path() const { return options.data_dir / kIpcInfoFile; }

  bool authorised(const httplib::Request& req) const {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.size() != kBearer.size() + token.size() || !header.starts_with(kBearer)) return false;
    return sodium_memcmp(header.data() + kBearer.size(), token.data(), token.size()) == 0;
  }

  bool origin_allowed(const std::string& request_origin) const {
    if (request_origin.empty() || request_origin == origin) return true;
    for (auto& o : options.extra_origins)
      if (o == request_origin) return true;
    return false;
  }

  static void reply_error(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(json::to_text(json::Value(text)), "application/json");
  }

  void handle_invoke(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return reply_error(res, 401, "missing or wrong IPC token");
    std::string command = req.matches[1];
    // Replies name the command in JSON text, which must be UTF-8.
    if (!unicode::is_valid_utf8(command)) return reply_error(res, 400, "Command name is not valid UTF-8");
    Invoke invoke;
    invoke.origin = req.get_header_value("Origin");
    if (!origin_allowed(invoke.origin))
      return reply_error(res, 400, fmt::format("Command {} not allowed by ACL", command));
    if (is_octet_stream(req.get_header_value("Content-Type"))) {
      invoke.payload.kind = InvokePayload::Kind::Bytes;
      invoke.payload.json = nullptr;
      invoke.payload.bytes = req.body;
    } else if (!req.body.empty()) {
      // Parsed here, once: of a repeated key the last occurrence wins.
      auto parsed = json::parse(req.body);
      if (!parsed)
        return reply_error(res, 400, fmt::format("invalid JSON payload for command {}: {}", command, parsed.error()));
      invoke.payload.json = std::move(*parsed);
    }
    auto [reply, answer] = make_reply_channel(command);
    invoke.command = std::move(command);
    invoke.reply = std::move(reply);
    deliver(std::move(invoke));
    auto outcome = answer.recv(stop.get_token());
    if (!outcome) return reply_error(res, 400, "the application is shutting down");
    if (outcome->ok) {
      res.status = 200;
      res.set_content(outcome->body, "application/json");
    } else {
      reply_error(res, 400, outcome->body);
    }
  }

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return reply_error(res, 401, "missing or wrong IPC token");
    auto [tx, rx] = runtime::channel<Event>();
    std::list<runtime::Sender<Event>>::iterator entry;
    {
      std::lock_guard lock(subscribers_mutex);
      subscribers.push_back(std::move(tx));
      entry = std::prev(subscribers.end());
    }
    auto receiver = std::make_shared<runtime::Receiver<Event>>(std::move(rx));
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, receiver](std::size_t, httplib::DataSink& sink) {
          auto next = receiver->recv_for(kEventKeepAlive, stop.get_token());
          if (next) {
            std::string frame = event_frame(*next);
            return sink.write(frame.data(), frame.size());
          }
          if (next.error() == runtime::RecvError::Timeout) {
            constexpr std::string_view kComment = ": keep-alive\n\n";
            return sink.write(kComment.data(), kComment.size());
          }
          sink.done();
          return true;
        },
        [this, entry](bool) {
          std::lock_guard lock(subscribers_mutex);
          subscribers.erase(entry);
        });
  }

  // Whether `file` (already canonical) lies inside one of the asset roots.
  bool inside_asset_roots(const std::filesystem::path& file) const {
    for (const auto& root : options.asset_roots) {
      std::error_code ec;
      auto real_root = std::filesystem::canonical(root, ec);
      if (ec) continue;
      auto [r, f] = std::mismatch(real_root.begin(), real_root.end(), file.begin(), file.end());
      if (r == real_root.end() && f != file.end()) return true;
    }
    return false;
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return reply_error(res, 401, "missing or wrong IPC token");
    res.set_header("Content-Security-Policy", options.content_security_policy);
    res.set_header("X-Content-Type-Options", "nosniff");
    // The path arrives percent-decoded.
    std::filesystem::path requested(req.matches[1].str());
    std::error_code ec;
    auto real = requested.is_absolute() ? std::filesystem::canonical(requested, ec)
                                        : std::filesystem::path();
    if (real.empty() || ec || !std::filesystem::is_regular_file(real, ec)) {
      res.status = 404;
      res.set_content("Not Found", "text/plain; charset=utf-8");
      return;
    }
    if (!inside_asset_roots(real)) {
      log::warn(kTarget, "Refused asset outside the allowed folders: {}", real.string());
      res.status = 403;
      res.set_content("Forbidden", "text/plain; charset=utf-8");
      return;
    }
    auto file = std::make_shared<std::ifstream>(real, std::ios::binary);
    auto size = std::filesystem::file_size(real, ec);
    if (!*file || ec) {
      res.status = 404;
      res.set_content("Not Found", "text/plain; charset=utf-8");
      return;
    }
    // Status left unset: the server answers 200, or 206 for a Range request
    // (audio seeking), which a sized provider lets it serve.
    res.set_content_provider(
        size, std::string(content_type_for(real.string())),
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          char buffer[64 * 1024];
          file->clear();
          file->seekg(static_cast<std::streamoff>(offset));
          std::size_t want = std::min(length, sizeof buffer);
          file->read(buffer, static_cast<std::streamsize>(want));
          auto got = static_cast<std::size_t>(file->gcount());
          if (got == 0) return false;
          return sink.write(buffer, got);
        });
  }

  void handle_page(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy", options.content_security_policy);
    res.set_header("X-Content-Type-Options", "nosniff");
    const Asset* asset = find_asset(req.path);
    if (!asset) {
      res.status = 404;
      res.set_content("Not Found", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_content(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size(),
                    std::string(content_type_for(asset->path)).c_str());
  }
};

IpcServer::IpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<IpcServer>> IpcServer::start(IpcServerOptions options, Deliver deliver) {
  if (sodium_init() < 0) return Err("Failed to start the IPC server: libsodium did not initialise");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->deliver = std::move(deliver);
  impl->token = random_token();

  auto& server = impl->server;
  server.new_task_queue = [] { return new RuntimeTaskQueue(); };
  server.set_keep_alive_timeout(2);
  Impl* self = impl.get();
  server.Post(R"(/ipc/(.*))", [self](const httplib::Request& req, httplib::Response& res) {
    self->handle_invoke(req, res);
  });
  server.Get("/events", [self](const httplib::Request& req, httplib::Response& res) {
    self->handle_events(req, res);
  });
  server.Get(R"(/asset/(.+))", [self](const httplib::Request& req, httplib::Response& res) {
    self->handle_asset(req, res);
  });
  server.Get(R"(/.*)", [self](const httplib::Request& req, httplib::Response& res) {
    self->handle_page(req, res);
  });

  int port = impl->options.port == 0 ? server.bind_to_any_port(kHost)
                                     : (server.bind_to_port(kHost, impl->options.port)
                                            ? impl->options.port
                                            : -1);
  if (port <= 0)
    return Errf("Failed to start the IPC server: cannot listen on {}:{}", kHost, impl->options.port);
  impl->port = static_cast<std::uint16_t>(port);
  impl->origin = fmt::format("http://{}:{}", kHost, port);

  std::string info = fmt::format(R"({{"url":"{}","token":"{}"}})", impl->origin, impl->token);
  // The token in it is a secret: the file is readable by the user only.
  if (auto written = platform::write_file_atomically(impl->info_path(), info, 0600); !written) {
    server.stop();
    return Errf("Failed to start the IPC server: Failed to write {}: {}", impl->info_path().string(),
                written.error());
  }
  impl->listener = std::thread([self] { self->server.listen_after_bind(); });
  // stop() is a no-op until the server runs, so wait for that.
  auto deadline = runtime::Clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && runtime::Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log::info(kTarget, "IPC server listening on {}", impl->origin);
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(impl)));
}

IpcServer::~IpcServer() {
  impl_->stop.request_stop();
  {
    // Open event streams end once their channel is closed.
    std::lock_guard lock(impl_->subscribers_mutex);
    for (auto& s : impl_->subscribers) s.close();
  }
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  std::error_code ec;
  std::filesystem::remove(impl_->info_path(), ec);
}

void IpcServer::publish(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(impl_->subscribers_mutex);
  for (auto& s : impl_->subscribers) s.send(Event{event, payload_json});
}

std::uint16_t IpcServer::port() const { return impl_->port; }
std::string IpcServer::url() const { return impl_->origin; }
const std::string& IpcServer::token() const { return impl_->token; }
std::filesystem::path IpcServer::info_file() const { return impl_->info_path(); }

}  // namespace quorvel::framework
