// Where the program keeps and finds its files. Each resolver can fail and
// says why; only create_private_folder creates one.
//
//   application data   $XDG_DATA_HOME/ai.vindrel.quorvel  (~/.local/share/...)
//   configuration      $XDG_CONFIG_HOME/brannoc           (~/.config/brannoc)
//   Music, Documents,  the XDG user directories of user-dirs.dirs,
//   Downloads          else ~/Music, ~/Documents, ~/Downloads
//   resources          the folder of the running executable
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::platform {

inline constexpr std::string_view kAppIdentifier = "ai.vindrel.quorvel";
// The roaming folder that holds the notification settings and user templates.
inline constexpr std::string_view kConfigFolderName = "brannoc";

class Paths {
 public:
  virtual ~Paths() = default;
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Result<std::filesystem::path> config_dir() const = 0;
  virtual Result<std::filesystem::path> music_dir() const = 0;
  virtual Result<std::filesystem::path> documents_dir() const = 0;
  virtual Result<std::filesystem::path> downloads_dir() const = 0;
  virtual Result<std::filesystem::path> resource_dir() const = 0;
};

// What the resolvers read of the process; tests give their own.
struct PathEnvironment {
  std::function<std::optional<std::string>(const char* name)> get_env;
  // The home folder when HOME is unset (the password database).
  std::function<std::optional<std::string>()> account_home;
  std::filesystem::path self_exe = "/proc/self/exe";
};

PathEnvironment process_path_environment();

class SystemPaths final : public Paths {
 public:
  explicit SystemPaths(PathEnvironment env = process_path_environment());
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> config_dir() const override;
  Result<std::filesystem::path> music_dir() const override;
  Result<std::filesystem::path> documents_dir() const override;
  Result<std::filesystem::path> downloads_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;

  Result<std::filesystem::path> home_dir() const;
  // An XDG user directory ("XDG_PICTURES_DIR") from user-dirs.dirs, else
  // the home folder's `fallback`.
  Result<std::filesystem::path> user_dir(std::string_view key, std::string_view fallback) const;

 private:
  Result<std::filesystem::path> xdg_base(const char* variable, std::string_view fallback) const;
  PathEnvironment env_;
};

// The resolvers of the running process.
const Paths& system_paths();

// A fake: each folder is a fixed path, or fails with `error` when unset.
class FixedPaths final : public Paths {
 public:
  std::optional<std::filesystem::path> app_data, config, music, documents, downloads, resource;
  std::string error = "folder not available";

  // Every folder under one root: root/data, root/config, root/Music, ...
  static FixedPaths under(const std::filesystem::path& root);

  Result<std::filesystem::path> app_data_dir() const override { return get(app_data); }
  Result<std::filesystem::path> config_dir() const override { return get(config); }
  Result<std::filesystem::path> music_dir() const override { return get(music); }
  Result<std::filesystem::path> documents_dir() const override { return get(documents); }
  Result<std::filesystem::path> downloads_dir() const override { return get(downloads); }
  Result<std::filesystem::path> resource_dir() const override { return get(resource); }

 private:
  Result<std::filesystem::path> get(const std::optional<std::filesystem::path>& p) const {
    if (!p) return Err(error);
    return *p;
  }
};

inline constexpr std::string_view kInvalidUtf8PathMessage = "path contains invalid UTF-8 characters";

// A path as text, for places that need text: fails on bytes that are not
// UTF-8 with kInvalidUtf8PathMessage.
Result<std::string> path_text(const std::filesystem::path& path);
// A path as text with every invalid sequence replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

inline constexpr std::string_view kNulInPathMessage = "path contains a NUL character";

// For every command argument that names a path: the system calls stop at a
// NUL, so "notes.txt\0.wav" would act on notes.txt. Fails with
// kNulInPathMessage.
Status check_path_argument(std::string_view path);

// Creates the folder (and missing parents) when it is not there; the folder
// itself is created private to the user (0700). An existing folder is left
// as it is.
Status create_private_folder(const std::filesystem::path& folder);

}  // namespace quorvel::platform
