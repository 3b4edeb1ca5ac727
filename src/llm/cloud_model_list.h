// The cloud providers' model lists (Groq, OpenAI, Anthropic), one shape for
// all three: a key trimmed of white space, a cache slot per provider, a GET
// with a time limit, and a fixed fallback list whenever the provider's own
// list cannot be had. The commands never fail; each fallback says why in a
// warning. No key is ever logged or kept: a cached list remembers only a
// SHA-256 of the key that fetched it, and is answered for that key alone, so
// a wrong key cannot borrow a right key's list.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "base/unicode.h"
#include "config/provider_addresses.h"
#include "net/http.h"

namespace quorvel::llm {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kModelListFetchTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::seconds kModelListCacheTtl{300};

struct ModelListSettings {
  config::ProviderAddresses addresses = config::provider_addresses();
  // The whole exchange of one list request.
  std::chrono::milliseconds fetch_timeout = kModelListFetchTimeout;
  // A list is answered from the cache while fewer whole seconds than this
  // have passed since it was stored.
  std::chrono::seconds cache_ttl = kModelListCacheTtl;
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

using KeyDigest = std::array<unsigned char, 32>;
KeyDigest key_digest(std::string_view key);

// A process-wide slot holding the last list fetched successfully.
// std::shared_mutex has no poisoned state (a holder that throws releases it
// while unwinding), so a lock failure cannot be answered: there is none.
template <class Entry>
struct ModelListCache {
  struct Slot {
    std::vector<Entry> entries;
    SteadyClock::time_point stored_at;
    KeyDigest key;
  };
  std::shared_mutex mutex;
  std::optional<Slot> slot;
};

// The body of a 2xx reply to `request`, or none once the failure's warning
// ("Failed to fetch ...", "... returned status ...", "Failed to parse ...")
// has been logged under `target` with the provider's `word`.
std::optional<std::string> fetch_model_list_body(std::string_view target, std::string_view word,
                                                 const net::Request& request);

template <class Entry>
struct CloudModelProvider {
  std::string_view target;  // log target
  std::string_view word;    // "Groq", in every log text
  std::string url;
  std::function<net::Headers(std::string_view key)> headers;
  // Decodes the reply and keeps the chat models.
  std::function<Result<std::vector<Entry>>(std::string_view body)> parse;
  std::function<std::vector<Entry>()> fallback;
};

template <class Entry>
std::vector<Entry> list_cloud_models(const CloudModelProvider<Entry>& provider, ModelListCache<Entry>& cache,
                                     const std::optional<std::string>& api_key, const ModelListSettings& settings) {
  std::string_view key = api_key ? unicode::trim(*api_key) : std::string_view{};
  if (key.empty()) {
    log::info(provider.target, "No {} API key provided, returning fallback models", provider.word);
    return provider.fallback();
  }
  const KeyDigest digest = key_digest(key);
  {
    std::shared_lock lock(cache.mutex);
    if (cache.slot && cache.slot->key == digest &&
        std::chrono::duration_cast<std::chrono::seconds>(settings.now() - cache.slot->stored_at) <
            settings.cache_ttl) {
      log::info(provider.target, "Returning cached {} models ({} models)", provider.word,
                cache.slot->entries.size());
      return cache.slot->entries;
    }
  }

  log::info(provider.target, "Fetching {} models from API...", provider.word);
  auto body = fetch_model_list_body(
      provider.target, provider.word,
      {.method = "GET", .url = provider.url, .headers = provider.headers(key), .timeout = settings.fetch_timeout});
  if (!body) return provider.fallback();
  auto entries = provider.parse(*body);
  if (!entries) {
    log::warn(provider.target, "Failed to parse {} response: {}. Using fallback.", provider.word,
              net::peer_excerpt(entries.error()));
    return provider.fallback();
  }
  if (entries->empty()) {
    log::warn(provider.target, "No chat models returned from {} API. Using fallback.", provider.word);
    return provider.fallback();
  }
  log::info(provider.target, "Fetched {} {} models from API", entries->size(), provider.word);
  {
    std::unique_lock lock(cache.mutex);
    cache.slot = typename ModelListCache<Entry>::Slot{*entries, settings.now(), digest};
  }
  return std::move(*entries);
}

}  // namespace quorvel::llm
