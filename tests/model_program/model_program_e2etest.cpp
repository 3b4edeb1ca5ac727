// The real local model program on its pipes, with a tiny model written by
// the test, as the built-in engine drives it.
#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "model_program/program_harness.h"
#include "summary_engine/sidecar_records.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace quorvel::summary_engine {
void PrintTo(const Response& reply, std::ostream* os) { *os << serialize_sidecar_response(reply); }
}  // namespace quorvel::summary_engine

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using summary_engine::parse_sidecar_response;
using summary_engine::Response;
using summary_engine::serialize_sidecar_generate_request;
using summary_engine::SidecarRequest;

constexpr const char* kPong = R"({"type":"pong"})";

class ModelProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir("model-program");
    ASSERT_TRUE(write_tiny_model(model()));
    TinyModelOptions ending;
    ending.ends_at_once = true;
    ASSERT_TRUE(write_tiny_model(ending_model(), ending));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path model() { return folder_->path() / "tiny.gguf"; }
  static fs::path ending_model() { return folder_->path() / "ending.gguf"; }

  static std::unique_ptr<ModelProgramPipes> start(ModelProgramPipes::Options options = {}) {
    auto program = ModelProgramPipes::start(QUORVEL_TEST_MODEL_PROGRAM, options);
    EXPECT_TRUE(program) << (program ? "" : program.error());
    return program ? std::move(*program) : nullptr;
  }

  // One request and its reply, decoded as the engine decodes it.
  static Response exchange(ModelProgramPipes& program, const SidecarRequest& request) {
    EXPECT_TRUE(program.send(serialize_sidecar_generate_request(request)));
    auto line = program.reply();
    EXPECT_TRUE(line) << "no reply";
    auto reply = parse_sidecar_response(line.value_or(""));
    EXPECT_TRUE(reply) << reply.error() << " in " << line.value_or("");
    return reply.value_or(Response{Response::Failed{"undecodable"}});
  }

  static std::string text_of(const Response& reply) {
    const auto* g = std::get_if<Response::Generated>(&reply.form);
    EXPECT_TRUE(g) << "an error reply: " << std::get<Response::Failed>(reply.form).message;
    if (!g) return "";
    EXPECT_EQ(g->error, std::nullopt);
    return g->text;
  }

  static void expect_clean_end(ModelProgramPipes& program) {
    program.close_input();
    EXPECT_TRUE(program.output_ends(1s));
    auto status = program.wait_exit(1s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->to_string();
  }

  static TempDir* folder_;
};

TempDir* ModelProgramTest::folder_ = nullptr;

TEST_F(ModelProgramTest, AnswersPingsAndEndsWithItsInput) {
  // The idle limit is the engine's business: the program outlives it.
  auto program = start({.idle_timeout = "0"});
  ASSERT_TRUE(program);
  for (int i = 0; i < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(program->send(summary_engine::kSidecarPingMessage));
    EXPECT_EQ(program->reply(), kPong);
  }
  expect_clean_end(*program);
}

TEST_F(ModelProgramTest, GeneratesTextOnTheTinyModel) {
  auto program = start({.capture_stderr = true});
  ASSERT_TRUE(program);
  const std::string four = text_of(exchange(*program, generate_request(model(), "Summarise the meeting.", 4)));
  EXPECT_FALSE(four.empty());
  EXPECT_EQ(text_of(exchange(*program, generate_request(model(), "Summarise the meeting.", 4))), four);
  const std::string one = text_of(exchange(*program, generate_request(model(), "Summarise the meeting.", 1)));
  EXPECT_FALSE(one.empty());
  EXPECT_LT(one.size(), four.size());
  EXPECT_EQ(four.rfind(one, 0), 0u) << one << " / " << four;

  // A stop string ends the text before it, and is not returned.
  SidecarRequest stopping = generate_request(model(), "Summarise the meeting.", 4);
  const std::string stop = four.substr(four.size() / 2, 2);
  stopping.stop_tokens = std::vector<std::string>{"never there", stop};
  EXPECT_EQ(text_of(exchange(*program, stopping)), four.substr(0, four.find(stop)));

  // Sampling at a temperature, and with every value left to the library.
  SidecarRequest sampled = generate_request(model(), "Summarise the meeting.", 8);
  sampled.temperature = 0.9f;
  sampled.top_k = 20;
  sampled.top_p = 0.8f;
  sampled.presence_penalty = 0.3f;
  sampled.frequency_penalty = 0.1f;
  sampled.repeat_penalty = 1.05f;
  sampled.penalty_last_n = 256;
  EXPECT_FALSE(text_of(exchange(*program, sampled)).empty());
  SidecarRequest defaults = generate_request(model(), "Summarise the meeting.", 8);
  defaults.temperature = std::nullopt;
  defaults.context_size = std::nullopt;
  EXPECT_FALSE(text_of(exchange(*program, defaults)).empty());

  // A model whose end token always wins ends at once.
  EXPECT_EQ(text_of(exchange(*program, generate_request(ending_model(), "Summarise the meeting.", 4))), "");
  // Back to the first model: loaded again, same text.
  EXPECT_EQ(text_of(exchange(*program, generate_request(model(), "Summarise the meeting.", 4))), four);

  expect_clean_end(*program);
  // The library's own chatter stays out; standard error is for warnings.
  const std::string log = program->stderr_text();
  EXPECT_EQ(log.find("llama_model_loader"), std::string::npos) << log;
  EXPECT_EQ(log.find("print_info"), std::string::npos) << log;
}

TEST_F(ModelProgramTest, AScriptedModelRepliesItsTextWhateverThePromptAndSampling) {
  const std::vector<std::string> pieces = {R"({"title":)", R"("Launch )", R"(sync"})"};
  ASSERT_TRUE(write_tiny_model(folder_->path() / "scripted.gguf", {.scripted_reply = pieces}));
  auto program = start();
  ASSERT_TRUE(program);
  SidecarRequest greedy = generate_request(folder_->path() / "scripted.gguf", "Summarise the meeting.", 64);
  // A chat prompt as the engine frames it, sampled hot with penalties.
  SidecarRequest sampled = greedy;
  sampled.prompt = "<|im_start|>system\nReturn JSON.<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  sampled.temperature = 1.5f;
  sampled.repeat_penalty = 1.3f;
  sampled.presence_penalty = 0.5f;
  sampled.stop_tokens = std::vector<std::string>{"<|im_end|>"};
  for (const SidecarRequest& request : {greedy, sampled, greedy})
    EXPECT_EQ(text_of(exchange(*program, request)), R"({"title":"Launch sync"})");
  // A limit cuts the script short.
  SidecarRequest two = sampled;
  two.max_tokens = 2;
  EXPECT_EQ(text_of(exchange(*program, two)), R"({"title":"Launch )");
  expect_clean_end(*program);

  EXPECT_FALSE(write_tiny_model(folder_->path() / "bad.gguf", {.scripted_reply = {"a", "b", "a"}}));
  EXPECT_FALSE(write_tiny_model(folder_->path() / "bad.gguf",
                                {.scripted_reply = std::vector<std::string>(kTinyMaxScriptedPieces + 1, "x")}));
}

TEST_F(ModelProgramTest, SpecialTokensInThePromptAreParsed) {
  auto program = start();
  ASSERT_TRUE(program);
  auto repeated = [](const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Each "<|im_start|>" is one token: 255 of them fit a context of 256, 256
  // fill it. (This tokenizer asks for no start token.)
  auto fits = generate_request(model(), repeated("<|im_start|>", 255), 1);
  fits.context_size = 256;
  EXPECT_FALSE(text_of(exchange(*program, fits)).empty());
  auto full = fits;
  full.prompt = repeated("<|im_start|>", 256);
  EXPECT_EQ(exchange(*program, full),
            (Response{Response::Failed{"The prompt is too long: 256 tokens, the context holds 256"}}));
  // As many bytes of ordinary text are 5 bytes a token.
  auto plain = fits;
  plain.prompt = std::string(255 * 12, 'a');
  EXPECT_EQ(exchange(*program, plain),
            (Response{Response::Failed{"The prompt is too long: 612 tokens, the context holds 256"}}));
  expect_clean_end(*program);
}

TEST_F(ModelProgramTest, ErrorsAreRepliedAndTheProgramGoesOn) {
  const fs::path not_a_model = folder_->path() / "notes.txt";
  std::ofstream(not_a_model) << "not a model";
  SidecarRequest no_path = generate_request(model(), "p", 4);
  no_path.model_path = std::nullopt;
  SidecarRequest empty = generate_request(model(), "", 4);
  empty.model_path = "";
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {serialize_sidecar_generate_request(generate_request(folder_->path() / "missing.gguf", "p", 4)),
       "Failed to load model " + (folder_->path() / "missing.gguf").string() + ": no such file"},
      {serialize_sidecar_generate_request(generate_request(not_a_model, "p", 4)),
       "Failed to load model " + not_a_model.string() + ": not a model this program can read"},
      {serialize_sidecar_generate_request(no_path), "No model_path in the request"},
      {"this is not json", "Invalid request: expected ident at line 1 column 2"},
      {R"({"type":"hello"})",
       "Invalid request: unknown variant `hello`, expected one of `generate`, `ping`, `shutdown`"},
      {R"({"type":"ping","extra":1})", "Invalid request: unknown field `extra` in a `ping` request"},
  };
  auto program = start();
  ASSERT_TRUE(program);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(program->send(c.line));
    auto line = program->reply();
    ASSERT_TRUE(line);
    auto reply = parse_sidecar_response(*line);
    ASSERT_TRUE(reply) << *line;
    EXPECT_EQ(*reply, (Response{Response::Failed{c.message}}));
    ASSERT_TRUE(program->send(summary_engine::kSidecarPingMessage));
    EXPECT_EQ(program->reply(), kPong);
  }
  EXPECT_FALSE(text_of(exchange(*program, generate_request(model(), "p", 4))).empty());
  expect_clean_end(*program);
}

TEST_F(ModelProgramTest, RepliesComeInRequestOrder) {
  auto program = start();
  ASSERT_TRUE(program);
  // Written at once: the ping waits for the generation before it.
  std::string lines = serialize_sidecar_generate_request(generate_request(model(), "p", 4)) + "\n" +
                      std::string(summary_engine::kSidecarPingMessage) + "\nnot json\n" +
                      std::string(summary_engine::kSidecarPingMessage);
  ASSERT_TRUE(program->send(lines));
  auto first = program->reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind(R"({"type":"response","text":")", 0), 0u) << *first;
  EXPECT_EQ(program->reply(), kPong);
  auto error = program->reply();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind(R"({"type":"error","message":"Invalid request: )", 0), 0u) << *error;
  EXPECT_EQ(program->reply(), kPong);
  expect_clean_end(*program);
}

TEST_F(ModelProgramTest, ShutdownOrTheEndOfInputStopsALongGeneration) {
  for (bool by_message : {true, false}) {
    SCOPED_TRACE(by_message ? "shutdown" : "end of input");
    auto program = start();
    ASSERT_TRUE(program);
    // Until the context of 32768 is full: far longer than the test waits. A
    // first short request loads the model and makes the context, so the
    // second one is generating when it is stopped.
    SidecarRequest endless = generate_request(model(), "Go on.", 1);
    endless.context_size = 32768;
    EXPECT_FALSE(text_of(exchange(*program, endless)).empty());
    endless.max_tokens = std::nullopt;
    ASSERT_TRUE(program->send(serialize_sidecar_generate_request(endless)));
    ASSERT_TRUE(program->send(summary_engine::kSidecarPingMessage));
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    if (by_message) ASSERT_TRUE(program->send(summary_engine::kSidecarShutdownMessage));
    else program->close_input();
    // Far sooner than the generation would end, also on a loaded machine.
    auto status = program->wait_exit(10s);
    ASSERT_TRUE(status) << "still running ten seconds later";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE(status->success()) << status->to_string();
    // The generation was cut short: no reply, and the ping after it unserved.
    EXPECT_TRUE(program->output_ends(1s));
  }
}

TEST_F(ModelProgramTest, NeverLoadsABackendFromTheWorkingFolder) {
  TempDir cwd("model-program-cwd");
  fs::copy_file(QUORVEL_TEST_DECOY_BACKEND, cwd / "libggml-cpu-decoy.so");
  const fs::path mark = cwd / "decoy-backend-was-loaded";
  auto program = start({.working_folder = cwd.path()});
  ASSERT_TRUE(program);
  EXPECT_FALSE(text_of(exchange(*program, generate_request(model(), "p", 2))).empty());
  expect_clean_end(*program);
  EXPECT_FALSE(fs::exists(mark));

  // The decoy does leave its mark when a process loads it from there.
  const auto here = fs::current_path();
  fs::current_path(cwd.path());
  void* handle = dlopen((cwd / "libggml-cpu-decoy.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  fs::current_path(here);
  ASSERT_NE(handle, nullptr) << dlerror();
  dlclose(handle);
  EXPECT_TRUE(fs::exists(mark));
}

}  // namespace
}  // namespace quorvel::testing
