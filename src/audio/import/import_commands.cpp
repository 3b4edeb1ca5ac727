#include "audio/import/import_commands.h"

#include "audio/import/probe.h"
#include "base/log.h"
#include "base/runtime.h"
#include "platform/paths.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kImportCommandsTarget = "app_lib::audio::import";

// A NUL would make the probe look at a shorter path: such a path names no
// file.
Result<AudioFileInfo> probe_path_text(const std::string& path) {
  if (!platform::check_path_argument(path)) return Errf("File does not exist: {}", path);
  return probe_audio_file(fs::path(path));
}
}  // namespace

bool is_import_in_progress_command() { return import_state().in_progress.load(); }

Status cancel_import_command() {
  ImportState& state = import_state();
  if (!state.in_progress.load()) return Err("No import in progress");
  state.cancel_requested.store(true);
  return Ok();
}

Result<ImportStartedReply> start_import_audio_command(framework::AppHandle app, std::string source_path,
                                                      std::string title, std::optional<std::string>,
                                                      std::optional<std::string>, std::optional<std::string>) {
  return start_import_audio(app, std::move(source_path), std::move(title));
}

Result<ImportStartedReply> start_import_audio(const framework::AppHandle& app, std::string source_path,
                                              std::string title, ImportSettings settings) {
  // Only a hint: the run's own compare-and-swap decides between two starts
  // that both get past here.
  if (import_state().in_progress.load()) return Err("Import already in progress");
  // Detached: nothing waits for the import; its events tell how it went.
  // One that cannot start sends none, so the command answers why.
  TRY(runtime::start_detached(
      [app, source_path = std::move(source_path), title = std::move(title), settings = std::move(settings)] {
        audio_import_task(app, source_path, title, settings);
      }));
  return ImportStartedReply{};
}

Result<AudioFileInfo> validate_audio_file_command(std::string path) {
  log::info(kImportCommandsTarget, "Validating audio file: {}", path);
  return probe_path_text(path);
}

Result<std::optional<AudioFileInfo>> select_and_validate_audio_command(framework::AppHandle app) {
  log::info(kImportCommandsTarget, "Opening file dialog for audio import");
  auto picked = runtime::spawn([app] { return pick_audio_file(app); }).join();
  if (!picked) return Errf("File dialog task failed: {}", picked.error());
  // A dialog that could not be shown failed on the worker just the same.
  if (!*picked) return Errf("File dialog task failed: {}", picked->error());
  const std::optional<fs::path> chosen = std::move(**picked);
  if (!chosen) {
    log::info(kImportCommandsTarget, "User cancelled file selection");
    return std::optional<AudioFileInfo>{};
  }
  const std::string path = platform::path_text_lossy(*chosen);
  log::info(kImportCommandsTarget, "User selected: {}", path);
  auto info = probe_audio_file(*chosen);
  if (!info) {
    log::error(kImportCommandsTarget, "Validation failed: {}", info.error());
    return Err(std::move(info.error()));
  }
  return std::optional<AudioFileInfo>(std::move(*info));
}

}  // namespace quorvel::audio
