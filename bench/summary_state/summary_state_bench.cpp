// The state around a summary job on realistic input:
//  - detect_summary_language over 10,000 transcript segments through the
//    CLD2 adapter, against bare CLD2 on the same texts (target <= 1.2x);
//  - the fingerprint of a 3-hour transcript (target >= 400 MB/s);
//  - write_meeting_metadata_value on a 10 KB "metadata.json", against
//    write_file_atomically of the same bytes (target <= 2x), and against the
//    same read, change and flushed rewrite done with nlohmann::json and the
//    system calls alone.
#include <cstdio>  // the CLD2 header uses FILE without including it

#include <cld2/public/compact_lang_det.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "../bench_support.h"
#include "json/json.h"
#include "platform/atomic_file.h"
#include "summary/cache.h"
#include "summary/language.h"
#include "summary/language_detection.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr int kSegments = 10'000;
constexpr std::size_t kTranscriptBytes = 200'000;

// Meeting-like segments in three languages, some too short to vote.
const std::vector<std::string>& segments() {
  static const std::vector<std::string> texts = [] {
    const std::vector<std::vector<const char*>> words = {
        {"the", "budget", "we", "should", "review", "timeline", "before", "Friday", "and", "customer", "feedback",
         "was", "positive", "about", "release", "plan", "team", "next"},
        {"wir", "sollten", "das", "Budget", "vor", "Freitag", "prüfen", "und", "die", "Rückmeldung", "der", "Kunden",
         "war", "positiv", "über", "den", "Zeitplan", "nächste"},
        {"nous", "devons", "revoir", "le", "budget", "avant", "vendredi", "et", "les", "retours", "des", "clients",
         "étaient", "positifs", "sur", "le", "calendrier", "prochain"},
    };
    std::mt19937 random(5);
    std::vector<std::string> out;
    for (int i = 0; i < kSegments; ++i) {
      const auto& language = words[i % 10 < 6 ? 0 : (i % 10 < 8 ? 1 : 2)];
      std::string text;
      const int n = 2 + static_cast<int>(random() % 20);
      for (int w = 0; w < n; ++w) {
        if (w) text += ' ';
        text += language[random() % language.size()];
      }
      out.push_back(text + ".");
    }
    return out;
  }();
  return texts;
}

void BM_DetectSummaryLanguage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(summary::detect_summary_language(segments()));
}
BENCHMARK(BM_DetectSummaryLanguage)->Unit(benchmark::kMillisecond);

// CLD2 alone on every text the vote hands to it.
void BM_BareCld2(benchmark::State& state) {
  std::vector<std::string> examined;
  for (const auto& text : segments()) {
    if (summary::count_letters(text) >= summary::kMinDetectionLetters) examined.push_back(text);
  }
  for (auto _ : state) {
    for (const auto& text : examined) {
      CLD2::Language top3[3];
      int percent3[3];
      int bytes = 0;
      bool reliable = false;
      benchmark::DoNotOptimize(CLD2::DetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top3,
                                                           percent3, &bytes, &reliable));
    }
  }
}
BENCHMARK(BM_BareCld2)->Unit(benchmark::kMillisecond);

void BM_TranscriptFingerprint(benchmark::State& state) {
  std::string transcript;
  while (transcript.size() < kTranscriptBytes) transcript += segments()[transcript.size() % kSegments] + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(summary::text_fingerprint(transcript));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transcript.size()));
}
BENCHMARK(BM_TranscriptFingerprint)->Unit(benchmark::kMicrosecond);

// A 10 KB metadata file, as sorted pretty text.
std::string metadata_text() {
  json::Object root{{"audio_file", "audio.mp4"}, {"created_at", "2026-12-15T10:00:00.000000+00:00"},
                    {"sample_rate", 48000},      {"status", "completed"},
                    {"summary_language", "fr"}};
  for (int i = 0; std::string(json::to_pretty_text(json::Value(root))).size() < 10'000; ++i) {
    root.insert_or_assign(quorvel::format("note_{:03}", i),
                          quorvel::format("device change {} at {} seconds", i, i * 7));
  }
  return json::to_pretty_text(json::Value(std::move(root)));
}

void BM_WriteMeetingMetadataValue(benchmark::State& state) {
  bench::Folder folder;
  std::ofstream(folder.path() / "metadata.json") << metadata_text();
  const char* codes[] = {"fr", "de"};
  int i = 0;
  for (auto _ : state) {
    bench::check(summary::write_meeting_metadata_value(folder.path(), "summary_language", codes[i++ % 2]).has_value(),
                 "write_meeting_metadata_value");
  }
}
BENCHMARK(BM_WriteMeetingMetadataValue)->Unit(benchmark::kMicrosecond);

void BM_WriteFileAtomically(benchmark::State& state) {
  bench::Folder folder;
  const std::string text = metadata_text();
  for (auto _ : state) {
    bench::check(platform::write_file_atomically(folder.path() / "metadata.json", text).has_value(),
                 "write_file_atomically");
  }
}
BENCHMARK(BM_WriteFileAtomically)->Unit(benchmark::kMicrosecond);

// Read the file, set the key, write the pretty text to a temporary file,
// flush it and rename it over the file, as the command does.
void BM_BareMetadataRewrite(benchmark::State& state) {
  bench::Folder folder;
  const std::string path = (folder.path() / "metadata.json").string();
  const std::string temp = (folder.path() / ".metadata.json.bare.tmp").string();
  std::ofstream(path) << metadata_text();
  const char* codes[] = {"fr", "de"};
  int i = 0;
  for (auto _ : state) {
    std::string text;
    {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[16384];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    }
    nlohmann::json root = nlohmann::json::parse(text);
    root["summary_language"] = codes[i++ % 2];
    const std::string out = root.dump(2);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bench::check(fd >= 0 && ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
                     ::fsync(fd) == 0 && ::close(fd) == 0 && ::rename(temp.c_str(), path.c_str()) == 0,
                 "bare rewrite");
  }
}
BENCHMARK(BM_BareMetadataRewrite)->Unit(benchmark::kMicrosecond);

class Reporter : public bench::TimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (auto bytes = run.counters.find("bytes_per_second"); bytes != run.counters.end()) {
        rates_[run.benchmark_name()] = bytes->second.value / 1e6;
      }
    }
    TimesReporter::ReportRuns(runs);
  }
  void Finalize() override {
    TimesReporter::Finalize();
    print_ratio("detect_summary_language / bare CLD2 (10,000 segments)", "BM_DetectSummaryLanguage", "BM_BareCld2",
                1.2);
    if (auto rate = rates_.find("BM_TranscriptFingerprint"); rate != rates_.end()) {
      quorvel::print("{:<66} {:6.0f}  (target at least 400 MB/s) {}\n", "fingerprint of a 3-hour transcript, MB/s",
                     rate->second, rate->second >= 400 ? "met" : "MISSED");
    }
    print_ratio("write_meeting_metadata_value / write_file_atomically (10 KB)", "BM_WriteMeetingMetadataValue",
                "BM_WriteFileAtomically", 2.0, "BM_BareMetadataRewrite", "nlohmann::json and system calls");
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  log::set_max_level(log::Level::Off);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
