/*
 * Runs one HTTP request over libcurl on the caller's thread and hands the reply back piece by
 * piece. send() sets up a Transfer and drives it until the reply's head is complete; the Response
 * it returns owns that Transfer, and reading from it drives the same transfer further. libcurl's
 * callbacks run inside drive() or take_data() and fill the head and a bounded buffer that reads
 * then empty, so this state needs no lock. Credentials collected at the start are masked in whole
 * bodies and error excerpts, but not in single chunks.
 */
#include "net/http.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/ascii.h"
#include "net/curl_library.h"

namespace quorvel::net {

namespace {

using Clock = std::chrono::steady_clock;

// Above this much unread body, the transfer pauses until the caller reads.
constexpr std::size_t kPauseAt = std::size_t{1} << 20;

// Failures to resolve, connect or agree on TLS, all of which come before the request could be sent
// on that connection. A connect that timed out is sorted out by failure() before it asks here.
bool is_connect_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// A header whose value is a credential: the standard ones by name, and any
// other that names a key, a token, a secret or a password.
bool credential_header(std::string_view name) {
  const std::string lowered = ascii::lower(name);
  if (lowered == "authorization" || lowered == "proxy-authorization" || lowered == "cookie") return true;
  // The match is on any part of the lowered name, so "X-Api-Key" counts through "key". A harmless
  // header caught this way only means more masking.
  for (std::string_view word : {"key", "token", "secret", "auth", "password", "session"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

// What a peer could echo of the request's credentials: each credential
// header's value, and the token after its scheme ("Bearer <token>").
std::vector<std::string> request_secrets(const Request& request) {
  // Copies, not views: the Transfer keeps them for masking after the request itself may be gone.
  std::vector<std::string> secrets = request.secrets;
  for (const auto& h : request.headers) {
    if (!credential_header(h.name)) continue;
    secrets.push_back(h.value);
    if (auto sp = h.value.find(' '); sp != std::string::npos)
      secrets.emplace_back(ascii::trim(std::string_view(h.value).substr(sp + 1)));
  }
  return secrets;
}

Error too_large(std::uint64_t limit) {
  return Error{ErrorKind::TooLarge, quorvel::format("the reply is larger than the {} byte limit", limit)};
}

}  // namespace

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  constexpr std::size_t kShortest = 4;
  constexpr std::string_view kMask = "***";
  std::vector<std::string_view> ordered(secrets.begin(), secrets.end());
  // The longest first, so a secret that holds another is masked whole.
  std::sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (std::string_view secret : ordered) {
    // Masking very short values would blot out ordinary text. The bound also keeps out an empty
    // secret, which find() would match at each new position while the text kept growing, so the
    // loop would not end.
    if (secret.size() < kShortest) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

// The limit counts bytes, and the ellipsis comes on top of it. text[cut] is the first byte left
// out: if it continues a character, that character straddles the cut. With limit 4, "café!" has
// the second byte of "é" at index 4, so the cut moves back to 3 and gives "caf…".
std::string peer_excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Never end inside a character: back off over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string limit_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  // Whole seconds are told as seconds, the rest in milliseconds: 1000 gives "1 second", 2000 "2
  // seconds" and 1500 "1500 milliseconds".
  if (ms % 1000 == 0) return quorvel::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
  return quorvel::format("{} millisecond{}", ms, ms == 1 ? "" : "s");
}

std::string failure_cause(const Error& error, std::optional<std::chrono::milliseconds> limit) {
  // Only a Timeout gets the limit added; a stalled or cancelled request keeps its own message even
  // when a limit is passed.
  if (error.kind == ErrorKind::Timeout && limit) {
    return quorvel::format("no complete reply within the {} limit ({})", limit_text(*limit), error.message);
  }
  return error.message;
}

// Returns the first match when a name occurs twice. The view points into `headers`, so it must not
// outlive them or a change to them.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii::equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool valid_header_value(std::string_view value) {
  // Control characters are refused because a line break inside a value would begin a header of its
  // own. The loop reads unsigned bytes so that UTF-8 bytes such as 0xC3 are not taken for negative
  // values below 0x20.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kTokenPunct.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// One libcurl transfer, driven by its own multi handle on the caller's thread
// so that every wait can watch a stop token and a deadline.
class Transfer {
 public:
  // Why drive() returned. Finished covers success and failure alike, so callers ask succeeded()
  // next; Stalled means the deadline passed.
  enum class Wait { Ready, Finished, Stalled, Cancelled };

  explicit Transfer(const CurlLibrary& lib)
      : lib_(lib), multi_(lib.curl_multi_init()), easy_(lib.curl_easy_init()) {}
  // The easy handle leaves the multi handle before either is cleaned up. The header list goes last
  // because libcurl refers to it without copying it. Either handle may be null if its creation
  // failed.
  ~Transfer() {
    if (multi_ && easy_ && added_) lib_.curl_multi_remove_handle(multi_, easy_);
    if (easy_) lib_.curl_easy_cleanup(easy_);
    if (multi_) lib_.curl_multi_cleanup(multi_);
    if (header_list_) lib_.curl_slist_free_all(header_list_);
  }
  // libcurl holds `this` and the address of error_buffer_, so a Transfer must stay where it was
  // built. Response therefore moves a pointer to it.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The body comes separately, so a caller done with its request can hand
  // it over instead of having it copied.
  HttpResult<void> start(const Request& request, std::string body) {
    // Checks and configures the transfer, and registers it with the multi handle; the network is
    // first touched by drive(). Called once per Transfer.
    if (!multi_ || !easy_) return tl::unexpected(Error{ErrorKind::Other, "could not create an HTTP transfer"});
    max_body_ = request.max_body;
    secrets_ = request_secrets(request);
    for (const auto& h : request.headers) {
      // Names are checked before values, so the message about a bad value can quote a name known
      // to be valid. The value itself is left out, as it may be a credential.
      if (!valid_header_name(h.name))
        return tl::unexpected(Error{ErrorKind::InvalidRequest, "invalid header name"});
      if (!valid_header_value(h.value))
        return tl::unexpected(
            Error{ErrorKind::InvalidRequest, quorvel::format("invalid value for header {}", h.name)});
    }
    follow_redirects_ = request.max_redirects > 0;
    body_ = std::move(body);

    // libcurl copies string options such as this one, so the request need not outlive start(). The
    // body and the header list are the exceptions and are kept as members.
    lib_.curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    lib_.curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    lib_.curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    lib_.curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    lib_.curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    lib_.curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    lib_.curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    lib_.curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    lib_.curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // This limit spans the whole transfer, the body included, unlike the stall limit, which starts
    // anew with each read.
    if (request.timeout)
      lib_.curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (request.connect_timeout)
      lib_.curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request.connect_timeout->count()));
    if (follow_redirects_) {
      lib_.curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
      lib_.curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
      // The first address may be plain http, but a redirect may lead only to https. failure()
      // relies on this to recognise a refused redirect.
      lib_.curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }

    // POST, PUT and PATCH count as having a body even when it is empty, so that a length of 0 is
    // sent. A GET with a body falls through to the last branch and keeps its method name through
    // CUSTOMREQUEST.
    bool has_body = !body_.empty() || request.method == "POST" || request.method == "PUT" ||
                    request.method == "PATCH";
    if (request.method == "GET" && !has_body) {
      lib_.curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // Setting only the method name to HEAD would leave libcurl waiting for a body that does not
      // come.
      lib_.curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      if (has_body) {
        // libcurl reads the body from this memory while sending, so body_ must stay unchanged
        // until the transfer ends. The explicit size lets it hold zero bytes.
        lib_.curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        lib_.curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      }
      if (request.method != "POST") lib_.curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The caller's headers, and nothing of libcurl's own choosing beyond Host
    // and Content-Length: "Name:" removes a default, "Name;" sends an empty
    // value.
    for (const auto& h : request.headers) {
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      header_list_ = lib_.curl_slist_append(header_list_, line.c_str());
    }
    if (!find_header(request.headers, "Accept")) header_list_ = lib_.curl_slist_append(header_list_, "Accept:");
    // Without this, libcurl may send "Expect: 100-continue" for larger bodies and wait for the
    // server's consent first.
    if (!find_header(request.headers, "Expect")) header_list_ = lib_.curl_slist_append(header_list_, "Expect:");
    // Otherwise libcurl would label the body as form data.
    if (has_body && !find_header(request.headers, "Content-Type"))
      header_list_ = lib_.curl_slist_append(header_list_, "Content-Type:");
    lib_.curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    if (lib_.curl_multi_add_handle(multi_, easy_) != CURLM_OK)
      return tl::unexpected(Error{ErrorKind::Other, "could not start the HTTP transfer"});
    added_ = true;
    return {};
  }

  // Runs the transfer until `ready` holds, it finishes, the deadline passes
  // or the stop token fires.
  Wait drive(const std::function<bool()>& ready, std::optional<Clock::time_point> deadline,
             const std::stop_token& stop) {
    // The callback may run on the thread that requests the stop; curl_multi_wakeup is the multi
    // function that may be called from another thread. A wakeup that comes just before the poll
    // still ends that poll at once, so a stop in between is not missed.
    std::stop_callback wake(stop, [this] { lib_.curl_multi_wakeup(multi_); });
    while (true) {
      // Readiness is tested before the end of the transfer and before the stop, so data still
      // buffered after the last byte arrived is handed out before Finished is reported.
      if (ready()) return Wait::Ready;
      if (finished_) return Wait::Finished;
      if (stop.stop_requested()) return Wait::Cancelled;
      int running = 0;
      // A failing multi handle gives no completion message, so the transfer is marked finished
      // here; otherwise the loop would go on.
      if (lib_.curl_multi_perform(multi_, &running) != CURLM_OK) {
        finished_ = true;
        result_ = CURLE_FAILED_INIT;
      }
      collect_done();
      if (ready()) return Wait::Ready;
      if (finished_) return Wait::Finished;
      int wait_ms = 1000;
      // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait instead of zero. The test follows
      // curl_multi_perform, so bytes already waiting at the socket are taken in before a stall is
      // declared. The deadline is not moved within one call.
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Wait::Stalled;
        if (left < wait_ms) wait_ms = static_cast<int>(left);
      }
      // Returns early on socket activity or a wakeup. Unlike curl_multi_wait, it also sleeps when
      // there is no socket to watch yet, so the loop does not spin.
      lib_.curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  Error failure() const {
    // The error buffer is preferred because it often holds more detail than the general text for
    // the code.
    std::string message = error_buffer_[0] ? std::string(error_buffer_) : lib_.curl_easy_strerror(result_);
    ErrorKind kind = head_done_ ? ErrorKind::Body : ErrorKind::Other;
    // The order of these cases matters: a connect that the system timed out also satisfies
    // is_connect_failure() and would become Connect if tested later. An unsupported protocol means
    // a refused redirect once a response was seen, and a bad request address before that. Codes
    // not named here stay Body after the head and Other before it.
    if (result_ == CURLE_OPERATION_TIMEDOUT) {
      kind = ErrorKind::Timeout;
    } else if (result_ == CURLE_COULDNT_CONNECT && os_errno_ == ETIMEDOUT) {
      kind = ErrorKind::Timeout;
    } else if (is_connect_failure(result_)) {
      kind = ErrorKind::Connect;
    } else if (result_ == CURLE_UNSUPPORTED_PROTOCOL && saw_response_) {
      kind = ErrorKind::Other;
      message = "redirect to a non-https address refused";
    } else if (result_ == CURLE_URL_MALFORMAT || result_ == CURLE_UNSUPPORTED_PROTOCOL) {
      kind = ErrorKind::InvalidRequest;
    }
    return Error{kind, std::move(message)};
  }

  bool head_done() const { return head_done_; }
  bool finished() const { return finished_; }
  bool succeeded() const { return finished_ && result_ == CURLE_OK; }
  const ResponseHead& head() const { return head_; }
  bool has_data() const { return !received_.empty(); }
  const std::optional<std::uint64_t>& max_body() const { return max_body_; }
  const std::vector<std::string>& secrets() const { return secrets_; }
  // Counts bytes handed to the caller; false once they pass the bound.
  bool count_delivered(std::size_t n) {
    // With a bound of 10, pieces of 6 and 4 bytes still pass; one byte more makes 11 and returns
    // false.
    delivered_ += n;
    return !max_body_ || delivered_ <= *max_body_;
  }

  std::string take_data() {
    std::string out = std::move(received_);
    // The next piece is as large as this one, as a rule: room for it now
    // saves the copies of growing the text from nothing.
    received_ = std::string();
    received_.reserve(out.capacity());
    // Resuming may call on_write before it returns. So the buffer must already be empty, or
    // on_write would pause again at once, and paused_ must be cleared first: clearing it
    // afterwards would wipe out a new pause, and the transfer would never be resumed.
    if (paused_) {
      paused_ = false;
      lib_.curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver more data at once
    }
    return out;
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // Header lines after the head, such as trailers, are ignored. The full length is returned all
    // the same, because libcurl ends the transfer with an error on any other count.
    if (!self->head_done_) self->header_line(std::string_view(data, length));
    return length;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (!self->head_done_) return length;  // the body of an interim reply
    // The test comes before the append, so the buffer can pass kPauseAt by part of one delivery.
    // On a pause libcurl keeps the refused bytes and delivers them again later, so nothing is
    // lost.
    if (self->received_.size() >= kPauseAt) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->received_.append(data, length);
    return length;
  }

  void header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      saw_response_ = true;
      // Each status line starts a fresh head, so the headers of an interim reply or a followed
      // redirect do not mix with those of the next one.
      head_ = ResponseHead{};
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) return;
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      // "HTTP/1.1 404 Not Found" gives the code "404" and the reason "Not Found". "HTTP/2 200" has
      // no second space: sp2 is npos, the code is the rest of the line and the reason stays empty.
      auto code = rest.substr(0, sp2);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      head_.status = status;
      if (sp2 != std::string_view::npos) head_.reason = std::string(ascii::trim(rest.substr(sp2 + 1)));
      return;
    }
    if (line.empty()) {
      if (!saw_response_) return;
      int status = head_.status;
      if (status >= 100 && status < 200) return;  // an interim reply; the real one follows
      // Mirrors when libcurl goes on to another address: a 304 without Location, or any redirect
      // while following is off, is a final reply. If libcurl then gives up on the redirect, the
      // head stays unfinished and send() reports the failure.
      if (follow_redirects_ && status >= 300 && status < 400 && find_header(head_.headers, "Location"))
        return;  // libcurl follows it
      // libcurl reports -1 for an unknown length, and content_length then stays unset.
      curl_off_t length = -1;
      if (lib_.curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        head_.content_length = static_cast<std::uint64_t>(length);
      // From here on on_write keeps the body, later header lines are ignored and send() can
      // return.
      head_done_ = true;
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    head_.headers.push_back(
        Header{std::string(line.substr(0, colon)), std::string(ascii::trim(line.substr(colon + 1)))});
  }

  // Completion is announced only through this message queue. The system error is fetched now so
  // that failure() can tell a timed-out connect from a refused one.
  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = lib_.curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
        lib_.curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno_);
      }
    }
  }

  const CurlLibrary& lib_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool added_ = false;
  // Registered with libcurl, which may write to it until the easy handle is cleaned up.
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string body_;
  bool follow_redirects_ = false;
  bool saw_response_ = false;
  bool head_done_ = false;
  ResponseHead head_;
  std::string received_;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  long os_errno_ = 0;
  std::optional<std::uint64_t> max_body_;
  std::uint64_t delivered_ = 0;
  std::vector<std::string> secrets_;
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defined here because destroying the owned Transfer needs its complete type. A moved-from
// Response has no Transfer left, so it may only be assigned to or destroyed.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

const ResponseHead& Response::head() const { return transfer_->head(); }

HttpResult<std::optional<std::string>> Response::read_chunk(const ReadLimits& limits) {
  return read_piece(limits, true);
}

// An empty optional means the body ended well; a returned piece is never empty, since drive()
// waits for data. With `bounded` false the size limit is not enforced, so an error text can be
// read from a reply that is too large.
HttpResult<std::optional<std::string>> Response::read_piece(const ReadLimits& limits, bool bounded) {
  Transfer& t = *transfer_;
  // A declared length past the bound is refused before anything is read.
  if (bounded && t.max_body() && t.head().content_length && *t.head().content_length > *t.max_body())
    return tl::unexpected(too_large(*t.max_body()));
  std::optional<Clock::time_point> deadline;
  // Set anew for each call, so the limit measures the wait for the next piece and not the whole
  // body.
  if (limits.stall) deadline = Clock::now() + *limits.stall;
  auto wait = t.drive([&t] { return t.has_data(); }, deadline, limits.stop);
  switch (wait) {
    case Transfer::Wait::Ready: {
      std::string data = t.take_data();
      // The count comes first in the condition so that unbounded reads are added up too. A piece
      // that crosses the bound is dropped whole.
      if (!t.count_delivered(data.size()) && bounded) return tl::unexpected(too_large(*t.max_body()));
      return std::optional<std::string>(std::move(data));
    }
    case Transfer::Wait::Finished:
      if (t.succeeded()) return std::optional<std::string>();
      return tl::unexpected(t.failure());
    case Transfer::Wait::Stalled:
      return tl::unexpected(Error{ErrorKind::Stalled,
                                  quorvel::format("no data received for {} ms", limits.stall->count())});
    case Transfer::Wait::Cancelled:
      break;
  }
  return tl::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
}

HttpResult<std::string> Response::read_all(const ReadLimits& limits) {
  std::string body;
  while (true) {
    auto chunk = TRY(read_chunk(limits));
    // Masking waits for the complete body because a secret may be split between two chunks.
    if (!chunk) return mask(std::move(body));
    body += *chunk;
  }
}

HttpResult<std::string> Response::read_error_text(const ReadLimits& limits, std::size_t limit) {
  // Enough beyond the cut that a credential starting before it is read
  // whole, and so masked rather than shown in part.
  std::size_t longest = 0;
  for (const auto& s : transfer_->secrets()) longest = std::max(longest, s.size());
  // With a limit of 200 and a longest secret of 40 bytes, 241 are wanted: a secret starting at
  // byte 199 ends before byte 239 and is read whole.
  const std::size_t wanted = limit + longest + 1;
  std::string text;
  while (text.size() < wanted) {
    auto chunk = read_piece(limits, false);
    if (!chunk) {
      // A body broken off still shows what came of it.
      if (text.empty()) return tl::unexpected(chunk.error());
      break;
    }
    if (!*chunk) break;
    text += **chunk;
  }
  // Masked before it is cut; the other way round, a secret cut short would no longer match and its
  // beginning would show.
  return peer_excerpt(mask(std::move(text)), limit);
}

std::string Response::mask(std::string text) const { return mask_secrets(std::move(text), transfer_->secrets()); }

namespace {

HttpResult<Response> send_with_body(const Request& request, std::string body, std::stop_token stop) {
  auto curl = curl_library();
  if (!curl) return tl::unexpected(Error{ErrorKind::Other, std::move(curl).error()});
  auto transfer = std::make_unique<Transfer>(**curl);
  TRY(transfer->start(request, std::move(body)));
  Transfer& t = *transfer;
  // No deadline is given here; the timeouts set in start() bound the wait for the head, and the
  // stop token can end it sooner.
  auto wait = t.drive([&t] { return t.head_done(); }, std::nullopt, stop);
  if (wait == Transfer::Wait::Cancelled)
    return tl::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
  // Body bytes that came along with the head stay buffered in the Transfer for the first read,
  // even if the transfer has already finished.
  if (!t.head_done()) {
    if (t.succeeded()) return tl::unexpected(Error{ErrorKind::Other, "the server sent no reply head"});
    return tl::unexpected(t.failure());
  }
  return Response(std::move(transfer));
}

}  // namespace

HttpResult<Response> send(const Request& request, std::stop_token stop) {
  return send_with_body(request, request.body, std::move(stop));
}

HttpResult<Response> send(Request&& request, std::stop_token stop) {
  // Only the body is moved out, which spares a copy of a large upload; the rest of the request is
  // still read by start().
  std::string body = std::move(request.body);
  return send_with_body(request, std::move(body), std::move(stop));
}

HttpResult<Reply> fetch(const Request& request, std::stop_token stop) {
  auto response = TRY(send(request, std::move(stop)));
  // Any status makes a Reply, a 404 included, so callers must look at it; errors are failed
  // transfers and bodies over the bound.
  auto body = TRY(response.read_all());
  return Reply{response.head(), std::move(body)};
}

// Returns the lines completed by this chunk, without their '\n' but with any '\r'. Feeding
// "ab\ncd" gives "ab" and keeps "cd"; feeding "ef\n" next gives "cdef".
Result<std::vector<std::string>> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  while (!chunk.empty()) {
    // Only the new bytes are scanned; the unfinished line is kept as is.
    auto nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    // Tested before appending and before a newline is required, so an endless line cannot grow the
    // buffer past the limit. With a limit of 4, a kept "abc" and a new "de" make 5 and fail.
    if (max_line_ && pending_.size() + piece.size() > *max_line_)
      return Errf("a line is longer than the {} byte limit", *max_line_);
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      break;
    }
    if (pending_.empty()) {
      lines.emplace_back(piece);
    } else {
      pending_.append(piece);
      lines.push_back(std::move(pending_));
      // A moved-from string has no guaranteed content, so it is emptied before the next line is
      // collected in it.
      pending_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace quorvel::net
