/*
 * Compares the JSON written for the three status replies with exact text, so field names, field
 * order and the form of unset values are all fixed.
 */
#include "stt_engine/status_replies.h"

#include <gtest/gtest.h>

namespace quorvel::stt_engine {
namespace {

TEST(StatusRepliesTest, Writes) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // In a default sync status the unset strings are written as null and their keys stay present, so
  // a reader can count on the same five fields in either state.
  const Case cases[] = {
      {write_transcription_status({}), R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})"},
      {write_stt_engine_status({true, "x"}), R"({"available":true,"reason":"x"})"},
      {write_vorlis_sync_status({}),
       R"({"paired":false,"base_url":null,"tenant":null,"device_name":null,"needs_repair":false})"},
      {write_vorlis_sync_status({true, "https://v.example", "acme", "laptop", true}),
       R"({"paired":true,"base_url":"https://v.example","tenant":"acme","device_name":"laptop","needs_repair":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace quorvel::stt_engine
