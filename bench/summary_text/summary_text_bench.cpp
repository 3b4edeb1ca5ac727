// The summary text helpers and the template listing on realistic input:
//  - chunking a 3-hour transcript (about 200,000 characters of English, and
//    as many CJK characters) with the processor's sizes for a large and a
//    small model, against a bare pass that decodes the same text to scalars
//    and copies the same byte ranges (targets: >= 200 MB/s, <= 2x bare);
//  - stripping think blocks and a fence from a 1 MB reply (>= 100 MB/s);
//  - listing 200 custom template files, against reading and decoding those
//    files with the JSON engine alone (<= 1.5x); the two take turns
//    repetition by repetition and the ratio is the median over the pairs, as
//    both are mostly system calls whose time moves with the machine's load.
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "../transcripts.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "summary/templates/loader.h"
#include "summary/text_helpers.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr std::size_t kTranscriptChars = 200'000;
constexpr int kTemplateFiles = 200;

const std::string& english_transcript() {
  static const std::string text = bench::english_transcript(kTranscriptChars);
  return text;
}

const std::string& cjk_transcript() {
  static const std::string text = bench::cjk_transcript(kTranscriptChars);
  return text;
}

const std::string& transcript(bool cjk) { return cjk ? cjk_transcript() : english_transcript(); }

void BM_Chunk(benchmark::State& state, bool cjk, uint64_t chunk_tokens) {
  const std::string& text = transcript(cjk);
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto out = summary::chunk_text_by_tokens(text, chunk_tokens, 100);
    chunks = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The floor: decode every character once and copy the same ranges.
void BM_BarePass(benchmark::State& state, bool cjk, uint64_t chunk_tokens) {
  const std::string& text = transcript(cjk);
  const auto ranges = summary::chunk_ranges_by_tokens(text, chunk_tokens, 100);
  for (auto _ : state) {
    std::vector<char32_t> scalars;
    scalars.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) scalars.push_back(unicode::next_char(text, pos));
    std::vector<std::string> copies;
    copies.reserve(ranges.size());
    for (const auto& r : ranges) copies.emplace_back(text.substr(r.begin, r.end - r.begin));
    benchmark::DoNotOptimize(scalars);
    benchmark::DoNotOptimize(copies);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_Chunk, english_32168, false, 32168)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BarePass, english_32168, false, 32168)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Chunk, english_3700, false, 3700)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BarePass, english_3700, false, 3700)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Chunk, cjk_32168, true, 32168)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BarePass, cjk_32168, true, 32168)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Chunk, cjk_3700, true, 3700)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BarePass, cjk_3700, true, 3700)->Unit(benchmark::kMicrosecond);

// A 1 MB reply: a reasoning block, then the report inside a markdown fence.
void BM_StripThinkBlocks(benchmark::State& state) {
  std::string reply = "<think>\n";
  while (reply.size() < 100'000) reply += "The user wants a summary of the budget review; list the owners first. ";
  reply += "</think>\n\n```markdown\n# Budget review\n\n";
  while (reply.size() < (1u << 20) - 4) reply += "- **Owner** Alice: review the timeline before Friday.\n";
  reply += "```\n";
  for (auto _ : state) {
    auto cleaned = summary::strip_think_blocks(reply);
    benchmark::DoNotOptimize(cleaned);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_StripThinkBlocks)->Unit(benchmark::kMicrosecond);

// 200 custom template files in a temporary configuration folder.
class TemplateFolder {
 public:
  TemplateFolder() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / quorvel::format("quorvel-bench-templates-{}-{}", rd(), rd());
    paths_ = platform::FixedPaths::under(root_);
    const fs::path folder = *paths_.config / "templates";
    fs::create_directories(folder);
    for (int i = 0; i < kTemplateFiles; ++i) {
      std::ofstream(folder / quorvel::format("custom_{:03}.json", i))
          << quorvel::format(R"({{"name":"Template {}","description":"Custom notes number {}","sections":[)"
                             R"({{"title":"Summary","instruction":"Summarize the meeting.","format":"paragraph"}},)"
                             R"({{"title":"Actions","instruction":"List actions.","format":"list",)"
                             R"("item_format":"| **Owner** | Task | Due |\n| --- | --- | --- |"}}]}})",
                             i, i);
      files_.push_back(folder / quorvel::format("custom_{:03}.json", i));
    }
  }
  ~TemplateFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const platform::Paths& paths() const { return paths_; }
  const std::vector<fs::path>& files() const { return files_; }

 private:
  fs::path root_;
  platform::FixedPaths paths_;
  std::vector<fs::path> files_;
};

const TemplateFolder& template_folder() {
  static const TemplateFolder folder;
  return folder;
}

void BM_ListTemplates(benchmark::State& state) {
  const auto& folder = template_folder();
  for (auto _ : state) {
    auto listed = summary::list_templates_with(folder.paths());
    if (listed.size() != kTemplateFiles + 2) state.SkipWithError("templates missing");
    benchmark::DoNotOptimize(listed);
  }
}
constexpr int kTemplateRepetitions = 5;
BENCHMARK(BM_ListTemplates)->Repetitions(kTemplateRepetitions)->Unit(benchmark::kMicrosecond);

// The floor: read every file and decode it with the JSON engine.
void BM_ReadAndDecodeFiles(benchmark::State& state) {
  const auto& folder = template_folder();
  for (auto _ : state) {
    std::vector<summary::Template> decoded;
    for (const auto& file : folder.files()) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto t = summary::template_from_json(text.str());
      if (!t) state.SkipWithError("decode failed");
      decoded.push_back(std::move(*t));
    }
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_ReadAndDecodeFiles)->Repetitions(kTemplateRepetitions)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the throughputs and ratios against targets.
class TargetReporter : public bench::TimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (auto bytes = run.counters.find("bytes_per_second"); bytes != run.counters.end()) {
        rates_[run.benchmark_name()] = bytes->second.value / 1e6;
      }
    }
    TimesReporter::ReportRuns(runs);
  }
  void Finalize() override {
    TimesReporter::Finalize();
    for (const char* c : {"english_32168", "english_3700", "cjk_32168", "cjk_3700"}) {
      const std::string chunk = quorvel::format("BM_Chunk/{}", c), bare = quorvel::format("BM_BarePass/{}", c);
      if (!times_.count(chunk) || !times_.count(bare)) continue;
      const double ratio = times_[chunk] / times_[bare];
      quorvel::print("chunk {}: {:.0f} MB/s (target >= 200) {}, {:.2f}x the bare pass (target <= 2.00) {}\n", c,
                     rates_[chunk], verdict(rates_[chunk] >= 200), ratio, verdict(ratio <= 2.0));
    }
    if (rates_.count("BM_StripThinkBlocks")) {
      quorvel::print("strip_think_blocks on 1 MB: {:.0f} MB/s (target >= 100) {}\n", rates_["BM_StripThinkBlocks"],
                     verdict(rates_["BM_StripThinkBlocks"] >= 100));
    }
    if (const auto ratios = paired_ratios("BM_ListTemplates", "BM_ReadAndDecodeFiles"); !ratios.empty()) {
      const double ratio = median(ratios);
      quorvel::print(
          "list_templates over {} files: {:.2f}x reading and decoding them [{:.2f}-{:.2f} over {} pairs, CPU {:.2f}] "
          "(target <= 1.50) {}\n",
          kTemplateFiles, ratio, ratios.front(), ratios.back(), ratios.size(),
          median(paired_ratios("BM_ListTemplates", "BM_ReadAndDecodeFiles", true)), verdict(ratio <= 1.5));
    }
  }

 private:
  static const char* verdict(bool met) { return met ? "met" : "MISSED"; }
  std::map<std::string, double> times_;
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  log::set_max_level(log::Level::Off);
  bench::initialize_interleaved(argc, argv);
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
