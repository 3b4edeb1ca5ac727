// The account commands of the real program, through tools/ipc, against a
// fake cloud service on 127.0.0.1 and a recording xdg-open first on PATH:
// once with the in-memory credential store, once with a real Secret Service
// (gnome-keyring in a private dbus-run-session, where this program runs
// itself again).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "json/json.h"
#include "platform/keychain.h"
#include "platform/paths.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/ipc_program.h"
#include "support/private_session.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::IpcProgram;
using HttpReply = testing::Reply;
using Answer = std::pair<int, std::string>;

// Shared by the last two tests: the runner starts this program again through it, and inside()
// tells the inner run from the outer one.
constexpr quorvel::testing::PrivateSession kSession{"QUORVEL_TEST_ACCOUNT_SECRET_SERVICE"};
// The code and the token are distinctive strings, so finding one in the log or in a data file can
// only mean that the program wrote it there.
constexpr const char* kDeviceCode = "vdc_SENTINEL_e2e_code_7a";
constexpr const char* kAccess = "vut_SENTINEL_e2e_token_c4";
// The ?, & and | mean something to a shell. The URL reaches the opener whole only if it is passed
// as a single argument and not pasted into a command line.
const std::string kVerifyUrl = "https://v.example.com/device?code=ABCD&x=1|2";

// A cloud service that issues one code, answers pending once, then approves.
void route_sign_in(FakeHttpServer& cloud) {
  cloud.route("POST", "/api/auth/device/start",
              HttpReply::json(
                  200, json::to_text(json::Value(json::Object{
                           {"device_code", kDeviceCode}, {"user_code", "ABCD"}, {"verification_url", kVerifyUrl}}))));
  // The replies are used in order, one per request, so a test has to poll twice before the sign-in
  // is approved.
  cloud.route("POST", "/api/auth/device/poll",
              std::vector<HttpReply>{
                  HttpReply::json(200, R"({"status":"pending"})"),
                  HttpReply::json(200, std::string(R"({"status":"approved","access_token":")") + kAccess + R"("})")});
  cloud.route("GET", "/api/auth/me", HttpReply::json(200, R"({"email":"ada@example.com"})"));
}

// A stand-in xdg-open that writes its argument count and arguments to a file.
fs::path recording_opener(const fs::path& dir, const fs::path& record) {
  fs::create_directories(dir);
  const fs::path script = dir / "xdg-open";
  // The script writes to a .part file and renames it at the end, so a reader that sees the record
  // sees all of it. For one URL the record is "1", a newline, the URL and a newline; a split URL
  // would show a higher count.
  std::ofstream(script) << "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$@\"; } > \"" << record.native()
                        << ".part\" && mv \"" << record.native() << ".part\" \"" << record.native() << "\"\n";
  // Without the execute permission the PATH lookup would pass over this script and go on to a real
  // xdg-open.
  fs::permissions(script, fs::perms::owner_all);
  return dir;
}

std::string wait_for_file(const fs::path& path) {
  // The opener runs in a process of its own, so its record may appear after the command has
  // answered. The loop gives it up to 1200 times 25ms, or 30 seconds.
  for (int i = 0; i < 1200 && !fs::exists(path); ++i) std::this_thread::sleep_for(25ms);
  return testing::read_bytes(path);
}

std::string path_with(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  // The folder goes first so that its xdg-open is found before an installed one. The rest of PATH
  // stays, as the script itself needs mv.
  return dir.native() + ":" + (path ? path : "/usr/bin:/bin");
}

std::string payload(const json::Object& object) { return json::to_text(json::Value(object)); }

// The steps build on each other in one running program: refusals before sign-in, the sign-in, the
// account tools, the clash with a paired server, and logout. Moving a step changes what the later
// ones should answer.
TEST(AccountIpc, SignInAccountToolsAndSignOutThroughToolsIpc) {
  FakeHttpServer cloud;
  route_sign_in(cloud);
  cloud.route("POST", "/api/tools/list_accounts", HttpReply::json(200, R"({"result":[{"id":"acc1"}]})"));
  cloud.route("POST", "/api/tools/search_people", HttpReply::json(200, R"({"result":[{"id":"p1"}]})"));
  cloud.route("POST", "/api/tools/create_device_token", HttpReply::json(200, R"({"result":{"id":"d1"}})"));
  testing::TempDir home("account-ipc");
  const fs::path opened = home.path() / "opened.txt";
  const fs::path bin = recording_opener(home.path() / "bin", opened);
  IpcProgram program(home.path(), {{platform::kKeychainVariable, "memory"}, {"PATH", path_with(bin)}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  const std::string base = cloud.url();

  EXPECT_EQ(program.ipc("vorlis_user_status"), (Answer{0, R"({"logged_in":false,"email":null,"storage_error":null})"}));
  EXPECT_EQ(program.ipc("vorlis_list_accounts"),
            (Answer{1, "\"Not connected to a Vorlis account. Connect your account in Settings \u2192 Vorlis.\""}));
  EXPECT_EQ(program.ipc("vorlis_user_login_poll"),
            (Answer{1, R"("No login in progress. Start connecting your account first.")"}));
  EXPECT_EQ(program.ipc("vorlis_user_login_start", payload({{"baseUrl", "http://example.com"}})),
            (Answer{1, R"("The Vorlis server URL must start with http:// or https://.")"}));
  EXPECT_TRUE(cloud.requests().empty());

  // The address has a space in front and a slash at the end. Both must be removed, or the paths
  // appended to it would not match the routes.
  EXPECT_EQ(program.ipc("vorlis_user_login_start", payload({{"baseUrl", " " + base + "/ "}})),
            (Answer{0, R"({"user_code":"ABCD","verification_url":")" + kVerifyUrl + R"("})"}));
  EXPECT_EQ(wait_for_file(opened), "1\n" + kVerifyUrl + "\n");
  // The first poll takes the pending reply and the second the approval, after which the email
  // comes from /api/auth/me.
  EXPECT_EQ(program.ipc("vorlis_user_login_poll"), (Answer{0, R"({"status":"pending","email":null})"}));
  EXPECT_EQ(program.ipc("vorlis_user_login_poll"), (Answer{0, R"({"status":"approved","email":"ada@example.com"})"}));
  EXPECT_EQ(program.ipc("vorlis_user_status"),
            (Answer{0, R"({"logged_in":true,"email":"ada@example.com","storage_error":null})"}));
  EXPECT_EQ(program.ipc("vorlis_list_accounts"), (Answer{0, R"([{"id":"acc1"}])"}));
  // The query keeps its leading space on the way to the server, while the blank device name in the
  // next call is replaced by "My desktop"; the loop below checks both bodies.
  EXPECT_EQ(program.ipc("vorlis_search_people", R"({"query":" ada"})"), (Answer{0, R"([{"id":"p1"}])"}));
  EXPECT_EQ(program.ipc("vorlis_user_create_device_token", R"({"name":"  "})"), (Answer{0, R"({"id":"d1"})"}));
  for (const auto& request : cloud.requests()) {
    SCOPED_TRACE(request.path);
    // Calls made on behalf of the user must carry the access token. The start and poll requests
    // are not held to this, as they come before a token exists.
    if (request.path.starts_with("/api/tools/") || request.path == "/api/auth/me") {
      EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kAccess);
    }
    if (request.path == "/api/auth/device/poll") {
      EXPECT_EQ(request.body, std::string(R"({"device_code":")") + kDeviceCode + R"("})");
    }
    if (request.path == "/api/tools/create_device_token") {
      EXPECT_EQ(request.body, R"({"args":{"name":"My desktop"}})");
    }
    if (request.path == "/api/tools/search_people") {
      EXPECT_EQ(request.body, R"({"args":{"query":" ada"}})");
    }
  }

  // Paired with this server: a sign-in elsewhere is refused and stores nothing.
  EXPECT_EQ(program.ipc("vorlis_sync_set_relay", payload({{"baseUrl", base}, {"credential", "vdvt_dev"}})),
            (Answer{0, "null"}));
  EXPECT_EQ(
      program.ipc("vorlis_user_login_start", payload({{"baseUrl", "https://other.example.com"}})),
      (Answer{1, "\"This device is paired with " + base + ". Sign in to that server, or unpair this device first.\""}));
  // Unpairing lifts the tie to this server, so the logout that follows is checked on a device
  // without a pairing.
  EXPECT_EQ(program.ipc("vorlis_sync_unpair"), (Answer{0, "null"}));

  EXPECT_EQ(program.ipc("vorlis_user_logout"), (Answer{0, "null"}));
  EXPECT_EQ(program.ipc("vorlis_user_status"), (Answer{0, R"({"logged_in":false,"email":null,"storage_error":null})"}));
  EXPECT_EQ(program.ipc("vorlis_list_accounts").first, 1);

  // The program is stopped before its log and data folder are searched, so what it writes while
  // shutting down is covered too.
  EXPECT_EQ(program.stop(), 0);
  const std::string log = program.log();
  EXPECT_NE(log.find("vorlis-user: account login approved and stored in the OS keychain"), std::string::npos) << log;
  EXPECT_EQ(log.find(kAccess), std::string::npos) << log;
  EXPECT_EQ(log.find(kDeviceCode), std::string::npos) << log;
  EXPECT_EQ(testing::files_holding(program.data_dir(), kAccess), std::vector<std::string>{});
  EXPECT_EQ(testing::files_holding(program.data_dir(), kDeviceCode), std::vector<std::string>{});
}


TEST(AccountSecretServiceRunner, RunsTheSignInAgainstARealKeyring) {
  if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
  // The filter selects just the AccountSecretService suite. The dot is literal in a gtest filter,
  // so this runner does not match and cannot start itself again.
  kSession.run("AccountSecretService.*", {{platform::kKeychainVariable, ""}});
}

TEST(AccountSecretService, ApprovedSignInKeepsTheTokenInTheKeyringOnly) {
  if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of AccountSecretServiceRunner";
  FakeHttpServer cloud;
  route_sign_in(cloud);
  testing::TempDir home("account-keyring-home");
  // Keeps the sign-in from opening a real browser. The record is not read here, as the test above
  // already checks it.
  const fs::path bin = recording_opener(home.path() / "bin", home.path() / "opened.txt");
  IpcProgram program(home.path(), {{"PATH", path_with(bin)}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  auto started = program.ipc("vorlis_user_login_start", payload({{"baseUrl", cloud.url()}}));
  EXPECT_EQ(started.first, 0) << started.second;
  EXPECT_EQ(program.ipc("vorlis_user_login_poll").first, 0);
  EXPECT_EQ(program.ipc("vorlis_user_login_poll"), (Answer{0, R"({"status":"approved","email":"ada@example.com"})"}));
  EXPECT_EQ(program.ipc("vorlis_user_status"),
            (Answer{0, R"({"logged_in":true,"email":"ada@example.com","storage_error":null})"}));
  EXPECT_EQ(program.stop(), 0);

  // Reads the keyring from the test process after the program has ended, so the token must have
  // been stored in the Secret Service and not merely held in the program's memory.
  platform::SecretServiceKeychain keyring;
  EXPECT_EQ(keyring.get(platform::kAppIdentifier, "vorlis_user_token"), kAccess);
  EXPECT_EQ(testing::files_holding(program.data_dir(), kAccess), std::vector<std::string>{});
  EXPECT_EQ(program.log().find(kAccess), std::string::npos) << program.log();
  // Takes the token out of the keyring again, and fails if there was none to remove.
  ASSERT_TRUE(keyring.remove(platform::kAppIdentifier, "vorlis_user_token"));
}

}  // namespace
}  // namespace quorvel
