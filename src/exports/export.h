// Saving a document the front end exported (Markdown, Word or PDF): the
// Base64 payload is checked, the user picks where it goes in the save
// dialog, and the bytes replace that file in one step. Logs go to
// "app_lib::export".
#pragma once

#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "json/value.h"

namespace quorvel::exports {

// The extension as the filter table knows it: white space trimmed, leading
// dots removed, lower-cased.
std::string normalize_export_extension(std::string_view extension);

// The written path as text, or null when the user cancelled the dialog.
Result<json::Value> export_save_file(framework::AppHandle app, std::string default_file_name,
                                     std::string content_b64, std::string extension);

}  // namespace quorvel::exports
