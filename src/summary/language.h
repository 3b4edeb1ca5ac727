// The summary language of a meeting, kept in its folder's "metadata.json"
// under "summary_language" (the user's choice) or
// "detected_summary_language" (from the transcript), as a canonical code.
//
//   TRY(write_meeting_metadata_value(folder, "summary_language", "pt_BR"));  // stores "pt"
//   auto code = TRY(read_meeting_metadata_value(folder, "summary_language"));
//
// A write rewrites the whole file, keys sorted and pretty, through a
// ".metadata.json.<uuid>.tmp" file renamed over it, and holds the
// process-wide metadata lock across the whole read-modify-write so that no
// other writer's keys are lost. Reads take no lock: the rename shows them the
// old file or the new one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::summary {

// A failed step of the metadata file operations, and what caused it.
// Replies show the message alone.
struct MetadataError {
  std::string message;
  std::optional<std::string> cause;
  std::string text() const { return cause ? message + ": " + *cause : message; }
  bool operator==(const MetadataError&) const = default;
};

template <class T>
using MetadataResult = Result<T, MetadataError>;

// Trimmed, ASCII lower-cased, "_" as "-"; then "zh-tw", "zh" for "zh-cn", or
// the primary subtag. Fails "Unsupported summary language: empty" for a
// blank value and "Unsupported summary language: {value as given}" for a
// code summary_language_name does not name.
Result<std::string> normalize_summary_language(std::string_view value);

// Sets `key` to the canonical code of `value`, or removes it without one;
// every other key keeps its value. Nothing is written for an unsupported
// value, and on any failure "metadata.json" is unchanged.
MetadataResult<void> write_meeting_metadata_value(const std::filesystem::path& folder, std::string_view key,
                                                  const std::optional<std::string>& value);

// The canonical code under `key`; nothing without a file, for a root that is
// no object, an absent key, a value that is no string or a blank one.
MetadataResult<std::optional<std::string>> read_meeting_metadata_value(const std::filesystem::path& folder,
                                                                       std::string_view key);

}  // namespace quorvel::summary
