/*
 * Keeps JSON objects in memory and moves them to and from files, with a registry that hands out
 * one shared Store per name. open_store checks the name, then loads the file or returns the store
 * already open; changes stay in memory until save. In a Store, mutex_ guards the entries and
 * save_mutex_ orders file work. Where both are needed, save_mutex_ is taken first.
 */
#include "platform/store.h"

#include "base/log.h"
#include "json/json.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace quorvel::platform {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kStoreLogTarget = "quorvel::platform::store";
// Stores hold the user's settings and account details.
constexpr mode_t kStoreFileMode = 0600;
}  // namespace

fs::path corrupt_copy_path(const fs::path& path) {
  fs::path candidate = path;
  candidate += ".corrupt";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken too; the rename in
  // load would otherwise replace it. For "a.json" the names tried are "a.json.corrupt",
  // "a.json.corrupt.1", "a.json.corrupt.2" and so on.
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = path;
    candidate += ".corrupt." + std::to_string(n);
  }
  return candidate;
}

namespace {

Result<json::Object> load(const fs::path& path) {
  auto text = TRY(read_regular_file_if_present(path, kMaxStoreBytes));
  if (!text) return json::Object{};
  auto parsed = json::parse(*text);
  if (parsed && parsed->is_object()) return std::move(parsed->as_object());
  std::string why = parsed ? "it holds no JSON object" : parsed.error();
  fs::path aside = corrupt_copy_path(path);
  std::error_code ec;
  fs::rename(path, aside, ec);
  // Starting empty here would let the next save overwrite the content that could not be moved, so
  // the load fails instead.
  if (ec) {
    return Errf("{} cannot be read ({}) and could not be kept aside: {}", path.native(), why,
                os_error_text(ec));
  }
  log::warn(kStoreLogTarget, "Store file {} cannot be read ({}); kept as {}, starting empty", path.native(), why,
            aside.native());
  return json::Object{};
}

// Keeps the name inside the data folder: a slash could lead elsewhere, and a NUL would cut the
// path short in system calls.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

bool ReservedFiles::contains(std::string_view name) const {
  for (const auto& reserved : names)
    if (name == reserved) return true;
  for (const auto& prefix : prefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

std::optional<json::Value> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // The pointer leads into entries_, so the value is copied while the lock is held.
  if (const json::Value* v = entries_.find(key)) return *v;
  return std::nullopt;
}

void Store::set(std::string_view key, json::Value value) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key, std::move(value));
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return entries_.erase(key);
}

json::Object Store::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void Store::replace(json::Object entries) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
}

Status Store::reload() {
  std::lock_guard saving(save_mutex_);
  // A failed load returns here, leaving the entries in memory as they were. mutex_ is not held
  // during the read, so get and set are not blocked by it.
  auto loaded = TRY(load(path_));
  replace(std::move(loaded));
  return Ok();
}

Status Store::save() const {
  std::lock_guard saving(save_mutex_);
  // entries() copies under mutex_ and releases it, so the conversion and the disk write do not
  // hold up other callers.
  std::string text = json::to_text(json::Value(entries()));
  if (text.size() > kMaxStoreBytes) {
    return Errf("failed to save {}: the store would hold {}, more than the {} a store may hold", path_.native(),
                byte_size_text(text.size()), byte_size_text(kMaxStoreBytes));
  }
  return write_file_atomically(path_, text, kStoreFileMode);
}

Result<std::shared_ptr<Store>> StoreRegistry::open_store(std::string_view name) {
  if (!is_plain_file_name(name)) return Errf("invalid store file name: {}", name);
  if (reserved_.contains(name)) return Errf("{} is one of the application's own files, not a store file", name);
  // Held across the load, so two threads opening the same name cannot end up with separate stores.
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(name); it != open_.end()) return it->second;
  fs::path path = TRY(paths_.app_data_dir()) / name;
  auto store = std::make_shared<Store>(path, TRY(load(path)));
  open_.emplace(std::string(name), store);
  return store;
}

}  // namespace quorvel::platform
