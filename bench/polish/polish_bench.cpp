// Polishing a 10,000-segment meeting with an instant chat double (its replies
// are made beforehand and the time spent in it is not counted), against a
// bare pass that reads the same rows, writes each batch's JSON array and runs
// the 10,000 UPDATEs in one transaction (target: at most 1.5x). Also the
// growth of peak resident memory during one run against the transcript's
// text size (target: at most 3x).
#include <chrono>
#include <malloc.h>

#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "base/format.h"
#include "base/log.h"
#include "database/manager.h"
#include "framework/app.h"
#include "json/json.h"
#include "summary/polish.h"

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

using quorvel::bench::check;
using quorvel::bench::Folder;

constexpr int kSegments = 10'000;
// The INSERT into meetings below spells this id out, so the two must change together.
constexpr const char* kMeeting = "meeting-big";

// Joins 8 to 40 random words with single spaces. Every word starts with an ASCII letter, which the
// fixture relies on when it capitalises the first byte; the accented ones put multi-byte
// characters inside the text.
std::string segment_text(std::mt19937& rng) {
  static const std::vector<std::string> words = {
      "the",  "team",   "agreed", "to",     "ship",  "release", "next",  "week",     "after", "review",
      "halo", "asked",  "about",  "pricing", "we",   "should",  "plan",  "café",     "naïve", "Müller",
      "data", "model",  "notes",  "action", "item",  "owner",   "friday", "tomorow", "fixed", "deploy"};
  std::uniform_int_distribution<int> length(8, 40);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::string text;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += words[pick(rng)];
  }
  return text;
}

// The field name must include its colon. stol skips the blanks after it and stops at the unit, so
// "VmRSS:   12345 kB" gives 12345. Answers -1 when no line matches.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

// Holds the database of one big meeting with the prepared chat replies and updates, shared by both
// benchmarks and the memory reading. The folder is declared before the app and the state, so it is
// destroyed after them and outlives the open database.
struct Fixture {
  struct PolishRow {
    std::string id;
    std::string text;
  };
  Folder folder;
  std::optional<framework::App> app;
  std::shared_ptr<database::AppState> state;
  std::size_t text_bytes = 0;
  std::vector<std::string> replies;                          // per batch, in order
  std::vector<std::pair<std::string, std::string>> updates;  // id, polished

  Fixture() {
    framework::AppConfig config;
    config.identifier = "ai.vindrel.quorvel.bench";
    config.product_name = "Quorvel";
    config.app_data_dir = folder.path();
    config.ipc_port = 0;
    auto built = framework::Builder().build(config);
    check(built.has_value(), "app");
    app.emplace(std::move(*built));
    auto manager = database::DatabaseManager::open(folder.path());
    check(manager.has_value(), "open");
    state = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});

    // The fixed seed repeats the same ids and texts in every run of the same build, so results can
    // be compared.
    std::mt19937 rng(20260713);
    auto conn = pool().acquire();
    check(conn.has_value(), "acquire");
    check((*conn)
              ->execute_batch("INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint) VALUES "
                              "('1', 'ollama', 'llama3', 'large-v3', 'http://127.0.0.1:1');"
                              "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('meeting-big', "
                              "'Big', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')")
              .has_value(),
          "settings");
    std::vector<PolishRow> rows;
    {
      auto tx = (*conn)->begin();
      check(tx.has_value(), "begin");
      for (int i = 0; i < kSegments; ++i) {
        // The index in the last group keeps ids unique even if two random prefixes are equal:
        // segment 255 ends in 0000000000ff.
        std::string id = quorvel::format("transcript-{:08x}-0000-4000-8000-{:012x}", rng(), i);
        std::string text = segment_text(rng);
        text_bytes += text.size();
        // Start times rise by 1.5 s per row, so sorting by them gives back the insertion order:
        // segment 10 starts at 15.0.
        check((*tx)->execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                             "speaker) VALUES (?, ?, ?, '00:00', ?, ?)",
                             id, kMeeting, text, i * 1.5, std::to_string(i % 3 + 1))
                  .has_value(),
              "insert");
        rows.push_back({std::move(id), std::move(text)});
      }
      check(tx->commit().has_value(), "commit");
    }
    // The replies the model would give: every text with its first letter in capitals.
    std::vector<summary::PolishSegmentRow> segments;
    for (const auto& r : rows) segments.push_back({r.id, r.text, "1", std::nullopt});
    // Cut with the function the bare pass uses too. Replies are stored in batch order because the
    // chat double hands them out by call number, without looking at the request.
    for (const auto& batch : summary::cut_polish_batches(segments)) {
      json::Array items;
      for (const auto& s : batch) {
        std::string polished = s.transcript;
        polished[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(polished[0])));
        items.emplace_back(json::Object{{"id", s.id}, {"polished", polished}});
        // The move must come after the text was copied into the JSON item above, or the reply
        // would hold an empty string.
        updates.emplace_back(s.id, std::move(polished));
      }
      replies.push_back(json::to_text(json::Value(std::move(items))));
    }
  }
  const database::Pool& pool() const { return state->db_manager.pool(); }
  void clear() { check(summary::api_clear_polished(app->handle(), state, kMeeting).has_value(), "clear"); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One polish run; answers the seconds spent outside the chat double.
double polish_once() {
  Fixture& f = fixture();
  std::size_t call = 0;
  Clock::duration in_chat{};
  // The lambda captures the call counter and the chat time by reference, so it must not be called
  // after this function returns. More calls than there are batches make at() throw.
  summary::PolishEnvironment env{.keychain = nullptr, .chat = [&](const llm::LlmCompletionRequest&) {
                                   const auto start = Clock::now();
                                   Result<std::string> reply = f.replies.at(call++);
                                   // The copy of the reply falls between the two clock readings,
                                   // so it counts as chat time and is subtracted: a run of 80 ms
                                   // with 5 ms in here answers 75 ms.
                                   in_chat += Clock::now() - start;
                                   return reply;
                                 }};
  const auto start = Clock::now();
  auto result = summary::polish_transcript(f.app->handle(), f.pool(), kMeeting, env);
  const auto total = Clock::now() - start;
  // The doubled braces are format escapes; the expected text is {"count":10000,"polished":true}.
  // The clock was read before this check, so the check is not timed.
  check(result.has_value() && json::to_text(*result) == quorvel::format(R"({{"count":{},"polished":true}})", kSegments),
        "polish");
  return std::chrono::duration<double>(total - in_chat).count();
}

void BM_Polish(benchmark::State& state) {
  for (auto _ : state) {
    // Every run leaves its results in the rows, so they are cleared first. With manual time only
    // the value passed to SetIterationTime counts, which keeps the clearing out of the figure.
    fixture().clear();
    state.SetIterationTime(polish_once());
  }
}

// The same rows, the same batch arrays and the same writes, and nothing else.
void BM_BarePass(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.clear();
    const auto start = Clock::now();
    auto conn = f.pool().acquire();
    check(conn.has_value(), "acquire");
    std::vector<summary::PolishSegmentRow> rows;
    {
      auto stmt = (*conn)->prepare(
          "SELECT id, transcript, speaker, audio_start_time FROM transcripts WHERE meeting_id = ? ORDER BY "
          "audio_start_time ASC");
      check(stmt.has_value() && stmt->bind(std::string_view(kMeeting)).has_value(), "prepare");
      while (stmt->step().value()) {
        auto row = stmt->row();
        rows.push_back({row.get_at<std::string>(0).value(), row.get_at<std::string>(1).value(),
                        row.get_at<std::optional<std::string>>(2).value(), std::nullopt});
      }
    }
    std::size_t bytes = 0;
    // Building and serialising the arrays is the work to be timed. Their sizes are summed and
    // passed to DoNotOptimize so that the compiler has to keep the result.
    for (const auto& batch : summary::cut_polish_batches(rows))
      bytes += json::to_text(json::Value(summary::build_polish_prompt_segments({batch.begin(), batch.end()}))).size();
    benchmark::DoNotOptimize(bytes);
    auto tx = (*conn)->begin();
    check(tx.has_value(), "begin");
    // The polished texts come ready from the fixture, so this pass parses no replies. The commit
    // below is still inside the measured time.
    for (const auto& [id, polished] : f.updates)
      check((*tx)->execute("UPDATE transcripts SET polished = ? WHERE id = ? AND meeting_id = ?", polished, id,
                           std::string_view(kMeeting))
                .has_value(),
            "update");
    check(tx->commit().has_value(), "commit");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

BENCHMARK(BM_Polish)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePass)->UseManualTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public quorvel::bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    // The names must match the registered functions plus the suffix that UseManualTime adds.
    print_ratio("polish of 10,000 segments (own work) / bare pass", "BM_Polish/manual_time", "BM_BarePass/manual_time",
                1.5);
  }
};

// Peak resident growth of one run, from a reset high-water mark.
void print_memory() {
  Fixture& f = fixture();
  f.clear();
  // Freed heap goes back first, so the run cannot hide in pages already resident.
  malloc_trim(0);
  // Writing 5 here makes the kernel reset the peak, VmHWM, to the current resident size. The
  // temporary stream closes at the end of the statement, so the reset is done before the next
  // reading.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  polish_once();
  const long peak = status_kib("VmHWM:");
  // The kernel reports KiB: going from 40000 to a peak of 44000 is 4,096,000 bytes, which for
  // 2,048,000 bytes of text gives a ratio of 2.0.
  const double growth = static_cast<double>(peak - before) * 1024;
  const double ratio = growth / static_cast<double>(f.text_bytes);
  quorvel::print("{:<66} {:6.3f}  (target at most {:.2f}) {}\n",
                 quorvel::format("peak resident growth / transcript text ({} KiB)", f.text_bytes / 1024), ratio, 3.0,
                 ratio <= 3.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  log::set_max_level(log::Level::Error);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  polish_once();  // warms the page cache and the connection for the memory reading
  // Measured before the benchmarks run, so their many iterations can't change the heap it starts
  // from.
  print_memory();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
