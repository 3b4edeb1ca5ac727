/*
 * Carries out a user's decisions on a meeting's stored proposals: fetching them, marking one
 * applied, dismissing one or all, and accepting the pending decisions and action items as
 * insights. The two marking commands pass a small edit to a shared helper that locks, reads, edits
 * and writes. Accepting has its own locked section, because it can finish without writing and
 * queues a sync push once the lock is released. A proposal leaves the pending state once, and
 * later verdicts do not change it.
 */
#include "summary/inferred_review.h"

#include <functional>
#include <utility>

#include "base/log.h"
#include "base/unicode.h"
#include "summary/inferred_context.h"
#include "vorlis_sync/queue.h"
#include "vorlis_sync/wake.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kSyncTarget = "app_lib::vorlis_sync";
constexpr std::string_view kNoSuggestions = "no suggestions exist for this meeting";
constexpr std::string_view kApplied = "applied";
constexpr std::string_view kDismissed = "dismissed";

// The first verdict wins: dismissing an already applied entry leaves it applied, and repeating a
// command is harmless.
void settle(std::string& status, std::string_view verdict) {
  if (status == kPending) status = verdict;
}

// The rest of `target` after `prefix`, for a target that starts with it.
std::optional<std::string_view> after(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return std::nullopt;
  return target.substr(prefix.size());
}

// Compares exactly, case included, and returns the first match. The pointer refers into the
// vector, so it holds only while no entries are added or removed.
template <class T, class Key>
T* first_with(std::vector<T>& entries, Key T::*key, std::string_view value) {
  for (T& entry : entries)
    if (entry.*key == value) return &entry;
  return nullptr;
}

// Reads the document, lets `change` work on it and writes it back, all under
// the inferred-context lock; the reply is the changed document.
Result<json::Value> change_document(const database::Pool& pool, std::string_view meeting_id,
                                    const std::function<Status(InferredDoc&)>& change) {
  auto lock = lock_inferred_context();
  std::optional<InferredDoc> doc = TRY(read_inferred_context(pool, meeting_id));
  if (!doc) return Err(std::string(kNoSuggestions));
  // An error from the edit returns before the write, so the stored document stays as it was. An
  // edit that changes nothing is still written and moves updated_at.
  TRY(change(*doc));
  TRY(write_inferred_context(pool, meeting_id, *doc));
  return inferred_doc_to_value(*doc);
}

// Queues the transcript push that carries the accepted insights, for a
// meeting whose sync state takes pushes; true when queued.
bool queue_insights_push(const database::Pool& pool, std::string_view meeting_id) {
  // The lambda gives TRY a function to return from, so a failed connection ends up in `state` and
  // does not leave the outer function.
  auto state = [&]() -> database::DbResult<std::optional<std::optional<std::string>>> {
    auto conn = TRY(pool.acquire());
    return conn->query_optional<std::optional<std::string>>("SELECT vorlis_sync FROM meetings WHERE id = ?",
                                                            meeting_id);
  }();
  // Three layers are peeled off in order: a database error, no such meeting, and a NULL sync
  // state. Each means that no push is queued.
  if (!state || !*state || !**state) return false;
  const std::string& sync = ***state;
  if (sync != "pending" && sync != "synced" && sync != "error") return false;
  if (auto queued = vorlis_sync::enqueue_sync_push(pool, meeting_id, "transcript", "{}"); !queued) {
    log::warn(kSyncTarget, "vorlis-sync: failed to enqueue insights transcript push for {}: {}", meeting_id,
              queued.error().text());
    return false;
  }
  // Wakes the worker only after the entry is in the queue, so that it has something to find.
  vorlis_sync::wake_sync_worker();
  return true;
}

}  // namespace

Result<json::Value> api_get_inferred_context(std::shared_ptr<database::AppState> state, std::string meeting_id_arg) {
  const std::string_view meeting_id = unicode::trim(meeting_id_arg);
  std::optional<InferredDoc> doc = TRY(read_inferred_context(state->db_manager.pool(), meeting_id));
  if (!doc) return json::Value(nullptr);
  return inferred_doc_to_value(*doc);
}

Result<json::Value> api_mark_inferred_applied(std::shared_ptr<database::AppState> state, std::string meeting_id_arg,
                                              std::string target_arg) {
  const std::string_view target = unicode::trim(target_arg);
  // Only the title and speaker names can be marked here. "meeting_type" and item targets end in
  // the unknown-target error.
  return change_document(state->db_manager.pool(), unicode::trim(meeting_id_arg), [&](InferredDoc& doc) -> Status {
    if (target == "title") {
      if (!doc.title) return Err("no title proposal exists");
      settle(doc.title->status, kApplied);
      return Ok();
    }
    // The rest of the target is the label itself: "speaker:Speaker 2" looks up "Speaker 2".
    if (auto label = after(target, "speaker:")) {
      InferredSpeaker* speaker = first_with(doc.speaker_names, &InferredSpeaker::label, *label);
      if (speaker == nullptr) return Errf("unknown speaker label: {}", *label);
      settle(speaker->status, kApplied);
      return Ok();
    }
    return Errf("unknown apply target: {}", target);
  });
}

Result<json::Value> api_dismiss_inferred(std::shared_ptr<database::AppState> state, std::string meeting_id_arg,
                                         std::string target_arg) {
  const std::string_view target = unicode::trim(target_arg);
  return change_document(state->db_manager.pool(), unicode::trim(meeting_id_arg), [&](InferredDoc& doc) -> Status {
    // "all" runs through both single-target blocks below before reaching the lists, so one pass
    // settles every kind of proposal.
    const bool all = target == "all";
    if (all || target == "title") {
      if (doc.title) settle(doc.title->status, kDismissed);
    }
    if (all || target == "meeting_type") {
      if (doc.meeting_type) settle(doc.meeting_type->status, kDismissed);
    }
    if (all) {
      for (auto& speaker : doc.speaker_names) settle(speaker.status, kDismissed);
      for (auto& item : doc.decisions) settle(item.status, kDismissed);
      for (auto& item : doc.action_items) settle(item.status, kDismissed);
      return Ok();
    }
    // Reached after the work above is done. Dismissing a title or meeting type that does not exist
    // succeeds, whereas an unknown label or item id is an error.
    if (target == "title" || target == "meeting_type") return Ok();
    if (auto label = after(target, "speaker:")) {
      InferredSpeaker* speaker = first_with(doc.speaker_names, &InferredSpeaker::label, *label);
      if (speaker == nullptr) return Errf("unknown speaker label: {}", *label);
      settle(speaker->status, kDismissed);
      return Ok();
    }
    if (auto id = after(target, "decision:")) {
      InferredItem* item = first_with(doc.decisions, &InferredItem::id, *id);
      if (item == nullptr) return Errf("unknown decision id: {}", *id);
      settle(item->status, kDismissed);
      return Ok();
    }
    if (auto id = after(target, "action_item:")) {
      InferredItem* item = first_with(doc.action_items, &InferredItem::id, *id);
      if (item == nullptr) return Errf("unknown action item id: {}", *id);
      settle(item->status, kDismissed);
      return Ok();
    }
    return Errf("unknown dismiss target: {}", target);
  });
}

Result<json::Value> api_apply_inferred_insights(std::shared_ptr<database::AppState> state,
                                                std::string meeting_id_arg) {
  const std::string_view meeting_id = unicode::trim(meeting_id_arg);
  const database::Pool& pool = state->db_manager.pool();
  InferredDoc doc;
  uint64_t accepted = 0;
  {
    // The lock spans the read, the edit and the write, and the block ends before the push is
    // queued. `doc` and `accepted` are declared outside because the reply needs them.
    auto lock = lock_inferred_context();
    std::optional<InferredDoc> stored = TRY(read_inferred_context(pool, meeting_id));
    if (!stored) return Err(std::string(kNoSuggestions));
    doc = std::move(*stored);
    // Seeded with the insights accepted earlier, so the same type, text and quote are not added
    // again after a new inference run.
    StringTripleSet known;
    extend_string_triple_set(doc.accepted_insights, known);
    uint64_t applied = 0;
    auto apply = [&](std::vector<InferredItem>& items, std::string_view type) {
      for (InferredItem& item : items) {
        // `applied` counts the items settled, `accepted` only the insights that are new. With two
        // pending decisions, one of them already among the accepted insights, both become applied
        // but the counts are 2 and 1.
        if (item.status != kPending) continue;
        item.status = kApplied;
        ++applied;
        if (known.emplace(std::string(type), item.text, item.evidence_quote).second) {
          doc.accepted_insights.push_back({std::string(type), item.text, item.evidence_quote});
          ++accepted;
        }
      }
    };
    apply(doc.decisions, "meeting_decision");
    apply(doc.action_items, "meeting_action_item");
    // Returns before the write, so the document and its sent time stay untouched and no push is
    // queued. The test is on `applied`, since pending items that are all duplicates must still
    // have their new status stored.
    if (applied == 0) return json::Value(json::Object{{"reason", "nothing_pending"}, {"sent", false}});
    // The oldest go: at most 50 new ones arrive at once, so every insight
    // just accepted stays and `accepted` needs no correction.
    cap_accepted_insights(doc.accepted_insights);
    doc.insights_sent_at = inferred_time_now();
    TRY(write_inferred_context(pool, meeting_id, doc));
  }
  // Runs only once the document is stored. A push that cannot be queued does not undo the
  // acceptance: the reply then has "queued" false while "sent" stays true.
  const bool queued = queue_insights_push(pool, meeting_id);
  return json::Value(json::Object{
      {"accepted", accepted}, {"context", inferred_doc_to_value(doc)}, {"queued", queued}, {"sent", true}});
}

}  // namespace quorvel::summary
