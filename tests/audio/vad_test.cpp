#include "audio/vad.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

// Points the loader at a library for the rest of this test (the test
// programs' main puts the environment back after each test).
void use_library(const char* path) { ASSERT_EQ(setenv(kOrtDylibPathVariable, path, 1), 0); }

TEST(VadModelTest, TheModelIsBuiltIn) {
  auto model = vad_model_bytes();
  ASSERT_EQ(model.size(), 1807522u);
  EXPECT_EQ(model[0], 0x08);  // an ONNX ModelProto starts with its IR version field
  EXPECT_EQ(model[1], 8);
}

TEST(VadProcessorTest, MissingRuntimeLibraryFailsTheCreation) {
  use_library("/nonexistent/libonnxruntime.so.1");
  auto processor = VadProcessor::create(48000, 400);
  ASSERT_FALSE(processor);
  EXPECT_TRUE(processor.error().starts_with(
      "Failed to create VAD session: Failed to load ONNX Runtime from '/nonexistent/libonnxruntime.so.1': "))
      << processor.error();
}

TEST(VadProcessorTest, NotARuntimeLibraryFailsTheCreation) {
  use_library("libc.so.6");
  auto processor = VadProcessor::create(48000, 400);
  ASSERT_FALSE(processor);
  EXPECT_EQ(processor.error(),
            "Failed to create VAD session: 'libc.so.6' is not an ONNX Runtime library: it has no OrtGetApiBase");
}

// The variable is honoured over the bare name: the copy beside quorvel,
// named by its path, loads.
TEST(VadProcessorTest, TheVariableNamesTheLibraryToLoad) {
  const char* dir = std::getenv("QUORVEL_TEST_BINARY_DIR");
  use_library((std::string(dir ? dir : ".") + "/" + kOrtDefaultLibrary).c_str());
  auto processor = VadProcessor::create(48000, 400);
  EXPECT_TRUE(processor) << processor.error();
}

// Without the variable the bare name is found in the folder of quorvel,
// which the test program's run path names, as the build leaves it.
TEST(VadProcessorTest, CreatesTheSessionOnTheBuiltInModel) {
  ASSERT_EQ(unsetenv(kOrtDylibPathVariable), 0);
  log::ScopedCapture capture;
  auto processor = VadProcessor::create(48000, 400);
  ASSERT_TRUE(processor) << processor.error();
  EXPECT_EQ(processor->input_rate(), 48000u);
  EXPECT_EQ(processor->frame_size(), 480u);
  const VadConfig& config = processor->session().config();
  EXPECT_EQ(config.sample_rate, 16000u);
  EXPECT_EQ(config.redemption_time.count(), 400);
  EXPECT_EQ(config.min_speech_time.count(), 250);
  EXPECT_TRUE(logged(capture,
      "Creating VAD session with: sample_rate=16000Hz, redemption=400ms, min_speech=250ms, input_rate=48000Hz"));
  EXPECT_TRUE(logged(capture, "VAD processor created: input=48000Hz, vad=16000Hz, chunk_size=480 samples"));
}

TEST(VadSessionTest, RejectsOtherRatesAndBrokenModels) {
  ASSERT_EQ(unsetenv(kOrtDylibPathVariable), 0);
  VadConfig config;
  config.sample_rate = 44100;
  auto wrong_rate = VadSession::create(vad_model_bytes(), config);
  ASSERT_FALSE(wrong_rate);
  EXPECT_EQ(wrong_rate.error(), "Unsupported sample rate, use 8000 or 16000!");

  config.sample_rate = 8000;
  EXPECT_TRUE(VadSession::create(vad_model_bytes(), config));

  std::vector<unsigned char> garbage(64, 0xff);
  auto broken = VadSession::create(garbage, VadConfig{});
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

}  // namespace
}  // namespace quorvel::audio
