#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/unicode.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace quorvel::platform {
namespace fs = std::filesystem;

PathEnvironment process_path_environment() {
  PathEnvironment env;
  env.get_env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  env.account_home = []() -> std::optional<std::string> {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
        !*pw.pw_dir) {
      return std::nullopt;
    }
    return std::string(pw.pw_dir);
  };
  return env;
}

SystemPaths::SystemPaths(PathEnvironment env) : env_(std::move(env)) {}

Result<fs::path> SystemPaths::home_dir() const {
  if (auto home = env_.get_env("HOME"); home && !home->empty()) return fs::path(*home);
  if (env_.account_home) {
    if (auto home = env_.account_home()) return fs::path(*home);
  }
  return Err("could not find the home folder: HOME is not set and the account has none");
}

// An XDG base folder: the variable when it holds an absolute path (the XDG
// rules say a relative one is ignored), else the fallback under home.
Result<fs::path> SystemPaths::xdg_base(const char* variable, std::string_view fallback) const {
  if (auto value = env_.get_env(variable); value && !value->empty() && (*value)[0] == '/') {
    return fs::path(*value);
  }
  return TRY(home_dir()) / fallback;
}

Result<fs::path> SystemPaths::app_data_dir() const {
  return TRY(xdg_base("XDG_DATA_HOME", ".local/share")) / kAppIdentifier;
}

Result<fs::path> SystemPaths::config_dir() const {
  return TRY(xdg_base("XDG_CONFIG_HOME", ".config")) / kConfigFolderName;
}

namespace {

// user-dirs.dirs holds some ten lines of under a hundred bytes; 64 KiB is
// far beyond any written by hand.
constexpr std::uint64_t kMaxUserDirsBytes = 64 * 1024;

// One value of user-dirs.dirs: "$HOME/rest" or "/absolute", in double quotes,
// backslash escaping the next character. Anything else is not a usable entry.
std::optional<fs::path> parse_user_dir_value(std::string_view raw, const fs::path& home) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  std::string value;
  size_t i = 1;
  for (; i < raw.size() && raw[i] != '"'; ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value += raw[i];
  }
  if (i >= raw.size()) return std::nullopt;  // no closing quote
  constexpr std::string_view kHome = "$HOME";
  if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    std::string rest = value.substr(kHome.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? home : home / rest;
  }
  if (!value.empty() && value.front() == '/') return fs::path(value);
  return std::nullopt;
}

}  // namespace

Result<fs::path> SystemPaths::user_dir(std::string_view key, std::string_view fallback) const {
  fs::path home = TRY(home_dir());
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (config) {
    // Some ten lines a desktop writes; a file that cannot be read (or is no
    // file) leaves the fallback, as a missing one does.
    auto text = read_whole_regular_file(*config / "user-dirs.dirs", kMaxUserDirsBytes);
    std::optional<fs::path> found;
    for (std::string_view rest = text ? std::string_view(*text) : std::string_view(); !rest.empty();) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos || line[start] == '#') continue;
      line.remove_prefix(start);
      if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
      // The last valid line for a key wins, as in a shell that sources the file.
      if (auto value = parse_user_dir_value(line.substr(key.size() + 1), home)) found = value;
    }
    if (found) return *found;
  }
  return home / fallback;
}

Result<fs::path> SystemPaths::music_dir() const { return user_dir("XDG_MUSIC_DIR", "Music"); }
Result<fs::path> SystemPaths::documents_dir() const {
  return user_dir("XDG_DOCUMENTS_DIR", "Documents");
}
Result<fs::path> SystemPaths::downloads_dir() const {
  return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
}

Result<fs::path> SystemPaths::resource_dir() const {
  std::error_code ec;
  fs::path exe = fs::read_symlink(env_.self_exe, ec);
  if (ec) return Errf("could not read the executable's path: {}", os_error_text(ec));
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return Err("the executable's path has no parent folder");
  }
  return exe.parent_path();
}

const Paths& system_paths() {
  static const SystemPaths paths;
  return paths;
}

FixedPaths FixedPaths::under(const fs::path& root) {
  FixedPaths paths;
  paths.app_data = root / "data" / kAppIdentifier;
  paths.config = root / "config" / kConfigFolderName;
  paths.music = root / "Music";
  paths.documents = root / "Documents";
  paths.downloads = root / "Downloads";
  paths.resource = root / "resources";
  return paths;
}

Result<std::string> path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  if (!unicode::is_valid_utf8(bytes)) return Err(std::string(kInvalidUtf8PathMessage));
  return bytes;
}

std::string path_text_lossy(const fs::path& path) {
  const std::string& bytes = path.native();
  if (unicode::is_valid_utf8(bytes)) return bytes;
  // Each byte that does not start a well-formed sequence becomes one U+FFFD
  // of its own (so a cut-off sequence gives one per byte), as path texts
  // have always been repaired: stored folder paths and replies keep their form.
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = s[pos] == 0 ? 0 : s[pos] < 0x80 ? 1 : unicode::utf8_sequence_length(s + pos, bytes.size() - pos);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(bytes, pos, length);
      pos += length;
    }
  }
  return out;
}

Status check_path_argument(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Err(std::string(kNulInPathMessage));
  return Ok();
}

Status create_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return Ok();
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return Errf("failed to create {}: {}", path_text_lossy(folder.parent_path()), os_error_text(ec));
  }
  // The mode is given at creation, so the folder is never open to others.
  if (::mkdir(folder.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(folder, ec))) {
    return Errf("failed to create {}: {}", path_text_lossy(folder), last_os_error_text());
  }
  return Ok();
}

}  // namespace quorvel::platform
