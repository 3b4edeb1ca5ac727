/*
 * Turns a Base64 payload into a file the user picks. The payload is decoded and the extension
 * matched against a fixed table before the dialog opens, so bad input fails without asking the
 * user anything. The write comes last, and a cancelled dialog counts as success with a null value.
 */
#include "exports/export.h"

#include <array>
#include <optional>

#include "base/base64.h"
#include "base/log.h"
#include "base/unicode.h"
#include "framework/plugins/dialog.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace quorvel::exports {

namespace {

constexpr std::string_view kExportTarget = "app_lib::export";

struct ExportKind {
  std::string_view extension;
  std::string_view label;
};

constexpr std::array<ExportKind, 3> kKinds{{
    {"md", "Markdown"},
    {"docx", "Word Document"},
    {"pdf", "PDF"},
}};

// Compares exactly, so the extension must already be normalized: "pdf" is found, ".PDF" is not.
std::optional<ExportKind> export_kind(std::string_view extension) {
  for (const ExportKind& kind : kKinds) {
    if (kind.extension == extension) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_export_extension(std::string_view extension) {
  // Trimming comes first so that dots behind leading spaces are reached: " ..PDF " becomes
  // "..PDF", then "pdf". Spaces after the dots stay, so ". pdf" gives " pdf", which matches no
  // kind.
  std::string_view trimmed = unicode::trim(extension);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  return unicode::to_lower(trimmed);
}

Result<json::Value> export_save_file(framework::AppHandle app, std::string default_file_name,
                                     std::string content_b64, std::string extension) {
  log::info(kExportTarget, "export_save_file called: name='{}', ext='{}', {} b64 chars", default_file_name, extension,
            content_b64.size());
  auto bytes = base64::decode_strict(content_b64);
  if (!bytes) return Errf("Invalid base64 export payload: {}", bytes.error());
  // The encoded text is about a third larger than the bytes and no longer needed, so its memory is
  // offered back before the dialog waits on the user.
  content_b64.clear();
  content_b64.shrink_to_fit();

  const std::string normalized = normalize_export_extension(extension);
  const std::optional<ExportKind> kind = export_kind(normalized);
  if (!kind) {
    log::error(kExportTarget, "export_save_file: unexpected extension '{}'", normalized);
    return Errf("Unsupported export extension: {}", normalized);
  }

  auto chosen = framework::plugins::file_dialog(app)
                    .add_filter(std::string(kind->label), {std::string(kind->extension)})
                    .set_file_name(default_file_name)
                    .blocking_save_file();
  if (!chosen) return Errf("Could not resolve save path: {}", chosen.error());
  // Two levels: the outer result holds a dialog failure, the inner one is empty when the user
  // cancelled.
  if (!*chosen) {
    log::info(kExportTarget, "export_save_file: user cancelled");
    return json::Value();
  }
  const std::filesystem::path& path = **chosen;
  // Through a temporary file and a rename, so a failed write leaves the
  // user's previous file as it was and no partial one; into a folder that
  // is there, and never in place of what is not a file.
  if (auto written = platform::write_chosen_file(path, *bytes); !written) {
    return Errf("Failed to write export file: {}", written.error());
  }
  std::string shown = platform::path_text_lossy(path);
  log::info(kExportTarget, "export_save_file: wrote {} bytes to {}", bytes->size(), shown);
  return json::Value(std::move(shown));
}

}  // namespace quorvel::exports
