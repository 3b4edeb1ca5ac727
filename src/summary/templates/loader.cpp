/*
 * Turns a template id into a decoded, checked template, lists the ids on offer, and renders prompt
 * texts and new user ids. Loading asks the custom folder, then the shipped folder, then the
 * compiled-in texts, and stops at the first that has the id. A listing gathers ids from the same
 * places and loads each one the same way, so it shows the name a load would give. The shipped
 * folder's path is the one piece of shared mutable state; it sits behind a shared mutex and must
 * be set before lookups can use that folder.
 */
#include "summary/templates/loader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/debug_quote.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"
#include "summary/templates/defaults.h"

namespace quorvel::summary {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLoaderTarget = "app_lib::summary::templates::loader";
constexpr std::string_view kExtension = ".json";

// Every access to the path goes through the lock: shared to copy it out, exclusive to replace it.
struct ResourceTemplatesDir {
  std::shared_mutex lock;
  std::optional<fs::path> path;
};

// A function-local static is built on first use, thread-safely, so it does not depend on the
// initialisation order of other globals.
ResourceTemplatesDir& RESOURCE_TEMPLATES_DIR() {
  static ResourceTemplatesDir slot;
  return slot;
}

// The log lines of one template folder.
struct FolderTexts {
  std::string_view checking;  // path
  std::string_view missing;   // id, error
  std::string_view loaded;    // id, path
  std::string_view using_it;  // id
};
// These strings reach fmt as run-time formats, so the compiler does not check them: the
// placeholders must match the arguments noted at each field.
constexpr FolderTexts kCustomTexts{"Checking for custom template at: {}", "No custom template '{}' found: {}",
                                   "Loaded custom template '{}' from {}", "Using custom template for '{}'"};
constexpr FolderTexts kBundledTexts{"Checking for bundled template at: {}", "No bundled template '{}' found: {}",
                                    "Loaded bundled template '{}' from {}", "Using bundled template for '{}'"};

// Only a plain file name is looked up in the folders: a separator or a
// drive mark would reach another folder, and a NUL would cut the path short.
bool names_a_file(std::string_view id) {
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Nothing when the configuration folder is not known; callers then skip the custom source.
std::optional<fs::path> custom_templates_dir(const platform::Paths& paths) {
  auto config = paths.config_dir();
  if (!config) return std::nullopt;
  return *config / "templates";
}

// What a folder has for an id: nothing, the template (or its parse
// error), or why its file cannot be read.
struct FolderLookup {
  // Both fields empty means no such file. A parse error counts as found and ends the search, while
  // an unreadable file lets it go on.
  std::optional<Result<Template>> found;
  std::optional<std::string> unreadable;
};

// The template of `id` in `folder`. A file that is there but cannot be read
// gives way to the next source, as a missing one does, but its reason is
// kept for when no source has the id.
FolderLookup try_folder(const fs::path& folder, std::string_view id, const FolderTexts& texts) {
  // The extension is appended, not substituted: id "a.b" names the file "a.b.json".
  const fs::path path = folder / quorvel::format("{}{}", id, kExtension);
  // A listing loads every file: the path's text is made only for a log
  // line that is written.
  const std::string shown = log::enabled(log::Level::Info, kLoaderTarget) ? platform::path_text_lossy(path) : "";
  log::debug(kLoaderTarget, fmt::runtime(texts.checking), shown);
  auto text = platform::read_regular_file_if_present(path, kMaxTemplateFileBytes);
  // Success with an empty optional means the file is absent, which is not an error and leaves no
  // reason behind.
  if (text && !*text) {
    log::debug(kLoaderTarget, fmt::runtime(texts.missing), id, platform::os_error_text(ENOENT));
    return {};
  }
  // Bad UTF-8 is turned into a read error so that the branch below treats it like any other
  // unreadable file.
  if (text && !unicode::is_valid_utf8(**text)) {
    text = Errf("failed to read {}: stream did not contain valid UTF-8", platform::path_text_lossy(path));
  }
  if (!text) {
    log::debug(kLoaderTarget, fmt::runtime(texts.missing), id, text.error());
    return {std::nullopt, std::move(text.error())};
  }
  log::info(kLoaderTarget, fmt::runtime(texts.loaded), id, shown);
  log::debug(kLoaderTarget, fmt::runtime(texts.using_it), id);
  // The parse result is returned even when it is an error, so a malformed custom file is reported
  // and not passed over for a shipped template of the same id.
  return {parse_template_json(**text), std::nullopt};
}

// Only what load_template can read is listed: a regular file (a link is
// followed) within the bound.
bool listable(const fs::directory_entry& entry) {
  // The error_code overloads do not throw for file system errors: a file that vanishes during the
  // scan is simply not listed. A file of exactly 1048576 bytes still passes, one byte more does
  // not.
  std::error_code ec;
  if (!entry.is_regular_file(ec) || ec) return false;
  const auto size = entry.file_size(ec);
  return !ec && size <= kMaxTemplateFileBytes;
}

void add_folder_ids(const fs::path& folder, std::string_view failure, std::vector<std::string>& ids) {
  std::error_code ec;
  // A folder that does not exist adds nothing and is not logged; only one that exists but cannot
  // be opened gives a warning.
  if (!fs::exists(folder, ec)) return;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    log::warn(kLoaderTarget, fmt::runtime(failure), platform::os_error_text(ec));
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the scan, and the ids gathered so far are kept.
    if (ec) break;
    const fs::path file = it->path().filename();
    // The view points into `file`, which therefore has to be a named local that lives through the
    // loop body.
    std::string_view name = file.native();
    if (!unicode::is_valid_utf8(name) || unicode::count_chars(name) < kExtension.size() ||
        !name.ends_with(kExtension)) {
      continue;
    }
    // Asked only after the name fits, so other files cost no size or type query.
    if (!listable(*it)) continue;
    while (name.ends_with(kExtension)) name.remove_suffix(kExtension.size());
    ids.emplace_back(name);
  }
}

}  // namespace

Result<Template> load_template(std::string_view id) { return load_template_with(platform::system_paths(), id); }
std::vector<std::string> list_template_ids() { return list_template_ids_with(platform::system_paths()); }
std::vector<TemplateTriple> list_templates() { return list_templates_with(platform::system_paths()); }

Result<Template> load_template_with(const platform::Paths& paths, std::string_view id) {
  log::info(kLoaderTarget, "Loading template: {}", id);
  std::optional<std::string> unreadable;
  if (names_a_file(id)) {
    for (const auto& [folder, texts] : {std::pair{custom_templates_dir(paths), &kCustomTexts},
                                        std::pair{resource_templates_dir(), &kBundledTexts}}) {
      if (!folder) continue;
      auto lookup = try_folder(*folder, id, *texts);
      // The first source that has the id settles the answer, be it a template or a parse error.
      if (lookup.found) return std::move(*lookup.found);
      // Only the first reason is kept, so the custom folder's wins over the shipped folder's.
      if (!unreadable) unreadable = std::move(lookup.unreadable);
    }
  }
  // An id that names_a_file refused skips the folders but still comes here, where it matches no
  // compiled-in id.
  if (auto text = builtin_template_json(id)) {
    log::debug(kLoaderTarget, "Using built-in template for '{}'", id);
    return parse_template_json(*text);
  }
  // Reached only when no source supplied the id; a file that exists but could not be read must not
  // be reported as not found.
  if (unreadable) return Errf("Template '{}' cannot be read: {}", id, *unreadable);
  // Scans the folders again for the message. The id listing loads no template, so this cannot
  // recurse.
  return Errf("Template '{}' not found. Available templates: {}", id,
              fmt::join(list_template_ids_with(paths), ", "));
}

std::vector<std::string> list_template_ids_with(const platform::Paths& paths) {
  std::vector<std::string> ids(kBuiltinTemplateIds.begin(), kBuiltinTemplateIds.end());
  if (auto folder = resource_templates_dir()) {
    add_folder_ids(*folder, "Failed to read bundled templates directory: {}", ids);
  }
  if (auto folder = custom_templates_dir(paths)) {
    add_folder_ids(*folder, "Failed to read custom templates directory: {}", ids);
  }
  // std::string compares like memcmp: byte-wise.
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbouring duplicates and so relies on the sort. A custom
  // daily_standup.json and the compiled-in template of that id leave one entry.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<TemplateTriple> list_templates_with(const platform::Paths& paths) {
  std::vector<TemplateTriple> templates;
  for (auto& id : list_template_ids_with(paths)) {
    auto loaded = load_template_with(paths, id);
    // One broken template costs only its own entry, not the whole listing.
    if (!loaded) {
      log::warn(kLoaderTarget, "Failed to load template '{}': {}", id, loaded.error());
      continue;
    }
    // The id is moved out last, after the load and the warning have used it.
    templates.emplace_back(std::move(id), std::move(loaded->name), std::move(loaded->description));
  }
  return templates;
}

void set_resource_templates_dir(std::filesystem::path dir) {
  log::info(kLoaderTarget, "Bundled templates directory set to: {}", debug_quote(platform::path_text_lossy(dir)));
  auto& slot = RESOURCE_TEMPLATES_DIR();
  std::unique_lock lock(slot.lock);
  slot.path = std::move(dir);
}

std::optional<std::filesystem::path> resource_templates_dir() {
  auto& slot = RESOURCE_TEMPLATES_DIR();
  std::shared_lock lock(slot.lock);
  // The copy is made while the shared lock is held, so the caller owns a path that a later set
  // cannot change.
  return slot.path;
}

Result<Template> parse_template_json(std::string_view text) {
  auto decoded = template_from_json(text);
  // Decoding errors get this prefix; the messages of validate_template are passed on as they are.
  if (!decoded) return Errf("Failed to parse template JSON: {}", decoded.error());
  TRY(validate_template(*decoded));
  return std::move(*decoded);
}

Status validate_template(const Template& t) {
  if (t.name.empty()) return Err("Template name cannot be empty");
  if (t.description.empty()) return Err("Template description cannot be empty");
  if (t.sections.empty()) return Err("Template must have at least one section");
  for (std::size_t i = 0; i < t.sections.size(); ++i) {
    const TemplateSection& s = t.sections[i];
    // The index counts from 0, so an untitled first section is "Section 0". Later messages can use
    // the title because it is known to be non-empty by then.
    if (s.title.empty()) return Errf("Section {} has empty title", i);
    if (s.instruction.empty()) return Errf("Section '{}' has empty instruction", s.title);
    // An exact match: "List" is refused.
    if (s.format != "paragraph" && s.format != "list" && s.format != "string") {
      return Errf("Section '{}' has invalid format '{}'. Must be 'paragraph', 'list', or 'string'", s.title,
                  s.format);
    }
  }
  return Ok();
}

// One section titled "Summary" gives the title line, an empty line, "**Summary**" and another
// empty line.
std::string template_markdown_skeleton(const Template& t) {
  std::string out = "# <Add Title here>\n\n";
  for (const auto& s : t.sections) quorvel::append_format(out, "**{}**\n\n", s.title);
  return out;
}

std::string template_section_instructions(const Template& t) {
  std::string out =
      "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
      "descriptive title for the meeting.\n";
  for (const auto& s : t.sections) {
    quorvel::append_format(out, "- **For the '{}' section:** {}.\n", s.title, s.instruction);
    // item_format wins over example_item_format when both are present; with neither, the layout
    // line is left out.
    const auto& layout = s.item_format ? s.item_format : s.example_item_format;
    if (layout) quorvel::append_format(out, "  - Items in this section should follow the format: `{}`.\n", *layout);
  }
  return out;
}

std::string sanitize_template_id(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Steps by character, not by byte, so a two-byte "é" becomes a single '_'.
    char32_t c = unicode::next_char(text, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string generate_user_template_id(std::string_view name) {
  return generate_user_template_id(name, unix_millis_now());
}

std::string generate_user_template_id(std::string_view name, uint64_t unix_millis) {
  // For "  Weekly Sync! " and 1000: trimming and lower-casing give "weekly sync!", sanitising
  // gives "weekly_sync_", the outer '_' goes, and the id is user_weekly_sync_1000.
  std::string slug = sanitize_template_id(unicode::to_lower(unicode::trim(name)));
  const auto first = slug.find_first_not_of('_');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('_') - first + 1);
  // A name without ASCII letters or digits sanitises to '_' alone, which the trimming empties.
  if (slug.empty()) slug = "template";
  if (slug.size() > 40) slug.resize(40);  // ASCII only by now: bytes are characters
  return quorvel::format("user_{}_{}", slug, unix_millis);
}

uint64_t unix_millis_now() {
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // number.
  return millis < 0 ? 0 : static_cast<uint64_t>(millis);
}

}  // namespace quorvel::summary
