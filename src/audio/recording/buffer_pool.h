// The pool of reusable sample buffers a recording carries. Copies share the
// same pool.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel::audio {

class AudioBufferPool {
 public:
  AudioBufferPool(std::size_t max_buffers, std::size_t buffer_size);

  // Removes every pooled buffer.
  void clear();

  std::size_t pooled() const;
  std::size_t max_buffers() const { return max_buffers_; }
  std::size_t buffer_size() const { return buffer_size_; }

 private:
  struct Buffers {
    mutable std::mutex mutex;
    std::vector<std::vector<float>> list;
  };
  std::shared_ptr<Buffers> buffers_;
  std::size_t max_buffers_;
  std::size_t buffer_size_;
};

}  // namespace quorvel::audio
