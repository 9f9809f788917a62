#include "core/audio/sample_buffer.hpp"

namespace vornu {

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    samples_ = std::move(other.samples_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

SampleBuffer::~SampleBuffer() { give_back(); }

std::vector<float> SampleBuffer::release() {
  pool_.reset();
  return std::move(samples_);
}

void SampleBuffer::give_back() {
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
  v.resize(n);
  return SampleBuffer(std::move(v), shared_from_this());
}

void SamplePool::put(std::vector<float> v) {
  if (v.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(v));
}

}  // namespace vornu
