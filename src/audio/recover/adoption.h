// Keeping the folder of an interrupted recording as a stored meeting under
// the recording's own id: the audio is rebuilt from the checkpoints first,
// then one transaction inserts the row (if the id is new) and checks that a
// row with this id belongs to this very folder; "metadata.json" is then
// marked completed.
//
//   auto result = TRY(adopt_interrupted_meeting(app, paths, pool, {
//       .recovery_id = "meeting-…", .title = "Standup", .folder_path = folder,
//       .started_at_ms = 1767607200000}));
//   // result.created: false when the same folder had been adopted before
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/import_recovery_records.h"
#include "base/result.h"
#include "database/manager.h"
#include "database/pool.h"
#include "framework/app.h"
#include "platform/paths.h"

namespace quorvel::audio {

struct AdoptionRequest {
  std::string recovery_id;
  std::string title;
  std::string folder_path;
  std::int64_t started_at_ms = 0;
};

// The folder must lie inside the recordings folders (audio is written
// there); the text of the first failing step otherwise.
Result<AdoptMeetingResult> adopt_interrupted_meeting(const framework::AppHandle& app, const platform::Paths& paths,
                                                     const database::Pool& pool, const AdoptionRequest& request);

// IPC: api_adopt_interrupted_meeting.
Result<AdoptMeetingResult> api_adopt_interrupted_meeting(framework::AppHandle app,
                                                         std::shared_ptr<database::AppState> state,
                                                         std::string recovery_id, std::string title,
                                                         std::string folder_path, std::int64_t started_at_ms);

// IPC: has_recoverable_audio. A non-empty audio file, else any checkpoint
// file; false for anything that is not a directory. Read-only, any folder.
Result<bool> has_recoverable_audio(std::string meeting_folder);

}  // namespace quorvel::audio
