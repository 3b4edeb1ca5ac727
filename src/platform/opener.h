// Opens a folder in the file manager or an address in its handler, through
// xdg-open with the target as its one argument (never through a shell).
// Success means the opener was started; a handler that then fails is only
// logged.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_path(const std::filesystem::path& path) = 0;
  virtual Status open_url(std::string_view url) = 0;
};

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open_path(const std::filesystem::path& path) override;
  Status open_url(std::string_view url) override;

 private:
  Status start(std::string target);
  std::string program_;
};

Opener& system_opener();

// A fake that records what it was asked to open and can be told to fail.
class RecordingOpener final : public Opener {
 public:
  struct Call {
    enum Kind { kPath, kUrl } kind;
    std::string target;
    bool operator==(const Call&) const = default;
  };
  Status open_path(const std::filesystem::path& path) override;
  Status open_url(std::string_view url) override;
  std::vector<Call> calls() const;
  void fail_with(std::optional<std::string> error);

 private:
  Status record(Call call);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::string> error_;
};

}  // namespace quorvel::platform
