#pragma once
// Rational polyphase resampler from a device rate to 16 kHz, windowed-sinc, with no delay:
// output n is the filtered input at position n * down / up.
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace vornu {

namespace detail {
// Cache-line aligned storage, so whole-vector loads of coefficients never straddle two lines.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t alignment{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, alignment); }
  bool operator==(const CacheLineAllocator&) const = default;
};
}  // namespace detail

// Which vector code computes the outputs; all give the same bits. `Best` picks the widest the
// processor has; a choice it lacks falls back to `Best`.
enum class ResamplerKernel : std::uint8_t { Best, Baseline, Avx, Avx512 };

class Resampler {
 public:
  static constexpr std::uint32_t output_rate = 16000;

  // The caller guarantees 8,000 to 384,000 Hz.
  explicit Resampler(std::uint32_t input_rate, ResamplerKernel kernel = ResamplerKernel::Best);

  // Appends every output whose taps are all covered by the input so far. The output vector is
  // the caller's and only grows; nothing is allocated once the history has seen the largest piece.
  void process(std::span<const float> input, std::vector<float>& out);
  // Emits the remaining outputs as if the input were followed by silence.
  void flush(std::vector<float>& out);

  std::uint32_t input_rate() const { return input_rate_; }
  std::uint64_t up() const { return up_; }
  std::uint64_t down() const { return down_; }
  std::uint64_t half() const { return half_; }
  std::uint64_t taps() const { return 2 * half_; }
  std::uint64_t consumed() const { return consumed_; }
  std::uint64_t produced() const { return produced_; }
  // `up` phases of 2 * half coefficients, phase after phase.
  std::span<const float> bank() const { return bank_; }
  // Samples held for later outputs (the left zero padding included).
  std::size_t history_size() const { return len_; }

  // Outputs computed together (8, or 16 where the processor has 512-bit vectors); the sums
  // of each lane stay in tap order, so the results do not depend on it.
  std::size_t lanes() const { return lanes_; }
  ResamplerKernel kernel() const { return kernel_; }

 private:
  void produce(std::int64_t limit, std::vector<float>& out);
  void produce_scalar(std::int64_t limit, std::vector<float>& out);
  void append(std::span<const float> input);
  void reset_history(std::int64_t end_index);

  std::uint32_t input_rate_;
  std::uint64_t up_ = 1;
  std::uint64_t down_ = 1;
  std::uint64_t half_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t produced_ = 0;
  std::vector<float> bank_;

  // Coefficients re-laid for `lanes_` consecutive outputs starting at each multiple of
  // `align_` below `up`: step t holds, for every lane, the coefficient that meets input
  // sample pos0 - half + 1 + t (zero where that lane's window does not reach). Empty when too
  // large for the rate; then outputs are computed one by one.
  std::vector<float, detail::CacheLineAllocator<float>> grouped_;
  std::vector<std::uint32_t> group_steps_;   // steps of each pattern
  std::vector<std::uint32_t> group_offsets_; // pos of lane j minus pos of lane 0, per pattern
  std::vector<std::int64_t> group_advance_;  // input advance from a group to the next, per pattern
  std::size_t group_stride_ = 0;             // floats per pattern
  std::uint64_t align_ = 1;                  // groups start at multiples of this output index
  std::uint64_t widest_ = 0;                 // largest input span across one group

  // Input samples; hist_[k] is input sample hist_first_ + k. Capacity beyond len_ is slack that
  // a partial lane group may read (its lanes past the available outputs are dropped).
  std::vector<float> hist_;
  std::size_t len_ = 0;
  std::int64_t hist_first_ = 0;
  std::size_t slack_ = 0;
  std::size_t lanes_ = 8;
  ResamplerKernel kernel_ = ResamplerKernel::Baseline;
};

}  // namespace vornu
