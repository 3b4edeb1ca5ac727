/*
 * Takes one summary job from request to stored result. resolve_provider and token_threshold fill a
 * Prepared, which feeds both the processor's inputs and the cache source, so the stored cache
 * describes the settings the run used. Set-up steps that have a fallback carry on without their
 * value, while an unusable provider, key or template ends the job with a message. After the
 * processor returns, the meeting is renamed, the result document replaces the old one and the sync
 * push is queued, in that order.
 */
#include "summary/service/job.h"

#include <chrono>

#include "base/log.h"
#include "base/unicode.h"
#include "database/models.h"
#include "database/repositories/meeting.h"
#include "database/repositories/setting.h"
#include "database/repositories/summary.h"
#include "json/json.h"
#include "llm/ollama/ollama.h"
#include "stt_engine/relay_config.h"
#include "summary/cache.h"
#include "summary/language.h"
#include "summary/registry.h"
#include "summary/text_helpers.h"
#include "summary_engine/client.h"
#include "vorlis_sync/queue.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kJobTarget = "app_lib::summary::service";
// Used for one line, the log entry after a completed summary is stored.
constexpr std::string_view kRepoTarget = "app_lib::database::repositories::summary";
constexpr uint64_t kContextReserve = 300;

// Unsigned subtraction would wrap round for a small context, so sizes up to 300 give 0: 8192
// becomes 7892, and 200 becomes 0.
uint64_t minus_reserve(uint64_t context) { return context > kContextReserve ? context - kContextReserve : 0; }

// What the steps before the processor settle.
struct Prepared {
  // This default never reaches the processor: resolve_provider either overwrites it with the
  // parsed provider or returns an error.
  llm::LLMProvider provider = llm::LLMProvider::OpenAI;
  std::string api_key;
  // Filled only for Ollama; empty when no endpoint is stored or the settings can't be read.
  std::optional<std::string> ollama_endpoint;
  // Holds the configured endpoint for custom OpenAI and Azure, or the relay's base URL for Vorlis.
  std::optional<std::string> custom_endpoint;
  // This and the two sampling values come only from the custom OpenAI or Azure configuration;
  // other providers leave them empty.
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  // Set after resolve_provider returns, because token_threshold needs the provider and the Ollama
  // endpoint first.
  uint64_t token_threshold = 0;
};

// Steps 3 to 7; an error is the message the job fails with.
Result<Prepared> resolve_provider(const framework::AppHandle& app, const database::Pool& pool,
                                  const SummaryJobRequest& request, const SummaryJobServices& services) {
  Prepared out;
  auto provider = llm::parse_llm_provider(request.model);
  if (!provider) return Err(std::string(provider.error()));
  out.provider = *provider;

  if (llm::reads_stored_api_key(out.provider)) {
    // The result has two layers: an error when the lookup fails, and an empty optional when no key
    // is stored. A stored but empty key counts as not found.
    auto key = database::get_api_key(pool, request.model, *services.keychain);
    if (!key) return Errf("Failed to retrieve API key for {}: {}", request.model, key.error().text());
    if (!*key || (*key)->empty()) return Errf("API key not found for {}", request.model);
    out.api_key = std::move(**key);
  }

  if (out.provider == llm::LLMProvider::Ollama) {
    auto settings = database::get_model_config(pool);
    // An unreadable setting does not end the job: the endpoint stays empty and the run goes on.
    if (!settings) {
      log::info(kJobTarget, "Failed to retrieve Ollama endpoint: {}, using default", settings.error().text());
    } else if (*settings) {
      out.ollama_endpoint = (*settings)->ollamaEndpoint;
    }
  }

  // Both providers read the same stored configuration, and the label only changes the messages. A
  // missing key is accepted here and becomes an empty string, unlike the stored-key check above.
  if (out.provider == llm::LLMProvider::CustomOpenAI || out.provider == llm::LLMProvider::AzureOpenAI) {
    const std::string_view label = out.provider == llm::LLMProvider::CustomOpenAI ? "custom OpenAI" : "Azure OpenAI";
    auto config = database::get_custom_openai_config(pool, *services.keychain);
    if (!config) return Errf("Failed to retrieve {} config: {}", label, config.error().text());
    if (!*config) return Errf("{} provider selected but no configuration found", label);
    // Endpoints may carry credentials; neither the log nor the stored
    // cache source gets them.
    log::info(kJobTarget, "✓ Using {} endpoint: {}", label, llm::ollama::endpoint_for_display((*config)->endpoint));
    out.api_key = (*config)->apiKey.value_or("");
    out.custom_endpoint = (*config)->endpoint;
    out.max_tokens = (*config)->maxTokens;
    out.temperature = (*config)->temperature;
    out.top_p = (*config)->topP;
  }

  // The pairing supplies both halves of the connection, the credential as the key and the base URL
  // as the custom endpoint, so an unpaired device ends here with a message the user can act on.
  if (out.provider == llm::LLMProvider::Vorlis) {
    auto relay = stt_engine::load_relay_config(app, *services.keychain);
    if (!relay) return Errf("Vorlis pairing unavailable: {}", relay.error());
    if (!*relay) return Err(std::string("Pair this device with Vorlis to enable summaries"));
    out.api_key = (*relay)->credential;
    out.custom_endpoint = (*relay)->base_url;
  }
  return out;
}

// Step 8.
uint64_t token_threshold(const Prepared& prepared, const SummaryJobRequest& request,
                         const SummaryJobServices& services) {
  if (prepared.provider == llm::LLMProvider::BuiltInAI) {
    if (auto model = summary_engine::find_builtin_model(request.model_name)) {
      const uint64_t threshold = minus_reserve(model->context_size);
      log::info(kJobTarget, "✓ Using BuiltInAI context size: {} tokens (chunk size: {})", model->context_size,
                threshold);
      return threshold;
    }
    log::warn(kJobTarget, "{}, using default 2048", quorvel::format("Unknown model: {}", request.model_name));
    // The default context of 2048 less the reserve of 300.
    return 1748;
  }
  if (prepared.provider == llm::LLMProvider::Ollama) {
    // The fallback of 4000 is used as it stands; the reserve comes off only a context size that
    // was reported. A reported 4096 therefore gives 3796, less than the fallback.
    if (!services.ollama_context) return 4000;
    auto context = services.ollama_context(prepared.ollama_endpoint, request.model_name);
    if (!context) {
      log::warn(kJobTarget, "Failed to fetch context for {}: {}. Using default 4000", request.model_name,
                context.error());
      return 4000;
    }
    const uint64_t threshold = minus_reserve(*context);
    log::info(kJobTarget, "✓ Using dynamic context for {}: {} tokens (chunk size: {})", request.model_name, *context,
              threshold);
    return threshold;
  }
  // Providers other than the two above get this size whatever the model.
  return 100000;
}

// Step 11.
std::optional<std::string> detected_language(const database::Pool& pool, const SummaryJobRequest& request,
                                             const SummaryJobServices& services) {
  // Stays empty unless the meeting was read, exists and has a path that is more than white space.
  // The trim is only a test: the path itself is kept as stored.
  std::optional<std::string> folder;
  auto meeting = database::get_meeting_metadata(pool, request.meeting_id);
  if (!meeting) {
    log::warn(kJobTarget, "Failed to read meeting metadata for detected summary language (meeting_id={}): {}",
              request.meeting_id, meeting.error().text());
  } else if (!*meeting) {
    log::warn(kJobTarget, "Meeting not found while reading detected summary language: {}", request.meeting_id);
  } else if (const auto& path = (*meeting)->folder_path; path && !unicode::trim(*path).empty()) {
    folder = *path;
  }
  if (folder) {
    // A language already stored with the meeting wins over detection. A read error is only logged,
    // and control then falls through to the detector, as it does when nothing is stored.
    auto stored = read_meeting_metadata_value(*folder, "detected_summary_language");
    if (!stored) {
      log::warn(kJobTarget, "Failed to read detected summary language metadata for meeting_id={}: {}",
                request.meeting_id, stored.error().text());
    } else if (*stored) {
      return std::move(*stored);
    }
  }
  return resolve_transcript_summary_language(request.text, *services.detector);
}

// Step 14: the previous run's result document, as the command left it.
std::optional<std::string> previous_result(const database::Pool& pool, std::string_view meeting_id) {
  // Without an earlier result the run just makes the English pass again, so a database error gives
  // an empty answer instead of failing the job. A missing row does the same without a warning.
  auto row = database::get_summary_data(pool, meeting_id);
  if (!row) {
    log::warn(kJobTarget,
              "Failed to load prior summary row for cache lookup (meeting_id={}): {}. Falling back to full pass-1 "
              "generation.",
              meeting_id, row.error().text());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  return (*row)->result;
}

// Step 18: one transaction on one connection.
void rename_meeting(const database::Pool& pool, std::string_view meeting_id, const std::string& title) {
  log::info(kJobTarget, "Extracted meeting name from summary: '{}'", title);
  // TRY leaves this lambda at the first error, so every database failure here ends in the one log
  // line below. None of them fails the job, and the summary is still stored afterwards.
  auto run = [&]() -> database::DbResult<void> {
    // Both updates run on the connection that began the transaction, so the title and the copy of
    // it in the transcript chunks change together or not at all.
    auto conn = TRY(pool.acquire());
    auto tx = TRY(conn->begin());
    const auto changed = TRY(conn->execute("UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?", title,
                                           database::DateTimeUtc::now(), meeting_id));
    // No meeting has this id, so the chunks are left untouched.
    if (changed == 0) return tx.rollback();
    TRY(conn->execute("UPDATE transcript_chunks SET meeting_name = ? WHERE meeting_id = ?", title, meeting_id));
    return tx.commit();
  };
  if (auto done = run(); !done) {
    log::error(kJobTarget, "Failed to update meeting name for {}: {}", meeting_id, done.error().text());
    return;
  }
  log::info(kJobTarget, "Successfully updated meeting name for {}", meeting_id);
}

// Step 19's UPDATE; answers the rows changed.
database::DbResult<uint64_t> store_completed(const database::Pool& pool, std::string_view meeting_id,
                                             const std::string& document, int64_t chunk_count,
                                             double processing_time) {
  // One timestamp fills both updated_at and end_time, so the two agree for a completed run.
  const auto now = database::DateTimeUtc::now();
  // The new result and the clearing of the backup go in one statement, so a failed write can't
  // drop the backup while the old result is still needed.
  auto conn = TRY(pool.acquire());
  return conn->execute(
      "UPDATE summary_processes SET status = 'completed', result = ?, updated_at = ?, end_time = ?, "
      "chunk_count = ?, processing_time = ?, error = NULL, result_backup = NULL, result_backup_timestamp = NULL "
      "WHERE meeting_id = ?",
      document, now, now, chunk_count, processing_time, meeting_id);
}

}  // namespace

// A failure to mark the row is only logged, as the caller gets no answer. The cancellation token
// is not touched here; the job unregisters it separately.
void fail_summary_process(const database::Pool& pool, std::string_view meeting_id, std::string_view error) {
  log::error(kJobTarget, "Processing failed for meeting_id {}: {}", meeting_id, error);
  if (auto marked = database::mark_summary_failed(pool, meeting_id, error); !marked)
    log::error(kJobTarget, "Failed to update DB status to failed for {}: {}", meeting_id, marked.error().text());
}

// SQL reads the old row for every right-hand side, so result takes the backup even though the same
// statement clears it. With backup "A" and result "B" the row ends with "A"; with no backup it
// keeps "B". Run it before any new job starts, since it matches every PENDING row.
Result<uint64_t> fail_interrupted_summary_jobs(const database::Pool& pool) {
  auto run = [&]() -> database::DbResult<uint64_t> {
    const auto now = database::DateTimeUtc::now();
    auto conn = TRY(pool.acquire());
    return conn->execute(
        "UPDATE summary_processes SET status = 'failed', error = ?, updated_at = ?, end_time = ?, "
        "result = COALESCE(result_backup, result), result_backup = NULL, result_backup_timestamp = NULL "
        "WHERE status = 'PENDING'",
        kInterruptedSummaryError, now, now);
  };
  auto count = run();
  if (!count) return Err(count.error().text());
  log::info(kJobTarget, "Marked {} interrupted summary job(s) as failed", *count);
  return *count;
}

void summary_background_job(const framework::AppHandle& app, const database::Pool& pool, SummaryJobRequest request,
                            const SummaryJobServices& services) {
  // Set-up time counts towards the stored processing time; the database writes after the processor
  // do not.
  const auto start = std::chrono::steady_clock::now();
  const std::string& meeting_id = request.meeting_id;
  log::info(kJobTarget, "Starting background processing for meeting_id: {}", meeting_id);
  // Registered before set-up, so a cancel that comes early is already recorded in the token the
  // processor receives.
  const std::stop_source token = register_summary_cancellation(meeting_id);
  // For exits before the processor runs, where the token is still registered. Later failures call
  // fail_summary_process directly, because the token has been removed by then.
  auto fail = [&](std::string_view message) {
    fail_summary_process(pool, meeting_id, message);
    unregister_summary_cancellation(meeting_id, token);
  };

  auto prepared = resolve_provider(app, pool, request, services);
  if (!prepared) return fail(prepared.error());
  prepared->token_threshold = token_threshold(*prepared, request, services);

  // A failed lookup leaves the directory empty and the job goes on without it.
  std::optional<std::filesystem::path> app_data_dir;
  if (auto dir = services.paths->app_data_dir()) app_data_dir = std::move(*dir);

  if (request.summary_language) log::info(kJobTarget, "📝 Summary language preference: {}", *request.summary_language);
  auto detected = detected_language(pool, request, services);
  if (detected) log::info(kJobTarget, "📝 Detected transcript summary language: {}", *detected);

  auto summary_template = database::get_user_template(pool, request.template_id, services.template_loader);
  if (!summary_template)
    return fail(quorvel::format("Failed to load template '{}': {}", request.template_id, summary_template.error()));

  // Built before the inputs, because the transcript and the template are moved into them and both
  // are needed whole for their fingerprints. The same source is stored with the result below,
  // where a later run can compare it with its own.
  const SummaryCacheSource source = build_summary_cache_source(
      request.text, request.custom_prompt, request.template_id, template_fingerprint(*summary_template),
      prepared->token_threshold, request.model, request.model_name, prepared->ollama_endpoint,
      prepared->custom_endpoint,
      prepared->max_tokens, prepared->temperature, prepared->top_p);
  // The earlier result has to be read before store_completed overwrites it.
  auto cached_english =
      lookup_cached_english_summary(previous_result(pool, meeting_id), source, request.summary_language, meeting_id);

  SummaryMarkdownInputs inputs{
      .client = services.client,
      .provider = prepared->provider,
      .model_name = request.model_name,
      .api_key = std::move(prepared->api_key),
      .transcript = std::move(request.text),
      .custom_prompt = request.custom_prompt,
      .template_id = request.template_id,
      .summary_template = std::move(*summary_template),
      .token_threshold = prepared->token_threshold,
      .ollama_endpoint = prepared->ollama_endpoint,
      .custom_endpoint = prepared->custom_endpoint,
      .max_tokens = prepared->max_tokens,
      .temperature = prepared->temperature,
      .top_p = prepared->top_p,
      .app_data_dir = std::move(app_data_dir),
      .target_language = request.summary_language,
      .detected_language = std::move(detected),
      .cached_english_markdown = std::move(cached_english),
  };
  auto outcome = services.processor(inputs, token.get_token());
  const double processing_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Removed before the outcome is recorded, so a cancel from here on no longer finds this job and
  // can't report success for a run that has already ended.
  unregister_summary_cancellation(meeting_id, token);

  if (!outcome) {
    const std::string& error = outcome.error();
    // The word in the error text is what tells a cancelled run from a failed one, so the
    // processor's cancel message has to contain it in this spelling.
    if (error.find("cancelled") != std::string::npos) {
      log::info(kJobTarget, "Summary generation was cancelled for meeting_id: {}", meeting_id);
      if (auto marked = database::mark_summary_cancelled(pool, meeting_id); !marked)
        log::error(kJobTarget, "Failed to update DB status to cancelled for {}: {}", meeting_id, marked.error().text());
      return;
    }
    fail_summary_process(pool, meeting_id, error);
    return;
  }
  log::info(kJobTarget, "✓ Successfully processed {} chunks for meeting_id: {}. Duration: {:.2f}s",
            outcome->chunk_count, meeting_id, processing_time);
  log::info(kJobTarget, "Final markdown generated ({} chars)", outcome->markdown.size());

  // A summary with no title, or an empty one, leaves the meeting's name as it is.
  if (auto title = extract_title_from_markdown(outcome->markdown); title && !title->empty())
    rename_meeting(pool, meeting_id, *title);

  const std::string document = json::to_text(build_summary_result_json(
      outcome->markdown, std::move(outcome->english_markdown), source, request.summary_language));
  auto stored =
      store_completed(pool, meeting_id, document, static_cast<int64_t>(outcome->chunk_count), processing_time);
  if (!stored) {
    log::error(kJobTarget, "Failed to save completed process for {}: {}", meeting_id, stored.error().text());
    // Left "PENDING", the row would never finish; failing it restores the
    // previous result.
    fail_summary_process(pool, meeting_id,
                         quorvel::format("Failed to save completed process: {}", stored.error().text()));
    return;
  }
  // The UPDATE succeeded but matched no row, so there is nothing to mark as failed. Returning here
  // also keeps the summary out of the sync queue.
  if (*stored == 0) {
    log::warn(kJobTarget, "Summary result not stored: meeting {} no longer exists", meeting_id);
    return;
  }
  log::info(kRepoTarget, "Summary completed and backup cleared for meeting_id: {}", meeting_id);
  log::info(kJobTarget, "Summary saved successfully for meeting_id: {}", meeting_id);
  // Queued only once the result is stored, so the push has a completed summary to work from.
  vorlis_sync::enqueue_summary_push(pool, meeting_id);
}

}  // namespace quorvel::summary
