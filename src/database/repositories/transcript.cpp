#include "database/repositories/transcript.h"

#include <algorithm>
#include <tuple>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "database/models.h"

namespace quorvel::database {

namespace {

constexpr std::string_view kTranscriptTarget = "app_lib::database::repositories::transcript";
constexpr size_t kContextBytes = 100;
constexpr size_t kFallbackChars = 200;

bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// Of all characters beyond ASCII only these two lower-case to something with
// an ASCII letter in it ("i" and a combining dot, and "k").
bool lowers_to_ascii_letter(std::string_view text) {
  return text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Moves a byte offset back to the start of the character it falls in.
size_t floor_boundary(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

// Moves a byte offset forward to the end of the character it falls in.
size_t ceil_boundary(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// Byte length of a character's lower-case form. The default full mapping is
// context-free in length (only final sigma depends on context, and both
// sigmas take two bytes), so these lengths add up to the lowered text's.
size_t lowered_length(std::string_view character) {
  if (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80) return 1;
  return unicode::to_lower(character).size();
}

// Maps byte offsets of the lowered text to offsets of the text itself: the
// start of the character whose lowered form holds `lowered_start`, and the end
// of the one whose lowered form holds the byte before `lowered_end`.
std::pair<size_t, size_t> map_to_text(std::string_view text, size_t lowered_start, size_t lowered_end) {
  size_t start = text.size();
  size_t end = text.size();
  bool start_found = false;
  size_t lowered = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t char_start = pos;
    unicode::next_char(text, pos);
    const size_t next = lowered + lowered_length(text.substr(char_start, pos - char_start));
    if (!start_found && lowered_start < next) {
      start = char_start;
      start_found = true;
    }
    if (start_found && lowered_end <= next) {
      end = lowered_end == lowered_start ? start : pos;
      return {start, end};
    }
    lowered = next;
  }
  return {start, end};
}

}  // namespace

std::string_view first_chars(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t chars = 0; chars < count && pos < text.size(); ++chars) unicode::next_char(text, pos);
  return text.substr(0, pos);
}

std::string new_prefixed_id(std::string_view prefix) { return std::string(prefix) + uuid::time_ordered(); }

DbResult<std::string> save_meeting_transcripts(const Pool& pool, std::string_view title,
                                               const std::vector<api::TranscriptSegment>& segments,
                                               const std::optional<std::string>& folder_path,
                                               const std::optional<std::string>& meeting_id) {
  std::string id;
  if (meeting_id && !unicode::is_blank(*meeting_id)) {
    id = std::string(unicode::trim(*meeting_id));
  } else {
    id = new_prefixed_id("meeting-");
  }

  auto conn = TRY(pool.acquire());
  auto tx = TRY(conn->begin());
  const DateTimeUtc now = DateTimeUtc::now();
  auto created = conn->execute(
      "INSERT OR IGNORE INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)", id,
      title, now, now, folder_path);
  if (!created) {
    log::error(kTranscriptTarget, "Failed to create meeting '{}': {}", title, created.error().text());
    TRY(tx.rollback());
    return DbErr(std::move(created).error());
  }
  log::info(kTranscriptTarget, "Successfully created meeting with id: {}", id);

  const int64_t existing = TRY(conn->query_one<int64_t>("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?", id));
  if (existing == 0) {
    for (const auto& segment : segments) {
      auto inserted = conn->execute(
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
          "duration, speaker) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          new_prefixed_id("transcript-"), id, segment.text, segment.timestamp, segment.audio_start_time,
          segment.audio_end_time, segment.duration, segment.speaker);
      if (!inserted) {
        log::error(kTranscriptTarget, "Failed to save transcript segment for meeting {}: {}", id,
                   inserted.error().text());
        TRY(tx.rollback());
        return DbErr(std::move(inserted).error());
      }
    }
  }
  log::info(kTranscriptTarget, "Successfully saved {} transcript segments for meeting {}", segments.size(), id);
  TRY(tx.commit());
  return id;
}

DbResult<size_t> each_search_hit(const Pool& pool, std::string_view query,
                                 const std::function<void(const SearchHitView&)>& each) {
  if (unicode::is_blank(query)) return size_t{0};
  auto conn = TRY(pool.acquire());
  const std::string pattern = "%" + unicode::to_lower(query) + "%";
  auto stmt = TRY(conn->prepare(kSearchTranscriptsSql));
  TRY(stmt.bind(pattern));
  // The statement's own columns, by position: m.id, m.title, t.transcript,
  // t.timestamp. Each row becomes its hit as it arrives, so a search that
  // matches most segments never holds their whole texts.
  MatchContext match_context(query);
  std::string snippet;
  size_t count = 0;
  while (TRY(stmt.step())) {
    const Row row = stmt.row();
    SearchHitView hit;
    hit.id = TRY(row.get_at<std::string_view>(0));
    hit.title = TRY(row.get_at<std::string_view>(1));
    const std::string_view text = TRY(row.get_at<std::string_view>(2));
    hit.timestamp = TRY(row.get_at<std::string_view>(3));
    match_context.assign(text, snippet);
    hit.matchContext = snippet;
    each(hit);
    ++count;
  }
  return count;
}

DbResult<std::vector<api::TranscriptSearchHit>> search_transcripts(const Pool& pool, std::string_view query) {
  std::vector<api::TranscriptSearchHit> hits;
  TRY(each_search_hit(pool, query, [&](const SearchHitView& hit) {
    hits.push_back({std::string(hit.id), std::string(hit.title), std::string(hit.matchContext),
                    std::string(hit.timestamp)});
  }));
  return hits;
}

std::string build_match_context(std::string_view text, std::string_view query) {
  return MatchContext(query)(text);
}

MatchContext::MatchContext(std::string_view query)
    : lowered_query_(unicode::to_lower(query)), ascii_query_(is_ascii(lowered_query_)) {}

std::string MatchContext::operator()(std::string_view text) {
  std::string snippet;
  assign(text, snippet);
  return snippet;
}

void MatchContext::assign(std::string_view text, std::string& out) {
  size_t hit_start = 0;
  size_t hit_end = 0;
  if (ascii_query_ && !lowers_to_ascii_letter(text)) {
    // An ASCII query can only match a run of ASCII characters, which keep
    // their bytes when lowered, so folding A-Z in place finds the hit at its
    // offset in the text itself. The scratch buffer spares an allocation per
    // segment.
    scratch_.assign(text);
    for (char& ch : scratch_) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    const size_t p = scratch_.find(lowered_query_);
    if (p == std::string::npos) {
      out.assign(first_chars(text, kFallbackChars));
      return;
    }
    hit_start = p;
    hit_end = p + lowered_query_.size();
  } else {
    const std::string lowered_text = unicode::to_lower(text);
    const size_t p = lowered_text.find(lowered_query_);
    if (p == std::string::npos) {
      out.assign(first_chars(text, kFallbackChars));
      return;
    }
    std::tie(hit_start, hit_end) = map_to_text(text, p, p + lowered_query_.size());
  }

  const size_t start = hit_start > kContextBytes ? floor_boundary(text, hit_start - kContextBytes) : 0;
  const bool cut_end = hit_end + kContextBytes < text.size();
  const size_t end = ceil_boundary(text, std::min(hit_end + kContextBytes, text.size()));

  out.clear();
  if (hit_start > kContextBytes) out += "...";
  out.append(text.substr(start, end - start));
  if (cut_end && end < text.size()) out += "...";
}

}  // namespace quorvel::database
