/*
 * Tests the rules that decide whether a caller may use a command. A key such as "plugin:p|local"
 * is looked up in a CommandTable, which yields the grants stored under it. PermissionTable holds
 * one such table for allowed keys and one for denied keys, and allows() compares the caller with
 * the grants found. Keys must match exactly, while the window, webview and URL values inside a
 * grant are patterns.
 */
#include "framework/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::framework {
namespace {

// A star stands for a run of characters, even an empty one, and a question mark for exactly one.
// Case counts, and the pattern must cover the whole text.
TEST(Acl, GlobMatchesLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A star may have to take more than its first fit: for "*-*-x" on "a-b-c-x" the second star
  // first stops at "b", finds "-c" where "-x" is needed, and must grow to "b-c".
  for (const Case& c : {Case{"main", "main", true}, Case{"main", "Main", false}, Case{"main", "main2", false},
                        Case{"main", "mai", false}, Case{"", "", true}, Case{"", "main", false},
                        Case{"*", "", true}, Case{"*", "anything", true}, Case{"m*n", "main", true},
                        Case{"m*n", "mainx", false}, Case{"*-*-x", "a-b-c-x", true}, Case{"?ain", "main", true},
                        Case{"?ain", "ain", false}, Case{"a*b*c", "abxbc", true}, Case{"a*b*c", "abxbd", false}}) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// Tables of many sizes (so that keys share slots and probe chains wrap past
// the last slot): every key is found with its own grants, built either way,
// and a key that is not in the table is not found.
TEST(Acl, CommandTableFindsEachKeyAndNoOther) {
  // A table with nothing added must answer a lookup as well.
  EXPECT_EQ(CommandTable{}.find("plugin:p|a"), nullptr);
  for (std::size_t count : {1u, 3u, 4u, 5u, 64u, 147u, 1000u}) {
    CommandTable added;
    std::vector<std::pair<std::string, ResolvedEntry>> grants;
    for (std::size_t i = 0; i < count; ++i) {
      ResolvedEntry entry;
      // Each entry carries its own index, so a lookup that returns another key's grants is
      // noticed.
      entry.windows = {std::to_string(i)};
      // 7919 and 100003 share no factor, so the numbers are distinct for these counts but out of
      // order: i = 1 gives 7919 and i = 13 gives 2944. from_grants thus receives unsorted keys.
      const std::string key = "plugin:p|k" + std::to_string(i * 7919 % 100003);
      added.add(key, entry);
      grants.emplace_back(key, entry);
    }
    const CommandTable sorted = CommandTable::from_grants(grants);
    // One table is const and the other is not; the cast gives both pointers the same type, which
    // the list needs.
    for (const CommandTable* table : {static_cast<const CommandTable*>(&added), &sorted}) {
      for (const auto& [key, entry] : grants) {
        const std::vector<ResolvedEntry>* found = table->find(key);
        ASSERT_NE(found, nullptr) << count << " keys: " << key;
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(found->front().windows, entry.windows) << key;
      }
      for (std::size_t i = 0; i < 2 * count; ++i)
        EXPECT_EQ(table->find("plugin:p|absent" + std::to_string(i)), nullptr);
      EXPECT_EQ(table->find(""), nullptr);
    }
  }
}

TEST(Acl, ChecksContextWindowAndDeniedKeys) {
  PermissionTable table;
  ResolvedEntry main;
  main.windows = {"main"};
  table.allowed.add("plugin:p|local", main);
  ResolvedEntry settings;
  // This grant names no window, only webviews, so settings_view passes through its webview
  // "settings-1" although its window is "prefs".
  settings.webviews = {"settings-*"};
  table.allowed.add("plugin:p|webview", settings);
  ResolvedEntry remote;
  // With local off, the grant serves remote pages only: main_page is refused even though the
  // window pattern is "*".
  remote.local = false;
  remote.remote_urls = {"https://*.example.test"};
  remote.windows = {"*"};
  table.allowed.add("plugin:p|remote", remote);
  // A second grant for the same key is enough when the first does not match.
  table.allowed.add("plugin:p|second", settings);
  table.allowed.add("plugin:p|second", main);
  table.allowed.add("plugin:p|denied", main);
  // The denial lists settings webviews, yet main_page is refused as well, although it matches the
  // allowed grant and not the denial's pattern.
  table.denied.add("plugin:p|denied", settings);

  const Caller main_page{true, "main", "main", ""};
  const Caller other_window{true, "other", "other", ""};
  const Caller settings_view{true, "prefs", "settings-1", ""};
  const Caller remote_page{false, "main", "main", "https://a.example.test"};
  const Caller foreign_page{false, "main", "main", "https://elsewhere.test"};
  struct Case {
    const char* key;
    Caller caller;
    bool allowed;
  };
  for (const Case& c : {Case{"plugin:p|local", main_page, true}, Case{"plugin:p|local", other_window, false},
                        Case{"plugin:p|local", remote_page, false}, Case{"plugin:p|webview", settings_view, true},
                        Case{"plugin:p|webview", main_page, false}, Case{"plugin:p|remote", remote_page, true},
                        Case{"plugin:p|remote", foreign_page, false}, Case{"plugin:p|remote", main_page, false},
                        Case{"plugin:p|second", main_page, true}, Case{"plugin:p|denied", main_page, false},
                        Case{"plugin:p|Local", main_page, false}, Case{"plugin:p|missing", main_page, false},
                        Case{"plugin:p", main_page, false}}) {
    EXPECT_EQ(table.allows(c.key, c.caller), c.allowed) << c.key << " from " << c.caller.window;
  }
  // Counts grants, not keys: local, webview, remote, denied, and two for second. The entry in the
  // denied table is not included.
  EXPECT_EQ(table.allowed.entry_count(), 6u);
  EXPECT_TRUE(table.governs("plugin:p|local"));
  EXPECT_FALSE(table.governs("start_recording"));
  // A command without the plugin prefix is governed only once this is switched on.
  table.app_command_check = true;
  EXPECT_TRUE(table.governs("start_recording"));
  EXPECT_EQ(acl_refusal_text("plugin:p|x"), "Command plugin:p|x not allowed by ACL");
}

}  // namespace
}  // namespace quorvel::framework
