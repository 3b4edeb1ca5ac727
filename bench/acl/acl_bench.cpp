// The check of one plugin invocation against the built-in permission table
// (denied lookup, key lookup, entry match) beside a bare lookup of the same
// key in a sorted array of the table's keys. The table is built once.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "../bench_support.h"
#include "config/app_context.h"

namespace quorvel {
namespace {

const config::AppContext& context() {
  static const config::AppContext c = config::build_app_context().value();
  return c;
}

// Keys spread over the table, as a page's calls would be.
std::vector<std::string> probe_keys() {
  std::vector<std::string> keys;
  const auto& rows = context().permissions->allowed.rows();
  for (std::size_t i = 0; i < rows.size(); i += 7) keys.push_back(rows[i].first);
  return keys;
}

void BM_AclCheck(benchmark::State& state) {
  const framework::PermissionTable& table = *context().permissions;
  const auto keys = probe_keys();
  const framework::Caller caller{true, "main", "main", ""};
  std::size_t i = 0;
  for (auto _ : state) {
    bool allowed = table.allows(keys[i], caller);
    benchmark::DoNotOptimize(allowed);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_AclCheck);

void BM_SortedKeyLookup(benchmark::State& state) {
  std::vector<std::string> sorted;
  for (const auto& row : context().permissions->allowed.rows()) sorted.push_back(row.first);
  std::sort(sorted.begin(), sorted.end());
  bench::check(sorted.size() == 147, "the table's 147 keys");
  const auto keys = probe_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string_view key = keys[i];
    auto at = std::lower_bound(sorted.begin(), sorted.end(), key,
                               [](const std::string& s, std::string_view k) { return s < k; });
    bool found = at != sorted.end() && *at == key;
    benchmark::DoNotOptimize(found);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_SortedKeyLookup);

class Reporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    print_ratio("permission check / bare sorted-array key lookup (147 keys)", "BM_AclCheck", "BM_SortedKeyLookup",
                1.2);
  }
};

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  quorvel::log::set_max_level(quorvel::log::Level::Off);
  benchmark::Initialize(&argc, argv);
  quorvel::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
