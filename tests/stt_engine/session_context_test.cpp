/*
 * Covers the session context from setting to use: a command or direct call cleans the terms and
 * meeting id and puts them in a slot, taking empties the slot, and build_session_config turns the
 * result into the JSON sent to the relay. The slot is shared by the whole process, so tests depend
 * on it being empty when they begin. Full equality checks cover the order of terms and the
 * spelling that is kept.
 */
#include "stt_engine/session_context.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "shell/dispatch_harness.h"

namespace quorvel::stt_engine {
namespace {

using shell::testing::ok;

// Serialises through the JSON library, so tabs and quotes in the inputs are escaped correctly.
std::string set_args(const std::vector<std::string>& terms, const std::string& id) {
  json::Array array(terms.begin(), terms.end());
  return json::to_text(json::Value(json::Object{{"contextTerms", array}, {"clientMeetingId", id}}));
}

class SessionContextTest : public ::testing::Test {
 protected:
  // Taking the context is also the way to clear it. Doing so before and after each test keeps a
  // value left by a failed test from reaching the next one.
  SessionContextTest() { take_session_context(); }
  ~SessionContextTest() override { take_session_context(); }
  shell::testing::DispatchHarness harness_;
};

// Terms are trimmed, blanks are dropped, and duplicates are matched without regard to case, with
// the first spelling kept: " Acme ", "acme" and "ACME" leave only "Acme".
TEST_F(SessionContextTest, CommandCleansTermsAndId) {
  EXPECT_EQ(harness_.call("stt_set_session_context",
                          set_args({" Acme ", "acme", "ACME", "", "   ", "Q3 plan"}, "  cal-42\t")),
            ok("null"));
  EXPECT_EQ(take_session_context(), (SessionContext{{"Acme", "Q3 plan"}, "cal-42"}));
  // Taken once: the slot is empty afterwards.
  EXPECT_EQ(take_session_context(), std::nullopt);
}

TEST_F(SessionContextTest, TermLimitAndUnicodeCase) {
  std::vector<std::string> seventy, padded, expected;
  for (int i = 0; i < 70; ++i) seventy.push_back("t" + std::to_string(i));
  for (int i = 0; i < 64; ++i) {
    expected.push_back("t" + std::to_string(i));
    // Blanks and repeats must not use up the limit of 64. The list grows to 64 * 3 + 1 = 193
    // entries with 65 distinct terms, so only "late" falls off.
    padded.insert(padded.end(), {" ", "t" + std::to_string(i), "T" + std::to_string(i)});
  }
  padded.push_back("late");

  stt_set_session_context(seventy, "");
  EXPECT_EQ(take_session_context(), (SessionContext{expected, std::nullopt}));
  stt_set_session_context(padded, "");
  EXPECT_EQ(take_session_context(), (SessionContext{expected, std::nullopt}));
  // Case matching has to cover letters outside ASCII, or these three spellings would stay separate
  // terms.
  stt_set_session_context({"\u00c4rger", "\u00e4rger", "\u00e4rGER"}, "");
  EXPECT_EQ(take_session_context(), (SessionContext{{"\u00c4rger"}, std::nullopt}));
}

// A new call does not merge: the id "cal-1" is gone after a call with an empty id. Input that is
// blank throughout clears the slot, while an id without terms is enough to fill it.
TEST_F(SessionContextTest, EachCallReplacesTheSlot) {
  stt_set_session_context({"Acme"}, "cal-1");
  stt_set_session_context({"Beta"}, "");
  EXPECT_EQ(take_session_context(), (SessionContext{{"Beta"}, std::nullopt}));

  stt_set_session_context({"Acme"}, "cal-1");
  stt_set_session_context({"", "  "}, "   ");
  EXPECT_EQ(take_session_context(), std::nullopt);

  stt_set_session_context({}, " cal-2 ");
  EXPECT_EQ(take_session_context(), (SessionContext{{}, "cal-2"}));
}

// Both arguments are required and must have the right type; an id of null is refused, whereas an
// empty string means no id. A refused call must leave the earlier context in place.
TEST_F(SessionContextTest, ArgumentsOfTheWrongFormChangeNothing) {
  stt_set_session_context({"Acme"}, "");
  for (const char* payload : {R"({"contextTerms":["a"]})", R"({"clientMeetingId":"x"})",
                              R"({"contextTerms":["a"],"clientMeetingId":null})",
                              R"({"contextTerms":"a","clientMeetingId":"x"})",
                              R"({"contextTerms":[1],"clientMeetingId":"x"})"}) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(harness_.call("stt_set_session_context", payload).ok);
  }
  EXPECT_EQ(take_session_context(), (SessionContext{{"Acme"}, std::nullopt}));
}

// An absent part leaves its key out instead of writing null or an empty array. Keys appear in
// alphabetical order, but terms and hints keep the order given, as "Q3 plan" before "Acme" shows.
TEST(BuildSessionConfig, KeysOnlyWhenTheyHaveSomething) {
  struct Case {
    std::optional<SessionContext> context;
    std::vector<std::string> hints;
    std::string config;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, "{}"},
      {std::nullopt, {"en", "bn"}, R"({"language_hints":["en","bn"]})"},
      {SessionContext{{"Acme"}, "cal-1"}, {}, R"({"client_meeting_id":"cal-1","context_terms":["Acme"]})"},
      {SessionContext{{}, "cal-1"}, {"fr"}, R"({"client_meeting_id":"cal-1","language_hints":["fr"]})"},
      {SessionContext{{"Q3 plan", "Acme"}, std::nullopt},
       {"de", "en"},
       R"({"context_terms":["Q3 plan","Acme"],"language_hints":["de","en"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(json::to_text(build_session_config(c.context, c.hints)), c.config);
  }
}

}  // namespace
}  // namespace quorvel::stt_engine
