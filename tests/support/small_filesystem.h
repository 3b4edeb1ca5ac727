// A small tmpfs mounted on a fresh folder for one test, for writes that must
// meet a real full disk (ENOSPC at whatever point the writer reaches it),
// unmounted again at the end. Mounting needs root, which CI has; elsewhere
// mounted() is false and error() says why, for the test to skip with.
//
//   SmallFilesystem disk(4 << 20);
//   if (!disk.mounted()) GTEST_SKIP() << disk.error();
//   disk.fill_leaving(64 << 10);   // 64 KiB left for the writer
//   ... write under disk.path() ...
//   disk.empty_filler();           // room again
//
// Given a folder, SmallFilesystem(bytes, SmallFilesystem::At{folder}), it
// mounts there instead (a program's recordings folder, say) and leaves the
// folder as it unmounts.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace quorvel::testing {

class SmallFilesystem {
 public:
  explicit SmallFilesystem(std::uint64_t bytes, const std::string& prefix = "small-fs")
      : owned_(std::in_place, prefix), path_(owned_->path()) {
    mount(bytes);
  }
  struct At {
    std::filesystem::path folder;
  };
  SmallFilesystem(std::uint64_t bytes, At at) : path_(std::move(at.folder)) {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    mount(bytes);
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Grows the filler file until at most `left` bytes are free (the file
  // system counts in pages, so a little less may be left).
  bool fill_leaving(std::uint64_t left) {
    const std::uint64_t free = free_bytes();
    if (free <= left) return true;
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const int r = ::posix_fallocate(fd, 0, size + static_cast<off_t>(free - left));
    ::close(fd);
    return r == 0;
  }
  // Gives the filler's room back.
  void empty_filler() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }

 private:
  void mount(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = "cannot mount a " + std::to_string(bytes) + "-byte tmpfs on " + path_.native() + ": " +
               std::strerror(errno) + " (needs root)";
      return;
    }
    mounted_ = true;
  }
  std::filesystem::path filler() const { return path_ / ".filler"; }

  // The folder made for the mount when none was given.
  std::optional<TempDir> owned_;
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace quorvel::testing
