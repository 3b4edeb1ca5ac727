// Reading and writing a long meeting transcript (about 5 MB): our reader
// (to a value, and straight into records), our compact writer, and
// RapidJSON and nlohmann-json on the same document for comparison. The write
// rows reuse an output string reserved up front, so they time the writer and
// not the page faults of a fresh 5 MB buffer.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "../bench_support.h"
#include "base/format.h"
#include "json/json.h"
#include "json/record.h"

namespace {

using namespace quorvel;

struct Segment {
  std::string id;
  std::string text;
  std::string timestamp;
  double audio_start_time = 0;
  double audio_end_time = 0;
  double duration = 0;
  float confidence = 0;
  uint64_t sequence_id = 0;
  bool is_partial = false;
  std::optional<std::string> speaker;
  std::optional<std::string> polished;
};
constexpr auto json_record(json::Tag<Segment>) {
  using T = Segment;
  return json::record("Segment", json::field("id", &T::id), json::field("text", &T::text),
                      json::field("timestamp", &T::timestamp), json::field("audio_start_time", &T::audio_start_time),
                      json::field("audio_end_time", &T::audio_end_time), json::field("duration", &T::duration),
                      json::field("confidence", &T::confidence), json::field("sequence_id", &T::sequence_id),
                      json::field("is_partial", &T::is_partial), json::skip_if_none("speaker", &T::speaker),
                      json::skip_if_none("polished", &T::polished));
}

struct Transcript {
  std::string meeting_id;
  std::string title;
  std::vector<Segment> segments;
};
constexpr auto json_record(json::Tag<Transcript>) {
  using T = Transcript;
  return json::record("Transcript", json::field("meeting_id", &T::meeting_id), json::field("title", &T::title),
                      json::field("segments", &T::segments));
}

Transcript make_transcript(size_t target_bytes) {
  static const char* const words[] = {"the", "budget", "for", "next", "quarter", "we", "should", "review",
                                      "roadmap", "customer", "feedback", "über", "café", "\"quoted\"", "line\\path",
                                      "okay", "so", "action", "item", "deadline", "Friday", "—", "naïve", "résumé"};
  std::mt19937 rng(42);
  Transcript t{"meeting-3f2a9c1e", "Weekly planning", {}};
  size_t bytes = 0;
  double clock = 0;
  for (uint64_t i = 0; bytes < target_bytes; ++i) {
    Segment s;
    s.id = "transcript-" + std::to_string(100000 + i);
    for (int n = 8 + static_cast<int>(rng() % 30); n > 0; --n) {
      if (!s.text.empty()) s.text += ' ';
      s.text += words[rng() % std::size(words)];
    }
    s.timestamp = "14:" + std::to_string(10 + (i / 60) % 50) + ":" + std::to_string(10 + i % 50);
    s.audio_start_time = clock;
    s.duration = 0.5 + (rng() % 8000) / 1000.0;
    s.audio_end_time = clock + s.duration;
    clock = s.audio_end_time + (rng() % 300) / 1000.0;
    s.confidence = 0.5f + static_cast<float>(rng() % 500) / 1000.0f;
    s.sequence_id = i;
    s.is_partial = rng() % 10 == 0;
    if (rng() % 3) s.speaker = "Speaker " + std::to_string(rng() % 4);
    if (rng() % 4 == 0) s.polished = s.text;
    bytes += s.text.size() * (s.polished ? 2 : 1) + 200;
    t.segments.push_back(std::move(s));
  }
  return t;
}

const std::string& document() {
  static const std::string text = json::to_text(make_transcript(5 << 20));
  return text;
}

void BM_OurParseToValue(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OurDecodeRecords(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto t = json::from_text<Transcript>(text);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Room for the written text, touched once so its pages are mapped before
// the first timed write.
std::string reserved_output() {
  std::string out(document().size() * 2, ' ');
  out.clear();
  return out;
}

void BM_OurWriteRecordsCompact(benchmark::State& state) {
  const std::string& text = document();
  Transcript t = *json::from_text<Transcript>(text);
  std::string out = reserved_output();
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    json::write(w, t);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OurWriteValueCompact(benchmark::State& state) {
  const std::string& text = document();
  json::Value v = *json::parse(text);
  std::string out = reserved_output();
  for (auto _ : state) {
    out.clear();
    json::Writer(out).value(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// RapidJSON's default parse into its document (its own pool allocator,
// strings copied), the usual way it is used.
void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("RapidJSON refused the document");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same with the checks our reader always makes: UTF-8 validation and
// correctly rounded numbers.
void BM_RapidJsonParseStrict(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("RapidJSON refused the document");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RapidJsonWrite(benchmark::State& state) {
  const std::string& text = document();
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  rapidjson::StringBuffer out;
  out.Reserve(text.size() * 2);
  for (auto _ : state) {
    out.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    d.Accept(w);
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
  const std::string& text = document();
  auto j = nlohmann::json::parse(text);
  std::string out = reserved_output();
  for (auto _ : state) {
    out.clear();
    nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char>(out), ' ');
    writer.dump(j, false, false, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The rows that are compared run several repetitions, interleaved, and the
// speed is taken per pair of repetitions (see the reporter).
constexpr int kRepetitions = 5;
BENCHMARK(BM_OurParseToValue)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_OurDecodeRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurWriteRecordsCompact)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_OurWriteValueCompact)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_RapidJsonParseStrict)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_RapidJsonWrite)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// After the table: our parse and our writers as a fraction of RapidJSON's
// speed, the median over pairs of repetitions that ran under the same load.
// Each runs on one thread, so their CPU times are the work each did, which a
// busy machine skews less than wall time.
class Reporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    speed("JSON parse to Value, speed relative to RapidJSON (default parse)", "BM_RapidJsonParse",
          "BM_OurParseToValue", 0.6);
    speed("JSON parse to Value, speed relative to RapidJSON (UTF-8 checked, exact numbers)",
          "BM_RapidJsonParseStrict", "BM_OurParseToValue", 0.6);
    speed("JSON write of a Value, compact, speed relative to RapidJSON's Writer", "BM_RapidJsonWrite",
          "BM_OurWriteValueCompact", 1.0);
    speed("JSON write of records, compact, speed relative to RapidJSON's Writer", "BM_RapidJsonWrite",
          "BM_OurWriteRecordsCompact", 1.0);
  }

 private:
  void speed(std::string_view label, const std::string& theirs, const std::string& ours, double target) const {
    const auto ratios = paired_ratios(theirs, ours, true);
    if (ratios.empty()) return;
    const double x = median(ratios);
    quorvel::print("{:<82} {:5.2f}x (CPU time; pairs {:.2f} to {:.2f}; target at least {:.2f}x) {}\n", label, x,
                   ratios.front(), ratios.back(), target, x >= target ? "met" : "MISSED");
  }
};

}  // namespace

int main(int argc, char** argv) {
  quorvel::bench::initialize_interleaved(argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
