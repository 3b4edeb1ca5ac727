/*
 * Reads and rewrites single language keys in a meeting folder's metadata file. Both directions
 * load the file through load_metadata and pass the code through normalize_summary_language, so a
 * caller gets a canonical code even when the file holds another spelling. A write loads the whole
 * object, changes one key, writes a temporary file and renames it over the old one; the rename
 * must stay last, as it is the step that replaces the file.
 */
#include "summary/language.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "audio/recording/meeting_folder.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "json/json.h"
#include "platform/file_writer.h"
#include "platform/metadata_lock.h"
#include "platform/regular_file.h"
#include "summary/text_helpers.h"

namespace quorvel::summary {
namespace {

namespace fs = std::filesystem;

constexpr const char* kParseFailed = "Failed to parse metadata.json";

tl::unexpected<MetadataError> fail(std::string message, std::optional<std::string> cause = std::nullopt) {
  return tl::unexpected<MetadataError>(MetadataError{std::move(message), std::move(cause)});
}

// Every stat failure counts as unknown, not just a missing file. stat follows symbolic links, so a
// dangling link is unknown too.
bool file_system_knows(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The parsed file, or nothing when the file system does not know it.
MetadataResult<std::optional<json::Value>> load_metadata(const fs::path& path) {
  if (!file_system_knows(path)) return std::nullopt;
  auto text = platform::read_whole_regular_file(path, audio::kMaxMetadataFileBytes);
  if (!text) return fail(quorvel::format("Failed to read {}", path.string()), std::move(text.error().reason));
  // Checked before parsing, so bad bytes are reported as a failed read and not as malformed JSON.
  if (!unicode::is_valid_utf8(*text)) {
    return fail(quorvel::format("Failed to read {}", path.string()), "stream did not contain valid UTF-8");
  }
  auto parsed = json::parse(*text);
  if (!parsed) return fail(kParseFailed, std::move(parsed.error()));
  return std::optional<json::Value>(std::move(*parsed));
}

}  // namespace

Result<std::string> normalize_summary_language(std::string_view value) {
  std::string code = ascii::lower(unicode::trim(value));
  std::replace(code.begin(), code.end(), '_', '-');
  if (code.empty()) return Err("Unsupported summary language: empty");
  if (!summary_language_name(code)) return Errf("Unsupported summary language: {}", value);
  // Both Chinese codes must be settled before the cut below, which would turn "zh-tw" into "zh".
  if (code == "zh-tw") return code;
  if (code == "zh-cn") return std::string("zh");
  // Without a "-", find gives npos and substr keeps the whole code: "de" stays "de", while
  // "pt_BR", by now "pt-br", becomes "pt".
  return code.substr(0, code.find('-'));
}

MetadataResult<void> write_meeting_metadata_value(const fs::path& folder, std::string_view key,
                                                  const std::optional<std::string>& value) {
  const auto lock = platform::lock_meeting_metadata();
  const fs::path path = folder / audio::kMetadataFileName;
  // The temporary file lies in the target's own folder because a rename cannot cross file systems.
  // The random part keeps two writes from sharing a name.
  const fs::path temp = folder / (".metadata.json." + uuid::random() + ".tmp");
  json::Object root;
  // Without a file the root stays empty, so a first write creates one holding just this key, and a
  // removal creates an empty object.
  if (auto loaded = TRY(load_metadata(path))) {
    if (!loaded->is_object()) return fail(std::string(kParseFailed) + ": root value must be a JSON object");
    root = std::move(loaded->as_object());
  }
  if (value) {
    auto code = normalize_summary_language(*value);
    if (!code) return fail(std::move(code.error()));
    root.insert_or_assign(key, std::move(*code));
  } else {
    root.erase(key);
  }
  // A value always has a text form, so serialising cannot fail.
  const std::string text = json::to_pretty_text(json::Value(std::move(root)));
  if (auto written = platform::write_file_synced(temp, text); !written) {
    audio::remove_failed_temp_file(temp);
    return fail(quorvel::format("Failed to write {}", temp.string()), std::move(written.error()));
  }
  if (auto renamed = audio::rename_file(temp, path); !renamed) {
    audio::remove_failed_temp_file(temp);
    return fail(quorvel::format("Failed to replace {} with {}", path.string(), temp.string()),
                std::move(renamed.error()));
  }
  return {};
}

MetadataResult<std::optional<std::string>> read_meeting_metadata_value(const fs::path& folder,
                                                                       std::string_view key) {
  const auto loaded = TRY(load_metadata(folder / audio::kMetadataFileName));
  if (!loaded) return std::nullopt;
  const json::Value* stored = loaded->find(key);
  if (!stored || !stored->is_string()) return std::nullopt;
  const std::string_view trimmed = unicode::trim(stored->as_string());
  if (trimmed.empty()) return std::nullopt;
  // Stored text is normalised again, so a hand-edited "pt_BR" reads as "pt". An unsupported code
  // is an error here, not an absent value.
  auto code = normalize_summary_language(trimmed);
  if (!code) return fail(std::move(code.error()));
  return std::optional<std::string>(std::move(*code));
}

}  // namespace quorvel::summary
