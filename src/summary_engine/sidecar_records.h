// The one-line JSON messages exchanged with the local model program, and the
// records in which the built-in engine reports its models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::summary_engine {

// The generation request, the only form of the "type"-tagged request.
struct SidecarRequest {
  std::string prompt;
  std::optional<int32_t> max_tokens;
  std::optional<uint32_t> context_size;
  std::optional<std::string> model_path;
  std::optional<float> temperature;
  std::optional<int32_t> top_k;
  std::optional<float> top_p;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<float> repeat_penalty;
  std::optional<int32_t> penalty_last_n;
  std::optional<std::vector<std::string>> stop_tokens;
};

// One compact line without the line feed; every key present, "type" first.
std::string serialize_sidecar_generate_request(const SidecarRequest& request);

inline constexpr std::string_view kSidecarPingMessage = R"({"type":"ping"})";
inline constexpr std::string_view kSidecarShutdownMessage = R"({"type":"shutdown"})";

// The reply: {"type":"response","text",...,"error"?} or
// {"type":"error","message"}; an error in a response means the run failed.
struct Response {
  struct Generated {
    std::string text;
    std::optional<std::string> error;
    friend bool operator==(const Generated&, const Generated&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Generated, Failed> form;
  friend bool operator==(const Response&, const Response&) = default;
};

Result<Response> parse_sidecar_response(std::string_view line);

// The state of a built-in model's file; "type"-tagged on output.
struct ModelStatus {
  struct NotDownloaded {};
  struct Downloading {
    uint8_t progress = 0;  // percent
  };
  struct Available {};
  struct Corrupted {
    uint64_t file_size = 0;          // whole MB
    uint64_t expected_min_size = 0;  // whole MB
  };
  struct Error {
    std::string message;  // written under the key "Error"
  };
  using State = std::variant<NotDownloaded, Downloading, Available, Corrupted, Error>;
  State state;
};

constexpr auto json_record(json::Tag<ModelStatus::Downloading>) {
  return json::record("Downloading", json::field("progress", &ModelStatus::Downloading::progress));
}
constexpr auto json_record(json::Tag<ModelStatus::Corrupted>) {
  using T = ModelStatus::Corrupted;
  return json::record("Corrupted", json::field("file_size", &T::file_size),
                      json::field("expected_min_size", &T::expected_min_size));
}
constexpr auto json_record(json::Tag<ModelStatus::Error>) {
  return json::record("Error", json::field("Error", &ModelStatus::Error::message));
}
constexpr auto json_enum(json::Tag<ModelStatus::State>) {
  return json::internally_tagged("ModelStatus", "type", "not_downloaded", "downloading", "available",
                                 "corrupted", "error");
}

struct ModelInfo {
  std::string name;
  std::string display_name;
  ModelStatus status;
  std::filesystem::path path;
  uint64_t size_mb = 0;
  uint32_t context_size = 0;
  std::string description;
  std::string gguf_file;
};

void serialize_model_status(const ModelStatus& status, std::string& out);
// Fails only when the path is not valid UTF-8; nothing is appended then.
Status serialize_model_info(const ModelInfo& info, std::string& out);
// The list reply "[...]"; fails as above for any one model.
Result<std::string> serialize_model_infos(const std::vector<ModelInfo>& infos);

// The model program's side of the exchange: it reads requests strictly (a
// form's keys all present, no other key, each of its JSON type, none twice)
// and writes replies in the form parse_sidecar_response reads.
struct SidecarPing {};
struct SidecarShutdown {};
using SidecarMessage = std::variant<SidecarRequest, SidecarPing, SidecarShutdown>;

Result<SidecarMessage> parse_sidecar_message(std::string_view line);
// One compact line without the line feed, "type" first.
std::string serialize_sidecar_response(const Response& response);

inline constexpr std::string_view kSidecarPongMessage = R"({"type":"pong"})";

}  // namespace quorvel::summary_engine
