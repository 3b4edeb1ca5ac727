// The pairing commands of the real program, called through tools/ipc against
// a fake cloud service on 127.0.0.1: once with the in-memory credential
// store, once with a real Secret Service (gnome-keyring in a private
// dbus-run-session, where this program runs itself again).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.h"
#include "platform/keychain.h"
#include "platform/paths.h"
#include "platform/process.h"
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
using quorvel::testing::files_holding;
using quorvel::testing::read_bytes;
using HttpReply = testing::Reply;
// The two keyring suites share this object: inside() tells the process started in the private
// session from the outer one, and run() starts that inner process.
constexpr quorvel::testing::PrivateSession kSession{"QUORVEL_TEST_RELAY_SECRET_SERVICE"};
constexpr const char* kToken = "vdvt_e2e_token_5c1d";

using Program = testing::IpcProgram;

// The JSON writer builds the text, so a quote or backslash in either argument is escaped and
// cannot break the payload.
std::string pair_payload(const std::string& base, const std::string& code) {
  return json::to_text(json::Value(json::Object{{"baseUrl", base}, {"code", code}}));
}

// One program and one data folder serve all the steps, and each step relies on the state left by
// the one before, so the order of the calls matters.
TEST(RelayIpc, PairStatusCalendarSetAndUnpairThroughToolsIpc) {
  FakeHttpServer cloud;
  cloud.route("POST", "/api/pairing/exchange",
              HttpReply::json(200, std::string(R"({"token":")") + kToken +
                                       R"(","tenant":"Acme","device":{"name":"Laptop"}})"));
  cloud.route("POST", "/api/tools/list_gcal_meetings",
              HttpReply::json(200, R"({"result":[{"id":"ev1","title":"Standup"}]})"));
  testing::TempDir home("relay-ipc");
  Program program(home.path(), {{platform::kKeychainVariable, "memory"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  using Answer = std::pair<int, std::string>;
  const std::string base = cloud.url();

  EXPECT_EQ(program.ipc("stt_engine_status"),
            (Answer{0, "{\"available\":false,\"reason\":\"not paired with Vorlis \u2014 recording works; "
                       "transcription queues until pairing\"}"}));
  // A failing command exits with 1 and prints its message as a JSON string, hence the quotes
  // inside the raw literal.
  EXPECT_EQ(program.ipc("vorlis_sync_pair", pair_payload("http://example.com", "vpcd_1")),
            (Answer{1, R"("The Vorlis server URL must start with http:// or https://.")"}));
  // The slash added to the base must be gone from the answer, since request paths are appended to
  // the stored address.
  EXPECT_EQ(program.ipc("vorlis_sync_pair", pair_payload(base + "/", "vpcd_e2e_code")),
            (Answer{0, R"({"paired":true,"base_url":")" + base +
                           R"(","tenant":"Acme","device_name":"Laptop","needs_repair":false})"}));
  EXPECT_EQ(program.ipc("vorlis_sync_get_status"),
            (Answer{0, R"({"paired":true,"base_url":")" + base +
                           R"(","tenant":"Acme","device_name":"Laptop","needs_repair":false})"}));
  EXPECT_EQ(program.ipc("stt_engine_status"),
            (Answer{0, "{\"available\":true,\"reason\":\"ready \u2014 managed transcription via Vorlis\"}"}));
  EXPECT_EQ(program.ipc("vorlis_sync_list_meetings"), (Answer{0, R"([{"id":"ev1","title":"Standup"}])"}));
  // Two requests mean that only the exchange and the meeting list reached the service. The
  // assertion also guards the two index accesses below.
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"code":"vpcd_e2e_code"})");
  // The token handed out by the exchange comes back as the key header of the next call, which
  // shows that it was kept and read again.
  EXPECT_EQ(requests[1].header("x-vorlis-key"), kToken);

  // The whole text is compared, so an additional key, such as one holding the token, would fail
  // here.
  const std::string stored = read_bytes(program.data_dir() / "vorlis-sync.json");
  EXPECT_EQ(stored, R"({"device_name":"Laptop","relay_base_url":")" + base + R"(","tenant":"Acme"})");

  // Setting the relay by hand replaces the pairing: tenant and device name came from the earlier
  // exchange and must turn null instead of describing the new address.
  EXPECT_EQ(program.ipc("vorlis_sync_set_relay", R"({"baseUrl":"https://v.example.com/","credential":"vdvt_hand"})"),
            (Answer{0, "null"}));
  EXPECT_EQ(program.ipc("vorlis_sync_get_status"),
            (Answer{0, R"({"paired":true,"base_url":"https://v.example.com","tenant":null,"device_name":null,)"
                       R"("needs_repair":false})"}));
  EXPECT_EQ(program.ipc("vorlis_sync_unpair"), (Answer{0, "null"}));
  EXPECT_EQ(program.ipc("vorlis_sync_get_status"),
            (Answer{0, R"({"paired":false,"base_url":null,"tenant":null,"device_name":null,"needs_repair":false})"}));
  EXPECT_EQ(program.ipc("vorlis_sync_list_meetings"), (Answer{1, R"("not paired with Vorlis")"}));
  // Still two: nothing sent since the first meeting list has arrived at the fake service.
  EXPECT_EQ(cloud.requests().size(), 2u);

  // The program is stopped first, so the log and the folder are searched once it has finished
  // writing.
  EXPECT_EQ(program.stop(), 0);
  std::string log = program.log();
  EXPECT_NE(log.find("vorlis-sync: paired with " + base + " (tenant 'Acme')"), std::string::npos) << log;
  EXPECT_NE(log.find("vorlis-sync: unpaired"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(log.find("vpcd_e2e_code"), std::string::npos) << log;
  // With the in-memory credential store, the token must not appear in a file under the home
  // folder.
  EXPECT_EQ(files_holding(home.path(), kToken), std::vector<std::string>{});
}


TEST(RelaySecretServiceRunner, RunsThePairingAgainstARealKeyring) {
  // Without this skip, an inner run that reached this test would start a further session.
  if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
  kSession.run("RelaySecretService.*", {{platform::kKeychainVariable, ""}});
}

TEST(RelaySecretService, PairingKeepsTheTokenInTheKeyringOnly) {
  if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of RelaySecretServiceRunner";
  FakeHttpServer cloud;
  // The reply has no device object, so the status below must report a null device name while the
  // pairing still succeeds.
  cloud.route("POST", "/api/pairing/exchange",
              HttpReply::json(200, std::string(R"({"token":")") + kToken + R"(","tenant":"Acme"})"));
  testing::TempDir home("relay-keyring-home");
  Program program(home.path(), {});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  auto paired = program.ipc("vorlis_sync_pair", pair_payload(cloud.url(), "vpcd_1"));
  EXPECT_EQ(paired.first, 0) << paired.second << program.log();
  EXPECT_EQ(program.ipc("vorlis_sync_get_status").second,
            R"({"paired":true,"base_url":")" + cloud.url() + R"(","tenant":"Acme","device_name":null,)"
            R"("needs_repair":false})");
  EXPECT_EQ(program.stop(), 0);

  // The keyring is read from the test process after the program has ended, so a token kept just in
  // the program's memory would not be found.
  platform::SecretServiceKeychain keyring;
  EXPECT_EQ(keyring.get(platform::kAppIdentifier, "device_token"), kToken);
  EXPECT_EQ(files_holding(home.path(), kToken), std::vector<std::string>{});
  EXPECT_EQ(program.log().find(kToken), std::string::npos) << program.log();
  // Removing the entry leaves the keyring as it was and fails if there was nothing to remove.
  ASSERT_TRUE(keyring.remove(platform::kAppIdentifier, "device_token"));
}

}  // namespace
}  // namespace quorvel
