/*
 * Runs imports inside the test process and checks what they leave: events, folders, files,
 * database rows and log lines. The fixture gathers events under a mutex, because a run works on
 * another thread while the test reads them. A run ends in two steps, first its closing event and
 * then the clearing of in_progress, and a test has to wait for both before the next start. That
 * flag and the cancel request live in import_state(), shared by the whole process. Hooks in
 * ImportSettings let tests cancel, hold or break a run after its copy or its decode.
 */
#include "audio/import/import_task.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/import/import_commands.h"
#include "audio/import/imported_meeting.h"
#include "audio/import/probe.h"
#include "base/log.h"
#include "config/recording_preferences.h"
#include "database/manager.h"
#include "framework/plugins/dialog.h"
#include "json/json.h"
#include "platform/dialogs.h"
#include "shell/dispatch_harness.h"
#include "support/file_bytes.h"
#include "support/full_runtime.h"
#include "support/log_expect.h"
#include "support/temp_dir.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::audio::testing::audio_fixture;
using Event = std::pair<std::string, std::string>;
using Events = std::vector<Event>;

// Events are compared as text, so the key order here must match the payload the import sends. The
// message is inserted without escaping, which suits the plain texts used in this file.
Event progress(const std::string& stage, int percentage, const std::string& message) {
  return {"import-progress", quorvel::format(R"({{"stage":"{}","progress_percentage":{},"message":"{}"}})", stage,
                                             percentage, message)};
}
// Built with the JSON writer, unlike the progress payload, because error texts carry file paths
// that may need escaping.
Event import_error(const std::string& error) {
  return {"import-error", json::to_text(json::Value(json::Object{{"error", error}}))};
}
const Event kWarning{"import-warning",
                     R"({"warning":"Imported without transcripts","details":"The audio was imported and the meeting )"
                     R"(was created, but transcription is not available yet — the relay engine lands with the )"
                     R"(vorlis-sync module."})"};
const Event kCopying5 = progress("copying", 5, "Creating meeting folder...");
const Event kCopying15 = progress("copying", 15, "Copying audio file...");
const Event kDecoding40 = progress("decoding", 40, "Decoding audio file...");
const Events kSaving = {progress("saving", 85, "Creating meeting..."), progress("saving", 90, "Writing meeting files..."),
                        progress("complete", 100, "Import complete")};

// What the real decoder reports for the file, as the import shows it.
Events decoding_reports(const fs::path& file) {
  // Decodes the file a second time and maps the percentages as the import does, so a decoder
  // report of 50 is expected as 60. The expected list thus follows the decoder's own steps instead
  // of a fixed count.
  Events reports;
  auto decoded = decode_audio_file(file, [&](std::uint32_t p, const std::string& message) {
    reports.push_back(progress("decoding", static_cast<int>(decoding_stage_percentage(p)), message));
  });
  EXPECT_TRUE(decoded) << decoded.error();
  return reports;
}

Events concat(std::initializer_list<Events> parts) {
  Events all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Polls every 5 ms and answers false once the limit has passed. The condition is tested before the
// clock, so one that already holds returns at once without a sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives a test its own temporary root, paths below it, an application harness and a record of the
// events sent. The import state itself is not part of the fixture, which is why the destructor
// waits for it to be free.
class ImportTest : public ::testing::Test {
 protected:
  ImportTest() {
    sink_ = harness_.handle().add_event_sink([this](const std::string& event, const std::string& payload) {
      // The callback may run on the import's thread while the test thread reads the list.
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
    });
  }
  ~ImportTest() override {
    // Nothing of this test may still hold the process's one import.
    EXPECT_TRUE(wait_until([] { return !import_state().in_progress.load(); }));
    // events_ and mutex_ are declared after harness_ and so are destroyed before it. Without this
    // call the harness could still reach a sink whose members are gone.
    harness_.handle().remove_event_sink(sink_);
  }

  framework::AppHandle app() const { return harness_.handle(); }
  // Separate from the constructor so that a test can import before a database exists, or refuse a
  // start without one. A failing ASSERT in here leaves this helper, not the test that called it.
  void open_database() {
    auto manager = database::DatabaseManager::open(root_ / "db");
    ASSERT_TRUE(manager) << manager.error().text();
    app().manage(database::AppState{std::move(*manager)});
  }
  ImportSettings settings() const {
    ImportSettings s;
    // Points the import at the temporary root, so recordings land there and not in the user's own
    // music folder.
    s.paths = paths_;
    return s;
  }
  fs::path base() const { return config::default_recordings_folder(*paths_); }
  std::vector<fs::path> folders() const {
    std::vector<fs::path> found;
    if (fs::exists(base()))
      for (const auto& entry : fs::directory_iterator(base())) found.push_back(entry.path());
    // Directory iteration has no fixed order; sorting makes the result comparable with a list. A
    // base folder that does not exist yet gives an empty result.
    std::sort(found.begin(), found.end());
    return found;
  }
  fs::path source(const std::string& fixture, const std::string& name) const {
    // Copies the fixture under a chosen name, so the title, the extension and the format can be
    // varied apart from the content. A name used twice is overwritten.
    fs::copy_file(audio_fixture(fixture), root_ / name, fs::copy_options::overwrite_existing);
    return root_ / name;
  }

  Events events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk through it while a run still adds
    // events.
    return events_;
  }
  // Counts the events that end a run, whether good or bad. Waiting for the count to grow works for
  // a second or third import too, where the closing event of an earlier one is still in the list.
  std::size_t closings() const {
    std::size_t n = 0;
    for (const auto& [name, _] : events())
      if (name == "import-complete" || name == "import-error") ++n;
    return n;
  }
  // Starts through the command and waits for the run's closing event and
  // for it to give up the import.
  void import(const fs::path& file, const std::string& title, ImportSettings s) {
    // Taken before the start, since a run that fails quickly may send its closing event before the
    // start call has returned.
    const std::size_t before = closings();
    auto started = start_import_audio(app(), file.native(), title, std::move(s));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_until([&] { return closings() > before; })) << ::testing::PrintToString(events());
    // The closing event goes out while the flag is still set. A test that went on at the event
    // alone could have its next start refused as already in progress.
    ASSERT_TRUE(wait_until([] { return !import_state().in_progress.load(); }));
  }
  void import(const fs::path& file, const std::string& title = "Board call") { import(file, title, settings()); }
  void clear_events() {
    // This also sets closings() back to zero, so it belongs between runs, before import() takes
    // its count.
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Needs open_database() first, as the state is dereferenced without a test. The columns are
  // joined by bars, and in SQLite a NULL in one of them would turn the whole row NULL.
  std::vector<std::string> meeting_rows() const {
    auto conn = app().try_state<database::AppState>()->db_manager.pool().acquire();
    EXPECT_TRUE(conn);
    auto rows = (*conn)->query_all<std::string>(
        "SELECT id || '|' || title || '|' || created_at || '|' || updated_at || '|' || folder_path FROM meetings "
        "ORDER BY created_at");
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<std::string>{});
  }
  std::int64_t transcript_rows() const {
    auto conn = app().try_state<database::AppState>()->db_manager.pool().acquire();
    // A failed query gives -1, which cannot be mistaken for an empty table.
    return (*conn)->query_one<std::int64_t>("SELECT COUNT(*) FROM transcripts").value_or(-1);
  }

  // Declared first and so destroyed last: the harness goes before the folder in which the database
  // and the recordings lie.
  quorvel::testing::TempDir root_{"import-task"};
  std::shared_ptr<platform::FixedPaths> paths_ =
      std::make_shared<platform::FixedPaths>(platform::FixedPaths::under(root_.path()));
  shell::testing::DispatchHarness harness_;

 private:
  // Guards events_; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  Events events_;
  framework::EventSinkId sink_ = 0;
};

// Text that is not a JSON object fails the test here and yields an empty object, so check the
// event's name before relying on a key.
json::Object payload_object(const Event& event) {
  auto value = json::parse(event.second);
  EXPECT_TRUE(value && value->is_object()) << event.second;
  return value ? value->as_object() : json::Object{};
}

TEST_F(ImportTest, WavBecomesAMeetingWithItsFilesRowAndEvents) {
  open_database();
  const fs::path file = source("stereo44.wav", "Weekly.wav");
  // Asked while the run reports: running until its closing event is out.
  std::vector<bool> running;
  // These listeners run while the import is sending its events. Two true answers mean that the
  // flag is still set even as import-complete goes out.
  for (const char* event : {"import-warning", "import-complete"})
    app().listen(event, [&](const std::string&) { running.push_back(is_import_in_progress_command()); });
  log::ScopedCapture logs;
  EXPECT_FALSE(is_import_in_progress_command());
  import(file, "Weekly sync");
  EXPECT_EQ(running, (std::vector<bool>{true, true}));
  EXPECT_FALSE(is_import_in_progress_command());

  auto all = events();
  // Three stages come before the decoder's reports. The five after them are the warning, the three
  // saving stages and import-complete.
  ASSERT_EQ(all.size(), 3 + decoding_reports(file).size() + 5) << ::testing::PrintToString(all);
  // The last event is left out because it holds a meeting id that is new on each run; its fields
  // are checked one by one below.
  EXPECT_EQ(Events(all.begin(), all.end() - 1),
            concat({{kCopying5, kCopying15, kDecoding40}, decoding_reports(file), {kWarning}, kSaving}));
  ASSERT_EQ(all.back().first, "import-complete");
  auto complete = payload_object(all.back());
  std::vector<std::string> keys;
  for (const auto& [key, _] : complete) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_seconds", "meeting_id", "segments_count", "title"}));
  EXPECT_DOUBLE_EQ(complete.find("duration_seconds")->as_f64(), 1.5);
  EXPECT_EQ(complete.find("segments_count")->as_i64(), 0);
  EXPECT_EQ(complete.find("title")->as_string(), "Weekly sync");
  const std::string id = complete.find("meeting_id")->as_string();
  EXPECT_TRUE(id.starts_with("meeting-")) << id;
  // The prefix "meeting-" has 8 characters and a UUID in text form has 36.
  ASSERT_EQ(id.size(), 8u + 36u);
  // In a UUID's text the version digit is at index 14, after eight digits, a hyphen, four digits
  // and another hyphen.
  EXPECT_EQ(id[8 + 14], '7') << "a time-ordered UUID: " << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-", 8), std::string::npos) << id;

  ASSERT_EQ(folders().size(), 1u);
  const fs::path folder = folders()[0];
  EXPECT_TRUE(folder.filename().native().starts_with("Weekly sync_")) << folder;
  // The copy must match the source byte for byte: the import keeps the original audio and does not
  // encode it anew.
  EXPECT_EQ(quorvel::testing::read_bytes(folder / "audio.wav"), quorvel::testing::read_bytes(file));
  auto metadata = json::parse(quorvel::testing::read_bytes(folder / "metadata.json"));
  ASSERT_TRUE(metadata) << metadata.error();
  const auto& meta = metadata->as_object();
  EXPECT_EQ(meta.find("meeting_id")->as_string(), id);
  EXPECT_EQ(meta.find("meeting_name")->as_string(), "Weekly sync");
  EXPECT_EQ(meta.find("audio_file")->as_string(), "audio.wav");
  EXPECT_EQ(meta.find("source")->as_string(), "import");
  EXPECT_DOUBLE_EQ(meta.find("duration_seconds")->as_f64(), 1.5);
  auto transcripts = json::parse(quorvel::testing::read_bytes(folder / "transcripts.json"));
  ASSERT_TRUE(transcripts) << transcripts.error();
  EXPECT_EQ(transcripts->as_object().find("total_segments")->as_i64(), 0);
  EXPECT_TRUE(transcripts->as_object().find("segments")->as_array().empty());

  auto rows = meeting_rows();
  ASSERT_EQ(rows.size(), 1u);
  auto fields = std::vector<std::string>{};
  // Splits at the bars. The loop also runs when start equals the size, so an empty last column
  // still counts as a field; "a|" gives "a" and "". Without a further bar, bar becomes the size
  // and the next start ends the loop.
  for (std::size_t start = 0, bar; start <= rows[0].size(); start = bar + 1) {
    bar = rows[0].find('|', start);
    if (bar == std::string::npos) bar = rows[0].size();
    fields.push_back(rows[0].substr(start, bar - start));
  }
  ASSERT_EQ(fields.size(), 5u) << rows[0];
  EXPECT_EQ(fields[0], id);
  EXPECT_EQ(fields[1], "Weekly sync");
  // A new meeting has one time for both its creation and its last update.
  EXPECT_EQ(fields[2], fields[3]);
  EXPECT_TRUE(fields[2].ends_with("+00:00")) << fields[2];
  EXPECT_EQ(fields[4], folder.native());
  EXPECT_EQ(transcript_rows(), 0);

  for (const std::string& line :
       {"Starting import for 'Weekly sync' from " + file.native(), "Copied audio to: " + (folder / "audio.wav").native(),
        std::string("Decoded audio: 1.50s, 44100Hz, 2 channels"),
        std::string("stt seam during import: transcription queued — the async catch-up path is not wired into "
                    "this flow yet"),
        "Created meeting '" + id + "' with 0 transcripts"})
    EXPECT_TRUE(logged(logs, line));
}

TEST_F(ImportTest, EachFormatIsCopiedUnderItsOwnExtension) {
  testing::RealFfmpegAfter restore;
  testing::set_cached_ffmpeg_path(find_ffmpeg_executable());
  open_database();
  struct Case {
    std::string fixture, name, copy;
  };
  // The extension is carried over as written, so talk.M4A becomes audio.M4A. A name without one is
  // not refused here, as it is by the probe, but is stored as audio.mp4.
  const Case cases[] = {
      {"mono48.wav", "talk.wav", "audio.wav"},   {"tone.mp3", "talk.mp3", "audio.mp3"},
      {"tone.flac", "talk.flac", "audio.flac"},  {"tone.ogg", "talk.ogg", "audio.ogg"},
      {"tone.m4a", "talk.M4A", "audio.M4A"},     {"tone.webm", "talk.webm", "audio.webm"},
      {"tone.m4a", "talk", "audio.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's events, so the list cannot be judged by an earlier run's ending.
    clear_events();
    import(source(c.fixture, c.name), c.name);
    auto all = events();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.back().first, "import-complete") << all.back().second;
    EXPECT_NEAR(payload_object(all.back()).find("duration_seconds")->as_f64(), 1.0, 0.06);
    auto made = folders();
    // Folders of earlier cases are still there. The underscore after the title matters: the title
    // "talk" must not match the folder made for "talk.wav".
    auto folder = std::find_if(made.begin(), made.end(),
                               [&](const fs::path& f) { return f.filename().native().starts_with(c.name + "_"); });
    ASSERT_NE(folder, made.end());
    EXPECT_TRUE(fs::is_regular_file(*folder / c.copy));
    EXPECT_EQ(json::parse(quorvel::testing::read_bytes(*folder / "metadata.json"))->as_object().find("audio_file")
                  ->as_string(),
              c.copy);
  }
  // Seven cases, seven rows: none of the imports replaced the row of another.
  EXPECT_EQ(meeting_rows().size(), std::size(cases));
}

// The failures share one recordings folder, so the folder counts build up: none after the missing
// source, then one, two and three. A failed import leaves its folder in place, unlike a cancelled
// one.
TEST_F(ImportTest, FailuresEndInImportErrorAndKeepTheCopy) {
  // Bad sources live in a root of their own, apart from the fixture's database and recordings.
  quorvel::testing::TempDir other("import-bad");
  std::ofstream(other / "broken.wav") << "this is not audio";
  log::ScopedCapture logs;

  // Missing source: nothing made, no progress.
  import(other / "gone.wav");
  EXPECT_EQ(events(), (Events{import_error("Source file not found: " + (other / "gone.wav").native())}));
  EXPECT_TRUE(folders().empty());
  // The task logs its failure after the closing event and the flag.
  EXPECT_TRUE(wait_until([&] { return logs->contains("Import failed: Source file not found: " + (other / "gone.wav").native()); }))
      << logs->text();

  // No database yet: the copy stays, no row can be written.
  clear_events();
  const fs::path wav = source("mono48.wav", "early.wav");
  import(wav, "Early");
  // The missing database is noticed at the saving stage, after the copy, the decode and the
  // warning, so those events come as in a good run.
  EXPECT_EQ(events(), concat({{kCopying5, kCopying15, kDecoding40}, decoding_reports(wav),
                              {kWarning, progress("saving", 85, "Creating meeting..."),
                               import_error("App state not available")}}));
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(folders()[0] / "audio.wav"));
  // metadata.json is not yet written when the missing database ends the run, so the folder holds
  // the audio without it.
  EXPECT_FALSE(fs::exists(folders()[0] / "metadata.json"));

  // Undecodable: the decoder's own text after the copy; folder and copy stay.
  open_database();
  clear_events();
  import(other / "broken.wav", "Broken");
  auto all = events();
  // Three stages and the error: the decoder gives up on this text before it reports any progress.
  ASSERT_EQ(all.size(), 4u) << ::testing::PrintToString(all);
  EXPECT_EQ(Events(all.begin(), all.begin() + 3), (Events{kCopying5, kCopying15, kDecoding40}));
  const std::string error = payload_object(all[3]).find("error")->as_string();
  EXPECT_EQ(all[3].first, "import-error");
  // Decoding the source directly gives the same words, so the import passes the decoder's error on
  // without adding to it.
  EXPECT_EQ(decode_audio_file(other / "broken.wav").error(), error);
  const auto made = folders();
  ASSERT_EQ(made.size(), 2u);
  auto broken = std::find_if(made.begin(), made.end(),
                             [](const fs::path& f) { return f.filename().native().starts_with("Broken_"); });
  ASSERT_NE(broken, made.end());
  EXPECT_EQ(quorvel::testing::read_bytes(*broken / "audio.wav"), "this is not audio");
  EXPECT_TRUE(meeting_rows().empty());

  // A source that exists but cannot be copied: the folder stays, empty.
  clear_events();
  // A directory passes the test that the source exists, so the failure comes from the copy itself.
  fs::create_directories(other / "folder.wav");
  import(other / "folder.wav", "Folder");
  // Two copying stages and the error; the decoding stage is not announced when the copy has
  // failed.
  ASSERT_EQ(events().size(), 3u) << ::testing::PrintToString(events());
  EXPECT_EQ(events()[1], kCopying15);
  const std::string copy_error = payload_object(events()[2]).find("error")->as_string();
  EXPECT_TRUE(copy_error.starts_with("Failed to copy audio file: ")) << copy_error;
  EXPECT_TRUE(copy_error.ends_with(")")) << copy_error;  // the system's "(os error N)"
  EXPECT_EQ(folders().size(), 3u);
  EXPECT_TRUE(meeting_rows().empty());
}

TEST_F(ImportTest, CancelPointsStopTheRunAndRemoveOnlyItsFolder) {
  open_database();
  const fs::path wav = source("mono48.wav", "call.wav");
  // A meeting of the same title made just before: it must survive every
  // cancelled run.
  import(wav, "Standup");
  ASSERT_EQ(folders().size(), 1u);
  const fs::path kept = folders()[0];
  // Kept as bytes, so that a cancelled run writing into the older folder would show, not just one
  // deleting it.
  const std::string kept_metadata = quorvel::testing::read_bytes(kept / "metadata.json");

  // The command must accept the request, which it does while an import is running. Calling it from
  // a hook or a listener makes sure of that.
  auto cancel = [] { EXPECT_TRUE(cancel_import_command()); };
  struct Case {
    std::string name;
    std::function<void(ImportSettings&)> arm;
    std::string listen_to;  // cancel from this event's listener, once
    Events expected;
  };
  // One case for each point at which a request is noticed: after the first event, after the copy
  // and after the decode. In all three the next stage is missing from the expected events and the
  // error closes the list.
  const Case cases[] = {
      {"before the folder", {}, "import-progress", {kCopying5, import_error("Import cancelled")}},
      {"during the copy",
       [&](ImportSettings& s) { s.after_copy = cancel; },
       "",
       {kCopying5, kCopying15, import_error("Import cancelled")}},
      {"during the decode",
       [&](ImportSettings& s) { s.after_decode = cancel; },
       "",
       concat({{kCopying5, kCopying15, kDecoding40}, decoding_reports(wav), {import_error("Import cancelled")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_events();
    ImportSettings s = settings();
    // The first case has no hook, and calling an empty std::function would throw.
    if (c.arm) c.arm(s);
    std::optional<framework::ListenerId> listener;
    if (!c.listen_to.empty()) {
      // Held by a shared pointer because a once_flag cannot be copied, while the callable stored
      // for a listener must be.
      auto once = std::make_shared<std::once_flag>();
      listener = app().listen(c.listen_to, [once, cancel](const std::string&) { std::call_once(*once, cancel); });
    }
    import(wav, "Standup", s);
    // Left in place, the listener would go on answering the import-progress events of later runs.
    if (listener) app().unlisten(*listener);
    EXPECT_EQ(events(), c.expected);
    // The cancelled run's own folder is gone, and the older one with the same title is still
    // there.
    EXPECT_EQ(folders(), std::vector<fs::path>{kept});
    EXPECT_EQ(quorvel::testing::read_bytes(kept / "metadata.json"), kept_metadata);
    EXPECT_TRUE(fs::is_regular_file(kept / "audio.wav"));
  }

  // After the last point a request changes nothing; the next run clears it.
  clear_events();
  // The warning is sent after the decode, past the last point at which a request is looked at. The
  // command still accepts it, yet the import completes.
  auto listener = app().listen("import-warning", [cancel](const std::string&) { cancel(); });
  import(wav, "Standup");
  app().unlisten(listener);
  EXPECT_EQ(events().back().first, "import-complete");
  EXPECT_TRUE(import_state().cancel_requested.load());
  clear_events();
  import(wav, "Standup");
  EXPECT_EQ(events().back().first, "import-complete");
  // The request left over from the run before did not cancel this one, so a run clears it when it
  // begins.
  EXPECT_FALSE(import_state().cancel_requested.load());

  // Three completed imports of one title in one minute (or across one): three folders.
  EXPECT_EQ(folders().size(), 3u);
  EXPECT_EQ(meeting_rows().size(), 3u);
}

TEST_F(ImportTest, OnlyOneImportRuns) {
  open_database();
  const fs::path wav = source("mono48.wav", "one.wav");
  // The first run is held inside its copy until released.
  std::mutex m;
  std::condition_variable cv;
  bool copying = false, release = false;
  ImportSettings held = settings();
  // Blocks the run's worker inside the hook, which keeps the import in progress for as long as the
  // test needs. The wait ends after 30 seconds at the latest, so a failed test does not hang.
  held.after_copy = [&] {
    std::unique_lock lock(m);
    copying = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return release; });
  };
  auto started = start_import_audio(app(), wav.native(), "First", held);
  ASSERT_TRUE(started);
  {
    std::unique_lock lock(m);
    // Goes on once the worker has reached the hook, so the checks below meet an import that is
    // surely under way.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return copying; }));
  }
  EXPECT_TRUE(is_import_in_progress_command());
  auto second = start_import_audio(app(), wav.native(), "Second", settings());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Import already in progress");
  // A start that got past that test loses at the run's own start: no event,
  // and the flag stays with the running import.
  const std::size_t before = events().size();
  // Calls the run directly and so skips the test made by the start command, as the slower of two
  // simultaneous starts would.
  auto lost = run_audio_import(app(), wav.native(), "Third", settings());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "Import already in progress");
  // An import-error here would look to a listener like the end of the first import, which is still
  // running.
  EXPECT_EQ(events().size(), before);
  EXPECT_TRUE(is_import_in_progress_command());
  {
    // Set under the lock, so the change cannot fall between the worker's test of the flag and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return closings() == 1; }));
  ASSERT_TRUE(wait_until([] { return !import_state().in_progress.load(); }));
  EXPECT_EQ(events().back().first, "import-complete");
  // The closing event belongs to the import that was held; the refused titles left no trace.
  EXPECT_EQ(payload_object(events().back()).find("title")->as_string(), "First");
  EXPECT_EQ(folders().size(), 1u);
}

// An import that cannot start (no thread to run it on) would send no event
// at all, so the start answers why instead of that it started.
TEST_F(ImportTest, AnImportThatCannotStartIsTheStartsError) {
  open_database();
  const fs::path wav = source("mono48.wav", "unstarted.wav");
  // Needs some value because it is declared outside the block; the call inside replaces it.
  Result<ImportStartedReply> started = Err("not called");
  {
    // While this object lives no further worker thread can be had. The block ends before the
    // checks, so they and the fixture's cleanup run under normal conditions.
    quorvel::testing::FullRuntime full;
    started = start_import_audio(app(), wav.native(), "Unstarted", settings());
  }
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("cannot start a worker thread: ")) << started.error();
  // A flag left set by the failed start would refuse the imports of later tests, as no run exists
  // that could clear it.
  EXPECT_FALSE(import_state().in_progress.load());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(folders().empty());
}

TEST_F(ImportTest, RacingStartsRunOneImport) {
  open_database();
  const fs::path wav = source("mono48.wav", "race.wav");
  log::ScopedCapture logs;
  // Both slots exist before the threads start and each thread writes its own, so no lock is
  // needed. They are read after the join.
  std::vector<Result<ImportStartedReply>> replies(2, Err(""));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself and then spins until both are there, which brings the two starts
      // as close together as possible.
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      replies[i] = start_import_audio(app(), wav.native(), "Race", settings());
    });
  }
  for (auto& t : threads) t.join();
  // Either count is right. Both calls may pass the early test before one run has taken the flag;
  // then both answer that they started and one loses later.
  int started = 0;
  for (const auto& reply : replies) {
    if (reply) ++started;
    else EXPECT_EQ(reply.error(), "Import already in progress");
  }
  ASSERT_GE(started, 1);
  ASSERT_TRUE(wait_until([&] { return closings() == 1; }));
  ASSERT_TRUE(wait_until([] { return !import_state().in_progress.load(); }));
  if (started == 2) {
    // The loser's task ends on its own; only the log tells of it.
    EXPECT_TRUE(wait_until([&] { return logs->contains("Import failed: Import already in progress"); }))
        << logs->text();
  }
  // Gives a second run, if one had wrongly begun, time to send events before they are counted.
  std::this_thread::sleep_for(100ms);
  // The first copying stage is sent once by a run, so its count is the number of imports that
  // really began.
  std::size_t first_stages = 0;
  for (const auto& event : events())
    if (event == kCopying5) ++first_stages;
  EXPECT_EQ(first_stages, 1u);
  EXPECT_EQ(closings(), 1u);
  EXPECT_EQ(events().back().first, "import-complete");
  EXPECT_EQ(folders().size(), 1u);
}

TEST_F(ImportTest, WorkerFailuresAndUnwritableFiles) {
  open_database();
  const fs::path wav = source("mono48.wav", "files.wav");
  log::ScopedCapture logs;

  // A directory where "metadata.json" goes: only warned, still complete.
  ImportSettings blocked = settings();
  blocked.after_decode = [this] {
    // The hook runs when the import's folder already exists but before its metadata is written.
    // The inner folder keeps the blocking directory from being empty.
    for (const auto& folder : folders()) fs::create_directories(folder / "metadata.json" / "x");
  };
  import(wav, "Blocked", blocked);
  const Events all = events();
  EXPECT_EQ(all.back().first, "import-complete");
  // The last four events are the three saving stages and import-complete, so the failed write
  // changed nothing in what the user is shown.
  EXPECT_EQ(Events(all.end() - 4, all.end() - 1), kSaving);
  EXPECT_TRUE(logged(logs, "Failed to write metadata.json: Is a directory (os error 21)"));
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(folders()[0] / "transcripts.json"));
  EXPECT_EQ(meeting_rows().size(), 1u);

  // A worker whose work ends abnormally.
  struct Case {
    std::string name;
    std::function<void(ImportSettings&)> arm;
    std::string prefix;
  };
  // The exception is thrown on the worker. It must come back as the import's error, with a prefix
  // that names the step, and not end the process.
  const Case cases[] = {
      {"copy", [](ImportSettings& s) { s.after_copy = [] { throw std::runtime_error("disk gone"); }; },
       "Copy task join error: "},
      {"decode", [](ImportSettings& s) { s.after_decode = [] { throw std::runtime_error("disk gone"); }; },
       "Decode task join error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_events();
    ImportSettings s = settings();
    c.arm(s);
    import(wav, c.name, s);
    ASSERT_EQ(events().back().first, "import-error");
    const std::string error = payload_object(events().back()).find("error")->as_string();
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    EXPECT_NE(error.find("disk gone"), std::string::npos) << error;
  }
  // The one row is from the blocked import above; the two broken runs added none.
  EXPECT_EQ(meeting_rows().size(), 1u);
}

TEST_F(ImportTest, CommandsThroughTheTable) {
  EXPECT_EQ(harness_.call("is_import_in_progress_command"), shell::testing::ok("false"));
  // Cleared first because the state is shared by the process and an earlier test may have left a
  // request behind. A refused cancel must then leave it unset.
  import_state().cancel_requested.store(false);
  EXPECT_EQ(harness_.call("cancel_import_command"), shell::testing::err("No import in progress"));
  EXPECT_FALSE(import_state().cancel_requested.load());

  // A missing file starts all the same; language, model and provider change
  // nothing, absent, null or text.
  const std::string missing = (root_ / "missing.wav").native();
  // Pieces of JSON put in after the title, which is why the two that are not empty begin with a
  // comma.
  for (const std::string& extra : {std::string(""), std::string(R"(,"language":null,"model":null,"provider":null)"),
                                  std::string(R"(,"language":"de","model":"m","provider":"p")")}) {
    SCOPED_TRACE(extra);
    clear_events();
    const std::size_t before = closings();
    EXPECT_EQ(harness_.call("start_import_audio_command",
                            R"({"sourcePath":")" + missing + R"(","title":"T")" + extra + "}"),
              shell::testing::ok(R"({"message":"Import started"})"));
    ASSERT_TRUE(wait_until([&] { return closings() > before; }));
    // The reply said that the import started; the missing file is reported by event, so a caller
    // has to listen as well as read the reply.
    EXPECT_EQ(events(), (Events{import_error("Source file not found: " + missing)}));
    ASSERT_TRUE(wait_until([] { return !import_state().in_progress.load(); }));
  }
  // Without sourcePath the call itself is refused, unlike a path that leads nowhere.
  EXPECT_FALSE(harness_.call("start_import_audio_command", R"({"title":"T"})").ok);
}

TEST(ValidateAudioFileCommand, AnswersTheProbeOrItsRefusal) {
  shell::testing::DispatchHarness harness;
  quorvel::testing::TempDir dir("validate");
  fs::copy_file(audio_fixture("mono48.wav"), dir / "meeting.wav");
  fs::copy_file(audio_fixture("tone.mp3"), dir / "loud.MP3");
  // Sparse, at and past the limit. FLAC's header states the length and its
  // reader stops there, so the hole is never read.
  fs::copy_file(audio_fixture("tone.flac"), dir / "limit.flac");
  fs::resize_file(dir / "limit.flac", kMaxImportFileBytes);
  fs::copy_file(audio_fixture("mono48.wav"), dir / "over.wav");
  fs::resize_file(dir / "over.wav", kMaxImportFileBytes + 1);
  std::ofstream(dir / "notes.txt") << "x";
  std::ofstream(dir / "notes") << "x";
  const std::string supported = "mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma";
  // Builds the expected reply for a one-second file. The size is read from the disk, which gives
  // the stretched FLAC its full length, holes included.
  auto info = [&](const std::string& name, const std::string& stem, const std::string& format) {
    return shell::testing::ok(quorvel::format(R"({{"path":"{}","filename":"{}","duration_seconds":1.0,"size_bytes":{},)"
                                              R"("format":"{}"}})",
                                              (dir / name).native(), stem, fs::file_size(dir / name), format));
  };
  struct Case {
    std::string name;
    shell::testing::Reply reply;
  };
  // limit.flac and over.wav differ by one byte in size and lie on either side of the limit.
  const Case cases[] = {
      {"meeting.wav", info("meeting.wav", "meeting", "WAV")},
      {"limit.flac", info("limit.flac", "limit", "FLAC")},
      {"over.wav", shell::testing::err("File too large: 20.00GB. Maximum supported size is 20GB")},
      {"gone.txt", shell::testing::err("File does not exist: " + (dir / "gone.txt").native())},
      {"notes.txt", shell::testing::err("Unsupported format: .txt. Supported: " + supported)},
      {"notes", shell::testing::err("Unsupported format: .. Supported: " + supported)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(harness.call("validate_audio_file_command", R"({"path":")" + (dir / c.name).native() + R"("})"),
              c.reply)
        << c.name;
  }
  // Checked in parts, because the length of an MP3 need not come out as exactly 1.0. The name
  // loses its extension and the format is in capitals.
  auto mp3 = harness.call("validate_audio_file_command", R"({"path":")" + (dir / "loud.MP3").native() + R"("})");
  ASSERT_TRUE(mp3.ok) << mp3.body;
  EXPECT_NE(mp3.body.find(R"("filename":"loud")"), std::string::npos);
  EXPECT_NE(mp3.body.find(R"("format":"MP3")"), std::string::npos);
  // A NUL cannot make it look at the file before it.
  EXPECT_EQ(harness.call("validate_audio_file_command",
                         R"({"path":")" + (dir / "meeting.wav").native() + R"(\u0000.txt"})"),
            shell::testing::err("File does not exist: " + (dir / "meeting.wav").native() + std::string(1, '\0') +
                                ".txt"));
}

// Four answers are queued and used in order by four calls: a good file, a closed dialog, a dialog
// that fails and a file of the wrong type.
TEST(SelectAndValidateAudioCommand, PickedCancelledOrFailed) {
  auto dialogs = std::make_shared<platform::ScriptedDialogs>();
  shell::testing::DispatchHarness harness({framework::plugins::dialog_plugin(dialogs)});
  quorvel::testing::TempDir dir("select");
  fs::copy_file(audio_fixture("mono48.wav"), dir / "meeting.wav");
  std::ofstream(dir / "notes.txt") << "x";
  dialogs->push_answer(std::optional<fs::path>(dir / "meeting.wav"));
  dialogs->push_answer(std::optional<fs::path>{});
  dialogs->push_answer(Err("zenity: cannot open display"));
  dialogs->push_answer(std::optional<fs::path>(dir / "notes.txt"));
  log::ScopedCapture logs;

  EXPECT_EQ(harness.call("select_and_validate_audio_command"),
            shell::testing::ok(quorvel::format(
                R"({{"path":"{}","filename":"meeting","duration_seconds":1.0,"size_bytes":{},"format":"WAV"}})",
                (dir / "meeting.wav").native(), fs::file_size(dir / "meeting.wav"))));
  EXPECT_TRUE(logged(logs, "User selected: " + (dir / "meeting.wav").native()));
  // Closing the dialog is a success with null, which a caller can tell from the two errors that
  // follow.
  EXPECT_EQ(harness.call("select_and_validate_audio_command"), shell::testing::ok("null"));
  EXPECT_TRUE(logged(logs, "User cancelled file selection"));
  EXPECT_EQ(harness.call("select_and_validate_audio_command"),
            shell::testing::err("File dialog task failed: zenity: cannot open display"));
  const std::string refusal = "Unsupported format: .txt. Supported: mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma";
  // A picked file goes through the same probe as one named by path, so its refusal reads the same.
  EXPECT_EQ(harness.call("select_and_validate_audio_command"), shell::testing::err(refusal));
  EXPECT_TRUE(logged(logs, "Validation failed: " + refusal));
  EXPECT_TRUE(logged(logs, "Opening file dialog for audio import"));
  // One dialog for each call; neither a failure nor a refused file opens another by itself.
  EXPECT_EQ(dialogs->requests().size(), 4u);
}

}  // namespace
}  // namespace quorvel::audio
