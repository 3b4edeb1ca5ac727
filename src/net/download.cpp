/*
 * Sends the request, adding a Range header when part of the file is already there, and judges the
 * reply's head before the file is opened, so a refused reply leaves the partial file as it was.
 * Body chunks then pass through a write buffer to the file. When the body ends, well or badly, the
 * buffer is flushed first and the errors are looked at afterwards.
 */
#include "net/download.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "net/status.h"
#include "platform/file_writer.h"

namespace quorvel::net {

namespace {

// The file being written, with a write buffer in front of it.
class OutputFile {
 public:
  OutputFile(platform::FileWriter file, std::size_t buffer_size) : file_(std::move(file)), limit_(buffer_size) {
    buffer_.reserve(limit_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  HttpResult<void> write(std::string_view data) {
    // Flushing before an append that would not fit keeps the bytes in order. It also empties the
    // buffer before a large piece goes straight to the file on the next line.
    if (buffer_.size() + data.size() > limit_) TRY(flush());
    if (data.size() >= limit_) return write_through(data);
    buffer_.append(data);
    return {};
  }

  HttpResult<void> flush() {
    // The buffer is cleared even when the write failed, so the final flush after an error does not
    // write the same bytes again.
    auto result = write_through(buffer_);
    buffer_.clear();
    return result;
  }

 private:
  HttpResult<void> write_through(std::string_view data) {
    if (auto written = file_.write(data); !written) return tl::unexpected(Error{ErrorKind::File, written.error()});
    return {};
  }

  platform::FileWriter file_;
  std::size_t limit_;
  std::string buffer_;
};

// The first byte position of "bytes START-END/TOTAL".
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t start = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  return start;
}

}  // namespace

HttpResult<DownloadOutcome> download_to_file(Request request, const std::filesystem::path& file,
                                             const DownloadOptions& options) {
  DownloadOutcome outcome;
  if (options.resume) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (!ec) outcome.resume_offset = size;
  }
  if (outcome.resume_offset > 0)
    request.headers.push_back({"Range", quorvel::format("bytes={}-", outcome.resume_offset)});
  // Written to the file as it comes, never held: a model is gigabytes.
  request.max_body.reset();

  auto response = TRY(send(request, options.stop));
  const ResponseHead& head = response.head();
  outcome.status = head.status;
  if (head.status == 206 && outcome.resume_offset > 0) {
    auto range = find_header(head.headers, "Content-Range");
    auto start = range ? content_range_start(*range) : std::nullopt;
    // A Content-Range that cannot be parsed counts as a mismatch too, since nullopt differs from
    // the offset. Appending at another position would corrupt the file.
    if (range && start != outcome.resume_offset)
      return tl::unexpected(Error{ErrorKind::Other, quorvel::format("the server resumed at another position ({})", *range)});
    outcome.resumed = true;
    // A 206 declares only the length of the remaining part: with 1000 bytes on disk and 4000 to
    // come, the total is 5000.
    outcome.progress.total_bytes = head.content_length.value_or(0) + outcome.resume_offset;
    outcome.progress.downloaded_bytes = outcome.resume_offset;
  } else if (head.status >= 200 && head.status < 300) {
    outcome.progress.total_bytes = head.content_length.value_or(0);
  } else {
    return tl::unexpected(Error{ErrorKind::Status, status_text(head.status), head.status});
  }

  auto opened = platform::FileWriter::open(
      file, outcome.resumed ? platform::FileWriter::Start::at_end : platform::FileWriter::Start::empty, 0644);
  if (!opened) return tl::unexpected(Error{ErrorKind::File, std::move(opened.error())});
  OutputFile out(std::move(*opened), options.write_buffer);

  if (options.on_progress) options.on_progress(outcome.progress);
  ReadLimits limits{options.stall, options.stop};
  // The lambda catches the early returns of TRY, so a failed read or write still reaches the flush
  // below.
  auto received = [&]() -> HttpResult<void> {
    while (true) {
      auto chunk = TRY(response.read_chunk(limits));
      if (!chunk) return {};
      TRY(out.write(*chunk));
      outcome.progress.downloaded_bytes += chunk->size();
      if (options.on_progress) options.on_progress(outcome.progress);
    }
  }();
  // What is buffered goes to the file whatever ended the body, so that a
  // later call resumes after it; the body's own error is the one told.
  auto flushed = out.flush();
  TRY(received);
  TRY(flushed);
  return outcome;
}

}  // namespace quorvel::net
