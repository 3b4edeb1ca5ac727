// The import of an audio file as a new meeting: a copy in a new meeting
// folder, a decode of the copy for its duration, the meeting row, then
// "transcripts.json" and "metadata.json". The front end follows it only
// through "import-progress", "import-warning", "import-complete" and
// "import-error".
//
//   runtime::spawn([=] { audio_import_task(app, source, title); });   // detached
//
// At most one import runs: the compare-and-swap on ImportState::in_progress
// at the start of run_audio_import alone decides it. A cancel request is
// looked at in three places only: before the folder exists, after the copy
// and after the decode; the last two delete the folder this run created.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/decoder/decoder.h"
#include "base/result.h"
#include "framework/app.h"
#include "platform/paths.h"

namespace quorvel::audio {

inline constexpr const char* kImportWarningEvent = "import-warning";
inline constexpr const char* kImportCompleteEvent = "import-complete";
inline constexpr const char* kImportErrorEvent = "import-error";

struct ImportState {
  std::atomic<bool> in_progress{false};
  std::atomic<bool> cancel_requested{false};
};

// The process's one import state.
ImportState& import_state();

struct ImportSettings {
  // The meeting folder goes under default_recordings_folder of these;
  // null: the system's folders.
  std::shared_ptr<const platform::Paths> paths;
  DecodeOptions decode;
  // Test seams: run on the copy's (the decode's) worker right after the
  // copy (the decode), before the run looks at a cancel request.
  std::function<void()> after_copy;
  std::function<void()> after_decode;
};

// "audio." and the source's extension as it stands; "audio.mp4" when it has
// none or it is not UTF-8.
std::string imported_audio_file_name(const std::filesystem::path& source);

// One import; every event of it comes from here. The error is the failed
// step's text ("Import already in progress" for a run that lost the start,
// which emits nothing).
Status run_audio_import(const framework::AppHandle& app, const std::string& source_path, const std::string& title,
                        const ImportSettings& settings = {});

// The detached task's body: runs the import and logs its failure.
void audio_import_task(const framework::AppHandle& app, const std::string& source_path, const std::string& title,
                       const ImportSettings& settings = {});

}  // namespace quorvel::audio
