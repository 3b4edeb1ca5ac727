/*
 * Sends a meeting's transcript segments to the configured model in batches and stores the
 * corrected texts in their own column, leaving the originals alone. polish_transcript drives the
 * run: it reads the rows, loads the model, cuts the batches, and for each one builds a prompt,
 * calls the chat, parses the reply and checks its ids. Only when every batch has passed are the
 * texts written, all in one transaction, so a failure in a late batch also discards the earlier
 * ones. Batches are views into the row vector, which must not grow or be reordered while they are
 * in use.
 */
#include "summary/polish.h"

#include <array>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "json/json.h"
#include "summary/insight_model.h"
#include "summary/text_helpers.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kPolishTarget = "app_lib::summary::polish";
constexpr std::string_view kMismatchReason = "polish_mismatch";
// For the checks over the whole run, which have no batch error to quote; the message for a single
// batch puts that error in brackets.
constexpr std::string_view kRunMismatchDetail =
    "the model's reply did not line up with the transcript. Nothing was saved — your transcript is unchanged.";

// The code checks only the last rule, on the number of segments and their ids, in
// validate_polished_batch. The rules on wording rest on the model. The reply format is not given
// here but in each batch's prompt.
constexpr std::string_view kSystemPrompt =
    "You clean up automatic speech-recognition transcripts. You will receive meeting segments as JSON. For each "
    "segment, return a corrected version of the text.\n"
    "STRICT RULES:\n"
    "- NEVER add, remove, invent, summarize, or reorder content. This is a legal record of what a person said.\n"
    "- Fix ONLY: obvious speech-recognition mishearings (e.g. 'Halo' -> 'Hello'), misspellings, and "
    "punctuation/casing.\n"
    "- The audio may CODE-SWITCH between English and Bengali. Keep each word in the language/script it was actually "
    "spoken in; do not translate. Normalize obviously garbled transliterations to the correctly spelled word in that "
    "same language.\n"
    "- If you are not confident a word is wrong, LEAVE IT EXACTLY AS-IS. Preserve verbatim by default.\n"
    "- Preserve the speaker's meaning, tone, filler words, and sentence count.\n"
    "- Return EXACTLY the same number of segments with the SAME ids.";

// NULL start times sort first, as SQLite orders NULL before any number.
constexpr std::string_view kSegmentQuery =
    "SELECT id, transcript, speaker, audio_start_time FROM transcripts WHERE meeting_id = ? ORDER BY "
    "audio_start_time ASC";

// The order of the rows decides how batches are cut and in what order the model sees the
// conversation. The column positions read below follow the SELECT list, so the two must change
// together.
database::DbResult<std::vector<PolishSegmentRow>> read_segments(const database::Pool& pool,
                                                                std::string_view meeting_id) {
  auto conn = TRY(pool.acquire());
  auto stmt = TRY(conn->prepare(kSegmentQuery));
  TRY(stmt.bind(meeting_id));
  std::vector<PolishSegmentRow> rows;
  while (TRY(stmt.step())) {
    const database::Row row = stmt.row();
    // The start time only orders the rows, so it is not decoded.
    std::string id = TRY(row.get_at<std::string>(0));
    std::string transcript = TRY(row.get_at<std::string>(1));
    std::optional<std::string> speaker = TRY(row.get_at<std::optional<std::string>>(2));
    rows.push_back({std::move(id), std::move(transcript), std::move(speaker), std::nullopt});
  }
  return rows;
}

// The count is the number of rows the database changed, not the number of texts the model
// returned.
json::Value polished_result(uint64_t count) { return json::Object{{"count", count}, {"polished", true}}; }

// A validated item of the result list: its segment's position and text.
struct PolishedText {
  // Counts from the start of the whole run's rows, not from the start of a batch.
  std::size_t segment;
  std::string text;
};

// Every update in one transaction, in result order; answers the rows
// changed, which is below the item count when a segment was deleted
// meanwhile.
Result<uint64_t> store_polished(const database::Pool& pool, std::string_view meeting_id,
                                const std::vector<PolishSegmentRow>& rows, const std::vector<PolishedText>& results) {
  auto conn = pool.acquire();
  if (!conn) return Errf("database error: {}", conn.error().text());
  auto tx = (*conn)->begin();
  if (!tx) return Errf("database error: {}", tx.error().text());
  uint64_t changed = 0;
  for (const PolishedText& result : results) {
    // Matching the meeting as well as the segment id keeps the update from touching another
    // meeting's row.
    auto done = (*tx)->execute("UPDATE transcripts SET polished = ? WHERE id = ? AND meeting_id = ?", result.text,
                               rows[result.segment].id, meeting_id);
    if (!done) return Errf("polish write failed: {}", done.error().text());  // rolled back as tx goes
    changed += *done;
  }
  if (auto committed = tx->commit(); !committed) return Errf("database error: {}", committed.error().text());
  return changed;
}

// The settings are copied into the returned function, so it does not refer to the application
// handle and can be called after this function has ended.
PolishChat real_chat(const framework::AppHandle& app) {
  const llm::LlmClientSettings settings = managed_llm_client_settings(app);
  // No token: a polish run is not cancelled.
  return [settings](const llm::LlmCompletionRequest& request) {
    return llm::generate_llm_completion(request, {}, settings);
  };
}

}  // namespace

// Cuts greedily in a single pass: a batch grows until the next segment would break a limit, and
// segments are neither split nor reordered. The batches point into the given vector, which must
// outlive them.
std::vector<PolishBatch> cut_polish_batches(const std::vector<PolishSegmentRow>& segments) {
  std::vector<PolishBatch> batches;
  std::size_t begin = 0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t n = unicode::count_chars(segments[i].transcript);
    const std::size_t held = i - begin;
    // Requiring a held segment lets one that is over the character limit by itself form its own
    // batch, instead of closing an empty one. A sum equal to the limit still fits: with a limit of
    // 100, lengths 60, 40, 10 give {60, 40} and {10}, and lengths 150, 10 give {150} and {10}.
    if (held > 0 && (held >= kPolishBatchMaxSegments || chars + n > kPolishBatchMaxChars)) {
      batches.emplace_back(segments.data() + begin, held);
      begin = i;
      chars = 0;
    }
    chars += n;
  }
  // The loop closes a batch only when a further segment does not fit, so the last one is still
  // open here. An empty input gives no batches.
  if (begin < segments.size()) batches.emplace_back(segments.data() + begin, segments.size() - begin);
  return batches;
}

std::string_view polish_system_prompt() { return kSystemPrompt; }

std::string build_polish_prompt(PolishBatch batch) {
  std::string prompt = "Segments:\n";
  // Writing the segments as JSON escapes quotes and line breaks in the spoken text, so they cannot
  // end a string early.
  json::Writer(prompt).value(json::Value(build_polish_prompt_segments({batch.begin(), batch.end()})));
  prompt +=
      "\n\n"
      "Reply with ONLY a JSON array, one object per segment, in the same order:\n"
      "[{\"id\": <the same id, unchanged>, \"polished\": \"<the corrected text>\"}]\n";
  // validate_polished_batch compares the reply with this same number, so the request and the check
  // agree.
  prompt += quorvel::format(
      "Return exactly {} objects, one for each id above — no added ids, no missing ids, no duplicates.\n",
      batch.size());
  prompt += "No prose, no explanation, no markdown code fence.";
  return prompt;
}

Result<std::vector<PolishedItem>> parse_polished_items(std::string_view reply) {
  // The trimmed text is a view into this string, which therefore needs a name and must live until
  // parsing is done.
  const std::string stripped = strip_think_blocks(reply);
  const std::string_view text = unicode::trim(stripped);
  if (auto items = polished_items_from_json(text)) return items;
  // Parsed a second time to tell text that is no JSON from JSON of the wrong shape, and to reach
  // an array wrapped in an object.
  auto value = json::parse(text);
  if (!value) return Errf("model output was not valid JSON: {}", value.error());
  if (value->is_object()) {
    // The keys are tried in this order. An array that does not hold usable items is passed over,
    // so a later key can still supply them.
    for (std::string_view key : {"segments", "results", "polished"}) {
      const json::Value* member = value->find(key);
      if (member == nullptr || !member->is_array()) continue;
      if (auto items = polished_items_from_value(*member)) return items;
    }
  }
  return Err("model output was not a JSON array of {id, polished} objects");
}

// Equal counts, known ids and no repeats together mean that each input id is answered exactly
// once. The order is not checked: items b, a for inputs a, b pass, since the caller finds each row
// by its id.
Result<std::vector<PolishedItem>> validate_polished_batch(PolishBatch batch, std::vector<PolishedItem> items) {
  if (items.size() != batch.size()) return Errf("model returned {} segments for {} inputs", items.size(), batch.size());
  // Both sets hold views into the ids of the batch and the items, so neither may be changed while
  // the checks run.
  std::unordered_set<std::string_view> expected;
  for (const PolishSegmentRow& segment : batch) expected.insert(segment.id);
  std::unordered_set<std::string_view> seen;
  for (const PolishedItem& item : items) {
    if (!expected.contains(item.id)) return Errf("model returned an unknown segment id: {}", item.id);
    if (!seen.insert(item.id).second) return Errf("model returned a duplicate segment id: {}", item.id);
  }
  if (seen.size() != expected.size()) return Err("model dropped one or more segment ids");
  return items;
}

// A blank id, a failed transcript read and a failed store come back as errors. An empty
// transcript, a model that cannot be loaded, a refused pairing, a failed chat call and an unusable
// reply come back as ordinary values with the status "unavailable", so callers must look at the
// value too.
Result<json::Value> polish_transcript(const framework::AppHandle& app, const database::Pool& pool,
                                      std::string_view meeting_id_arg, const PolishEnvironment& env) {
  const std::string meeting_id(unicode::trim(meeting_id_arg));
  if (meeting_id.empty()) return Err("meeting_id cannot be empty");
  log::info(kPolishTarget, "api_polish_transcript called for meeting_id: {}", meeting_id);

  auto segments = read_segments(pool, meeting_id);
  if (!segments) return Errf("transcript read failed: {}", segments.error().text());
  // Tested before the model is loaded, so a meeting without segments gets this reason even when no
  // model is configured.
  if (segments->empty()) return unavailable_result(kEmptyTranscriptReason, kEmptyTranscriptDetail);
  const std::size_t segment_count = segments->size();

  // The same keychain serves the key lookup and the pairing. A null pointer in env selects the
  // default one, just as an empty env.chat selects the real client below.
  platform::Keychain& keychain = env.keychain != nullptr ? *env.keychain : platform::default_keychain();
  auto config = load_summary_model_config(pool, keychain);
  if (!config) {
    log::info(kPolishTarget, "polish unavailable for {}: {}", meeting_id, config.error());
    return unavailable_result(kNoModelConfiguredReason, config.error());
  }
  if (auto refused = complete_vorlis_pairing(*config, app, kPolishUnpairedDetail, keychain)) return *refused;
  const std::string provider_label = unicode::to_lower(llm::plain_name(config->provider));

  std::vector<PolishSegmentRow>& rows = *segments;
  const std::vector<PolishBatch> batches = cut_polish_batches(rows);
  const PolishChat chat = env.chat ? env.chat : real_chat(app);
  const std::optional<std::filesystem::path> data_folder = optional_app_data_dir(app);
  log::info(kPolishTarget, "polish: {} segments in {} batch(es) for {} via {}/{}", segment_count, batches.size(),
            meeting_id, provider_label, config->model);

  std::vector<PolishedText> results;
  results.reserve(segment_count);
  for (std::size_t number = 0; number < batches.size(); ++number) {
    const PolishBatch batch = batches[number];
    auto reply = chat(completion_request(*config, std::string(kSystemPrompt), build_polish_prompt(batch), data_folder));
    if (!reply) {
      log::warn(kPolishTarget, "polish: provider call failed for {} (batch {}): {}", meeting_id, number, reply.error());
      return unavailable_result(kProviderErrorReason, reply.error());
    }
    auto items = parse_polished_items(*reply);
    // A reply that cannot be read as items is reported as a provider error, whereas a readable one
    // with the wrong ids gets the mismatch reason further down.
    if (!items) {
      log::warn(kPolishTarget, "polish: unparseable model output for {} (batch {}): {}", meeting_id, number,
                items.error());
      return unavailable_result(kProviderErrorReason, items.error());
    }
    auto checked = validate_polished_batch(batch, std::move(*items));
    if (!checked) {
      log::warn(kPolishTarget, "polish: segment misalignment for {} (batch {}): {}", meeting_id, number,
                checked.error());
      return unavailable_result(
          kMismatchReason,
          quorvel::format("the model's reply did not line up with the transcript ({}). Nothing was saved — your "
                          "transcript is unchanged.",
                          checked.error()));
    }
    // The batch is a view into rows, so the pointer difference is the index of its first segment:
    // if the first batch held 40 segments, the second starts at 40.
    const auto offset = static_cast<std::size_t>(batch.data() - rows.data());
    for (PolishedItem& item : *checked) {
      // The search starts again from the head of the batch for each item, because the model may
      // have answered in another order.
      std::size_t at = offset;
      while (rows[at].id != item.id) ++at;  // checked: the id is one of this batch's
      results.push_back({at, std::move(item.polished)});
    }
    // Sent and answered: from here on only the ids are needed, so a long
    // meeting does not hold its text twice.
    for (std::size_t i = offset; i < offset + batch.size(); ++i) std::string().swap(rows[i].transcript);
  }

  // Each batch matched its own ids; the run as a whole must match too.
  if (results.size() != segment_count) {
    log::warn(kPolishTarget, "polish: aggregate count mismatch for {} ({} vs {})", meeting_id, results.size(),
              segment_count);
    return unavailable_result(kMismatchReason, kRunMismatchDetail);
  }
  // Segment ids are the table's primary key, so equal id sets are equal
  // sets of positions.
  std::vector<bool> covered(segment_count, false);
  std::size_t distinct = 0;
  for (const PolishedText& result : results) {
    // A repeated position is skipped, not refused at once, and leaves the total short: positions
    // 0, 1, 1 for three segments give 2 distinct ones, which the comparison below rejects.
    if (covered[result.segment]) continue;
    covered[result.segment] = true;
    ++distinct;
  }
  if (distinct != segment_count) {
    log::warn(kPolishTarget, "polish: aggregate id-set mismatch for {}", meeting_id);
    return unavailable_result(kMismatchReason, kRunMismatchDetail);
  }

  // The run's only write. By now the rows have lost their transcripts but kept the ids, which the
  // updates need.
  const uint64_t stored = TRY(store_polished(pool, meeting_id, rows, results));
  log::info(kPolishTarget, "polish: stored {} polished segments for {}", stored, meeting_id);
  return polished_result(stored);
}

// Taking the shared pointer by value keeps the application state, and with it the pool, alive
// until the run has ended.
Result<json::Value> api_polish_transcript(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                          std::string meeting_id) {
  return polish_transcript(app, state->db_manager.pool(), meeting_id);
}

Result<json::Value> api_clear_polished(framework::AppHandle, std::shared_ptr<database::AppState> state,
                                       std::string meeting_id_arg) {
  const std::string meeting_id(unicode::trim(meeting_id_arg));
  if (meeting_id.empty()) return Err("meeting_id cannot be empty");
  auto conn = state->db_manager.pool().acquire();
  if (!conn) return Errf("database error: {}", conn.error().text());
  // SQLite counts each row the WHERE clause matches, so the count includes segments that had no
  // polished text. A meeting without segments gives 0 and is still answered as cleared.
  auto changed = (*conn)->execute("UPDATE transcripts SET polished = NULL WHERE meeting_id = ?", meeting_id);
  if (!changed) return Errf("database error: {}", changed.error().text());
  log::info(kPolishTarget, "polish: cleared polished text for {} ({} rows)", meeting_id, *changed);
  return json::Value(json::Object{{"cleared", true}, {"count", *changed}});
}

}  // namespace quorvel::summary
