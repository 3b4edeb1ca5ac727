/*
 * Checks how the application's and the user's folders are worked out. SystemPaths reads variables,
 * the account's home and the executable link through a PathEnvironment, so most tests feed it
 * made-up values and temporary folders in place of the real ones. A folder that can't be
 * determined is an error value, and one folder may fail while another succeeds. The rest covers
 * turning paths into UTF-8 text and the fixed set of paths used as a substitute.
 */
#include "platform/paths.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace quorvel::platform {
namespace {

using quorvel::platform::testing::TempDir;
using quorvel::platform::testing::write_file;
namespace fs = std::filesystem;

// Builds an environment from plain values. The lambdas capture copies, so the result may outlive
// the arguments. A variable missing from the map reads as unset (nullopt), which differs from one
// set to an empty string. Without account_home there is no fallback when HOME is missing.
PathEnvironment fake_env(std::map<std::string, std::string> vars,
                         std::optional<std::string> account_home = std::nullopt) {
  PathEnvironment env;
  env.get_env = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.account_home = [account_home] { return account_home; };
  return env;
}

TEST(PathsTest, BaseFoldersFollowXdgVariablesElseHome) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    std::optional<std::string> account_home;
    std::string app_data;
    std::string config;
  };
  // An empty config means the lookup must fail. In the last case XDG_DATA_HOME alone yields
  // /d/ai.vindrel.quorvel, while the config folder has neither its own variable nor a home to
  // start from.
  const Case cases[] = {
      {"defaults under HOME", {{"HOME", "/home/u"}}, std::nullopt,
       "/home/u/.local/share/ai.vindrel.quorvel", "/home/u/.config/brannoc"},
      {"XDG variables win",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}},
       std::nullopt, "/d/ai.vindrel.quorvel", "/c/brannoc"},
      {"relative and empty XDG values are ignored",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CONFIG_HOME", ""}},
       std::nullopt, "/home/u/.local/share/ai.vindrel.quorvel", "/home/u/.config/brannoc"},
      {"no HOME: the account's home", {}, "/var/acct",
       "/var/acct/.local/share/ai.vindrel.quorvel", "/var/acct/.config/brannoc"},
      {"an absolute XDG value needs no home", {{"XDG_DATA_HOME", "/d"}}, std::nullopt,
       "/d/ai.vindrel.quorvel", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SystemPaths paths(fake_env(c.vars, c.account_home));
    auto data = paths.app_data_dir();
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->native(), c.app_data);
    auto config = paths.config_dir();
    if (c.config.empty()) {
      ASSERT_FALSE(config);
      EXPECT_NE(config.error().find("HOME is not set"), std::string::npos) << config.error();
    } else {
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(config->native(), c.config);
    }
  }
}

TEST(PathsTest, UserFoldersComeFromUserDirsFileElseDefaults) {
  TempDir tmp;
  fs::path home = tmp / "home";
  // The last line comes after the real music entry, so matching only the start of the key would
  // turn the music folder into /wrong/key. The download entry is neither absolute nor under $HOME,
  // so it counts as unusable.
  write_file(home / ".config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
             "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
             "  XDG_DOWNLOAD_DIR=\"relative/not/allowed\"\n"
             "XDG_MUSIC_DIR_EXTRA=\"/wrong/key\"\n");
  SystemPaths paths(fake_env({{"HOME", home.native()}}));
  EXPECT_EQ(paths.music_dir().value(), home / "Musik");
  EXPECT_EQ(paths.documents_dir().value(), fs::path("/srv/docs"));
  EXPECT_EQ(paths.downloads_dir().value(), home / "Downloads");  // unusable entry

  // The file is looked for under XDG_CONFIG_HOME; without it, the defaults.
  SystemPaths elsewhere(fake_env({{"HOME", home.native()}, {"XDG_CONFIG_HOME", "/nowhere"}}));
  EXPECT_EQ(elsewhere.music_dir().value(), home / "Music");
  EXPECT_EQ(elsewhere.documents_dir().value(), home / "Documents");

  // Quoting: an escaped quote belongs to the name; "$HOME/" alone is home.
  write_file(home / ".config/user-dirs.dirs",
             "XDG_MUSIC_DIR=\"$HOME/My \\\"Songs\\\"\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n");
  // The same SystemPaths object sees the rewritten file, so the file must be read on each lookup
  // and not kept from the first one.
  EXPECT_EQ(paths.music_dir().value(), home / "My \"Songs\"");
  EXPECT_EQ(paths.documents_dir().value(), home);
  EXPECT_EQ(paths.downloads_dir().value(), home / "Downloads");
}

// How one line of user-dirs.dirs is read, as the shell that sources the file
// reads it; whatever is not a usable entry leaves the default.
TEST(PathsTest, UserDirsLinesAreReadAsTheShellReadsThem) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file at all
    std::string music;                // "~" stands for the home folder
  };
  // Two rules meet in "the last usable line wins": the second entry replaces the first, but the
  // unusable third doesn't reset it to the default. The "not text" case passes its length, 20,
  // because the NUL inside would otherwise end the string after two bytes.
  const Case cases[] = {
      {"no file", std::nullopt, "~/Music"},
      {"an empty file", "", "~/Music"},
      {"under home", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", "~/Musik"},
      {"absolute", "XDG_MUSIC_DIR=\"/srv/music\"\n", "/srv/music"},
      {"indented", "  \tXDG_MUSIC_DIR=\"/srv/music\"\n", "/srv/music"},
      {"text after the closing quote", "XDG_MUSIC_DIR=\"/srv/music\" # moved\n", "/srv/music"},
      {"home alone", "XDG_MUSIC_DIR=\"$HOME\"\n", "~"},
      {"slashes after home", "XDG_MUSIC_DIR=\"$HOME//Musik\"\n", "~/Musik"},
      {"an escaped quote", "XDG_MUSIC_DIR=\"$HOME/My \\\"Songs\\\"\"\n", "~/My \"Songs\""},
      {"the last usable line wins",
       "XDG_MUSIC_DIR=\"/srv/first\"\nXDG_MUSIC_DIR=\"/srv/second\"\nXDG_MUSIC_DIR=\"not/usable\"\n", "/srv/second"},
      {"relative", "XDG_MUSIC_DIR=\"Musik\"\n", "~/Music"},
      {"another variable than HOME", "XDG_MUSIC_DIR=\"$HOMEWORK/x\"\n", "~/Music"},
      {"commented out", "# XDG_MUSIC_DIR=\"/srv/music\"\n", "~/Music"},
      {"unquoted", "XDG_MUSIC_DIR=$HOME/Musik\n", "~/Music"},
      {"no closing quote", "XDG_MUSIC_DIR=\"$HOME/Musik\n", "~/Music"},
      {"spaces around the equals sign", "XDG_MUSIC_DIR = \"/srv/music\"\n", "~/Music"},
      {"a longer name", "XDG_MUSIC_DIRS=\"/srv/music\"\n", "~/Music"},
      {"a name alone", "XDG_MUSIC_DIR\n", "~/Music"},
      {"not text", std::string("\xff\xfe\0\x01XDG_MUSIC_DIR=\x80\n", 20), "~/Music"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home / ".config");
    if (c.file) write_file(home / ".config/user-dirs.dirs", *c.file);
    // Joined as text on purpose: "~/Musik" becomes the home path followed by "/Musik". With the
    // path operator, the absolute right side "/Musik" would replace the home folder.
    const fs::path expected = c.music.starts_with("~") ? fs::path(home.native() + c.music.substr(1)) : fs::path(c.music);
    auto music = SystemPaths(fake_env({{"HOME", home.native()}})).music_dir();
    ASSERT_TRUE(music) << music.error();
    EXPECT_EQ(*music, expected);
  }
}

TEST(PathsTest, ResourceFolderIsTheExecutablesFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  // The link's target is never created. Reading the link's text and taking its parent is enough,
  // so the lookup must not need the executable itself to exist.
  fs::create_symlink(tmp / "bin/quorvel", tmp / "exe-link");
  PathEnvironment env = fake_env({});
  env.self_exe = tmp / "exe-link";
  EXPECT_EQ(SystemPaths(env).resource_dir().value(), tmp / "bin");

  env.self_exe = tmp / "missing-link";
  auto missing = SystemPaths(env).resource_dir();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "could not read the executable's path: No such file or directory (os error 2)");

  // The real process: the folder of this test program.
  auto real = system_paths().resource_dir();
  ASSERT_TRUE(real) << real.error();
  // The folder is right if it holds a file with the name that /proc/self/exe gives for this
  // process.
  EXPECT_TRUE(fs::exists(*real / fs::read_symlink("/proc/self/exe").filename()));
}

TEST(PathsTest, PathTextRefusesOrReplacesInvalidUtf8) {
  EXPECT_EQ(path_text("/tmp/Grüße").value(), "/tmp/Grüße");
  // The literal is split because "b" is a hex digit: written together, "\xffb" would be read as
  // one escape that is too large for a char.
  fs::path bad(std::string("/tmp/a\xff" "b"));
  auto text = path_text(bad);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(path_text_lossy(bad), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_text_lossy("/tmp/ok"), "/tmp/ok");
  // One replacement per byte that starts no well-formed sequence, also
  // inside a cut-off one; whole sequences around them stay.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF/\xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD/\xC3\xA9"},
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xE2\x82\xAC\xFF", "\xE2\x82\xAC\xEF\xBF\xBD"},
  };
  // In the first case E2 82 opens a three-byte sequence that "b" cuts short, so both bytes are
  // replaced and "b" stays. C0 AF is an overlong form of "/" and ED A0 80 encodes a surrogate;
  // neither is well-formed, so each of their bytes gets its own replacement.
  for (const auto& [in, out] : cases) EXPECT_EQ(path_text_lossy(in), out) << in;
}

TEST(PathsTest, FixedPathsFailWhereUnset) {
  FixedPaths paths = FixedPaths::under("/root");
  EXPECT_EQ(paths.app_data_dir().value(), fs::path("/root/data/ai.vindrel.quorvel"));
  // A reset folder stands for one that can't be determined, and the lookup then answers with the
  // text in error.
  paths.music.reset();
  paths.error = "no music";
  EXPECT_EQ(paths.music_dir().error(), "no music");
}

}  // namespace
}  // namespace quorvel::platform
