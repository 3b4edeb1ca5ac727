// Rows of the command table (see command_table.cpp), from "get_onboarding_status"
// to "clear_notifications".
#include <array>

#include "shell/command_table_rows.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// Binds command names to the onboarding, model configuration, model list and built-in model
// handlers at compile time. Each row joins a name, the way it runs, a handler and the sources of
// the handler's arguments: shell objects such as AppCtx and AppStateArg, or an Arg that pairs a
// C++ type with the key of a call argument. The array holds no mutable state; command_rows_5()
// hands it out as a span, and the handlers do the work. The rows use Task throughout, so none of
// them asks to run as Sync.
constexpr std::array kRows = {
    command<"get_onboarding_status", Task, &onboarding::get_onboarding_status, AppCtx>(),
    command<"save_onboarding_status_cmd", Task, &onboarding::save_onboarding_status_cmd, AppCtx,
            Arg<api::OnboardingStatus, "status">>(),
    command<"reset_onboarding_status_cmd", Task, &onboarding::reset_onboarding_status_cmd, AppCtx>(),
    command<"complete_onboarding", Task, &onboarding::complete_onboarding, AppCtx, AppStateArg,
            Arg<string, "model">>(),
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
    command<"get_anthropic_models", Task, &get_anthropic_models, Arg<OptString, "apiKey">>(),
    command<"get_groq_models", Task, &get_groq_models, Arg<OptString, "apiKey">>(),
    command<"get_ollama_models", Task, &get_ollama_models, Arg<OptString, "endpoint">>(),
    command<"get_ollama_model_context", Task, &get_ollama_model_context, Arg<string, "modelName">,
            Arg<OptString, "endpoint">>(),
    command<"pull_ollama_model", Task, &pull_ollama_model, AppCtx, Arg<string, "modelName">,
            Arg<OptString, "endpoint">>(),
    command<"delete_ollama_model", Task, &delete_ollama_model, Arg<string, "modelName">,
            Arg<OptString, "endpoint">>(),
    command<"get_openai_models", Task, &get_openai_models, Arg<OptString, "apiKey">>(),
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
    command<"clear_notifications", Task, &with_notification_slot<&notifications::clear_notifications>,
            NotifSlotArg>(),
};

}  // namespace

// kRows has internal linkage, so this function is the way for other source files to reach it. The
// span copies nothing and stays valid for the whole run, because the array has static storage. Its
// length comes from the array, so a new row needs no change here.
std::span<const CommandEntry> command_rows_5() { return kRows; }

}  // namespace quorvel::shell
