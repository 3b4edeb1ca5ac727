// The framework's and the plugins' commands of the real program, as the main
// window's page calls them: every allowed key answers, the store is the
// program's own, dialogs cancel when headless, and the updater checks and
// verifies against a manifest server of the test's own.
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "framework/app_harness.h"
#include "framework/plugins/updater.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/minisign_signer.h"
#include "support/program_events.h"
#include "support/running_program.h"
#include "support/wait.h"

namespace quorvel::testing {
namespace {

using Answer = std::pair<int, std::string>;

std::string body_of(const Answer& answer) { return answer.second; }

// Each test gets a program of its own, started against this server in SetUp and ended in TearDown.
// Steering goes through the manifest: offer() changes it between calls, and the running program
// sees the change at its next check.
class PluginCommandsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reply is built at each request from the current fields, under the lock that offer()
    // takes, so a check cannot see a new status with an old manifest. A status of 204 goes out
    // with an empty body whatever the text holds.
    server_.route("GET", "/latest.json", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return manifest_status_ == 204 ? Reply::text(204, "") : Reply::json(manifest_status_, manifest_);
    });
    server_.route("GET", "/quorvel.deb", Reply::text(200, package_));
    // The endpoint and the public key reach the program through its environment, so the server's
    // address must be known and the key made before it is started.
    program_ = std::make_unique<RunningProgram>(
        framework::testing::fresh_dir("plugins-e2e"),
        std::vector<std::pair<std::string, std::string>>{
            {framework::plugins::kUpdaterEndpointVariable, server_.url("/latest.json")},
            {framework::plugins::kUpdaterPubkeyVariable, signer_.public_key_file()}});
    // A fatal failure here skips the test body but not TearDown, which still has a program to
    // stop.
    ASSERT_TRUE(program_->wait_for_ipc()) << program_->log();
  }
  void TearDown() override {
    // A test that has already ended the program resets the pointer, and there is then nothing left
    // to signal. Otherwise SIGTERM must lead to an exit code of 0, so a crash on the way out fails
    // whichever test was running.
    if (!program_) return;
    kill(program_->pid(), SIGTERM);
    EXPECT_EQ(program_->wait_exit(), 0) << program_->log();
  }

  Answer call(const std::string& command, const std::string& body = "{}") {
    return program_->call(command, body, std::chrono::seconds(60));
  }

  // A manifest offering `version` for this machine, with `signature` (none: the key is left out).
  void offer(const std::string& version, std::optional<std::string> signature) {
    json::Object entry{{"url", json::Value(server_.url("/quorvel.deb"))}};
    // Without a signature the key is absent from the entry rather than null, which is the case the
    // updater test needs for its "is missing" answer.
    if (signature) entry.insert_or_assign("signature", json::Value(*signature));
    json::Object platforms{{framework::plugins::updater_target(), json::Value(std::move(entry))}};
    json::Object manifest{{"notes", json::Value("Faster summaries")},
                          {"platforms", json::Value(std::move(platforms))},
                          {"pub_date", json::Value("2026-12-01T10:00:00Z")},
                          {"version", json::Value(version)}};
    // The lock is held just for the swap of text and status. Setting 200 here ends the 204 that
    // the fixture starts with, and it stays 200 for the rest of the test.
    std::lock_guard lock(mutex_);
    manifest_ = json::to_text(json::Value(std::move(manifest)));
    manifest_status_ = 200;
  }

  // Runs a check and returns the resource id of the update it found. 0 stands for a body that does
  // not parse or has no `rid`, such as the `null` of "no update", so a caller must test for 0
  // before using the id.
  std::uint64_t checked_rid() {
    auto [status, body] = call("plugin:updater|check");
    EXPECT_EQ(status, 200) << body;
    auto value = json::parse(body);
    if (!value || !value->find("rid")) return 0;
    return value->find("rid")->as_u64();
  }

  // The size is used again below: the download must announce 100000 bytes and its chunks must add
  // up to as many.
  const std::string package_ = std::string(100000, 'q');
  MinisignSigner signer_;
  std::mutex mutex_;
  std::string manifest_;
  // Until offer() is called the server says there is no update.
  int manifest_status_ = 204;
  // After what its routes read, so that it stops before they are destroyed.
  FakeHttpServer server_;
  // Declared last and so destroyed first: the server the program may still be talking to outlives
  // it.
  std::unique_ptr<RunningProgram> program_;
};

TEST_F(PluginCommandsE2e, NoAllowedKeyIsMissingFromTheMainWindow) {
  auto context = config::build_app_context().value();
  std::size_t walked = 0;
  // The keys come from the same context builder, run in the test's process, so a command that is
  // allowed but not answered by the program shows up here.
  for (const auto& [key, entries] : context.permissions->allowed.rows()) {
    // exit and restart end the program: they come last, once.
    if (key.starts_with("plugin:process|")) continue;
    // Each command gets an empty object, so many may well refuse their arguments. That is fine:
    // what counts is that something answered, and a status of 0 means nothing did.
    auto [status, body] = call(key);
    ASSERT_NE(status, 0) << key << ": no answer\n" << program_->log();
    // The plugin's name stands between "plugin:", 7 characters long, and the bar. In
    // "plugin:store|load" the bar is at 12, so 12 - 7 = 5 characters are taken: "store".
    const std::string plugin = key.substr(7, key.find('|') - 7);
    // The fs keys are allowed although the program has no such plugin. They must give exactly this
    // answer, and they leave the loop before the count.
    if (plugin == "fs") {
      EXPECT_EQ(body, "\"plugin fs not found\"") << key;
      continue;
    }
    EXPECT_EQ(body.find("not found"), std::string::npos) << key << ": " << body;
    EXPECT_EQ(body.find("not allowed by ACL"), std::string::npos) << key << ": " << body;
    ++walked;
  }
  // 121 keys must reach the counter; the fs and process keys have left the loop before it. The
  // number guards against a walk over too few rows, and has to be changed together with the
  // allowed commands.
  EXPECT_EQ(walked, 147u - 24u - 2u);
  // The answer has to arrive before the process ends, and the code given becomes its exit code.
  EXPECT_EQ(call("plugin:process|exit", R"({"code":0})"), (Answer{200, "null"}));
  EXPECT_EQ(program_->wait_exit(), 0);
  // The program is gone, so TearDown must find no pointer and send no signal to its old pid.
  program_.reset();
}

TEST_F(PluginCommandsE2e, BuiltinFamiliesAnswerFromTheProgramsState) {
  const auto data_dir = program_->data_dir().string();
  // An empty text in `answer` means that the status alone is compared; it is used where the body
  // is an id or a message not pinned here.
  struct Case {
    std::string command, body;
    Answer answer;
  };
  // The rows run in order against one program, and some lean on earlier ones: `title` answers
  // "Standup" because `set_title` came before it. Paths are resolved by their text: "/a", "b/" and
  // "../c.txt" join to /a/b/../c.txt, which becomes /a/c.txt, though none of these exist.
  const Case cases[] = {
      {"plugin:app|version", "{}", {200, R"("0.4.1")"}},
      {"plugin:app|name", "{}", {200, R"("Quorvel")"}},
      {"plugin:app|identifier", "{}", {200, R"("ai.vindrel.quorvel")"}},
      {"plugin:path|resolve_directory", R"({"directory":14})", {200, json_string(data_dir)}},
      {"plugin:path|resolve_directory", R"({"directory":14,"path":"a/../b.json"})",
       {200, json_string(data_dir + "/b.json")}},
      {"plugin:path|resolve_directory", R"({"directory":99})", {400, R"("unknown path")"}},
      {"plugin:path|resolve_directory", R"({"directory":"AppData"})", {400, ""}},
      {"plugin:path|join", R"({"paths":["/a","b/","../c.txt"]})", {200, R"("/a/c.txt")"}},
      {"plugin:path|basename", R"({"path":"/a/notes.md","ext":".md"})", {200, R"("notes")"}},
      {"plugin:path|extname", R"({"path":"/a/notes.md"})", {200, R"("md")"}},
      {"plugin:path|extname", R"({"path":"/a/notes"})", {400, R"("Path does not have an extension")"}},
      {"plugin:path|dirname", R"({"path":"/a/notes.md"})", {200, R"("/a")"}},
      {"plugin:path|is_absolute", R"({"path":"a"})", {200, "false"}},
      {"plugin:window|set_title", R"({"value":"Standup"})", {200, "null"}},
      {"plugin:window|title", "{}", {200, R"("Standup")"}},
      {"plugin:window|inner_size", "{}", {200, R"({"height":700,"width":1100})"}},
      {"plugin:window|is_visible", "{}", {200, "true"}},
      {"plugin:window|theme", "{}", {200, R"("light")"}},
      {"plugin:window|get_all_windows", "{}", {200, R"(["main"])"}},
      {"plugin:window|title", R"({"label":"nope"})", {400, R"("window not found")"}},
      {"plugin:window|cursor_position", "{}",
       {400, R"("Command plugin:window|cursor_position is not supported on this platform: )"
             R"(this back end has no visible desktop window")"}},
      {"plugin:menu|new", "{}", {400, ""}},
      {"plugin:tray|get_by_id", R"({"id":"elsewhere"})", {200, "null"}},
      {"plugin:event|emit", R"({"event":"page-said","payload":{"n":1}})", {200, "null"}},
      {"plugin:event|emit", R"({"event":"bad name"})", {400, ""}},
      {"plugin:event|listen", R"({"event":"page-said","target":{"kind":"Any"},"handler":3})", {200, ""}},
      {"plugin:resources|close", R"({"rid":4000000})", {400, R"("resource id 4000000 is invalid")"}},
      {"plugin:notification|notify", R"({"options":{"title":"Quorvel","body":"Hello"}})", {200, "null"}},
      {"plugin:notification|notify", R"({"options":{"body":"no title"}})", {400, ""}},
      {"plugin:notification|permission_state", "{}", {200, R"("granted")"}},
  };
  // The listener must be connected before the table runs, since one of its rows emits the event
  // that is awaited afterwards.
  ProgramEvents events(program_->ipc_file());
  ASSERT_TRUE(events.wait_listening());
  for (const Case& c : cases) {
    auto answer = call(c.command, c.body);
    EXPECT_EQ(answer.first, c.answer.first) << c.command << " " << c.body << ": " << answer.second;
    if (!c.answer.second.empty()) {
      EXPECT_EQ(answer.second, c.answer.second) << c.command << " " << c.body;
    }
  }
  // Events travel apart from the command's answer, hence the wait. Comparing the whole list also
  // shows that the event came once.
  EXPECT_TRUE(wait_until([&] { return events.payloads("page-said") == std::vector<std::string>{R"({"n":1})"}; }));

  // The tray's own icon, by id: its tooltip is the model's.
  auto tray = call("plugin:tray|get_by_id", R"({"id":"main-tray"})");
  // The body is the icon's resource id as JSON text, which the next calls splice into their
  // arguments unchanged.
  ASSERT_EQ(tray.first, 200) << tray.second;
  EXPECT_EQ(call("plugin:tray|set_tooltip", R"({"rid":)" + tray.second + R"(,"tooltip":"Quorvel - busy"})"),
            (Answer{200, "null"}));
  EXPECT_EQ(call("plugin:resources|close", R"({"rid":)" + tray.second + "}"), (Answer{200, "null"}));
  // Closing the resource has freed the id, so the same call that worked a moment ago is now
  // refused.
  EXPECT_EQ(call("plugin:tray|set_tooltip", R"({"rid":)" + tray.second + R"(,"tooltip":"x"})").first, 400);
}

TEST_F(PluginCommandsE2e, TheStoreIsTheProgramsOwn) {
  // `load` answers a resource id. It is kept as text because it goes straight into later JSON
  // bodies.
  auto rid = body_of(call("plugin:store|load", R"({"path":"onboarding-status.json"})"));
  ASSERT_FALSE(rid.empty());
  const std::string status =
      R"({"version":"1.0","completed":false,"current_step":2,"model_status":{"summary":"not_downloaded"},)"
      R"("last_updated":"2026-12-16T10:00:00+00:00"})";
  EXPECT_EQ(call("plugin:store|set", R"({"rid":)" + rid + R"(,"key":"status","value":)" + status + "}"),
            (Answer{200, "null"}));
  // The page's value is the program's: the onboarding command reads it, from disk as well.
  EXPECT_EQ(call("get_onboarding_status"), (Answer{200, status}));
  // The page has sent no `save`, yet the value is in the file: a store loaded without options
  // writes its changes by itself.
  EXPECT_NE(program_->data_file("onboarding-status.json").find("\"current_step\":2"), std::string::npos);
  // ... and the program's write is the page's.
  EXPECT_EQ(call("reset_onboarding_status_cmd"), (Answer{200, "null"}));
  // `get` answers a pair, the value and whether the key exists. After the reset the key is gone,
  // which `false` tells apart from a stored null.
  EXPECT_EQ(call("plugin:store|get", R"({"rid":)" + rid + R"(,"key":"status"})"), (Answer{200, "[null,false]"}));

  // `args` is a piece of JSON without braces; the loop puts it after the `rid` they all share.
  struct Case {
    std::string command, args;
    Answer answer;
  };
  // One sequence on one store, so the order of rows matters. "b" is set before "a", yet keys,
  // values and entries come back sorted by key. The second delete of "a" finds nothing and answers
  // false. "b" survives save and reload, and then goes with `clear`. The last row leaves out `key`
  // to pin the argument error.
  const Case cases[] = {
      {"set", R"("key":"b","value":[1,"two"])", {200, "null"}},
      {"set", R"("key":"a","value":true)", {200, "null"}},
      {"get", R"("key":"b")", {200, R"([[1,"two"],true])"}},
      {"has", R"("key":"a")", {200, "true"}},
      {"keys", "", {200, R"(["a","b"])"}},
      {"values", "", {200, R"([true,[1,"two"]])"}},
      {"entries", "", {200, R"([["a",true],["b",[1,"two"]]])"}},
      {"length", "", {200, "2"}},
      {"delete", R"("key":"a")", {200, "true"}},
      {"delete", R"("key":"a")", {200, "false"}},
      {"save", "", {200, "null"}},
      {"reload", "", {200, "null"}},
      {"keys", "", {200, R"(["b"])"}},
      {"clear", "", {200, "null"}},
      {"length", "", {200, "0"}},
      {"reset", "", {200, "null"}},
      {"get", "", {400, R"("invalid args `key` for command `get`: command get missing required key key")"}},
  };
  for (const Case& c : cases) {
    // The comma is added just when there are arguments, so that "keys" sends {"rid":N} and not a
    // trailing comma.
    std::string body = R"({"rid":)" + rid + (c.args.empty() ? "" : "," + c.args) + "}";
    EXPECT_EQ(call("plugin:store|" + c.command, body), c.answer) << c.command << " " << body;
  }
  // The one explicit `save` came before `clear`, so the empty object in the file was written by
  // the later commands themselves.
  EXPECT_EQ(program_->data_file("onboarding-status.json"), "{}");
  // An open store is found again by its path under the same id, by `get_store` and by a second
  // `load` alike. `get_store` does not open anything: a path not loaded yet gives null.
  EXPECT_EQ(call("plugin:store|get_store", R"({"path":"onboarding-status.json"})"), (Answer{200, rid}));
  EXPECT_EQ(call("plugin:store|load", R"({"path":"onboarding-status.json"})"), (Answer{200, rid}));
  EXPECT_EQ(call("plugin:store|get_store", R"({"path":"never.json"})"), (Answer{200, "null"}));

  // Defaults fill what the file lacks; reset goes back to them; autoSave off writes only on save.
  auto other = body_of(call("plugin:store|load",
                            R"({"path":"page.json","options":{"defaults":{"theme":"light"},"autoSave":false}})"));
  EXPECT_EQ(call("plugin:store|set", R"({"rid":)" + other + R"(,"key":"theme","value":"dark"})"), (Answer{200, "null"}));
  // With autoSave off the change stays in memory, and the file has no content yet.
  EXPECT_EQ(program_->data_file("page.json"), "");
  EXPECT_EQ(call("plugin:store|reset", R"({"rid":)" + other + "}"), (Answer{200, "null"}));
  EXPECT_EQ(call("plugin:store|save", R"({"rid":)" + other + "}"), (Answer{200, "null"}));
  // The saved theme is "light", the default, because the reset came between setting "dark" and
  // saving.
  EXPECT_EQ(program_->data_file("page.json"), R"({"theme":"light"})");
  // Stores hold account details: the user's alone, also a file that was readable by others before.
  std::filesystem::permissions(program_->data_dir() / "page.json", std::filesystem::perms(0644));
  EXPECT_EQ(call("plugin:store|set", R"({"rid":)" + other + R"(,"key":"theme","value":"dark"})"), (Answer{200, "null"}));
  EXPECT_EQ(call("plugin:store|save", R"({"rid":)" + other + "}"), (Answer{200, "null"}));
  for (const char* name : {"page.json", "onboarding-status.json"}) {
    struct stat st{};
    ASSERT_EQ(::stat((program_->data_dir() / name).c_str(), &st), 0) << name;
    // page.json was opened up to 0644 above, so 0600 here shows that saving narrows the mode of an
    // existing file too, and not just that of a new one.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // A write that fails is answered, not taken for done.
  auto blocked = body_of(call("plugin:store|load", R"({"path":"blocked.json"})"));
  // A directory with something in it now stands where the store's file belongs, so no file can be
  // written or renamed there. It is made after the load, so that the failure falls on the write
  // which `set` triggers.
  std::filesystem::create_directories(program_->data_dir() / "blocked.json" / "in-the-way");
  auto failed = call("plugin:store|set", R"({"rid":)" + blocked + R"(,"key":"k","value":1})");
  EXPECT_EQ(failed.first, 400) << failed.second;

  // Absolute paths, paths that climb out of the data folder, and names that are no file.
  // "a/../../b.json" starts inside, but its second ".." leads above the folder.
  for (const char* bad : {"/etc/passwd", "../outside.json", "a/../../b.json", "", ".."}) {
    auto answer = call("plugin:store|load", R"({"path":)" + json_string(bad) + "}");
    EXPECT_EQ(answer.first, 400) << bad;
    EXPECT_NE(answer.second.find("invalid store file name"), std::string::npos) << bad << ": " << answer.second;
  }
  // The data folder lies directly in data_home, so this is where "../outside.json" would have
  // ended up.
  EXPECT_FALSE(std::filesystem::exists(program_->data_home() / "outside.json"));
  EXPECT_EQ(call("plugin:store|get", R"({"rid":999999,"key":"a"})"), (Answer{400, R"("resource id 999999 is invalid")"}));
}

// Each entry of the data folder by name: its inode and mode, and its bytes
// where the running program does not write to it meanwhile.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    struct stat st{};
    ::lstat(entry.path().c_str(), &st);
    // The inode gives away a file that was moved aside or replaced by a rename, even if the new
    // one has the same bytes.
    std::string seen = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode);
    // The prefix covers the live database with its side files. It also covers the planted
    // ".pre-recovery" file, which is therefore compared by inode and mode alone. The socket is no
    // regular file and has no bytes to read.
    if (entry.is_regular_file() && !name.starts_with("meeting_minutes.sqlite")) seen += " " + read_bytes(entry.path());
    found.emplace(name, std::move(seen));
  }
  return found;
}

TEST_F(PluginCommandsE2e, TheProgramsOwnFilesAreNeverTakenForStores) {
  // The database must exist and hold a meeting before the stores are tried, so that damage to it
  // would show in the list of meetings afterwards.
  ASSERT_EQ(call("initialize_fresh_database"), (Answer{200, "null"})) << program_->log();
  ASSERT_EQ(call("api_save_transcript", R"({"meetingTitle":"Standup","meetingId":"m1","transcripts":[]})").first, 200);
  const std::filesystem::path dir = program_->data_dir();
  // What a store would take for a broken store file and move aside, or overwrite.
  for (const char* name : {"meeting_minutes.db", "meeting_minutes.db-wal", "meeting_minutes.db-shm",
                           "meeting_minutes.db-journal", "meeting_minutes.sqlite.pre-recovery"})
    write_bytes(dir / name, "not a store");
  // Empty, so that the live database does not take it for a journal to roll back.
  if (!std::filesystem::exists(dir / "meeting_minutes.sqlite-journal"))
    write_bytes(dir / "meeting_minutes.sqlite-journal", "");
  std::filesystem::create_directories(dir / "models" / "summary");
  std::filesystem::create_directories(dir / "unsaved-recordings");
  // Taken after the last planted file and folder and before the first load, so a difference later
  // can come from the store commands.
  const auto before = snapshot(dir);
  // Without this file the "-wal" row below would test a name that has nothing behind it.
  ASSERT_TRUE(before.count("meeting_minutes.sqlite-wal")) << "the database runs in WAL mode";

  for (const char* name :
       {"meeting_minutes.sqlite", "meeting_minutes.sqlite-wal", "meeting_minutes.sqlite-shm",
        "meeting_minutes.sqlite-journal", "meeting_minutes.sqlite.pre-recovery", "meeting_minutes.db",
        "meeting_minutes.db-wal", "meeting_minutes.db-shm", "meeting_minutes.db-journal", "ipc.json",
        "single-instance.sock", "models", "unsaved-recordings"}) {
    EXPECT_EQ(call("plugin:store|load", R"({"path":")" + std::string(name) + R"("})"),
              (Answer{400, json_string(std::string(name) + " is one of the application's own files, not a store file")}));
    // The refused load must leave no store open under that name.
    EXPECT_EQ(call("plugin:store|get_store", R"({"path":")" + std::string(name) + R"("})"), (Answer{200, "null"}));
  }
  // Equal maps mean that no entry was added, removed, replaced or given another mode.
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_EQ(call("api_get_meetings"), (Answer{200, R"([{"id":"m1","title":"Standup"}])"}));

  // The program's own stores still serve the page, and the page's value is the program's.
  const std::string prefs = R"({"auto_detect_meetings":false,"auto_save":false,"file_format":"wav",)"
                            R"("preferred_mic_device":null,"preferred_system_device":null,)"
                            R"("require_consent_ack":true,"save_folder":")" +
                            (program_->data_home().parent_path() / "recordings").string() + R"("})";
  auto rid = body_of(call("plugin:store|load", R"({"path":"recording_preferences.json"})"));
  EXPECT_EQ(call("plugin:store|set", R"({"rid":)" + rid + R"(,"key":"preferences","value":)" + prefs + "}"),
            (Answer{200, "null"}));
  // The recording command reads the value that the page has just set, so both work on the same
  // store and not on two copies.
  auto read = call("get_recording_preferences");
  EXPECT_EQ(read.first, 200);
  EXPECT_NE(read.second.find(R"("auto_save":false,"file_format":"wav")"), std::string::npos) << read.second;
  // These names must stay loadable: the refusal above is for particular files, not for all that
  // the program keeps in this folder.
  for (const char* name : {"transcription-preferences.json", "vorlis-sync.json", "onboarding-status.json"}) {
    auto loaded = call("plugin:store|load", R"({"path":")" + std::string(name) + R"("})");
    ASSERT_EQ(loaded.first, 200) << name << ": " << loaded.second;
    EXPECT_EQ(call("plugin:store|length", R"({"rid":)" + loaded.second + "}").first, 200) << name;
  }

  // After a restart the meetings are all there: no first launch.
  kill(program_->pid(), SIGTERM);
  // The exit must be awaited before the next line, which starts the new program while the old
  // object still exists and replaces it only then.
  ASSERT_EQ(program_->wait_exit(), 0) << program_->log();
  // The same home gives the new program the same data folder. TearDown later stops this one, as it
  // goes by the pointer.
  program_ = std::make_unique<RunningProgram>(program_->data_home().parent_path());
  ASSERT_TRUE(program_->wait_for_ipc()) << program_->log();
  EXPECT_EQ(call("check_first_launch"), (Answer{200, "false"}));
  EXPECT_EQ(call("api_get_meetings"), (Answer{200, R"([{"id":"m1","title":"Standup"}])"}));
}

// Every base folder the framework numbers has its Linux place: the XDG base
// and user folders (a user folder missing from user-dirs.dirs is the home's
// default one), ~/.local/bin beside the data folder, the data folder's fonts.
TEST(PathPluginE2e, EveryBaseFolderAnswersItsLinuxPlace) {
  const std::filesystem::path home = framework::testing::fresh_dir("path-plugin-e2e");
  const std::string h = home.string();
  std::filesystem::create_directories(home / "config");
  // Public has no entry, so number 9 falls back to the home's default. The videos folder is an
  // absolute path outside the home and must come back as it stands.
  write_bytes(home / "config" / "user-dirs.dirs",
              "# written by xdg-user-dirs-update\n"
              "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
              "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"/srv/videos\"\n"
              "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n");
  // The empty XDG_BIN_HOME counts as unset, so the folder is derived from the data folder: h/data
  // has h/bin beside it, the answer for number 19.
  RunningProgram program(home, {{"HOME", h},
                                {"XDG_CACHE_HOME", h + "/cache"},
                                {"XDG_BIN_HOME", ""},
                                {"TMPDIR", h + "/tmp"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  // The expected executable folder is read from the process itself.
  const std::string exe_dir = std::filesystem::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe")
                                  .parent_path()
                                  .string();
  const std::string app_data = h + "/data/ai.vindrel.quorvel";
  // Some numbers share a place on Linux: 4 and 5 are both the data folder, 14 and 15 both the
  // application's folder in it.
  const std::vector<std::pair<int, std::string>> table = {
      {1, h + "/Musik"},         {2, h + "/cache"},
      {3, h + "/config"},        {4, h + "/data"},
      {5, h + "/data"},          {6, h + "/Dokumente"},
      {7, h + "/Downloads"},     {8, h + "/Bilder"},
      {9, h + "/Public"},        {10, "/srv/videos"},
      {11, exe_dir},             {12, h + "/tmp"},
      {13, h + "/config/ai.vindrel.quorvel"}, {14, app_data},
      {15, app_data},            {16, h + "/cache/ai.vindrel.quorvel"},
      {17, app_data + "/logs"},  {18, h + "/Schreibtisch"},
      {19, h + "/bin"},          {20, h + "/data/fonts"},
      {21, h},                   {22, h + "/run"},
      {23, h + "/Vorlagen"},
  };
  for (const auto& [directory, place] : table) {
    EXPECT_EQ(program.call("plugin:path|resolve_directory", R"({"directory":)" + std::to_string(directory) + "}"),
              (Answer{200, json_string(place)}))
        << directory;
  }
  // The numbers just below and just above the table's range of 1 to 23.
  for (int outside : {0, 24}) {
    EXPECT_EQ(program.call("plugin:path|resolve_directory", R"({"directory":)" + std::to_string(outside) + "}"),
              (Answer{400, R"("unknown path")"}));
  }
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
}

TEST_F(PluginCommandsE2e, HeadlessDialogsAnswerNullAndSayWhy) {
  EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"multiple":true,"filters":[{"name":"Audio","extensions":["wav"]}]}})"),
            (Answer{200, "null"}));
  EXPECT_EQ(call("plugin:dialog|save", R"({"options":{"defaultPath":"notes.md"}})"), (Answer{200, "null"}));
  // Filters of the wrong type are refused even though no dialog could open, so bad arguments are
  // not hidden behind the cancelled answer.
  EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"filters":"wav"}})").first, 400);
  EXPECT_NE(program_->log().find("no desktop dialog available; answering as cancelled"), std::string::npos)
      << program_->log();
}

TEST_F(PluginCommandsE2e, UpdaterChecksDownloadsAndVerifies) {
  // No update: a 204, and the same version.
  EXPECT_EQ(call("plugin:updater|check"), (Answer{200, "null"}));
  // The signature is good, so it is the equal version alone that makes this "no update".
  offer("0.4.1", signer_.sign(package_));
  EXPECT_EQ(call("plugin:updater|check"), (Answer{200, "null"}));

  // A missing signature is an invalid manifest.
  offer("0.5.0", std::nullopt);
  auto missing = call("plugin:updater|check");
  EXPECT_EQ(missing.first, 400);
  EXPECT_NE(missing.second.find("`signature` is missing"), std::string::npos) << missing.second;

  // A signature of other bytes passes the check and fails the download.
  offer("0.5.0", signer_.sign("other bytes"));
  auto bad = checked_rid();
  // 0 would mean that the check itself had turned the update down, and the download below would
  // prove nothing.
  ASSERT_NE(bad, 0u);
  auto refused = call("plugin:updater|download", R"({"rid":)" + std::to_string(bad) + "}");
  EXPECT_EQ(refused.first, 400);
  EXPECT_NE(refused.second.find("signature does not verify"), std::string::npos) << refused.second;

  // The good one: metadata, progress on the page's channel, then the install answers this platform's limit.
  offer("v0.5.0", signer_.sign(package_));
  auto [status, body] = call("plugin:updater|check");
  ASSERT_EQ(status, 200) << body;
  auto meta = json::parse(body).value();
  EXPECT_EQ(meta.find("currentVersion")->as_string(), "0.4.1");
  // The "v" is ignored when versions are compared, as this one counts as newer than 0.4.1, but the
  // page gets it as the manifest wrote it.
  EXPECT_EQ(meta.find("version")->as_string(), "v0.5.0");
  EXPECT_EQ(meta.find("body")->as_string(), "Faster summaries");
  EXPECT_EQ(meta.find("date")->as_string(), "2026-12-01T10:00:00Z");
  EXPECT_TRUE(meta.find("rawJson")->is_object());
  const std::string rid = std::to_string(meta.find("rid")->as_u64());
  // Listening starts before the download, or its first progress events could be missed.
  ProgramEvents events(program_->ipc_file());
  ASSERT_TRUE(events.wait_listening());
  EXPECT_EQ(call("plugin:updater|download", R"({"rid":)" + rid + R"(,"onEvent":"__CHANNEL__:7"})"),
            (Answer{200, "null"}));
  // The command's answer may overtake the events, so the test waits until "Finished" is the last
  // one received before it reads the list.
  ASSERT_TRUE(wait_until([&] {
    auto got = events.payloads("__CHANNEL__:7");
    return !got.empty() && got.back() == R"({"event":"Finished"})";
  })) << events.payloads("__CHANNEL__:7").size();
  auto progress = events.payloads("__CHANNEL__:7");
  EXPECT_EQ(progress.front(), R"({"data":{"contentLength":100000},"event":"Started"})");
  std::uint64_t received = 0;
  for (const auto& p : progress) {
    // "Started" has data without a chunk length and "Finished" has no data, so both fall through
    // and just the chunks are added.
    if (auto v = json::parse(p); v && v->find("data") && v->find("data")->find("chunkLength")) {
      received += v->find("data")->find("chunkLength")->as_u64();
    }
  }
  EXPECT_EQ(received, package_.size());
  auto install = call("plugin:updater|install", R"({"rid":)" + rid + "}");
  EXPECT_EQ(install.first, 400);
  EXPECT_NE(install.second.find("not supported on this platform"), std::string::npos) << install.second;
  // The id is still good; it is the channel name, lacking the "__CHANNEL__:" form, that is
  // refused.
  EXPECT_EQ(call("plugin:updater|download", R"({"rid":)" + rid + R"(,"onEvent":"nine"})").first, 400);

  // A broken manifest is an error, never an update.
  {
    // offer() can write just well-formed manifests, so the text is replaced by hand, under the
    // same lock. The status is still 200 from the last offer, so the server does send it.
    std::lock_guard lock(mutex_);
    manifest_ = "{not json";
  }
  auto broken = call("plugin:updater|check");
  EXPECT_EQ(broken, (Answer{400, R"("invalid update manifest: not a JSON object")"}));
}

}  // namespace
}  // namespace quorvel::testing
