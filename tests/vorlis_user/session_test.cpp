/*
 * Checks the stored state behind the account commands: the user token in the credential store, the
 * device code in the login state and the server address in the settings store. Token and address
 * are saved exactly as given and cleaned when read, so the tests compare the raw stored value with
 * what the reader returns. The login state is shared, and the fixture empties it around each test.
 */
#include "vorlis_user/session.h"

#include <gtest/gtest.h>

#include "vorlis_user/user_fixture.h"

namespace quorvel::vorlis_user {
namespace {

using quorvel::vorlis_user::testing::kUnreachable;
using SessionTest = testing::UserFixture;

// An outcome as one text: "token X", "none", "done" or "err MESSAGE".
std::string outcome(const Result<std::optional<std::string>>& r) {
  // Distinguishes three results: a failed read, a successful read that found nothing, and a token.
  if (!r) return "err " + r.error();
  return *r ? "token " + **r : "none";
}
std::string outcome(const Status& r) { return r ? "done" : "err " + r.error(); }

TEST_F(SessionTest, TokenReadsBackTrimmedAndBlankAsNone) {
  EXPECT_EQ(outcome(read_vorlis_user_token()), "none");
  set_user_token(" \tvut_abc\r\n");
  EXPECT_EQ(outcome(read_vorlis_user_token()), "token vut_abc");
  set_user_token(" \n ");
  EXPECT_EQ(outcome(read_vorlis_user_token()), "none");

  // Storing does not trim; the blanks are still there in the raw value, so cleaning is the
  // reader's job.
  EXPECT_EQ(outcome(store_vorlis_user_token(" vut_kept as given ")), "done");
  EXPECT_EQ(user_token(), " vut_kept as given ");
  EXPECT_EQ(outcome(delete_vorlis_user_token()), "done");
  EXPECT_EQ(user_token(), std::nullopt);
  EXPECT_EQ(outcome(delete_vorlis_user_token()), "done");  // nothing stored is no failure
}

TEST_F(SessionTest, CredentialStoreFailuresCarryTheirTexts) {
  const std::string unreachable =
      "err credential storage unavailable: Couldn't access platform secure storage: no session bus";
  keychain().fail_with(kUnreachable);
  EXPECT_EQ(outcome(read_vorlis_user_token()), unreachable);
  EXPECT_EQ(outcome(store_vorlis_user_token("vut_x")), unreachable);
  // A different error kind for the removal, which also has its own leading text: "could not remove
  // the stored login" instead of "credential storage unavailable".
  keychain().fail_with(platform::KeychainError{platform::KeychainError::kPlatformFailure, "locked"});
  EXPECT_EQ(outcome(delete_vorlis_user_token()),
            "err could not remove the stored login: Platform secure storage failure: locked");
  keychain().fail_with(platform::KeychainError{platform::KeychainError::kBadEncoding, ""});
  EXPECT_EQ(outcome(read_vorlis_user_token()), "err credential storage unavailable: Data is not UTF-8 encoded");
}

TEST_F(SessionTest, LoginStateClearsOnlyTheCodeItWasAskedAbout) {
  VorlisLoginState& state = vorlis_login_state();
  EXPECT_EQ(state.held(), std::nullopt);
  state.replace("code-1");
  state.replace("code-2");
  EXPECT_EQ(state.held(), "code-2");
  // The state has moved on to code-2, so a request to clear code-1 does nothing. This is what lets
  // a late poll finish without ending a newer sign-in.
  state.clear_if_held("code-1");
  EXPECT_EQ(state.held(), "code-2");
  state.clear_if_held("code-2");
  EXPECT_EQ(state.held(), std::nullopt);
  state.replace("code-3");
  // Unlike clear_if_held(), this drops whatever is held; the second call finds nothing and changes
  // nothing.
  clear_vorlis_login_state();
  clear_vorlis_login_state();
  EXPECT_EQ(state.held(), std::nullopt);
}

TEST_F(SessionTest, BaseUrlIsTheStoredStringCleaned) {
  struct Case {
    std::string stored_json;  // the value under relay_base_url, as JSON
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"("https://v.example.com///")", "https://v.example.com"},
      {R"(" \thttps://v.example.com/ \n")", "https://v.example.com"},
      {R"("  /  ")", ""},
      {"42", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    store()->set(stt_engine::kRelayBaseUrlKey, json::parse(c.stored_json).value());
    EXPECT_EQ(vorlis_base_url(handle()), c.expected) << c.stored_json;
  }
  store()->remove(stt_engine::kRelayBaseUrlKey);
  EXPECT_EQ(vorlis_base_url(handle()), "");

  save_vorlis_base_url(handle(), "https://saved.example.com/");
  // The trailing slash is still in the store and disappears only in the read that follows.
  EXPECT_EQ(stored_base(), json::Value("https://saved.example.com/"));
  EXPECT_EQ(vorlis_base_url(handle()), "https://saved.example.com");
  set_secret("vdvt_paired");  // paired: the same key answers
  EXPECT_EQ(vorlis_base_url(handle()), "https://saved.example.com");
}

TEST_F(SessionTest, UnreadableStoreFileReadsAsNoBaseAndIsNotWritten) {
  block_store_file();
  EXPECT_EQ(vorlis_base_url(handle()), "");
  save_vorlis_base_url(handle(), "https://v.example.com");  // silent
  EXPECT_EQ(vorlis_base_url(handle()), "");
  // The store path is still a directory, so the save neither replaced it nor reported anything.
  EXPECT_TRUE(std::filesystem::is_directory(store_path()));
}

}  // namespace
}  // namespace quorvel::vorlis_user
