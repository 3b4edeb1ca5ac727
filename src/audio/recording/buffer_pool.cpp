/*
 * Keeps the buffer list behind a mutex that all copies of a pool share, so clearing one copy
 * empties them all.
 */
#include "audio/recording/buffer_pool.h"

namespace quorvel::audio {

AudioBufferPool::AudioBufferPool(std::size_t max_buffers, std::size_t buffer_size)
    : buffers_(std::make_shared<Buffers>()), max_buffers_(max_buffers), buffer_size_(buffer_size) {
  // Reserves list slots only; no sample buffer is made, and pooled() starts at 0.
  buffers_->list.reserve(max_buffers);
}

void AudioBufferPool::clear() {
  std::lock_guard guard(buffers_->mutex);
  buffers_->list.clear();
}

std::size_t AudioBufferPool::pooled() const {
  std::lock_guard guard(buffers_->mutex);
  return buffers_->list.size();
}

}  // namespace quorvel::audio
