// The model download commands through the real program, against a fake hub
// on loopback named by the hub variable: a resumed download, a 404, a body
// that is not a model, one of the wrong size, then cancel and delete, with
// the events they emit.
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "framework/app_harness.h"
#include "json/json.h"
#include "summary_engine/client.h"
#include "summary_engine/model_files.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/program_events.h"
#include "support/running_program.h"
#include "support/wait.h"

namespace quorvel::summary_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::Reply;
using Answer = std::pair<int, std::string>;

// The hub path of a model's file, as the program builds it from the same base.
std::string hub_path(const std::string& base, const std::string& model) {
  const ModelHubSettings saved = model_hub_settings();
  ModelHubSettings hub = saved;
  hub.base_url = base;
  set_model_hub_settings(hub);
  const std::string url = find_builtin_model(model)->download_url;
  set_model_hub_settings(saved);
  return url.substr(base.size());
}

// Waits (bounded) until a download payload containing `text` has arrived.
bool wait_for(const quorvel::testing::ProgramEvents& events, const std::string& text) {
  return quorvel::testing::wait_until([&] {
    for (const std::string& p : events.payloads("builtin-ai-download-progress"))
      if (p.find(text) != std::string::npos) return true;
    return false;
  }, std::chrono::seconds(30));
}

TEST(ModelDownloadProgram, DownloadResumeErrorsCancelAndDelete) {
  quorvel::testing::FakeHttpServer hub;
  const std::string base = hub.url("");
  // 1000 MB (sparse) of the 1019 MB model are there: the whole file is within
  // the catalogue's bounds.
  const std::uint64_t have = 1000 * quorvel::testing::kMB;
  const std::string tail(3000, 'b');
  // Only a request for the rest of the ".part" gets it; anything else is refused.
  hub.route("GET", hub_path(base, "gemma3:1b"), [&](const quorvel::testing::RecordedRequest& r) {
    if (r.header("Range") != quorvel::format("bytes={}-", have)) return Reply::text(416, "");
    Reply reply;
    reply.status = 206;
    reply.content_type = "application/octet-stream";
    reply.headers = {{"Content-Range", quorvel::format("bytes {}-{}/{}", have, have + tail.size() - 1, have + tail.size())}};
    reply.body = tail;
    return reply;
  });
  hub.route("GET", hub_path(base, "gemma3:4b"), Reply::text(404, "no such file"));
  hub.route("GET", hub_path(base, "qwen3.5:2b"), Reply::text(200, "<!DOCTYPE html><html>sign in</html>"));
  // A whole reply, but 4 KB of a 2614 MB model.
  hub.route("GET", hub_path(base, "qwen3.5:4b"), Reply::text(200, "GGUF" + std::string(4000, 'x')));

  const fs::path home = framework::testing::fresh_dir("model-download-e2e");
  const fs::path folder = home / "data" / "ai.vindrel.quorvel" / "models" / "summary";
  const fs::path gemma = folder / find_builtin_model("gemma3:1b")->gguf_file;
  quorvel::testing::sparse_file(gemma.native() + ".part", have, "GGUF");

  quorvel::testing::RunningProgram program(home, {{std::string(kModelHubUrlVariable), base}, {"QUORVEL_LOG", "info"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  quorvel::testing::ProgramEvents events(program.ipc_file());
  ASSERT_TRUE(events.wait_listening());

  // The ".part" is continued by Range and lands under the final name.
  EXPECT_EQ(program.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})"), (Answer{200, "null"}))
      << program.log();
  EXPECT_EQ(fs::file_size(gemma), have + tail.size());
  {
    std::ifstream in(gemma, std::ios::binary);
    std::string first(4, '\0'), last(tail.size(), '\0');
    in.read(first.data(), 4);
    in.seekg(static_cast<std::streamoff>(have));
    in.read(last.data(), static_cast<std::streamsize>(last.size()));
    EXPECT_EQ(first, "GGUF");
    EXPECT_EQ(last, tail);
  }
  EXPECT_FALSE(fs::exists(gemma.native() + ".part"));
  ASSERT_TRUE(wait_for(events, R"("status":"completed")"));
  {
    const auto got = events.payloads("builtin-ai-download-progress");
    EXPECT_NE(std::find_if(got.begin(), got.end(),
                           [](const std::string& p) {
                             return p.find(R"("model":"gemma3:1b")") != std::string::npos &&
                                    p.find(R"("status":"downloading")") != std::string::npos;
                           }),
              got.end());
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
      {"qwen3.5:4b", "File validation failed: size mismatch: 0 MB, expected 2352-2875 MB"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.model);
    const Answer answer = program.call("builtin_ai_download_model", R"({"modelName":")" + f.model + R"("})");
    EXPECT_NE(answer.first, 200);
    EXPECT_EQ(answer.second, "\"" + f.message + "\"");
    const std::string payload = R"({"downloaded_mb":0,"error":")" + f.message + R"(","model":")" + f.model +
                                R"(","progress":0,"speed_mbps":0,"status":"error","total_mb":0})";
    EXPECT_TRUE(wait_for(events, payload)) << payload;
  }
  // The body that is no model is not kept; the one of the wrong size stays
  // ".part", never the model's file.
  EXPECT_FALSE(fs::exists(folder / (find_builtin_model("qwen3.5:2b")->gguf_file + ".part")));
  EXPECT_EQ(quorvel::testing::read_bytes(folder / (find_builtin_model("qwen3.5:4b")->gguf_file + ".part")).size(), 4004u);
  EXPECT_FALSE(fs::exists(folder / find_builtin_model("qwen3.5:4b")->gguf_file));
  EXPECT_EQ(program.call("builtin_ai_is_model_ready", R"({"modelName":"qwen3.5:4b"})"), (Answer{200, "false"}));

  EXPECT_EQ(program.call("builtin_ai_cancel_download", R"({"modelName":"gemma3:4b"})"), (Answer{200, "null"}));
  EXPECT_TRUE(wait_for(events, R"({"model":"gemma3:4b","progress":0,"status":"cancelled"})"));

  EXPECT_EQ(program.call("builtin_ai_delete_model", R"({"modelName":"gemma3:1b"})"), (Answer{200, "null"}));
  EXPECT_FALSE(fs::exists(gemma));
  EXPECT_EQ(program.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b"})"), (Answer{200, "false"}));

  // One request per download: no retry behind the caller's back.
  EXPECT_EQ(hub.requests().size(), 4u);
}

}  // namespace
}  // namespace quorvel::summary_engine
