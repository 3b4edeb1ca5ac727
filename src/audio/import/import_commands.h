// The import commands: look at a file (a given path, or one picked in the
// file dialog) before importing it, start the import, ask whether one runs
// and cancel it. The import itself answers only through its events.
#pragma once

#include <optional>
#include <string>

#include "audio/import/import_task.h"
#include "audio/import_recovery_records.h"
#include "base/result.h"
#include "framework/app.h"

namespace quorvel::audio {

bool is_import_in_progress_command();

// "No import in progress" when none runs; the request is looked at by the
// running import at its next cancellation point.
Status cancel_import_command();

// Starts the import as a detached task and answers at once; language, model
// and provider are accepted and not used.
Result<ImportStartedReply> start_import_audio_command(framework::AppHandle app, std::string source_path,
                                                      std::string title, std::optional<std::string> language,
                                                      std::optional<std::string> model,
                                                      std::optional<std::string> provider);
Result<ImportStartedReply> start_import_audio(const framework::AppHandle& app, std::string source_path,
                                              std::string title, ImportSettings settings = {});

Result<AudioFileInfo> validate_audio_file_command(std::string path);

// None when the user picked no file.
Result<std::optional<AudioFileInfo>> select_and_validate_audio_command(framework::AppHandle app);

}  // namespace quorvel::audio
