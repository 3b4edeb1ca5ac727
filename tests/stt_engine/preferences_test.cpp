/*
 * Saves and loads the language hints through the two commands and the direct calls, each harness
 * with a store file in its own folder. A list to be saved is trimmed, lowercased, rid of repeats
 * and checked before it reaches the store. A saved list gets the same treatment when read, and one
 * that fails is replaced by the defaults with a warning. The tests therefore compare replies, file
 * text and log together.
 */
#include "stt_engine/preferences.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/plugins/store.h"
#include "json/json.h"
#include "shell/dispatch_harness.h"
#include "support/file_bytes.h"

namespace quorvel::stt_engine {
namespace {

namespace fs = std::filesystem;
using shell::testing::err;
using shell::testing::ok;
using quorvel::testing::read_bytes;

// Exactly as many as the limit allows, each supported and already in its stored form, so one more
// distinct language is too many.
const std::vector<std::string> kSixteen = {"af", "sq", "ar", "az", "eu", "be", "bn", "bs",
                                           "bg", "ca", "zh", "hr", "cs", "da", "nl", "en"};

// "target message" of every warning or error.
std::vector<std::string> warnings(log::ScopedCapture& logs) {
  std::vector<std::string> found;
  // Severer levels have lower values, so this keeps warnings and errors and drops the rest.
  for (const auto& record : logs->records())
    if (record.level <= log::Level::Warn) found.push_back(record.target + " " + record.message);
  return found;
}

std::string hints_args(const std::vector<std::string>& hints) {
  json::Array array(hints.begin(), hints.end());
  return json::to_text(json::Value(json::Object{{"languageHints", array}}));
}
std::string hints_reply(const std::vector<std::string>& hints) {
  return stt_language_preferences_to_json({hints});
}

class LanguagePreferencesTest : public ::testing::Test {
 protected:
  LanguagePreferencesTest() : harness_({framework::plugins::store_plugin()}) {}

  fs::path file() const { return harness_.dir() / std::string(kLanguagePreferencesStoreFile); }
  void write_file(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string file_text() const { return read_bytes(file()); }
  shell::testing::Reply set(const std::vector<std::string>& hints) {
    return harness_.call("set_stt_language_preferences", hints_args(hints));
  }
  shell::testing::Reply get() { return harness_.call("get_stt_language_preferences"); }

  shell::testing::DispatchHarness harness_;
  // Declared after the harness and so made after it: what the harness logs while starting is not
  // captured.
  log::ScopedCapture logs_;
};

TEST_F(LanguagePreferencesTest, SetStoresTheValidatedList) {
  // " EN " becomes "en", the second "en" is dropped as a repeat and "Bn" becomes "bn". The order
  // of first appearance is kept.
  EXPECT_EQ(set({" EN ", "en", "Bn"}), ok(hints_reply({"en", "bn"})));
  EXPECT_EQ(file_text(), R"({"languagePreferences":{"languageHints":["en","bn"]}})");
  EXPECT_EQ(get(), ok(hints_reply({"en", "bn"})));

  std::vector<std::string> with_repeats = kSixteen;
  // This makes 19 entries but still 16 languages: the limit applies after repeats are removed.
  with_repeats.insert(with_repeats.end(), {"AF", " en ", "Zh"});
  EXPECT_EQ(set(with_repeats), ok(hints_reply(kSixteen)));
  EXPECT_EQ(get(), ok(hints_reply(kSixteen)));
}

TEST_F(LanguagePreferencesTest, InvalidListsAreRefusedAndNothingIsStored) {
  std::vector<std::string> seventeen = kSixteen, seventeenth_unsupported = kSixteen;
  seventeen.push_back("et");
  seventeenth_unsupported.push_back("xx");
  // Blank entries are dropped before the list is tested for being empty. Each language is checked
  // before the number of them, so 17 entries ending in "xx" report "xx" and not the limit. The
  // message quotes the entry trimmed but in its own case: " EN-us " gives "EN-us".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Choose at least one transcription language."},
      {{"", "  ", "\t"}, "Choose at least one transcription language."},
      {{"en", " EN-us "}, "Unsupported transcription language: EN-us"},
      {{"English"}, "Unsupported transcription language: English"},
      {seventeen, "Choose at most 16 transcription languages."},
      {seventeenth_unsupported, "Unsupported transcription language: xx"},
  };
  for (const auto& [hints, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(set(hints), err(error));
    EXPECT_EQ(validate_language_hints(hints), Result<std::vector<std::string>>(Err(error)));
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(harness_.call("set_stt_language_preferences", R"({"languageHints":"en"})").ok);
  EXPECT_FALSE(harness_.call("set_stt_language_preferences", "{}").ok);
}

TEST_F(LanguagePreferencesTest, ReadingFallsBackToTheDefaults) {
  EXPECT_EQ(default_language_hints(), (std::vector<std::string>{"en", "bn"}));
  EXPECT_EQ(get(), ok(hints_reply({"en", "bn"})));
  EXPECT_TRUE(warnings(logs_).empty());
  // Reading the defaults must not save them, so the file is still absent.
  EXPECT_FALSE(fs::exists(file()));
}

TEST(LanguagePreferencesStored, BadValuesWarnAndStayInTheFile) {
  // Taken from the decoder itself, so the expected warning follows its wording.
  auto decode_error = stt_language_preferences_from_value(*json::parse(R"({"languageHints":"en"})")).error();
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {R"({"languagePreferences":{"languageHints":"en"}})", {"en", "bn"},
       "stt: invalid saved language preferences (" + decode_error + "); using English + Bengali"},
      {R"({"languagePreferences":{"languageHints":["en","xx"]}})", {"en", "bn"},
       "stt: invalid saved language hints (Unsupported transcription language: xx); using English + Bengali"},
      {R"({"languagePreferences":{"languageHints":[]}})", {"en", "bn"},
       "stt: invalid saved language hints (Choose at least one transcription language.); using English + Bengali"},
      {R"({"languagePreferences":{"languageHints":["FR","fr"]}})", {"fr"}, ""},
  };
  for (const auto& [stored, hints, warning] : cases) {
    SCOPED_TRACE(stored);
    shell::testing::DispatchHarness harness({framework::plugins::store_plugin()});
    const fs::path file = harness.dir() / std::string(kLanguagePreferencesStoreFile);
    // Written before the first call that opens the store, so that the bad text is what gets
    // loaded.
    std::ofstream(file, std::ios::binary) << stored;
    log::ScopedCapture logs;
    EXPECT_EQ(load_language_preferences(harness.handle()), Result<std::vector<std::string>>(hints));
    EXPECT_EQ(harness.call("get_stt_language_preferences"), ok(hints_reply(hints)));
    // The list was read twice, by the direct call and by the command, and each read warns anew:
    // hence two equal lines.
    if (warning.empty())
      EXPECT_TRUE(warnings(logs).empty());
    else
      EXPECT_EQ(warnings(logs), std::vector<std::string>(2, "app_lib::stt_engine::preferences " + warning));
    // Reading repairs nothing. Even ["FR","fr"], which is returned as "fr", stays in the file as
    // written.
    EXPECT_EQ(read_bytes(file), stored);
  }
}

TEST_F(LanguagePreferencesTest, FailedSaveRollsBackTheStore) {
  ASSERT_EQ(set({"fr"}), ok(hints_reply({"fr"})));
  // From now on the file cannot be replaced: a folder stands in its place.
  fs::remove(file());
  // The inner folder keeps the outer one from being empty, so it cannot simply be removed to make
  // way for the file.
  fs::create_directories(file() / "in-the-way");
  auto reply = set({"de"});
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.body.starts_with(R"(Failed to save transcription language preferences: )")) << reply.body;
  // The file is gone by now, so "fr" comes from the store in memory, where the failed save had to
  // put it back.
  EXPECT_EQ(get(), ok(hints_reply({"fr"})));

  // With nothing stored before, the key is removed again.
  shell::testing::DispatchHarness fresh({framework::plugins::store_plugin()});
  const fs::path fresh_file = fresh.dir() / std::string(kLanguagePreferencesStoreFile);
  // Opens the store while its path is still free. Once a folder stands there, a first opening
  // fails, as the next test shows.
  ASSERT_TRUE(load_language_preferences(fresh.handle()));
  fs::create_directories(fresh_file / "in-the-way");
  EXPECT_FALSE(set_stt_language_preferences(fresh.handle(), {"de"}));
  auto store = framework::plugins::open_store(fresh.handle(), kLanguagePreferencesStoreFile);
  ASSERT_TRUE(store);
  // The key itself must be absent, not hold an empty value; the defaults on the next line are then
  // used as for a first run.
  EXPECT_EQ((*store)->get(kLanguagePreferencesKey), std::nullopt);
  EXPECT_EQ(load_language_preferences(fresh.handle()), Result<std::vector<std::string>>(default_language_hints()));
}

TEST_F(LanguagePreferencesTest, AStoreThatCannotBeOpenedIsReported) {
  fs::create_directories(file());
  auto store = framework::plugins::open_store(harness_.handle(), kLanguagePreferencesStoreFile);
  ASSERT_FALSE(store);
  const std::string store_error = store.error();
  // A store that will not open is an error for reading too, passed on unchanged; the defaults
  // replace only missing or invalid values.
  EXPECT_EQ(get(), err(store_error));
  EXPECT_EQ(set({"en"}), err(store_error));
  EXPECT_TRUE(fs::is_empty(file()));
}

}  // namespace
}  // namespace quorvel::stt_engine
