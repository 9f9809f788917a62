/*
 * Recycles vectors of float samples between a producer and a consumer. SamplePool::take hands out
 * a buffer that shares ownership of the pool, and when that buffer is destroyed or assigned over,
 * give_back returns its vector through put. The pool's mutex guards the free list; a buffer has no
 * lock of its own.
 */
#include "core/audio/sample_buffer.hpp"

#include <algorithm>
#include <utility>

namespace vornu {

SampleBuffer SampleBuffer::in_place(float* data, std::size_t n, std::size_t capacity) {
  SampleBuffer b;
  b.place_ = data;
  b.place_size_ = std::min(n, capacity);
  b.place_capacity_ = capacity;
  return b;
}

// The raw pointer and its two lengths are exchanged for empty values, since a plain move would
// leave the source still pointing into the storage.
SampleBuffer::SampleBuffer(SampleBuffer&& other) noexcept
    : samples_(std::move(other.samples_)),
      pool_(std::move(other.pool_)),
      place_(std::exchange(other.place_, nullptr)),
      place_size_(std::exchange(other.place_size_, 0)),
      place_capacity_(std::exchange(other.place_capacity_, 0)) {}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
  if (this != &other) {
    // Must come before the moves, or the vector held so far would be freed instead of going back
    // to its pool.
    give_back();
    samples_ = std::move(other.samples_);
    pool_ = std::move(other.pool_);
    place_ = std::exchange(other.place_, nullptr);
    place_size_ = std::exchange(other.place_size_, 0);
    place_capacity_ = std::exchange(other.place_capacity_, 0);
  }
  return *this;
}

SampleBuffer::~SampleBuffer() { give_back(); }

void SampleBuffer::resize(std::size_t n) {
  if (!place_) {
    samples_.resize(n);
    return;
  }
  if (n <= place_capacity_) {
    place_size_ = n;
    return;
  }
  // Copies the samples in use before place_ is cleared: 3 samples with capacity 4, resized to 6,
  // become an owned list of those 3 and three zeros.
  std::vector<float> own(place_, place_ + place_size_);
  own.resize(n);
  place_ = nullptr;
  place_size_ = place_capacity_ = 0;
  samples_ = std::move(own);
}

void SampleBuffer::give_back() {
  // Moving pool_ out makes a second call do nothing, and the local reference keeps the pool alive
  // until put returns.
  if (auto pool = std::move(pool_)) pool->put(std::move(samples_));
}

std::shared_ptr<SamplePool> SamplePool::create(std::size_t keep) {
  return std::shared_ptr<SamplePool>(new SamplePool(keep));
}

SampleBuffer SamplePool::take(std::size_t n) {
  std::vector<float> v;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      v = std::move(free_.back());
      free_.pop_back();
    }
  }
  // Done outside the lock, because growing a reused vector may allocate.
  v.resize(n);
  return SampleBuffer(std::move(v), shared_from_this());
}

void SamplePool::put(std::vector<float> v) {
  if (v.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(v));
}

}  // namespace vornu
