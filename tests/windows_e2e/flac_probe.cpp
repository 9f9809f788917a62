// Decodes FLAC files and prints, per file, "rate channels bits samples dominant-Hz" (the
// strongest frequency of the first channel over up to 2^16 samples from its middle), or
// "invalid: why" for one that does not decode.
#include <FLAC/stream_decoder.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

namespace {

// One file's result, handed to the three callbacks as their client data. A rate still at 0 after
// decoding means that no STREAMINFO block came, and main counts that as a failure.
struct Decoded {
  unsigned rate = 0, channels = 0, bits = 0;
  std::vector<double> samples;  // the first channel, in [-1, 1)
  bool bad = false;
};

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* data) {
  auto* d = static_cast<Decoded*>(data);
  // A sample of b bits is divided by 2^(b-1): at 16 bits the scale is 1/32768, so -32768 becomes
  // -1 and 32767 stays just under 1.
  const double scale = std::ldexp(1.0, -static_cast<int>(frame->header.bits_per_sample - 1));
  for (unsigned i = 0; i < frame->header.blocksize; ++i) d->samples.push_back(buffer[0][i] * scale);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  auto* d = static_cast<Decoded*>(data);
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  d->rate = m->data.stream_info.sample_rate;
  d->channels = m->data.stream_info.channels;
  d->bits = m->data.stream_info.bits_per_sample;
}

// The decoder can resynchronise after a damaged frame and still report success at the end of the
// stream, so the error has to be remembered here.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) { static_cast<Decoded*>(data)->bad = true; }

// In-place radix-2 transform; the size must be a power of two, which dominant ensures.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // j counts in bit-reversed order, carrying from the top bit down: for n = 8 it runs 4, 2, 6, 1,
  // 5, 3, 7. Swapping only when i < j exchanges each pair once.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> x = 1;
      for (std::size_t k = 0; k < len / 2; ++k, x *= w) {
        auto u = a[i + k], v = a[i + k + len / 2] * x;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

double dominant(const std::vector<double>& s, unsigned rate) {
  std::size_t n = 1;
  while (n * 2 <= s.size() && n < 65536) n *= 2;
  if (n < 256) return 0;
  const std::size_t from = (s.size() - n) / 2;
  std::vector<std::complex<double>> a(n);
  // A Hann window fades both ends to zero, so that the cut edges do not smear a tone over distant
  // bins.
  for (std::size_t i = 0; i < n; ++i) a[i] = s[from + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1)));
  fft(a);
  // Bin 0 is the constant offset, and the bins above n / 2 mirror the lower ones for real input.
  // Bin k stands for k * rate / n: at 16000 Hz and n = 65536, bin 1802 is 439.9 Hz.
  std::size_t best = 1;
  for (std::size_t k = 1; k < n / 2; ++k)
    if (std::abs(a[k]) > std::abs(a[best])) best = k;
  return static_cast<double>(best) * rate / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  int bad = 0;
  for (int i = 1; i < argc; ++i) {
    Decoded d;
    FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
    bool ok = dec && FLAC__stream_decoder_init_file(dec, argv[i], on_write, on_metadata, on_error, &d) ==
                         FLAC__STREAM_DECODER_INIT_STATUS_OK;
    ok = ok && FLAC__stream_decoder_process_until_end_of_stream(dec) && !d.bad && d.rate != 0;
    if (dec) FLAC__stream_decoder_delete(dec);
    if (!ok) {
      std::printf("%s invalid: does not decode as FLAC\n", argv[i]);
      ++bad;
      continue;
    }
    std::printf("%s %u %u %u %zu %.1f\n", argv[i], d.rate, d.channels, d.bits, d.samples.size(), dominant(d.samples, d.rate));
  }
  return bad ? 1 : 0;
}
