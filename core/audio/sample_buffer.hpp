#pragma once
// Sample lists handed from a capture thread to its consumer without allocating per packet: a
// buffer goes back to its pool when the consumer drops it, and the capture thread takes it again.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vornu {

class SamplePool;

// An owned list of 32-bit float samples, optionally lent by a pool.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  explicit SampleBuffer(std::vector<float> samples) : samples_(std::move(samples)) {}
  SampleBuffer(SampleBuffer&&) noexcept = default;
  SampleBuffer& operator=(SampleBuffer&& other) noexcept;
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;
  ~SampleBuffer();

  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  float* data() { return samples_.data(); }
  const float* data() const { return samples_.data(); }
  float operator[](std::size_t i) const { return samples_[i]; }
  const float* begin() const { return samples_.data(); }
  const float* end() const { return samples_.data() + samples_.size(); }
  std::span<const float> span() const { return samples_; }
  operator std::span<const float>() const { return samples_; }
  // Sets the length; within the capacity reached before, nothing is allocated.
  void resize(std::size_t n) { samples_.resize(n); }
  // Gives the storage up (it then no longer returns to a pool).
  std::vector<float> release();

 private:
  friend class SamplePool;
  SampleBuffer(std::vector<float> samples, std::shared_ptr<SamplePool> pool)
      : samples_(std::move(samples)), pool_(std::move(pool)) {}
  void give_back();

  std::vector<float> samples_;
  std::shared_ptr<SamplePool> pool_;
};

class SamplePool : public std::enable_shared_from_this<SamplePool> {
 public:
  static std::shared_ptr<SamplePool> create(std::size_t keep = 64);
  // A buffer of `n` samples (contents unspecified).
  SampleBuffer take(std::size_t n);

 private:
  friend class SampleBuffer;
  explicit SamplePool(std::size_t keep) : keep_(keep) { free_.reserve(keep); }
  void put(std::vector<float> v);

  std::mutex mutex_;
  std::vector<std::vector<float>> free_;
  std::size_t keep_;
};

}  // namespace vornu
