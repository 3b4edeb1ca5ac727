// Key-value store files: one JSON object per file in the application data
// folder. Opening the same file name twice in a process gives the same
// store, so a value set through one opening is seen through the next.
//
//   auto store = TRY(stores.open_store("vorlis-sync.json"));
//   store->set("tenant", "acme");
//   TRY(store->save());
//
// Each get, set, remove and save is locked by itself. A file not yet written
// opens empty. A file that does not parse as a JSON object opens empty too,
// and is first moved aside as "<name>.corrupt" so nothing is lost.
// Every store file is written readable by the user alone (0600). Only a
// regular file of at most kMaxStoreBytes is read: anything else at the name
// (a named pipe, a link to a device, a folder) fails the open, naming the
// file and the reason, and is left as it is.
//
// The data folder also holds the program's own files that are not stores
// (its database, the IPC token file, ...): a registry given their names
// refuses to open them, so no store reads, moves aside or rewrites them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "platform/paths.h"

namespace quorvel::platform {

class Store {
 public:
  Store(std::filesystem::path path, json::Object entries)
      : path_(std::move(path)), entries_(std::move(entries)) {}

  const std::filesystem::path& path() const { return path_; }
  // A copy of the key's value; none when absent.
  std::optional<json::Value> get(std::string_view key) const;
  void set(std::string_view key, json::Value value);
  // The key's deletion; false when it was absent.
  bool remove(std::string_view key);
  // All entries, keys sorted.
  json::Object entries() const;
  // Replaces every entry at once (empty: cleared).
  void replace(json::Object entries);
  // Reads the file again in place of what is held (as opening does).
  Status reload();
  // Writes the whole store to its file (compact JSON, keys sorted), through a
  // temporary file and a rename.
  Status save() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable std::mutex save_mutex_;  // one save at a time, so the last one wins on disk
  json::Object entries_;
};

// The most a store file may hold. A store keeps settings and account
// details, a few KB; 4 MiB leaves the page's own stores room a thousand
// times over, while a file read and parsed whole stays far within the
// program's memory. A larger file is refused as it is found, and a save
// that would make one is refused too, so no store is written that could
// not be read back.
inline constexpr std::uint64_t kMaxStoreBytes = 4 * 1024 * 1024;

// Where a file that cannot be read is kept aside: "<name>.corrupt", or
// "<name>.corrupt.N" when earlier copies are there already.
std::filesystem::path corrupt_copy_path(const std::filesystem::path& path);

// Names in the data folder that no store may take.
struct ReservedFiles {
  // Refused as they stand.
  std::vector<std::string> names;
  // Refused, and so is every name that begins with one of them: a file with
  // the companions made beside it (journals, recovery copies, temporary files).
  std::vector<std::string> prefixes;

  bool contains(std::string_view name) const;
};

class StoreRegistry {
 public:
  // `paths` must outlive the registry.
  explicit StoreRegistry(const Paths& paths, ReservedFiles reserved = {})
      : paths_(paths), reserved_(std::move(reserved)) {}

  // `name` is a file name inside the application data folder; a reserved
  // name is refused before anything touches its file.
  Result<std::shared_ptr<Store>> open_store(std::string_view name);

 private:
  const Paths& paths_;
  const ReservedFiles reserved_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> open_;
};

}  // namespace quorvel::platform
