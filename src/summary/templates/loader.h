// Finding, listing and checking summary templates, and the two prompt texts
// a template renders into.
//
// A template id resolves, in this order, to a file "<id>.json" in the
// user's custom folder (the "templates" folder of the configuration
// folder), to one in the shipped folder (set once at start-up with
// set_resource_templates_dir), or to a compiled-in template. Nothing is
// cached: every call reads the folders anew. The user's own templates of the
// database come before all of these, but only through get_user_template.
//
// A template file is read only when it is a regular file of at most
// kMaxTemplateFileBytes, as UTF-8. Files that are not (a named pipe, a
// folder, a link to a device, a huge file) are not listed; one that is
// listed but cannot be read (not UTF-8) is left out of list_templates with
// a warning, and load_template answers why it cannot be read, never that
// the template does not exist.
//
// Every operation is a plain blocking function, safe to call from any
// number of threads; errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/paths.h"
#include "records/template_records.h"

namespace quorvel::summary {

// A template is a few KB of text (the largest compiled-in one is under
// 2 KB); 1 MiB is hundreds of times that and still reads at once. A larger
// file is not read at all, so a listing never reads a stray huge file.
inline constexpr std::uint64_t kMaxTemplateFileBytes = 1024 * 1024;

// The process's folders. load_template is the loader that every caller of
// database::get_user_template passes.
Result<Template> load_template(std::string_view id);
std::vector<std::string> list_template_ids();
std::vector<TemplateTriple> list_templates();

// The same with the folders of `paths` (the custom folder is
// paths.config_dir() / "templates").
Result<Template> load_template_with(const platform::Paths& paths, std::string_view id);
std::vector<std::string> list_template_ids_with(const platform::Paths& paths);
std::vector<TemplateTriple> list_templates_with(const platform::Paths& paths);

// The shipped templates folder; until it is set, that folder is not read.
void set_resource_templates_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> resource_templates_dir();

// Decodes a template's JSON text and runs validate_template on it.
Result<Template> parse_template_json(std::string_view text);
// The content checks, in order; the first failure is the answer. Nothing
// is trimmed: a name of one blank passes.
Status validate_template(const Template& t);

// The outline of the report: the title line, then each section title in
// bold, every line followed by an empty one.
std::string template_markdown_skeleton(const Template& t);
// One instruction line for the title and one per section, plus a line for a
// section's item layout. Both texts feed the template fingerprint of the
// English summary cache, so their bytes must not change.
std::string template_section_instructions(const Template& t);

// Every character that is not an ASCII letter or digit becomes '_'.
std::string sanitize_template_id(std::string_view text);
// "user_<slug>_<milliseconds since 1970>" for a new user template; the slug
// comes from the name (lower-cased, sanitised, '_' trimmed, at most 40
// characters, "template" when nothing is left).
std::string generate_user_template_id(std::string_view name);
std::string generate_user_template_id(std::string_view name, uint64_t unix_millis);
// Whole milliseconds since 1970 (0 before that moment).
uint64_t unix_millis_now();

}  // namespace quorvel::summary
