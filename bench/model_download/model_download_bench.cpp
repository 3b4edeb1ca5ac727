// A built-in model download of a 512 MiB body from a loopback hub, beside
// the bare file download underneath it and beside the curl program fetching
// the same bytes: their time ratios, the resident growth of one model
// download, and how many progress reports it made. The three downloads take
// turns, one each per repetition, and each ratio is the median over the
// repetitions' pairs: a transfer of this size moves with the load on the
// disk and the other cores. The catalogue is the
// tests' one: the model's expected size is the body's, as the download
// checks a finished file against it.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "base/format.h"
#include "base/time.h"
#include "net/download.h"
#include "summary_engine/client.h"
#include "summary_engine/download.h"
#include "summary_engine/model_manager.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr std::uint64_t kBodyBytes = std::uint64_t{512} << 20;
constexpr const char* kModel = "gemma3:1b";

// Answers every GET with the same 512 MiB model-like body, written from one
// small buffer so that the hub's own memory stays out of the figures.
class LoopbackHub {
 public:
  LoopbackHub() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bench::check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    bench::check(::listen(listen_fd_, 4) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    chunk_.assign(std::size_t{1} << 20, 'q');
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHub() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  std::string url() const { return quorvel::format("http://127.0.0.1:{}", port_); }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = quorvel::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n",
          kBodyBytes);
      bool ok = send_all(fd, reply.data(), reply.size());
      for (std::uint64_t sent = 0; ok && sent < kBodyBytes; sent += chunk_.size()) {
        if (sent == 0) std::memcpy(chunk_.data(), "GGUF", 4);
        ok = send_all(fd, chunk_.data(), chunk_.size());
        if (sent == 0) std::memcpy(chunk_.data(), "qqqq", 4);
      }
      ::close(fd);
    }
  }
  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::string chunk_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Fixture {
  Fixture() {
    summary_engine::ModelHubSettings settings = summary_engine::model_hub_settings();
    settings.base_url = hub.url();
    summary_engine::set_model_hub_settings(settings);
    std::vector<summary_engine::ModelDef> catalog = summary_engine::builtin_model_catalog();
    for (summary_engine::ModelDef& d : catalog)
      if (d.name == kModel) d.size_mb = kBodyBytes >> 20;
    summary_engine::set_builtin_model_catalog(std::move(catalog));
    auto made = summary_engine::new_model_manager(folder.path() / "models");
    bench::check(made.has_value(), "model manager");
    manager.emplace(std::move(*made));
    bench::check(manager->init_model_manager().has_value(), "model manager init");
    def = *summary_engine::find_builtin_model(kModel);
    file = manager->models_dir() / def.gguf_file;
  }
  void clear() {
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(summary_engine::partial_download_path(file), ec);
    fs::remove(folder.path() / "bare.bin", ec);
    fs::remove(folder.path() / "curl.bin", ec);
  }
  // One model download; the number of progress reports it made.
  int model_download() {
    int reports = 0;
    auto done = summary_engine::download_builtin_model(*manager, kModel,
                                                       [&](const summary_engine::DownloadProgress&) { ++reports; });
    bench::check(done.has_value(), "download_builtin_model");
    bench::check(fs::file_size(file) == kBodyBytes, "downloaded size");
    return reports;
  }
  void bare_download() {
    const summary_engine::BuiltinDownloadSettings& s = summary_engine::builtin_download_settings();
    net::Request request{.method = "GET",
                         .url = def.download_url,
                         .timeout = s.request_timeout,
                         .connect_timeout = s.connect_timeout,
                         .max_redirects = s.max_redirects};
    auto done = net::download_to_file(request, folder.path() / "bare.bin", {.stall = s.stall});
    bench::check(done.has_value(), "download_to_file");
    bench::check(fs::file_size(folder.path() / "bare.bin") == kBodyBytes, "bare size");
  }
  // The curl program fetching the same address into a file.
  void curl_download() {
    const std::string out = (folder.path() / "curl.bin").string();
    const char* argv[] = {"curl", "--silent", "--show-error", "--fail", "--output", out.c_str(),
                          def.download_url.c_str(), nullptr};
    pid_t pid = 0;
    bench::check(::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) == 0,
                 "start curl");
    int status = 0;
    bench::check(::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "curl");
    bench::check(fs::file_size(out) == kBodyBytes, "curl size");
  }

  LoopbackHub hub;
  bench::Folder folder;
  std::optional<summary_engine::ModelManager> manager;
  summary_engine::ModelDef def;
  fs::path file;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each run starts from a models folder without the file.
template <class Download>
void timed_downloads(benchmark::State& state, Download download) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.clear();
    state.ResumeTiming();
    download(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}

void BM_DownloadBuiltinModel(benchmark::State& state) {
  timed_downloads(state, [](Fixture& f) { f.model_download(); });
}
void BM_BareDownloadToFile(benchmark::State& state) {
  timed_downloads(state, [](Fixture& f) { f.bare_download(); });
}
void BM_CurlDownload(benchmark::State& state) {
  timed_downloads(state, [](Fixture& f) { f.curl_download(); });
}

class Reporter : public bench::TimesReporter {
 public:
  inline static const std::string kRun = "iterations:1/real_time";
  void Finalize() override {
    bench::TimesReporter::Finalize();
    // Throughput at least 0.9x the bare transfer: time at most 1/0.9.
    print_paired("download_builtin_model / bare download_to_file (512 MiB)", "BM_DownloadBuiltinModel/" + kRun,
                 "BM_BareDownloadToFile/" + kRun, 1.0 / 0.9);
    print_paired("download_builtin_model / the curl program (512 MiB)", "BM_DownloadBuiltinModel/" + kRun,
                 "BM_CurlDownload/" + kRun, 1.0 / 0.9, "", "", false);
  }
};

void memory_and_reports() {
  Fixture& f = fixture();
  f.clear();
  const double before = bench::rss_mb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto start = std::chrono::steady_clock::now();
  const int reports = f.model_download();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double growth = bench::rss_mb("VmHWM:") - before;
  quorvel::print("{:<66} {:6.2f}  (target at most 32 MiB) {}\n", "peak resident growth of one model download, MiB",
                 growth, growth <= 32 ? "met" : "MISSED");
  const double limit = 101 + 2 * seconds;
  quorvel::print("{:<66} {:6d}  (target at most {:.0f}) {}\n", "progress reports of one model download", reports, limit,
                 reports <= limit ? "met" : "MISSED");
  f.clear();
}

}  // namespace

constexpr int kRepetitions = 5;
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_BareDownloadToFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_DownloadBuiltinModel)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions)->UseRealTime();

int main(int argc, char** argv) {
  bench::initialize_interleaved(argc, argv);
  // First, so that the growth counts a cold download's buffers.
  memory_and_reports();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
