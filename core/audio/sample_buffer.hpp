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

// An owned list of 32-bit float samples, optionally lent by a pool; or a place in storage
// that its consumer owns, so a producer can write samples straight where they are read.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  explicit SampleBuffer(std::vector<float> samples) : samples_(std::move(samples)) {}
  // `capacity` samples at `data`, of which the first `n` are in use. The owner keeps the storage
  // alive and unmoved for as long as the buffer (or what it is moved into) lives.
  static SampleBuffer in_place(float* data, std::size_t n, std::size_t capacity);
  SampleBuffer(SampleBuffer&& other) noexcept;
  SampleBuffer& operator=(SampleBuffer&& other) noexcept;
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;
  ~SampleBuffer();

  std::size_t size() const { return place_ ? place_size_ : samples_.size(); }
  bool empty() const { return size() == 0; }
  float* data() { return place_ ? place_ : samples_.data(); }
  const float* data() const { return place_ ? place_ : samples_.data(); }
  float operator[](std::size_t i) const { return data()[i]; }
  const float* begin() const { return data(); }
  const float* end() const { return data() + size(); }
  std::span<const float> span() const { return {data(), size()}; }
  operator std::span<const float>() const { return span(); }
  // Sets the length; within the capacity reached before, nothing is allocated. A buffer in
  // another's storage that must grow past it becomes an owned copy.
  void resize(std::size_t n);
  // Whether the samples live in storage the buffer does not own.
  bool in_place() const { return place_ != nullptr; }

 private:
  friend class SamplePool;
  SampleBuffer(std::vector<float> samples, std::shared_ptr<SamplePool> pool)
      : samples_(std::move(samples)), pool_(std::move(pool)) {}
  void give_back();

  std::vector<float> samples_;
  std::shared_ptr<SamplePool> pool_;
  float* place_ = nullptr;
  std::size_t place_size_ = 0;
  std::size_t place_capacity_ = 0;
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
