// Rows of the command table (see command_table.cpp).
// The language model commands: the summary and transcript provider settings
// and keys, the custom OpenAI-compatible endpoint, each provider's model list,
// the Ollama models and the built-in model.
#include <array>

#include "api/settings_commands.h"
#include "llm/anthropic/anthropic.h"
#include "llm/groq/groq.h"
#include "llm/ollama/ollama.h"
#include "llm/openai/openai.h"
#include "llm/openrouter/openrouter.h"
#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/lib.h"
#include "summary_engine/commands.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

using ModelSlotArg = SlotRefOf<ModelManagerState, "state", summary_engine::ModelManagerSlot>;

// Binds command names to the provider settings, model list, Ollama and built-in model handlers, in
// a constant array returned by model_settings_command_rows(). Three kinds of source feed the
// handlers: shell state, through AppStateArg or ModelSlotArg; call arguments, through keyed Arg
// entries; and Defaulted entries, which name only a type. The built-in model commands that take
// ModelSlotArg share one model manager slot, so a download, its cancellation and a readiness check
// address the same state.
constexpr std::array kRows = {
    command<"api_get_model_config", Task, &api::api_get_model_config, AppStateArg, Arg<OptString, "authToken">>(),
    command<"api_save_model_config", Task, &api::api_save_model_config, AppStateArg, Arg<string, "provider">,
            Arg<string, "model">, Arg<string, "whisperModel">, Arg<OptString, "apiKey">,
            Arg<OptString, "ollamaEndpoint">, Arg<OptString, "authToken">>(),
    command<"api_get_api_key", Task, &api::api_get_api_key, AppStateArg, Arg<string, "provider">,
            Arg<OptString, "authToken">>(),
    command<"api_get_transcript_config", Task, &api::api_get_transcript_config, AppStateArg,
            Arg<OptString, "authToken">>(),
    command<"api_save_transcript_config", Task, &api::api_save_transcript_config, AppStateArg, Arg<string, "provider">,
            Arg<string, "model">, Arg<OptString, "apiKey">, Arg<OptString, "authToken">>(),
    command<"api_get_transcript_api_key", Task, &api::api_get_transcript_api_key, AppStateArg, Arg<string, "provider">,
            Arg<OptString, "authToken">>(),
    command<"api_get_custom_openai_config", Task, &api::api_get_custom_openai_config, AppStateArg>(),
    command<"api_save_custom_openai_config", Task, &api::api_save_custom_openai_config, AppStateArg,
            Arg<string, "endpoint">, Arg<OptString, "apiKey">, Arg<string, "model">,
            Arg<optional<int32_t>, "maxTokens">, Arg<optional<float>, "temperature">, Arg<optional<float>, "topP">>(),
    command<"api_test_custom_openai_connection", Task, &api::api_test_custom_openai_connection, AppCtx,
            Arg<string, "endpoint">, Arg<OptString, "apiKey">, Arg<string, "model">>(),
    // A task rather than on the main thread: an unreachable service must not
    // freeze the window and the tray for the whole request.
    command<"get_openrouter_models", Task, &llm::openrouter::fetch_openrouter_models,
            Defaulted<llm::openrouter::OpenRouterListSettings>>(),
    command<"get_anthropic_models", Task, &llm::anthropic::get_anthropic_models, Arg<OptString, "apiKey">,
            Defaulted<llm::ModelListSettings>>(),
    command<"get_groq_models", Task, &llm::groq::get_groq_models, Arg<OptString, "apiKey">,
            Defaulted<llm::ModelListSettings>>(),
    command<"get_openai_models", Task, &llm::openai::get_openai_models, Arg<OptString, "apiKey">,
            Defaulted<llm::ModelListSettings>>(),
    command<"get_ollama_models", Task, &llm::ollama::get_ollama_models, Arg<OptString, "endpoint">,
            Defaulted<llm::ollama::OllamaListSettings>, Defaulted<std::stop_token>>(),
    command<"get_ollama_model_context", Task, &llm::ollama::get_ollama_model_context, Arg<string, "modelName">,
            Arg<OptString, "endpoint">, Defaulted<llm::ollama::OllamaMetadataSettings>>(),
    command<"pull_ollama_model", Task, &llm::ollama::pull_ollama_model, AppCtx, Arg<string, "modelName">,
            Arg<OptString, "endpoint">, Defaulted<llm::ollama::OllamaManageSettings>>(),
    command<"delete_ollama_model", Task, &llm::ollama::delete_ollama_model, Arg<string, "modelName">,
            Arg<OptString, "endpoint">, Defaulted<llm::ollama::OllamaManageSettings>>(),
    command<"builtin_ai_get_available_summary_model", Task, &summary_engine::builtin_ai_get_available_summary_model,
            AppCtx, ModelSlotArg>(),
    command<"builtin_ai_get_model_info", Task, &summary_engine::builtin_ai_get_model_info, AppCtx, ModelSlotArg,
            Arg<string, "modelName">>(),
    command<"builtin_ai_get_recommended_model", Task, &summary_engine::builtin_ai_get_recommended_model>(),
    command<"builtin_ai_is_model_ready", Task, &summary_engine::builtin_ai_is_model_ready, AppCtx, ModelSlotArg,
            Arg<string, "modelName">, Arg<optional<bool>, "refresh">>(),
    command<"builtin_ai_list_models", Task, &summary_engine::builtin_ai_list_models, AppCtx, ModelSlotArg>(),
    command<"builtin_ai_download_model", Task, &summary_engine::builtin_ai_download_model, AppCtx, ModelSlotArg,
            Arg<string, "modelName">>(),
    command<"builtin_ai_cancel_download", Task, &summary_engine::builtin_ai_cancel_download, AppCtx, ModelSlotArg,
            Arg<string, "modelName">>(),
    command<"builtin_ai_delete_model", Task, &summary_engine::builtin_ai_delete_model, ModelSlotArg,
            Arg<string, "modelName">>(),
};

}  // namespace

// The rows carry handler addresses and argument bindings, not settings or keys; those pass through
// the handlers when a command runs. Returning the span therefore reads no state and cannot fail. A
// handler that gains a parameter needs a matching source in its row: an Arg if the caller should
// supply the value, or a Defaulted if it should not. This function stays as it is, because the
// span takes its length from the array.
std::span<const CommandEntry> model_settings_command_rows() { return kRows; }

}  // namespace quorvel::shell
