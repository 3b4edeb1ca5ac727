/*
 * Converts the cache records to and from JSON values through the json_record field lists beside
 * the types, so a member left out of its list would be neither stored nor read back.
 */
#include "summary/summary_cache_records.h"

namespace quorvel::summary {

json::Value summary_cache_source_to_value(const SummaryCacheSource& source) { return json::to_value(source); }

json::Value english_summary_cache_to_value(const EnglishSummaryCache& cache) { return json::to_value(cache); }

Result<SummaryCacheSource> summary_cache_source_from_value(const json::Value& value) {
  return json::from_value<SummaryCacheSource>(value);
}

Result<EnglishSummaryCache> english_summary_cache_from_value(const json::Value& value) {
  return json::from_value<EnglishSummaryCache>(value);
}

}  // namespace quorvel::summary
