// The transcription of a saved recording at the size limit (26,214,400
// bytes) against its floor: libsodium's Base64 of the same bytes plus one
// bare libcurl POST of the same body, both to a loopback fake that reads the
// body and drops it. Afterwards the peak resident growth of one run against
// the file's size.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>

#include "../bench_support.h"
#include "audio/recover/transcript_recovery.h"
#include "base/format.h"
#include "database/manager.h"
#include "framework/app.h"
#include "framework/plugins/store.h"
#include "platform/keychain.h"
#include "stt_engine/relay_config.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

// Both benchmarks and the memory check work on one shared fixture: a file of this many random
// bytes, a database row pointing at its folder, and an app paired with a loopback server running
// in this same process. One benchmark sends the file through the recovery call, the other encodes
// and posts the same bytes with bare library calls, and the reporter compares the two times. The
// fixture is built on first use, before any timing or memory reading starts.
constexpr std::size_t kFileSize = audio::kTranscriptionSizeLimit;

// The kernel writes these lines as a key, blanks, a number and " kB"; stoll skips the blanks and
// stops at the unit, so 2048 kB comes back as 2,097,152. A key that isn't found gives 0.
int64_t status_bytes(const std::string &key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":"))
      return std::stoll(line.substr(key.size() + 1)) * 1024;
  return 0;
}
// Writing 5 to clear_refs sets VmHWM back to the current resident size. Without it, the peak could
// still be one reached while the fixture was being built.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Answers every POST once its whole body has been read (and dropped): the
// submit with a job, the poll with a finished job without speech.
class DroppingServer {
public:
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 stays in the zeroed address, so the kernel picks a free port; getsockname below reads
    // it back for url().
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bench::check(
        ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0,
        "bind");
    bench::check(::listen(fd_, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingServer() {
    // The flag has to be set before the shutdown wakes accept(): the failed accept goes back to
    // the loop condition, which must already see it for join() to return.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return quorvel::format("http://127.0.0.1:{}", port_); }

private:
  // Clients are served one at a time, and each reply closes its connection, so the next request
  // comes in through a new accept().
  void serve() {
    std::vector<char> buffer(1 << 16);
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0)
        continue;
      std::string head;
      std::size_t body_seen = 0;
      for (;;) {
        const ssize_t n = ::read(client, buffer.data(), buffer.size());
        if (n <= 0)
          break;
        // Bytes collect in head only until the blank line is found; after that they are just
        // counted, so a body of many megabytes never builds up here.
        if (head.find("\r\n\r\n") == std::string::npos) {
          head.append(buffer.data(), static_cast<std::size_t>(n));
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos)
            continue;
          // The read that completes the headers may carry the start of the body. With the blank
          // line at 96 and 103 bytes collected, 103 - 96 - 4 = 3 body bytes have already arrived.
          body_seen = head.size() - end - 4;
          head.resize(end + 4);
        } else {
          body_seen += static_cast<std::size_t>(n);
        }
        if (body_seen >= content_length(head))
          break;
      }
      // By now a complete head has been cut to the headers, so this looks at the request line and
      // not at the body.
      const bool poll = head.find("get_stt_job") != std::string::npos;
      const std::string body = poll ? R"({"result":{"status":"completed"}})"
                                    : R"({"result":{"job_id":"job-1"}})";
      const std::string reply =
          quorvel::format("HTTP/1.1 200 OK\r\nContent-Type: "
                          "application/json\r\nContent-Length: {}\r\nConnection: "
                          "close\r\n\r\n{}",
                          body.size(), body);
      (void)!::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }
  // 16 is the length of the searched text, and stoull stops at the carriage return. Without the
  // header the result is 0, which ends the read loop as soon as the headers are in.
  static std::size_t content_length(const std::string &head) {
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Member order matters: the server is listening before the constructor body saves its URL, and the
// folder, declared first, is destroyed last, after everything that uses files in it.
struct Fixture {
  Fixture() {
    // Set before the app is built and the pairing saved, so that those steps already run with this
    // value.
    setenv(platform::kKeychainVariable, "memory", 1);
    const fs::path meeting = folder.path() / "meeting";
    fs::create_directories(meeting);
    bytes.resize(kFileSize);
    // The fixed seed gives the same bytes on every run. They needn't be real audio, since the
    // server drops them unread.
    std::mt19937_64 random(7);
    for (char &c : bytes)
      c = static_cast<char>(random());
    std::ofstream(meeting / "audio.mp4", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(kFileSize));

    manager.emplace(std::move(
        database::DatabaseManager::open(folder.path() / "data").value()));
    auto conn = manager->pool().acquire().value();
    // run() asks for this id, and folder_path leads from the row to the audio.mp4 written above.
    bench::check(
        conn->execute("INSERT INTO meetings (id, title, created_at, "
                      "updated_at, folder_path) VALUES "
                      "('m1', 'Standup', '2026-07-05T10:00:00+00:00', 'x', ?)",
                      meeting.native())
            .has_value(),
        "meeting");

    framework::AppConfig c;
    c.identifier = "ai.vindrel.quorvel.bench";
    c.product_name = "Quorvel";
    c.app_data_dir = folder.path() / "data";
    c.ipc_port = 0;
    auto built = framework::Builder()
                     .plugin(framework::plugins::store_plugin())
                     .build(c);
    bench::check(built.has_value(), "app");
    app.emplace(std::move(*built));
    // With no interval between polls, waiting doesn't add to the measured time; the server reports
    // the job as completed on the first poll.
    app->handle().manage(audio::TranscriptRecoverySettings{
        .poll_interval = std::chrono::milliseconds(0)});
    bench::check(stt_engine::save_relay_config(app->handle(), server.url(),
                                               "vdvt_bench", "", "")
                     .has_value(),
                 "pairing");
  }
  ~Fixture() {
    // The app goes first, while the database it has been used with is still open.
    app.reset();
    manager->checkpoint_and_close();
  }
  std::string run() {
    auto reply = audio::recover_meeting_transcript(
        app->handle(), manager->pool(), "m1", false);
    bench::check(reply.has_value(), "recover");
    return reply->find("reason")->as_string();
  }

  bench::Folder folder;
  DroppingServer server;
  std::string bytes;
  std::optional<database::DatabaseManager> manager;
  std::optional<framework::App> app;
};

// The first call builds the fixture, and later calls share it. Callers fetch it before their timed
// loop or first memory reading, which keeps the setup out of the figures.
Fixture &fixture() {
  static Fixture f;
  return f;
}

void BM_RecoverAtTheSizeLimit(benchmark::State &state) {
  Fixture &f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(f.run());
}

// The same bytes Base64-encoded and POSTed in the same body form, once.
void BM_BareBase64AndPost(benchmark::State &state) {
  Fixture &f = fixture();
  const std::string url = f.server.url() + "/api/tools/submit_stt_job";
  for (auto _ : state) {
    // The length includes a closing NUL: 26,214,400 bytes make 8,738,134 groups of four
    // characters, so 34,952,536 plus 1.
    const std::size_t size = sodium_base64_ENCODED_LEN(
        f.bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string body = R"({"args":{"client_meeting_id":"m1","content_b64":")";
    const std::size_t at = body.size();
    body.resize(at + size);
    sodium_bin2base64(body.data() + at, size,
                      reinterpret_cast<const unsigned char *>(f.bytes.data()),
                      f.bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // Drops the NUL that sodium wrote, which would otherwise sit inside the JSON string.
    body.resize(at + size - 1);
    body += R"(","filename":"audio.mp4","language_hints":"en,bn"}})";

    CURL *easy = curl_easy_init();
    curl_slist *headers =
        curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "x-vorlis-key: vdvt_bench");
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so body must stay unchanged until the transfer is done. The
    // explicit size below spares it a strlen over the whole body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning n tells libcurl that all the data was taken; any other count would abort the
    // transfer.
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char *data, size_t, size_t n, void *out) {
          static_cast<std::string *>(out)->append(data, n);
          return n;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    bench::check(curl_easy_perform(easy) == CURLE_OK, "bare POST");
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    benchmark::DoNotOptimize(reply);
  }
}

class Reporter : public bench::TimesReporter {
public:
  void Finalize() override {
    bench::TimesReporter::Finalize();
    // The ratio needs both times, so it is printed once all runs have been reported. The two names
    // must match the registered benchmark functions.
    print_ratio("recover a 26,214,400-byte file / bare Base64 + POST",
                "BM_RecoverAtTheSizeLimit", "BM_BareBase64AndPost", 1.5);
  }
};

// The fixture's own copy of the file is already resident when the first reading is taken, so it
// doesn't count as growth. The limit of 3.00 allows 78,643,200 bytes above that reading, including
// what the server thread uses.
void memory_check() {
  Fixture &f = fixture();
  reset_peak();
  const int64_t before = status_bytes("VmRSS");
  benchmark::DoNotOptimize(f.run());
  const double growth = static_cast<double>(status_bytes("VmHWM") - before) /
                        static_cast<double>(kFileSize);
  quorvel::print("{:<66} {:6.3f}  (target at most 3.00) {}\n",
                 "peak resident growth of one run / file size", growth,
                 growth <= 3.0 ? "met" : "MISSED");
}

} // namespace

BENCHMARK(BM_RecoverAtTheSizeLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBase64AndPost)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The memory check runs first, before the benchmarks' runs have warmed
  // the allocator with blocks of this size.
  memory_check();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
