/*
 * Drives a small table of probe commands through a dispatch harness and compares each reply, a
 * result or an error text, with the exact string expected. A row of the table ties a command name
 * to a probe function and to the descriptors that decode its parameters, and the probes hand back
 * what they received, so a reply shows the decoded value. The fixture holds the harness as a
 * member, so states registered by one test are not there for the next. The last test leaves the
 * probes aside and checks the names in the program's own table.
 */
#include "shell/dispatcher.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/command_table_rows.h"
#include "shell/dispatch_harness.h"
#include "shell/lib.h"
#include "stt_engine/status_replies.h"

namespace quorvel::shell {
namespace {

using json::Value;
using std::optional;
using std::string;
using quorvel::shell::testing::err;
using quorvel::shell::testing::ok;
using quorvel::shell::testing::Reply;

// State that one test registers before it calls `registered_state`; the reply `7` is this default,
// read through the shared pointer the body was given.
struct Registered {
  int value = 7;
};
// Not passed to manage() by the tests here, so a command that asks for it fails while its context
// is decoded and its body does not run.
struct NeverRegistered {};

// Probe bodies answer what they were given, so a test sees the decoding.
Status save_transcript(string, string) { return {}; }
// Returns the full unsigned range, so 4294967295 would come back changed if the number passed
// through a signed 32-bit type on its way.
std::uint32_t sample_rate(string, std::uint32_t rate) { return rate; }
// Answers in parameter order, so a mix-up of limit and offset shows in the reply.
Value transcripts_page(string id, std::int64_t limit, std::int64_t offset) { return json::Array{id, limit, offset}; }
// An empty optional becomes a default Value, which is written as null. A missing key and an
// explicit null therefore give the same reply, `[null,null]`.
Value devices(framework::AppHandle, optional<string> mic, optional<string> sys) {
  return json::Array{mic ? Value(*mic) : Value(), sys ? Value(*sys) : Value()};
}
// The temperature is narrowed to float and widened again for the reply: 0.7 comes back as
// 0.699999988079071, the nearest float, and an integer 1 comes back as 1.0.
Value openai_config(optional<std::int32_t> max_tokens, optional<float> temperature) {
  return json::Array{max_tokens ? Value(*max_tokens) : Value(), temperature ? Value(*temperature) : Value()};
}
bool consent(string, bool acknowledged) { return acknowledged; }
// Answers a text when there is no value, so that an absent `force` can be told from a given
// `false`.
Value recover(string, optional<bool> force) { return force ? Value(*force) : Value("not given"); }
std::vector<string> hints(std::vector<string> h) { return h; }
// Only counts: the elements stay undecoded Values, so a list of mixed kinds such as `[1,"a",null]`
// is accepted and gives 3.
std::size_t participants(string, std::vector<Value> p) { return p.size(); }
// A required Value takes null as a value like any other; only a missing key is an error. The
// optional form below turns null into "no value" instead, while an empty list still counts as
// given.
Value names(string, Value n) { return n; }
Value attendees(string, optional<Value> a) { return a ? *a : Value("not given"); }
stt_engine::TranscriptionStatus status_echo(stt_engine::TranscriptionStatus s) { return s; }
// No expected reply contains "ran", so a dispatcher that called this body in spite of the missing
// state would fail the test.
Result<string> meetings(std::shared_ptr<NeverRegistered>, optional<string>) { return string("ran"); }
int registered(std::shared_ptr<Registered> s) { return s->value; }
void nothing() {}
Result<int> failing() { return Err("Failed to do it: cause"); }

// A subsystem's view of a shared slot: its lock and its value.
struct Counter {
  int n = 0;
};
using CounterSlot = Slot<Counter, std::mutex>;
struct WrappedCounterSlot {
  Slot<Counter, std::mutex> slot;
};
// Holds references only and owns nothing, so it must not outlive the slot it was made from.
// Because `value` refers to the slot's own pointer, assigning to it fills the registered slot.
struct CounterRef {
  std::mutex& mutex;
  std::shared_ptr<Counter>& value;
};
// Takes the slot's lock before it looks at the pointer and keeps it until the new count is read,
// so two calls can neither both create the counter nor return the same number. On an unfilled slot
// the first call creates a Counter at 0 and answers 1.
int bump(CounterRef slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.value) slot.value = std::make_shared<Counter>();
  return ++slot.value->n;
}

constexpr RunMode Sync = RunMode::Sync;
constexpr RunMode Task = RunMode::Task;

// After the name, the run mode and the function come the descriptors, one for each parameter and
// in parameter order; that is also the order in which failures are reported. Arg names the JSON
// key it reads, while the name given to a state descriptor appears only in the error for a state
// that is not managed. Both `bump` rows share one body and differ in the registered type that
// supplies the CounterRef.
constexpr std::array kTable = {
    command<"save_transcript", Task, &save_transcript, Arg<string, "filePath">, Arg<string, "content">>(),
    command<"recover_audio_from_checkpoints", Task, &sample_rate, Arg<string, "meetingFolder">,
            Arg<std::uint32_t, "sampleRate">>(),
    command<"api_get_meeting_transcripts", Task, &transcripts_page, Arg<string, "meetingId">,
            Arg<std::int64_t, "limit">, Arg<std::int64_t, "offset">>(),
    command<"start_recording_with_devices", Task, &devices, AppCtx, Arg<optional<string>, "micDeviceName">,
            Arg<optional<string>, "systemDeviceName">>(),
    command<"api_save_custom_openai_config", Task, &openai_config, Arg<optional<std::int32_t>, "maxTokens">,
            Arg<optional<float>, "temperature">>(),
    command<"api_set_meeting_consent", Sync, &consent, Arg<string, "meetingId">, Arg<bool, "acknowledged">>(),
    command<"api_recover_transcript", Task, &recover, Arg<string, "meetingId">, Arg<optional<bool>, "force">>(),
    command<"set_stt_language_preferences", Task, &hints, Arg<std::vector<string>, "languageHints">>(),
    command<"vorlis_sync_save_participant_emails", Task, &participants, Arg<string, "meetingId">,
            Arg<std::vector<Value>, "participants">>(),
    command<"api_save_speaker_names", Task, &names, Arg<string, "meetingId">, Arg<Value, "names">>(),
    command<"vorlis_sync_enqueue_meeting", Task, &attendees, Arg<string, "meetingId">,
            Arg<optional<Value>, "attendees">>(),
    command<"status_echo", Task, &status_echo, Arg<stt_engine::TranscriptionStatus, "status">>(),
    command<"api_get_meetings", Task, &meetings, StateOf<NeverRegistered, "state">,
            Arg<optional<string>, "authToken">>(),
    command<"registered_state", Task, &registered, StateOf<Registered, "managerState">>(),
    command<"nothing", Task, &nothing>(),
    command<"failing", Sync, &failing>(),
    command<"bump", Task, &bump, SlotRefOf<CounterSlot, "managerState", CounterRef>>(),
    command<"bump_wrapped", Task, &bump, SlotRefOf<WrappedCounterSlot, "state", CounterRef>>(),
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The default payload is an object without keys, enough for commands that need no JSON argument.
  // With `bytes` set, the payload is passed as raw bytes and not as JSON text.
  Reply call(const string& name, string payload = "{}", bool bytes = false) {
    return harness.call(kTable, name, std::move(payload), bytes);
  }
  testing::DispatchHarness harness;
};

// One call and its exact reply; the same shape serves both the successes and the failures.
struct Case {
  const char* command;
  const char* payload;
  Reply expected;
};

TEST_F(DispatcherTest, DecodesEveryArgumentForm) {
  // Covers both ends of the integer ranges, null against missing keys, and keys no descriptor asks
  // for, which are ignored. A status given as an array is read by position, `[3,true,9]`, yet is
  // answered as an object with field names. The device names need the `R"j(` delimiter, because
  // the `)"` after "input" would end a plain raw string.
  const Case cases[] = {
      {"save_transcript", R"({"filePath":"/tmp/x","content":"hi","extra":1})", ok("null")},
      {"recover_audio_from_checkpoints", R"({"meetingFolder":"m","sampleRate":48000})", ok("48000")},
      {"recover_audio_from_checkpoints", R"({"meetingFolder":"m","sampleRate":4294967295})", ok("4294967295")},
      {"api_get_meeting_transcripts", R"({"meetingId":"a","limit":-9223372036854775808,"offset":9223372036854775807})",
       ok(R"(["a",-9223372036854775808,9223372036854775807])")},
      {"start_recording_with_devices", R"({"micDeviceName":null})", ok("[null,null]")},
      {"start_recording_with_devices", R"({})", ok("[null,null]")},
      {"start_recording_with_devices", R"j({"micDeviceName":"Mic (input)","systemDeviceName":"Out (output)"})j",
       ok(R"j(["Mic (input)","Out (output)"])j")},
      {"api_save_custom_openai_config", R"({"maxTokens":-2147483648,"temperature":0.7})",
       ok("[-2147483648,0.699999988079071]")},
      {"api_save_custom_openai_config", R"({"maxTokens":null,"temperature":1})", ok("[null,1.0]")},
      {"api_set_meeting_consent", R"({"meetingId":"m","acknowledged":true})", ok("true")},
      {"api_recover_transcript", R"({"meetingId":"m","force":null})", ok(R"("not given")")},
      {"api_recover_transcript", R"({"meetingId":"m","force":false})", ok("false")},
      {"set_stt_language_preferences", R"({"languageHints":["en","de"]})", ok(R"(["en","de"])")},
      {"vorlis_sync_save_participant_emails", R"({"meetingId":"m","participants":[1,"a",null]})", ok("3")},
      {"api_save_speaker_names", R"({"meetingId":"m","names":null})", ok("null")},
      {"api_save_speaker_names", R"({"meetingId":"m","names":{"b":[1],"a":2}})", ok(R"({"a":2,"b":[1]})")},
      {"vorlis_sync_enqueue_meeting", R"({"meetingId":"m","attendees":null})", ok(R"("not given")")},
      {"vorlis_sync_enqueue_meeting", R"({"meetingId":"m","attendees":[]})", ok("[]")},
      {"status_echo", R"({"status":[3,true,9]})", ok(R"({"chunks_in_queue":3,"is_processing":true,"last_activity_ms":9})")},
      {"nothing", R"({"unexpected":[1,2]})", ok("null")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.payload), c.expected) << c.command << " " << c.payload;
}

TEST_F(DispatcherTest, ArgumentFailuresNameTheKeyAndTheCommand) {
  // A number of the right kind that does not fit is an "invalid value", such as 4294967296 for
  // u32, one above the largest; another kind of JSON value is an "invalid type". A bad element
  // inside a list is reported under the key of the whole list, without its index.
  const Case cases[] = {
      {"recover_audio_from_checkpoints", "{}",
       err("invalid args `meetingFolder` for command `recover_audio_from_checkpoints`: command "
           "recover_audio_from_checkpoints missing required key meetingFolder")},
      // Only the first failing argument, in row order, is reported.
      {"save_transcript", R"({"content":5,"filePath":7})",
       err("invalid args `filePath` for command `save_transcript`: invalid type: integer `7`, expected a string")},
      {"save_transcript", R"({"filePath":"f","content":null})",
       err("invalid args `content` for command `save_transcript`: invalid type: null, expected a string")},
      {"recover_audio_from_checkpoints", R"({"meetingFolder":"m","sampleRate":-1})",
       err("invalid args `sampleRate` for command `recover_audio_from_checkpoints`: invalid value: integer `-1`, "
           "expected u32")},
      {"recover_audio_from_checkpoints", R"({"meetingFolder":"m","sampleRate":4294967296})",
       err("invalid args `sampleRate` for command `recover_audio_from_checkpoints`: invalid value: integer "
           "`4294967296`, expected u32")},
      {"api_get_meeting_transcripts", R"({"meetingId":"a","limit":1.5,"offset":0})",
       err("invalid args `limit` for command `api_get_meeting_transcripts`: invalid type: floating point `1.5`, "
           "expected i64")},
      {"api_get_meeting_transcripts", R"({"meetingId":"a","limit":9223372036854775808,"offset":0})",
       err("invalid args `limit` for command `api_get_meeting_transcripts`: invalid value: integer "
           "`9223372036854775808`, expected i64")},
      {"api_save_custom_openai_config", R"({"maxTokens":2147483648})",
       err("invalid args `maxTokens` for command `api_save_custom_openai_config`: invalid value: integer "
           "`2147483648`, expected i32")},
      {"api_set_meeting_consent", R"({"meetingId":"m","acknowledged":null})",
       err("invalid args `acknowledged` for command `api_set_meeting_consent`: invalid type: null, expected a "
           "boolean")},
      {"set_stt_language_preferences", R"({"languageHints":["en",1]})",
       err("invalid args `languageHints` for command `set_stt_language_preferences`: invalid type: integer `1`, "
           "expected a string")},
      {"api_save_speaker_names", R"({"meetingId":"m"})",
       err("invalid args `names` for command `api_save_speaker_names`: command api_save_speaker_names missing "
           "required key names")},
      {"status_echo", R"({"status":{"chunks_in_queue":1}})",
       err("invalid args `status` for command `status_echo`: missing field `is_processing`")},
      // A payload that is not an object has no members.
      {"save_transcript", "[1,2]",
       err("invalid args `filePath` for command `save_transcript`: command save_transcript missing required key "
           "filePath")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.payload), c.expected) << c.command << " " << c.payload;
}

TEST_F(DispatcherTest, BytesPayloadFailsEveryJsonArgumentOptionalToo) {
  // Both device arguments are optional and an empty object would satisfy them, but a bytes payload
  // is an error and not an absent key. The first JSON argument in the row is the one named.
  EXPECT_EQ(call("start_recording_with_devices", "raw", true),
            err("invalid args `micDeviceName` for command `start_recording_with_devices`: command "
                "start_recording_with_devices expected a value for key micDeviceName but the IPC call used a bytes "
                "payload"));
  // A command without arguments ignores the payload, bytes included.
  EXPECT_EQ(call("nothing", "raw", true), ok("null"));
}

TEST_F(DispatcherTest, ContextIsDecodedBeforeTheJsonArguments) {
  const string state_error =
      "state not managed for field `state` on command `api_get_meetings`. You must call `.manage()` before using "
      "this command";
  EXPECT_EQ(call("api_get_meetings", "{}"), err(state_error));
  // The bad argument comes after the missing state, so the state is reported.
  EXPECT_EQ(call("api_get_meetings", R"({"authToken":5})"), err(state_error));
  // The same command is called before and after manage(), so the only thing that changes between
  // error and result is the registration.
  EXPECT_EQ(call("registered_state"), err("state not managed for field `managerState` on command "
                                          "`registered_state`. You must call `.manage()` before using this command"));
  harness.handle().manage(Registered{});
  EXPECT_EQ(call("registered_state"), ok("7"));
}

// The body works on the registered slot itself, not on a copy of it.
TEST_F(DispatcherTest, ASlotReachesItsBodyAsTheSubsystemsReference) {
  // The call fails before the body runs, so it leaves no count behind and the first successful
  // call below still answers 1.
  EXPECT_EQ(call("bump"), err("state not managed for field `managerState` on command `bump`. You must call "
                              "`.manage()` before using this command"));
  // The two slots are separate states, told apart by their types. After two calls of `bump` the
  // wrapped slot is still unfilled, so `bump_wrapped` answers 1 and not 3.
  harness.handle().manage(CounterSlot{});
  harness.handle().manage(WrappedCounterSlot{});
  EXPECT_EQ(call("bump"), ok("1"));
  EXPECT_EQ(call("bump"), ok("2"));
  EXPECT_EQ(call("bump_wrapped"), ok("1"));
  // Looks at the registered slot from outside the command: a body that had worked on a copy would
  // have left this pointer null.
  EXPECT_EQ(harness.handle().try_state<CounterSlot>()->inner->value->n, 2);
}

TEST_F(DispatcherTest, BodyErrorsAreAnsweredUnchanged) {
  // The text has no command or argument name added to it, unlike a failure to decode an argument.
  EXPECT_EQ(call("failing"), err("Failed to do it: cause"));
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Near misses of one real name: other case, a space at either end, one character short, one too
  // many, and the empty string. The lookup and the full call must agree on each, and the error
  // repeats the name as given, spaces included.
  for (const char* name : {"Save_transcript", "save_transcript ", " save_transcript", "save_transcrip",
                           "save_transcriptt", "", "SAVE_TRANSCRIPT"}) {
    EXPECT_EQ(find_command(kTable, name), nullptr) << '"' << name << '"';
    EXPECT_EQ(call(name), err(string("Command ") + name + " not found"));
  }
  // Shows that the misses above come from the spelling and not from a lookup that finds nothing at
  // all.
  EXPECT_NE(find_command(kTable, "save_transcript"), nullptr);
}

TEST(CommandTable, NamesAreUniqueSnakeCase) {
  auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (char c : table[i].name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << table[i].name;
    // Starting at i + 1 compares each pair once and never a name with itself.
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].name, table[j].name);
  }
}

}  // namespace
}  // namespace quorvel::shell
