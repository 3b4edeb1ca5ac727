// The text side of one inference run over a 10,000-segment meeting: building
// the lines, fitting them into the 98,800-token budget of a cloud model and
// vetting a reply with 25 decisions and 25 action items, against a bare pass
// that joins the same lines and runs the same 50 substring searches (target:
// at most 2x).
#include <random>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "base/format.h"
#include "base/log.h"
#include "json/value.h"
#include "summary/inference.h"

using namespace quorvel;

namespace {

using quorvel::bench::check;

constexpr int kSegments = 10'000;
constexpr uint64_t kCloudBudget = 98'800;

struct Fixture {
  std::vector<database::TranscriptRow> rows;
  summary::SpeakerNames names = {{"2", "Dana"}};
  std::vector<std::string> quotes;  // from segments inside the kept part
  json::Value reply;

  Fixture() {
    static const std::vector<std::string> words = {
        "the",  "team",  "agreed", "to",      "ship", "release", "next",   "week",   "after",  "review",
        "halo", "asked", "about",  "pricing", "we",   "should",  "plan",   "café",   "naïve",  "Müller",
        "data", "model", "notes",  "action",  "item", "owner",   "friday", "deploy", "budget", "timeline"};
    std::mt19937 rng(20260715);
    std::uniform_int_distribution<int> length(6, 18);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    for (int i = 0; i < kSegments; ++i) {
      database::TranscriptRow row;
      const int n = length(rng);
      for (int w = 0; w < n; ++w) {
        if (w) row.transcript += ' ';
        row.transcript += words[pick(rng)];
      }
      row.speaker = std::to_string(i % 4 + 1);
      rows.push_back(std::move(row));
    }
    // Spread over the first 3,000 segments, which the budget keeps.
    for (int i = 0; i < 50; ++i) quotes.push_back(rows[static_cast<std::size_t>(i) * 60 + 7].transcript);
    json::Array decisions, actions;
    for (int i = 0; i < 50; ++i) {
      json::Array& list = i < 25 ? decisions : actions;
      list.emplace_back(json::Object{{"text", quorvel::format("Item {} agreed in the meeting", i)},
                                     {"evidence_quote", quotes[static_cast<std::size_t>(i)]}});
    }
    reply = json::Object{{"title", "Release planning"},
                         {"meeting_type", "planning"},
                         {"speaker_names", json::Object{{"S1", "Müller"}}},
                         {"decisions", std::move(decisions)},
                         {"action_items", std::move(actions)}};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InferenceText(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto lines = summary::build_transcript_lines(f.rows, f.names);
    auto sent = summary::truncate_transcript_lines(lines.text, kCloudBudget);
    auto doc = summary::normalize_inferred_doc(f.reply, sent.text, lines.speakers, sent.truncated, "openai", "gpt",
                                               std::nullopt);
    check(sent.truncated && doc.decisions.size() == 25 && doc.action_items.size() == 25, "normalise");
    benchmark::DoNotOptimize(doc);
  }
}

// The same lines joined, and the same 50 quotes looked up in them.
void BM_BarePass(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string text;
    for (const auto& row : f.rows) {
      if (!text.empty()) text += '\n';
      text += "S";
      text += *row.speaker;
      text += ": ";
      text += row.transcript;
    }
    std::size_t found = 0;
    for (const auto& quote : f.quotes) found += text.find(quote) != std::string::npos;
    check(found == 50, "bare search");
    benchmark::DoNotOptimize(found);
  }
}

BENCHMARK(BM_InferenceText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePass)->Unit(benchmark::kMillisecond);

class RatioReporter : public quorvel::bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    print_ratio("inference text of 10,000 segments / bare join and 50 searches", "BM_InferenceText",
                "BM_BarePass", 2.0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  log::set_max_level(log::Level::Error);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
