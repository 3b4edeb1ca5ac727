// The model download commands through the real program, against a fake hub
// on loopback named by the hub variable: a resumed download, a 404, a body
// that is not a model, then cancel and delete, with the events they emit.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "framework/app_harness.h"
#include "json/json.h"
#include "summary/summary_engine/client.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/running_program.h"

namespace quorvel::summary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::Reply;
using Answer = std::pair<int, std::string>;

// The hub path of a model's file, as the program builds it from the same base.
std::string hub_path(const std::string& base, const std::string& model) {
  // The download URL depends on the process-wide hub settings, so they are switched to the given
  // base for the lookup and put back afterwards. The URL is copied into a string before the
  // restore, and cutting off base.size() characters leaves just the path that the fake hub routes
  // on. The model must be in the catalogue, since the lookup result is dereferenced unchecked.
  const ModelHubSettings saved = model_hub_settings();
  ModelHubSettings hub = saved;
  hub.base_url = base;
  set_model_hub_settings(hub);
  const std::string url = find_builtin_model(model)->download_url;
  set_model_hub_settings(saved);
  return url.substr(base.size());
}

// Collects the program's download events until told to stop.
class DownloadEvents {
 public:
  // The IPC file must already exist, as the address and bearer token are read from it here, before
  // the reader thread starts.
  explicit DownloadEvents(const fs::path& ipc_file) {
    const auto info = json::parse(quorvel::testing::RunningProgram::read_file(ipc_file)).value();
    url_ = info.as_object().find("url")->as_string();
    token_ = info.as_object().find("token")->as_string();
    reader_ = std::thread([this] {
      httplib::Client client(url_);
      client.set_read_timeout(120, 0);
      client.Get(
          "/events", {{"Authorization", "Bearer " + token_}},
          [&](const httplib::Response&) {
            // Set when the response headers arrive, so the test can hold back its first download
            // until the event stream is open.
            listening_ = true;
            return true;
          },
          [&](const char* data, size_t len) {
            std::lock_guard lock(mutex_);
            stream_.append(data, len);
            // Returning false makes the client end the request. The flag is looked at only when
            // data comes in.
            return !stop_;
          });
      // Also set once the request has ended, so a failed connection releases wait_listening at
      // once instead of after its full wait.
      listening_ = true;
    });
  }
  ~DownloadEvents() {
    // The flag must be set before the join, or the reader would go on reading. The join may last
    // until the next bytes arrive or the 120 second read timeout passes.
    stop_ = true;
    reader_.join();
  }
  bool wait_listening() {
    // At most 2000 waits of 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && !listening_; ++i) std::this_thread::sleep_for(10ms);
    return listening_;
  }
  // The data lines of "builtin-ai-download-progress" so far.
  std::vector<std::string> payloads() {
    // The reader thread appends to the same buffer, so the whole scan runs under the lock.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    const std::string head = "event: builtin-ai-download-progress\ndata: ";
    for (std::size_t at = stream_.find(head); at != std::string::npos; at = stream_.find(head, at + 1)) {
      const std::size_t from = at + head.size();
      const std::size_t end = stream_.find('\n', from);
      // The stream arrives in arbitrary pieces, so the last data line may still lack its newline.
      // It is left for a later call, which scans again from the start.
      if (end == std::string::npos) break;
      out.push_back(stream_.substr(from, end - from));
    }
    return out;
  }
  // Waits (bounded) until a payload containing `text` has arrived.
  bool wait_for(const std::string& text) {
    // Gives up after about 30 seconds. Each round looks at everything received so far, so an event
    // that came before the call also counts.
    for (int i = 0; i < 3000; ++i) {
      for (const std::string& p : payloads())
        if (p.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string url_, token_;
  std::mutex mutex_;
  std::string stream_;
  std::atomic<bool> listening_{false}, stop_{false};
  std::thread reader_;
};

TEST(ModelDownloadProgram, DownloadResumeErrorsCancelAndDelete) {
  quorvel::testing::FakeHttpServer hub;
  const std::string base = hub.url("");
  // 4 + 1000 bytes make 1004, so the rest starts at offset 1004. With the 3000 bytes of tail the
  // file has 4004 bytes, the last at offset 4003, which gives the Range and Content-Range values
  // below.
  const std::string head = "GGUF" + std::string(1000, 'a');
  const std::string tail(3000, 'b');
  // Only a request for the rest of the ".part" gets it; anything else is refused.
  hub.route("GET", hub_path(base, "gemma3:1b"), [&](const quorvel::testing::RecordedRequest& r) {
    if (r.header("Range") != "bytes=1004-") return Reply::text(416, "");
    Reply reply;
    reply.status = 206;
    reply.content_type = "application/octet-stream";
    reply.headers = {{"Content-Range", "bytes 1004-4003/4004"}};
    reply.body = tail;
    return reply;
  });
  hub.route("GET", hub_path(base, "gemma3:4b"), Reply::text(404, "no such file"));
  // A sign-in page sent with status 200: only the content check can refuse it. Its first four
  // characters, "<!DO", are the bytes 60, 33, 68, 79 in the expected message.
  hub.route("GET", hub_path(base, "qwen3.5:2b"), Reply::text(200, "<!DOCTYPE html><html>sign in</html>"));

  const fs::path home = framework::testing::fresh_dir("model-download-e2e");
  const fs::path folder = home / "data" / "ai.vindrel.quorvel" / "models" / "summary";
  const fs::path gemma = folder / find_builtin_model("gemma3:1b")->gguf_file;
  fs::create_directories(folder);
  // The temporary stream is closed at the end of this statement, so the partial file is complete
  // on disk before the program starts.
  std::ofstream(gemma.native() + ".part", std::ios::binary) << head;

  quorvel::testing::RunningProgram program(home, {{std::string(kModelHubUrlVariable), base}, {"QUORVEL_LOG", "info"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  // Declared after the program, so it is destroyed first and its reader is joined while the
  // program object still exists.
  DownloadEvents events(program.ipc_file());
  ASSERT_TRUE(events.wait_listening());

  // The ".part" is continued by Range and lands under the final name.
  EXPECT_EQ(program.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})"), (Answer{200, "null"}))
      << program.log();
  EXPECT_EQ(quorvel::testing::read_bytes(gemma), head + tail);
  EXPECT_FALSE(fs::exists(gemma.native() + ".part"));
  // Events travel on another connection than the command's reply, so they may arrive later than
  // the answer and have to be waited for.
  ASSERT_TRUE(events.wait_for(R"("status":"completed")"));
  {
    const auto got = events.payloads();
    EXPECT_NE(std::find_if(got.begin(), got.end(),
                           [](const std::string& p) {
                             return p.find(R"("model":"gemma3:1b")") != std::string::npos &&
                                    p.find(R"("status":"downloading")") != std::string::npos;
                           }),
              got.end());
    // "completed" has to be the last event, with no progress report after it.
    EXPECT_EQ(got.back(),
              R"({"downloaded_mb":0,"model":"gemma3:1b","progress":100,"speed_mbps":0,"status":"completed","total_mb":0})");
  }
  EXPECT_EQ(program.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b"})"), (Answer{200, "true"}));

  struct Failure {
    std::string model, message;
  };
  const Failure failures[] = {
      {"gemma3:4b", "Download failed with status: 404 Not Found"},
      {"qwen3.5:2b",
       "File validation failed: Invalid model file: magic number [60, 33, 68, 79] doesn't match GGUF/GGML"},
  };
  // Each failure must show up twice with the same message: as a JSON string in the reply and in an
  // error event.
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.model);
    const Answer answer = program.call("builtin_ai_download_model", R"({"modelName":")" + f.model + R"("})");
    EXPECT_NE(answer.first, 200);
    EXPECT_EQ(answer.second, "\"" + f.message + "\"");
    const std::string payload = R"({"downloaded_mb":0,"error":")" + f.message + R"(","model":")" + f.model +
                                R"(","progress":0,"speed_mbps":0,"status":"error","total_mb":0})";
    EXPECT_TRUE(events.wait_for(payload)) << payload;
  }
  // The refused body is not kept.
  EXPECT_FALSE(fs::exists(folder / (find_builtin_model("qwen3.5:2b")->gguf_file + ".part")));

  // The download of this model has already failed, so nothing is running. Cancelling still
  // succeeds and emits its event, which has fewer fields than the progress and error events.
  EXPECT_EQ(program.call("builtin_ai_cancel_download", R"({"modelName":"gemma3:4b"})"), (Answer{200, "null"}));
  EXPECT_TRUE(events.wait_for(R"({"model":"gemma3:4b","progress":0,"status":"cancelled"})"));

  EXPECT_EQ(program.call("builtin_ai_delete_model", R"({"modelName":"gemma3:1b"})"), (Answer{200, "null"}));
  EXPECT_FALSE(fs::exists(gemma));
  EXPECT_EQ(program.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b"})"), (Answer{200, "false"}));

  // One request per download: no retry behind the caller's back.
  EXPECT_EQ(hub.requests().size(), 3u);
}

}  // namespace
}  // namespace quorvel::summary
