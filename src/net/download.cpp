#include "net/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "net/status.h"

namespace quorvel::net {

namespace {

// The file being written, with a write buffer in front of it.
class OutputFile {
 public:
  OutputFile(int fd, std::size_t buffer_size) : fd_(fd), limit_(buffer_size) { buffer_.reserve(limit_); }
  ~OutputFile() {
    (void)flush();
    ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  HttpResult<void> write(std::string_view data) {
    if (buffer_.size() + data.size() > limit_) TRY(flush());
    if (data.size() >= limit_) return write_through(data);
    buffer_.append(data);
    return {};
  }

  HttpResult<void> flush() {
    auto result = write_through(buffer_);
    buffer_.clear();
    return result;
  }

 private:
  HttpResult<void> write_through(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(Error{ErrorKind::File, std::strerror(errno)});
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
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
    if (range && start != outcome.resume_offset)
      return tl::unexpected(Error{ErrorKind::Other, quorvel::format("the server resumed at another position ({})", *range)});
    outcome.resumed = true;
    outcome.progress.total_bytes = head.content_length.value_or(0) + outcome.resume_offset;
    outcome.progress.downloaded_bytes = outcome.resume_offset;
  } else if (head.status >= 200 && head.status < 300) {
    outcome.progress.total_bytes = head.content_length.value_or(0);
  } else {
    return tl::unexpected(Error{ErrorKind::Status, status_text(head.status), head.status});
  }

  int fd = outcome.resumed ? ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                           : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(Error{ErrorKind::File, std::strerror(errno)});
  OutputFile out(fd, options.write_buffer);

  if (options.on_progress) options.on_progress(outcome.progress);
  ReadLimits limits{options.stall, options.stop};
  while (true) {
    auto chunk = TRY(response.read_chunk(limits));
    if (!chunk) break;
    TRY(out.write(*chunk));
    outcome.progress.downloaded_bytes += chunk->size();
    if (options.on_progress) options.on_progress(outcome.progress);
  }
  TRY(out.flush());
  return outcome;
}

}  // namespace quorvel::net
