// Rows of the command table (see command_table.cpp).
// The language model commands: the summary and transcript provider settings
// and keys, the custom OpenAI-compatible endpoint, each provider's model list,
// the Ollama models and the built-in model.
#include <array>

#include "anthropic/anthropic.h"
#include "api/settings_commands.h"
#include "groq/groq.h"
#include "ollama/ollama.h"
#include "openai/openai.h"
#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/lib.h"
#include "summary/openrouter.h"
#include "summary/summary_engine/commands.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

auto get_openrouter_models() { return summary::fetch_openrouter_models(); }
auto get_anthropic_models(OptString key) { return anthropic::get_anthropic_models(key); }
auto get_groq_models(OptString key) { return groq::get_groq_models(key); }
auto get_ollama_models(OptString endpoint) { return ollama::get_ollama_models(endpoint); }
auto get_ollama_model_context(string model_name, OptString endpoint) {
  return ollama::get_ollama_model_context(model_name, endpoint);
}
auto pull_ollama_model(framework::AppHandle app, string model_name, OptString endpoint) {
  return ollama::pull_ollama_model(app, model_name, endpoint);
}
auto delete_ollama_model(string model_name, OptString endpoint) {
  return ollama::delete_ollama_model(model_name, endpoint);
}
auto get_openai_models(OptString key) { return openai::get_openai_models(key); }

// The built-in AI commands reach the slot's mutex and manager handle.
using ModelState = std::shared_ptr<ModelManagerState>;
using ModelStateArg = StateOf<ModelManagerState, "state">;
summary::ModelManagerSlot model_slot(const ModelState& state) {
  return {state->slot.inner->mutex, state->slot.inner->value};
}
auto builtin_ai_get_available_summary_model_cmd(framework::AppHandle app, ModelState state) {
  return summary::builtin_ai_get_available_summary_model(app, model_slot(state));
}
auto builtin_ai_get_model_info_cmd(framework::AppHandle app, ModelState state, string model_name) {
  return summary::builtin_ai_get_model_info(app, model_slot(state), model_name);
}
auto builtin_ai_is_model_ready_cmd(framework::AppHandle app, ModelState state, string model_name,
                                   optional<bool> refresh) {
  return summary::builtin_ai_is_model_ready(app, model_slot(state), model_name, refresh);
}
auto builtin_ai_list_models_cmd(framework::AppHandle app, ModelState state) {
  return summary::builtin_ai_list_models(app, model_slot(state));
}
auto builtin_ai_download_model_cmd(framework::AppHandle app, ModelState state, string model_name) {
  return summary::builtin_ai_download_model(app, model_slot(state), model_name);
}
auto builtin_ai_cancel_download_cmd(framework::AppHandle app, ModelState state, string model_name) {
  return summary::builtin_ai_cancel_download(app, model_slot(state), model_name);
}
auto builtin_ai_delete_model_cmd(ModelState state, string model_name) {
  return summary::builtin_ai_delete_model(model_slot(state), model_name);
}

constexpr std::array kRows = {
    command<"api_get_model_config", Task, &api::api_get_model_config, AppStateArg, Arg<OptString, "authToken">>(),
    command<"api_save_model_config", Task, &api::api_save_model_config, AppStateArg, Arg<string, "provider">,
            Arg<string, "model">, Arg<string, "whisperModel">, Arg<OptString, "apiKey">,
            Arg<OptString, "ollamaEndpoint">, Arg<OptString, "authToken">>(),
    command<"api_get_api_key", Task, &api::api_get_api_key, AppStateArg, Arg<string, "provider">,
            Arg<OptString, "authToken">>(),
    command<"api_get_transcript_config", Task, &api::api_get_transcript_config, AppStateArg,
            Arg<OptString, "authToken">>(),
    command<"api_save_transcript_config", Task, &api::api_save_transcript_config, AppStateArg,
            Arg<string, "provider">, Arg<string, "model">, Arg<OptString, "apiKey">, Arg<OptString, "authToken">>(),
    command<"api_get_transcript_api_key", Task, &api::api_get_transcript_api_key, AppStateArg,
            Arg<string, "provider">, Arg<OptString, "authToken">>(),
    command<"api_get_custom_openai_config", Task, &api::api_get_custom_openai_config, AppStateArg>(),
    command<"api_save_custom_openai_config", Task, &api::api_save_custom_openai_config, AppStateArg,
            Arg<string, "endpoint">, Arg<OptString, "apiKey">, Arg<string, "model">,
            Arg<optional<int32_t>, "maxTokens">, Arg<optional<float>, "temperature">, Arg<optional<float>, "topP">>(),
    command<"api_test_custom_openai_connection", Task, &api::api_test_custom_openai_connection, AppCtx,
            Arg<string, "endpoint">, Arg<OptString, "apiKey">, Arg<string, "model">>(),
    // A task rather than on the main thread: an unreachable service must not
    // freeze the window and the tray for the whole request.
    command<"get_openrouter_models", Task, &get_openrouter_models>(),
    command<"get_anthropic_models", Task, &get_anthropic_models, Arg<OptString, "apiKey">>(),
    command<"get_groq_models", Task, &get_groq_models, Arg<OptString, "apiKey">>(),
    command<"get_openai_models", Task, &get_openai_models, Arg<OptString, "apiKey">>(),
    command<"get_ollama_models", Task, &get_ollama_models, Arg<OptString, "endpoint">>(),
    command<"get_ollama_model_context", Task, &get_ollama_model_context, Arg<string, "modelName">,
            Arg<OptString, "endpoint">>(),
    command<"pull_ollama_model", Task, &pull_ollama_model, AppCtx, Arg<string, "modelName">,
            Arg<OptString, "endpoint">>(),
    command<"delete_ollama_model", Task, &delete_ollama_model, Arg<string, "modelName">,
            Arg<OptString, "endpoint">>(),
    command<"builtin_ai_get_available_summary_model", Task, &builtin_ai_get_available_summary_model_cmd, AppCtx,
            ModelStateArg>(),
    command<"builtin_ai_get_model_info", Task, &builtin_ai_get_model_info_cmd, AppCtx, ModelStateArg,
            Arg<string, "modelName">>(),
    command<"builtin_ai_get_recommended_model", Task, &summary::builtin_ai_get_recommended_model>(),
    command<"builtin_ai_is_model_ready", Task, &builtin_ai_is_model_ready_cmd, AppCtx, ModelStateArg,
            Arg<string, "modelName">, Arg<optional<bool>, "refresh">>(),
    command<"builtin_ai_list_models", Task, &builtin_ai_list_models_cmd, AppCtx, ModelStateArg>(),
    command<"builtin_ai_download_model", Task, &builtin_ai_download_model_cmd, AppCtx, ModelStateArg,
            Arg<string, "modelName">>(),
    command<"builtin_ai_cancel_download", Task, &builtin_ai_cancel_download_cmd, AppCtx, ModelStateArg,
            Arg<string, "modelName">>(),
    command<"builtin_ai_delete_model", Task, &builtin_ai_delete_model_cmd, ModelStateArg,
            Arg<string, "modelName">>(),
};

}  // namespace

std::span<const CommandEntry> model_settings_command_rows() { return kRows; }

}  // namespace quorvel::shell
