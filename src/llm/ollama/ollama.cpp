/*
 * Lists, pulls and deletes the models of an Ollama server and answers a model's context size.
 * Listing goes over HTTP with retries and, for a local endpoint, can fall back on the table the
 * ollama program prints; its failures carry a kind that steers this choice and a text for the
 * user. A pull claims its model name in a process-wide set, waits a limited time for the reply
 * head, then splits the stream into lines that PullReport turns into progress events or an error.
 * The name is freed before an error or completion event goes out, so a listener can start the same
 * pull again at once.
 */
#include "llm/ollama/ollama.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "json/json.h"
#include "llm/client.h"
#include "net/http.h"
#include "net/status.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace quorvel::llm::ollama {
namespace {

using Clock = std::chrono::steady_clock;
using Entries = std::vector<OllamaModelEntry>;
using Kind = OllamaListError::Kind;

// Program output as text, each invalid UTF-8 sequence replaced.
std::string output_text(const std::string& bytes) {
  return platform::path_text_lossy(std::filesystem::path(bytes));
}

using unicode::contains;

// A plain substring test on the endpoint as given: other loopback forms are
// not recognised, and a loopback text anywhere in it counts.
bool is_local_endpoint(const std::optional<std::string>& endpoint) {
  // No endpoint, or an empty one, counts as local and keeps the CLI fallback open.
  if (!endpoint || endpoint->empty()) return true;
  return contains(*endpoint, "localhost") || contains(*endpoint, "127.0.0.1") || contains(*endpoint, "::1");
}

// Makes one request and sorts its failure by stage. A timeout before the reply head becomes
// Network, one while the body is read becomes Timeout. The difference counts in get_ollama_models,
// which tries the CLI after the first but not after the second.
OllamaListResult<Entries> attempt_tags(const std::string& base, const std::string& address,
                                       std::chrono::milliseconds limit, const std::stop_token& stop) {
  auto sent = net::send({.method = "GET", .url = address, .timeout = limit}, stop);
  if (!sent) {
    const net::Error& e = sent.error();
    if (e.kind == net::ErrorKind::Timeout) return tl::unexpected(OllamaListError::network("Connection timed out"));
    if (e.kind == net::ErrorKind::Connect)
      return tl::unexpected(OllamaListError::network(quorvel::format(
          "Cannot connect to {} ({}). Please check if the server is running.", endpoint_for_display(base),
          e.message)));
    return tl::unexpected(OllamaListError::network(e.message));
  }
  const int status = sent->status();
  if (status < 200 || status > 299)
    return tl::unexpected(OllamaListError::server_error(
        quorvel::format("HTTP {}: Server returned an error", net::status_text(status))));
  auto body = sent->read_all();
  if (!body && body.error().kind == net::ErrorKind::Timeout) return tl::unexpected(OllamaListError::timeout(limit));
  if (!body) return tl::unexpected(OllamaListError::parse_error(body.error().message));
  auto reply = ollama_api_response_from_json(*body);
  if (!reply) return tl::unexpected(OllamaListError::parse_error(net::peer_excerpt(reply.error())));
  return map_ollama_models(std::move(reply->models));
}

}  // namespace

OllamaListError OllamaListError::timeout(std::chrono::milliseconds limit) {
  return {Kind::Timeout, quorvel::format("Request timed out after {}. Please check if the Ollama server is running.",
                                         llm::limit_text(limit))};
}
OllamaListError OllamaListError::network(std::string_view detail) {
  return {Kind::Network, quorvel::format("Network error: {}. Please check your connection and endpoint URL.", detail)};
}
OllamaListError OllamaListError::invalid_endpoint(std::string_view detail) {
  // The retry loop in list_ollama_models_http looks for the words "Invalid endpoint" in an error's
  // text, so a change of wording here has to be made there too.
  return {Kind::InvalidEndpoint, quorvel::format("Invalid endpoint: {}. Please check the URL format.", detail)};
}
OllamaListError OllamaListError::server_error(std::string_view detail) {
  return {Kind::ServerError, quorvel::format("Ollama server error: {}", detail)};
}
OllamaListError OllamaListError::no_models_found() {
  return {Kind::NoModelsFound,
          "No models found on the Ollama server. Please pull models using 'ollama pull <model>'."};
}
OllamaListError OllamaListError::parse_error(std::string_view detail) {
  return {Kind::ParseError, quorvel::format("Failed to parse server response: {}", detail)};
}

std::string endpoint_for_display(std::string_view endpoint) {
  std::string_view rest = endpoint;
  std::string shown;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    shown.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
  }
  // Cut before the search for '@', so one inside the query cannot be taken for the end of a user
  // part.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // The authority ends at the first slash, which leaves an '@' in the path alone.
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last '@' is taken, so a user part that itself contains one is removed whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  shown.append(rest);
  return shown;
}

// Makes up to three attempts with a wait between them. With a deadline, attempts and waits
// together stay within it, and running out gives the overall Timeout error; without one, each
// attempt has only its own limit.
OllamaListResult<Entries> list_ollama_models_http(const std::optional<std::string>& endpoint,
                                                  const OllamaListSettings& settings,
                                                  std::optional<Clock::time_point> deadline, std::stop_token stop) {
  const std::string base = endpoint ? *endpoint : settings.default_endpoint;
  const std::string address = base + "/api/tags";
  // Dereferences the deadline, so it may be called only where one is known to be set.
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  };
  // One wait for each retry: the loop indexes this by attempt only while attempt is below
  // kRetries, so raising kRetries needs more entries.
  const std::array<std::chrono::milliseconds, 2> waits = {settings.first_retry_wait, settings.second_retry_wait};
  constexpr int kRetries = 2;
  // Compared with an attempt's error text below, so its detail must stay identical to the one
  // attempt_tags passes for a timeout.
  static const OllamaListError kTimedOut = OllamaListError::network("Connection timed out");

  OllamaListError last{Kind::Network, ""};
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    std::chrono::milliseconds limit = settings.attempt_limit;
    bool cut = false;  // this attempt ends with the overall limit
    if (deadline) {
      if (remaining().count() <= 0) return tl::unexpected(OllamaListError::timeout(settings.overall_limit));
      // With an attempt limit of 3 s and 1.2 s left, the attempt gets 1.2 s and is marked as cut.
      cut = remaining() <= limit;
      limit = std::min(limit, remaining());
    }
    auto listed = attempt_tags(base, address, limit, stop);
    if (listed) return listed;
    // A cut attempt can time out a moment before the clock reaches the deadline. The text
    // comparison catches that case, so the caller still gets the overall Timeout and not a Network
    // error with another retry.
    if (deadline && (remaining().count() <= 0 || (cut && listed.error().text == kTimedOut.text)))
      return tl::unexpected(OllamaListError::timeout(settings.overall_limit));
    last = std::move(listed.error());
    // Another attempt would not help against these, so they return at once and without the "Failed
    // after" prefix.
    if (contains(last.text, "Invalid endpoint") || contains(last.text, "404")) return tl::unexpected(std::move(last));
    if (attempt < kRetries) {
      std::chrono::milliseconds wait = waits[static_cast<size_t>(attempt)];
      // Shortened to the time left, so the sleep does not run past the deadline; the check at the
      // top of the next turn then reports the timeout. The inner max keeps a deadline already
      // passed from giving a negative wait.
      if (deadline) wait = std::min(wait, std::max(remaining(), std::chrono::milliseconds(0)));
      runtime::sleep_for(wait, stop);
    }
  }
  // Only the text is rewritten. The kind of the last failure stays, and get_ollama_models decides
  // by it whether to try the CLI.
  last.text = quorvel::format("Failed after {} retries: {}", kRetries, last.text);
  return tl::unexpected(std::move(last));
}

// Reads the columns by white space, after dropping the first line as the header. A line "llama3:8b
// 365c 4.7 GB 2 days ago" gives the name, the id, "4.7 GB" and "2 days ago".
std::vector<OllamaModelEntry> parse_ollama_list_table(std::string_view output) {
  std::vector<OllamaModelEntry> entries;
  bool header = true;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The last line may have no line feed. Then end is npos, and end + 1 would wrap to 0, remove
    // nothing and loop forever.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    auto fields = unicode::split_white_space(line);
    // Blank and short lines are skipped. Four fields are enough, because the size takes two of
    // them, number and unit; the modified text then stays empty.
    if (fields.size() < 4) continue;
    OllamaModelEntry entry{std::string(fields[0]), std::string(fields[1]),
                           quorvel::format("{} {}", fields[2], fields[3]), ""};
    for (size_t i = 4; i < fields.size(); ++i) {
      // The words are joined again with single spaces, whatever the column padding was.
      if (i > 4) entry.modified += ' ';
      entry.modified.append(fields[i]);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

OllamaListResult<Entries> list_ollama_models_cli(const OllamaListSettings& settings) {
  // A bare name: looked up on PATH only, never in the working folder.
  platform::ProcessOptions options{.program = "ollama",
                                   .args = {"list"},
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
  auto output = platform::run_process(options, "", settings.cli_limit);
  if (!output)
    return tl::unexpected(
        OllamaListError::network(quorvel::format("Ollama CLI not found or not in PATH: {}", output.error())));
  // Looked at before the exit status, so a program that ran out of time is reported as such and
  // not with whatever it had written to stderr.
  if (output->timed_out)
    return tl::unexpected(OllamaListError::server_error(quorvel::format(
        "Ollama CLI error: the ollama program did not finish within {}", llm::limit_text(settings.cli_limit))));
  if (!output->status.success())
    return tl::unexpected(
        OllamaListError::server_error(quorvel::format("Ollama CLI error: {}", output_text(output->stderr_text))));
  auto entries = parse_ollama_list_table(output_text(output->stdout_text));
  // An empty table is an error here, while list_ollama_models_http returns an empty list as
  // success; get_ollama_models turns that into the same message.
  if (entries.empty()) return tl::unexpected(OllamaListError::no_models_found());
  return entries;
}

Result<std::vector<OllamaModelEntry>> get_ollama_models(const std::optional<std::string>& endpoint,
                                                        const OllamaListSettings& settings, std::stop_token stop) {
  if (endpoint && !endpoint->empty() && !endpoint->starts_with("http://") && !endpoint->starts_with("https://"))
    return Err(OllamaListError::invalid_endpoint("URL must start with http:// or https://").text);

  // One deadline covers all HTTP attempts and waits. The CLI run is not part of it and has its own
  // cli_limit.
  const auto deadline = Clock::now() + settings.overall_limit;
  auto listed = list_ollama_models_http(endpoint, settings, deadline, stop);
  if (listed) {
    // The server did answer, so an empty list ends the call here and the CLI is not asked.
    if (listed->empty()) return Err(OllamaListError::no_models_found().text);
    return std::move(*listed);
  }
  OllamaListError& http_error = listed.error();
  // After a Timeout the overall limit or an attempt's body read has already used up its time, so
  // no second way is tried. The ollama program is run without an address, so its list cannot stand
  // for a remote endpoint's.
  if (http_error.kind == Kind::Timeout || !is_local_endpoint(endpoint)) return Err(std::move(http_error.text));
  auto from_cli = list_ollama_models_cli(settings);
  if (from_cli) return std::move(*from_cli);
  // Both texts are kept, since either way may be the one the user can repair.
  return Errf("{}\n\nAlso tried CLI: {}", http_error.text, from_cli.error().text);
}

namespace {

constexpr std::string_view kOllamaTarget = "app_lib::ollama::ollama";

// The names of the pulls under way, for the life of the program.
struct DownloadingModels {
  std::shared_mutex mutex;
  std::set<std::string, std::less<>> names;
};

DownloadingModels& downloading_ollama_models() {
  static DownloadingModels set;
  return set;
}

// Holds a model name in the set; the test and the insertion are one step
// under the write lock, so two pulls of one name never both pass.
class PullTracking {
 public:
  // Claims the name or answers nullopt when another pull holds it. The claim lasts until end() or
  // the destructor of the returned object.
  static std::optional<PullTracking> begin(const std::string& model_name) {
    auto& set = downloading_ollama_models();
    std::unique_lock lock(set.mutex);
    if (!set.names.insert(model_name).second) return std::nullopt;
    log::info(kOllamaTarget, "Started download tracking for model: {}", model_name);
    return PullTracking(model_name);
  }
  // The source must be left without a name. Moving a std::optional leaves it engaged, so the
  // destructor of the temporary made in begin would otherwise call end() with a name that is no
  // longer the right one.
  PullTracking(PullTracking&& other) noexcept : name_(std::exchange(other.name_, std::nullopt)) {}
  PullTracking& operator=(PullTracking&&) = delete;
  // Covers every way out of a pull that did not call end() itself, an exception included.
  ~PullTracking() { end(); }

  // Frees the name; later calls do nothing.
  void end() {
    if (!name_) return;
    auto& set = downloading_ollama_models();
    std::unique_lock lock(set.mutex);
    auto found = set.names.find(*name_);
    if (found != set.names.end()) set.names.erase(found);
    // Once the name is free another pull may claim it. Clearing it here keeps the later destructor
    // from erasing that new claim.
    name_.reset();
  }

 private:
  explicit PullTracking(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> name_;
};

// A failed emit does not change how the pull ends.
void emit_quietly(const framework::AppHandle& app, std::string_view event, const json::Value& payload) {
  (void)app.emit_value(event, payload);
}

// The payload keys in the order the front end documents them (a JSON
// object value would sort them).
void emit_error(const framework::AppHandle& app, const std::string& model_name, const std::string& error) {
  (void)app.emit(kDownloadErrorEvent, quorvel::format(R"({{"modelName":{},"error":{}}})",
                                                      json::to_text(json::Value(model_name)),
                                                      json::to_text(json::Value(error))));
}

// One pull's reading of the report stream.
class PullReport {
 public:
  PullReport(const framework::AppHandle& app, const std::string& model_name) : app_(app), model_name_(model_name) {}

  // Handles one line (bytes up to a line feed, or the unfinished tail);
  // answers the "Ollama error: ..." text when the line carries an error.
  std::optional<std::string> line(std::string_view bytes) {
    const std::string text = unicode::make_valid_utf8(bytes);
    const std::string_view trimmed = unicode::trim(text);
    // Also covers the empty tail left over when the stream ended with a line feed.
    if (trimmed.empty()) return std::nullopt;
    auto parsed = json::parse(trimmed);
    // A line that is not JSON is skipped and does not end the pull.
    if (!parsed) return std::nullopt;
    const json::Value* completed = parsed->find("completed");
    const json::Value* total = parsed->find("total");
    // Status lines without both counts give no progress, and the test on total rules out a
    // division by zero.
    if (completed && total && completed->is_u64() && total->is_u64() && total->as_u64() > 0) {
      double percent = static_cast<double>(completed->as_u64()) / static_cast<double>(total->as_u64()) * 100.0;
      // Rounded down: 45 of 200 is 22.5 and gives 22. The clamp keeps the value within what the
      // cast can take, so a completed count above the total may show more than 100 but never more
      // than 255.
      const auto progress = static_cast<uint32_t>(std::floor(std::clamp(percent, 0.0, 255.0)));
      // Repeated values send no event, and as last_sent_ starts at 0 a first 0 is not sent either.
      // The test is for a difference, not an increase, so a fall from 100 to 3 is reported.
      if (progress != last_sent_) {
        log::info(kOllamaTarget, "Ollama download progress for {}: {}%", model_name_, progress);
        (void)app_.emit(kDownloadProgressEvent, json::to_text(OllamaDownloadProgress{model_name_, progress}));
        last_sent_ = progress;
      }
    }
    // Tested after the progress, so a line that carries both still sends its progress event before
    // the error is returned.
    if (const json::Value* error = parsed->find("error"); error && error->is_string())
      return quorvel::format("Ollama error: {}", net::peer_excerpt(error->as_string()));
    return std::nullopt;
  }

 private:
  // References to the arguments of pull_ollama_model, which outlive the report; an object kept
  // longer than them would dangle.
  const framework::AppHandle& app_;
  const std::string& model_name_;
  uint32_t last_sent_ = 0;
};

// Sends the request, waiting at most `limit` for the reply head; the body
// is then read without an overall bound. Timeout when the limit ran out.
net::HttpResult<net::Response> send_with_head_limit(const net::Request& request, std::chrono::milliseconds limit) {
  std::stop_source stop;
  std::atomic<bool> expired = false;
  // A placeholder that lets the result outlive the block below, where it is overwritten.
  net::HttpResult<net::Response> sent = tl::unexpected(net::Error{});
  {
    // Leaving the block destroys the thread, which requests a stop through done and joins. An
    // early reply thus ends the sleep at once, and expired can no longer change when it is read
    // after the block.
    std::jthread watch([&](std::stop_token done) {
      // True means the full limit passed; a sleep ended through done leaves the request alone.
      if (runtime::sleep_for(limit, done)) {
        expired = true;
        stop.request_stop();
      }
    });
    sent = net::send(request, stop.get_token());
  }
  // Turns the cancelled request into a Timeout. A failure with expired unset keeps its own kind,
  // so pull_ollama_model can still tell a refused connection apart.
  if (!sent && expired) return tl::unexpected(net::Error{net::ErrorKind::Timeout, "reply head timed out"});
  return sent;
}

std::string body_or_unknown(net::Response& response, const net::ReadLimits& limits = {}) {
  auto body = response.read_error_text(limits);
  // Only a failed read gives "Unknown error"; an empty body stays an empty text.
  return body ? *body : std::string("Unknown error");
}

}  // namespace

uint64_t get_ollama_model_context(const std::string& model_name, const std::optional<std::string>& endpoint,
                                  const OllamaMetadataSettings& settings) {
  // Shared by all calls for the life of the process, with the default time to live of five
  // minutes. It can be const because fresh and store are const and reach the map through a
  // pointer.
  static const OllamaMetadataCache cache;
  log::info(kOllamaTarget, "Fetching context size for model: {}", model_name);
  auto metadata = fetch_ollama_model_metadata(cache, model_name, endpoint, settings);
  // The caller never sees a failure, only the default size, which it cannot tell from a model
  // whose size was not found.
  if (!metadata) {
    log::warn(kOllamaTarget, "Failed to fetch context for {}: {}. Returning default 4000", model_name,
              metadata.error());
    return kUnknownContextSize;
  }
  log::info(kOllamaTarget, "Model {} context size: {} tokens", model_name, metadata->context_size);
  return metadata->context_size;
}

Status pull_ollama_model(const framework::AppHandle& app, const std::string& model_name,
                         const std::optional<std::string>& endpoint, const OllamaManageSettings& settings) {
  // Claimed before any network traffic. A second pull of the same name returns an error below
  // without an event, so it does not disturb what the front end shows for the first.
  auto tracking = PullTracking::begin(model_name);
  if (!tracking) {
    log::warn(kOllamaTarget, "Model {} is already being downloaded, ignoring duplicate request", model_name);
    return Errf("Model {} is already being downloaded", model_name);
  }

  const std::string& base = endpoint ? *endpoint : settings.default_endpoint;
  const json::Value body = json::Object{{"name", model_name}, {"stream", true}};
  auto sent = send_with_head_limit({.method = "POST",
                                    .url = base + "/api/pull",
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = json::to_text(body),
                                    // Read line by line, never held whole;
                                    // each line has its own bound.
                                    .max_body = std::nullopt},
                                   settings.pull_head_limit);
  if (!sent) {
    // A failure before the reply head is told through the returned error alone; no download error
    // event is sent for it.
    tracking->end();
    const net::Error& e = sent.error();
    if (e.kind == net::ErrorKind::Timeout)
      return Errf("Download timed out. The model may be large, please try using the Ollama CLI: ollama pull {}",
                  model_name);
    if (e.kind == net::ErrorKind::Connect)
      return Errf("Cannot connect to {}. Please check if the Ollama server is running.", endpoint_for_display(base));
    return Errf("Failed to download model: {}", e.message);
  }

  // A large model can take long to arrive, so the reads get a stall limit and no bound on the
  // whole transfer.
  const net::ReadLimits limits{.stall = settings.pull_stall_limit};
  const int status = sent->status();
  if (status < 200 || status > 299) {
    // Read before the name is freed, so the model still counts as being pulled while the error
    // body arrives.
    const std::string text = body_or_unknown(*sent, limits);
    tracking->end();
    emit_error(app, model_name, quorvel::format("HTTP {}: {}", net::status_text(status), text));
    return Errf("Failed to pull model (HTTP {}): {}", net::status_text(status), text);
  }

  PullReport report(app, model_name);
  // Lives across the loop because a line can be spread over several chunks; feed gives the
  // finished lines and pending the unfinished rest.
  net::LineSplitter splitter(settings.pull_line_limit);
  // The shared way out for failures once the stream has started. The event is sent before the
  // message is moved into the returned error, which would leave it empty.
  auto fail = [&](std::string message) -> Status {
    tracking->end();
    emit_error(app, model_name, message);
    return Err(std::move(message));
  };
  while (true) {
    auto chunk = sent->read_chunk(limits);
    if (!chunk) return fail(quorvel::format("Failed to read stream: {}", chunk.error().message));
    // Three outcomes are kept apart: an error, an empty optional for the end of the stream, and
    // bytes.
    if (!*chunk) break;
    auto lines = splitter.feed(**chunk);
    if (!lines) return fail(quorvel::format("Failed to read stream: {}", lines.error()));
    // The first error line ends the pull, and lines after it in the same chunk are not looked at.
    for (const auto& line : *lines)
      if (auto error = report.line(line)) return fail(std::move(*error));
  }
  // A last line without its line feed still counts.
  if (auto error = report.line(splitter.pending())) return fail(std::move(*error));

  // Reaching this point without an error line counts as success. The name is freed before the
  // event, so a listener that pulls again is not refused as a duplicate.
  tracking->end();
  log::info(kOllamaTarget, "Removed {} from downloading set", model_name);
  // With a single key there is no order to keep, so a plain JSON object will do here, unlike in
  // emit_error.
  emit_quietly(app, kDownloadCompleteEvent, json::Object{{"modelName", model_name}});
  log::info(kOllamaTarget, "Ollama model {} downloaded successfully", model_name);
  return {};
}

// Does not look at the set of running pulls, so a delete for a model being downloaded is still
// sent and the server decides.
Status delete_ollama_model(const std::string& model_name, const std::optional<std::string>& endpoint,
                           const OllamaManageSettings& settings) {
  log::info(kOllamaTarget, "Deleting Ollama model: {}", model_name);
  const std::string& base = endpoint ? *endpoint : settings.default_endpoint;
  const json::Value body = json::Object{{"name", model_name}};
  auto sent = net::send({.method = "DELETE",
                         .url = base + "/api/delete",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = json::to_text(body),
                         .timeout = settings.delete_limit});
  if (!sent) {
    const net::Error& e = sent.error();
    if (e.kind == net::ErrorKind::Timeout) return Errf("Delete request timed out for model: {}", model_name);
    if (e.kind == net::ErrorKind::Connect)
      return Errf("Cannot connect to {}. Please check if the Ollama server is running.", endpoint_for_display(base));
    return Errf("Failed to delete model: {}", e.message);
  }
  const int status = sent->status();
  if (status >= 200 && status <= 299) {
    log::info(kOllamaTarget, "Successfully deleted Ollama model: {}", model_name);
    return {};
  }
  // The reply's own text is added to the status, so a refusal by the server reaches the caller
  // with its reason.
  return Errf("Failed to delete model (HTTP {}): {}", net::status_text(status), body_or_unknown(*sent));
}

}  // namespace quorvel::llm::ollama
