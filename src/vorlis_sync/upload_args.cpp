/*
 * Builds the upload arguments for one queued push from the meeting row, the stored transcript or
 * summary, and the push's own snapshot. The caller reads the row with read_sync_meeting and hands
 * it to build_upload_args, which lets the kind choose the artifact reader, derives the meeting's
 * start from the artifact's length and then fills in the links, participants and insights. An
 * artifact reader gives text, nothing or an error, and the last two end the build early. The text
 * is read by a later statement than the row, so the two may stem from slightly different moments.
 */
#include "vorlis_sync/upload_args.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/time.h"
#include "base/unicode.h"
#include "json/json.h"
#include "records/inferred_context_records.h"
#include "records/speaker_names.h"

namespace quorvel::vorlis_sync {

using database::DbResult;

namespace {

// Shared by three checks: a segment's label, the transcript's length and the computed start time.
constexpr std::string_view kOutOfRange = "meeting times are out of range";
// Far beyond any date the time arithmetic holds, yet exact as a double and
// safe to turn into an integer.
constexpr double kLargestSeconds = 1e15;

// The member when it is a string, trimmed and non-empty.
std::optional<std::string> nonempty_trimmed_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = unicode::trim(value->as_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The column trimmed when non-blank, else the snapshot's member.
std::optional<std::string> column_or_snapshot(const std::optional<std::string>& column, const json::Value& snapshot,
                                              std::string_view key) {
  // A blank column falls through just like a null one, so stray spaces cannot hide a usable
  // snapshot value.
  if (column) {
    std::string_view text = unicode::trim(*column);
    if (!text.empty()) return std::string(text);
  }
  return nonempty_trimmed_member(snapshot, key);
}

// What one kind of push uploads. A summary leaves the duration at 0, so its start and end times
// are equal.
struct Artifact {
  std::string text;
  int64_t duration_seconds = 0;  // the span before created_at
};

// "[MM:SS]" from the whole seconds, minutes not folded into hours.
bool append_time_label(std::string& out, double start) {
  // A start before zero is labelled as zero.
  const double seconds = std::floor(std::max(start, 0.0));
  // The negated comparison also refuses NaN, which std::max hands on when it is the first
  // argument; the cast below would be undefined for it.
  if (!(seconds <= kLargestSeconds)) return false;  // also +inf
  const auto s = static_cast<int64_t>(seconds);
  // A start of 3725.9 is floored to 3725 and gives "[62:05]".
  quorvel::append_format(out, "[{:02}:{:02}]", s / 60, s % 60);
  return true;
}

// The lines are appended as the rows arrive rather than read into a vector
// first: a long meeting's rows would otherwise cost several times the text.
Result<std::optional<Artifact>> transcript_artifact(const database::Pool& pool, const SyncMeetingRow& meeting) {
  const summary::SpeakerNames names = summary::parse_speaker_names(meeting.speaker_names);
  Artifact artifact;
  double duration = 0;
  size_t count = 0;
  bool out_of_range = false;  // reported only once every row has decoded
  // The lambda gives TRY a database result to return, so each failure gets the same prefix below,
  // and the connection is released before the checks that follow.
  DbResult<void> read = [&]() -> DbResult<void> {
    auto conn = TRY(pool.acquire());
    auto stmt = TRY(conn->prepare("SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC"));
    TRY(stmt.bind(meeting.id));
    while (TRY(stmt.step())) {
      const database::TranscriptRow row = TRY(database::TranscriptRow::from_row(stmt.row()));
      // The separator goes before each row but the first, so the text has no trailing newline. The
      // count also tells an empty transcript from one whose rows hold no text.
      if (count++ > 0) artifact.text.push_back('\n');
      // Only the text building stops here. Decoding goes on, so a later row that does not decode
      // is reported as a read failure instead of the range error.
      if (out_of_range) continue;
      if (row.audio_start_time) {
        if (!append_time_label(artifact.text, *row.audio_start_time)) out_of_range = true;
      } else {
        // Without an audio start the stored timestamp text is used as it stands, with no brackets
        // added.
        artifact.text += row.timestamp;
      }
      artifact.text.push_back(' ');
      // A blank speaker gives a line without a name. Start 65.2, display name "Guest" and text
      // "Hello" become "[01:05] Guest: Hello".
      const std::string_view speaker = row.speaker ? unicode::trim(*row.speaker) : std::string_view();
      if (!speaker.empty()) {
        artifact.text += summary::speaker_display_name(speaker, names);
        artifact.text += ": ";
      }
      artifact.text += row.transcript;
      // Rows are ordered by start, so the last one need not end last: segments 0 to 90 and 60 to
      // 80 give 90. Missing and non-finite times are passed over.
      for (const auto& t : {row.audio_start_time, row.audio_end_time})
        if (t && std::isfinite(*t)) duration = std::max(duration, *t);
    }
    return {};
  }();
  if (!read) return Err("transcript read failed: " + read.error().text());
  if (count == 0) return std::optional<Artifact>{};
  if (out_of_range) return Err(std::string(kOutOfRange));

  // Rounded up so that the whole-second span covers the last segment: 61.2 becomes 62.
  const double whole = std::ceil(duration);
  if (!(whole <= kLargestSeconds)) return Err(std::string(kOutOfRange));
  artifact.duration_seconds = static_cast<int64_t>(whole);
  return std::optional<Artifact>(std::move(artifact));
}

Result<std::optional<Artifact>> summary_artifact(const database::Pool& pool, const SyncMeetingRow& meeting) {
  // The outer optional is empty when there is no row, the inner one when the row's result is null.
  // Both, like a blank result, mean that there is nothing to upload.
  DbResult<std::optional<std::optional<std::string>>> result =
      [&]() -> DbResult<std::optional<std::optional<std::string>>> {
    auto conn = TRY(pool.acquire());
    return conn->query_optional<std::optional<std::string>>(
        "SELECT result FROM summary_processes WHERE meeting_id = ?", meeting.id);
  }();
  if (!result) return Err("summary read failed: " + result.error().text());
  if (!*result || !**result || unicode::is_blank(***result)) return std::optional<Artifact>{};
  std::string& stored = ***result;
  Artifact artifact;
  // A JSON result with a usable "markdown" member uploads that text, trimmed. Anything else,
  // including JSON without the member, is uploaded exactly as stored.
  if (auto doc = json::parse(stored)) {
    if (auto markdown = nonempty_trimmed_member(*doc, "markdown")) artifact.text = std::move(*markdown);
  }
  if (artifact.text.empty()) artifact.text = std::move(stored);
  return std::optional<Artifact>(std::move(artifact));
}

// Lists calendar attendees first, then the confirmed participants whose address is not among them.
// Addresses are matched in lower case; an attendee with only a name cannot be matched at all.
json::Array participants_of(const SyncMeetingRow& meeting, const json::Value& snapshot, bool has_event) {
  json::Array participants;
  std::unordered_set<std::string> known;

  std::optional<json::Value> attendees;
  if (meeting.vorlis_attendees) {
    // Only a column that is null or does not parse falls back to the snapshot. A column holding
    // valid JSON that is no array still wins and yields no attendees.
    if (auto parsed = json::parse(*meeting.vorlis_attendees)) attendees = std::move(*parsed);
  }
  if (!attendees) {
    if (const json::Value* copy = snapshot.find("attendees")) attendees = *copy;
  }
  // Attendees count only while the meeting is linked to an event, whichever source they came from.
  if (has_event && attendees && attendees->is_array()) {
    for (const json::Value& attendee : attendees->as_array()) {
      std::string email = trimmed_member(attendee, "email");
      std::string name = trimmed_member(attendee, "name");
      if (email.empty() && name.empty()) continue;
      json::Object participant;
      participant.insert_or_assign("name", name.empty() ? email : name);
      participant.insert_or_assign("source", "calendar");
      if (!email.empty()) {
        // Recorded before the address is moved away below. The set is not consulted in this loop,
        // so calendar entries are not deduplicated among themselves.
        known.insert(unicode::to_lower(email));
        participant.insert_or_assign("email", std::move(email));
      }
      participants.emplace_back(std::move(participant));
    }
  }

  // Confirmed participants come from the column alone; the snapshot is not asked for them.
  if (!meeting.participant_emails) return participants;
  auto confirmed = json::parse(*meeting.participant_emails);
  if (!confirmed || !confirmed->is_array()) return participants;
  for (const json::Value& entry : confirmed->as_array()) {
    std::string email = unicode::to_lower(trimmed_member(entry, "email"));
    // Since each accepted address joins the set at once, this also drops repeats within the
    // confirmed list.
    if (email.empty() || email.find('@') == std::string::npos || known.count(email)) continue;
    known.insert(email);
    std::string name = trimmed_member(entry, "name");
    json::Object participant;
    // Set before the address is moved into its own member, because the name may have to fall back
    // to it.
    participant.insert_or_assign("name", name.empty() ? email : std::move(name));
    participant.insert_or_assign("email", std::move(email));
    participant.insert_or_assign("source", "user");
    participants.emplace_back(std::move(participant));
  }
  return participants;
}

}  // namespace

std::string trimmed_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (!value || !value->is_string()) return {};
  return std::string(unicode::trim(value->as_string()));
}

// Columns are fetched by name, so a new field needs its column in the SELECT of read_sync_meeting
// as well. The first column that does not decode ends the read.
DbResult<SyncMeetingRow> SyncMeetingRow::from_row(const database::Row& row) {
  SyncMeetingRow m;
  m.id = TRY(row.get<std::string>("id"));
  m.title = TRY(row.get<std::string>("title"));
  m.created_at = TRY(row.get<database::DateTimeUtc>("created_at"));
  m.vorlis_sync = TRY(row.get<std::optional<std::string>>("vorlis_sync"));
  m.vorlis_event_id = TRY(row.get<std::optional<std::string>>("vorlis_event_id"));
  m.vorlis_attendees = TRY(row.get<std::optional<std::string>>("vorlis_attendees"));
  m.vorlis_account_id = TRY(row.get<std::optional<std::string>>("vorlis_account_id"));
  m.vorlis_person_id = TRY(row.get<std::optional<std::string>>("vorlis_person_id"));
  m.speaker_names = TRY(row.get<std::optional<std::string>>("speaker_names"));
  m.inferred_context = TRY(row.get<std::optional<std::string>>("inferred_context"));
  m.participant_emails = TRY(row.get<std::optional<std::string>>("participant_emails"));
  return m;
}

DbResult<std::optional<SyncMeetingRow>> read_sync_meeting(const database::Pool& pool, std::string_view meeting_id) {
  auto conn = TRY(pool.acquire());
  return conn->query_optional<SyncMeetingRow>(
      "SELECT id, title, created_at, vorlis_sync, vorlis_event_id, vorlis_attendees, vorlis_account_id, "
      "vorlis_person_id, speaker_names, inferred_context, participant_emails FROM meetings WHERE id = ?",
      meeting_id);
}

Result<std::optional<json::Value>> build_upload_args(const database::Pool& pool, const SyncMeetingRow& meeting,
                                                     std::string_view kind, std::string_view payload_json) {
  // A payload that does not parse leaves this null, and the push is built from the columns alone.
  json::Value snapshot;
  if (auto parsed = json::parse(payload_json)) snapshot = std::move(*parsed);

  const bool transcript = kind == "transcript";
  // An unknown kind is turned away before the database is touched.
  if (!transcript && kind != "summary") return Errf("unsupported artifact kind '{}'", kind);
  auto artifact = TRY(transcript ? transcript_artifact(pool, meeting) : summary_artifact(pool, meeting));
  if (!artifact) return std::optional<json::Value>{};

  // created_at is taken as the end of the meeting. Created at 10:00:00 with a last segment ending
  // at 90.5 s, the duration is 91 and the start 09:58:29.
  const int64_t ended = meeting.created_at.unix_seconds();
  const int64_t started = ended - artifact->duration_seconds;
  // Must come before the times are formatted. The earlier limit on the duration keeps the
  // subtraction itself within int64_t.
  if (!database::DateTimeUtc::from_unix(started)) return Err(std::string(kOutOfRange));

  // Kept in a variable because it also decides below whether the calendar attendees count.
  const std::optional<std::string> event_id = column_or_snapshot(meeting.vorlis_event_id, snapshot, "event_id");
  json::Object ref;
  ref.insert_or_assign("ended_at", time::format_utc_whole_seconds(ended));
  if (event_id) ref.insert_or_assign("event_id", *event_id);
  ref.insert_or_assign("started_at", time::format_utc_whole_seconds(started));
  ref.insert_or_assign("title", meeting.title);

  json::Object args;
  if (auto account = column_or_snapshot(meeting.vorlis_account_id, snapshot, "account_id"))
    args.insert_or_assign("account_id", std::move(*account));
  args.insert_or_assign("client_meeting_id", meeting.id);
  args.insert_or_assign("content_b64", base64::encode(artifact->text));
  if (transcript) {
    json::Array insights = summary::collect_accepted_insights(meeting.inferred_context);
    if (!insights.empty()) args.insert_or_assign("insights", std::move(insights));
  }
  args.insert_or_assign("kind", std::string(kind));
  args.insert_or_assign("meeting_ref", std::move(ref));
  json::Array participants = participants_of(meeting, snapshot, event_id.has_value());
  // Optional members are left out when they have no value, not sent as null or as an empty array.
  if (!participants.empty()) args.insert_or_assign("participants", std::move(participants));
  // The person link has no snapshot fallback, unlike the event and the account.
  if (meeting.vorlis_person_id) {
    std::string_view person = unicode::trim(*meeting.vorlis_person_id);
    if (!person.empty()) args.insert_or_assign("person_ids", json::Array{json::Value(person)});
  }
  args.insert_or_assign("source", "quorvel");
  return std::optional<json::Value>(json::Value(std::move(args)));
}

}  // namespace quorvel::vorlis_sync
