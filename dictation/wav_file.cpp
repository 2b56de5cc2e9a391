#include "dictation/wav_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// One sample of `bytes` bytes in encoding `format`, as a float in [-1, 1].
float sample_at(const unsigned char* p, uint16_t format, uint16_t bits) {
  if (format == kFormatFloat) {
    if (bits == 32) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    double d;
    std::memcpy(&d, p, 8);
    return static_cast<float>(d);
  }
  switch (bits) {
    case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;  // unsigned
    case 16: return static_cast<int16_t>(u16(p)) / 32768.0f;
    case 24: {
      const int32_t v = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                             (static_cast<uint32_t>(p[2]) << 24)) >> 8;
      return static_cast<float>(v / 8388608.0);
    }
    default: return static_cast<float>(static_cast<int32_t>(u32(p)) / 2147483648.0);
  }
}

}  // namespace

AudioBuffer read_wav_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) throw std::runtime_error(file.string() + " is a folder, not a WAV file");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  const std::string name = file.string();
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error(name + " is not a WAV file");
  }
  bool have_format = false;
  uint16_t format = 0, channels = 0, bits = 0, block = 0;
  uint32_t rate = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + pos;
    const uint32_t size = u32(chunk + 4);
    const size_t body = pos + 8;
    const size_t available = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) throw std::runtime_error(name + " has a damaged format header");
      const unsigned char* f = chunk + 8;
      format = u16(f);
      channels = u16(f + 2);
      rate = u32(f + 4);
      block = u16(f + 12);
      bits = u16(f + 14);
      if (format == kFormatExtensible) {
        if (size < 40) throw std::runtime_error(name + " has a damaged format header");
        format = u16(f + 24);  // the first two bytes of the sub-format's GUID
      }
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) throw std::runtime_error(name + " has no format header before its samples");
      const bool pcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      const bool flt = format == kFormatFloat && (bits == 32 || bits == 64);
      if (!pcm && !flt) {
        throw std::runtime_error(name + ": unsupported WAV encoding (format " + std::to_string(format) + ", " +
                                 std::to_string(bits) + " bits); use PCM or float samples");
      }
      if (channels == 0 || block != channels * (bits / 8)) throw std::runtime_error(name + " has a damaged format header");
      if (rate < 1000 || rate > 768000) {
        throw std::runtime_error(name + ": unsupported sample rate " + std::to_string(rate) + " Hz");
      }
      // A writer that never finished may leave the size at zero or past the end: the
      // samples that are there are read.
      size_t length = size;
      if (length == 0 || length > available) length = available;
      const size_t frames = length / block;
      if (frames == 0) throw std::runtime_error(name + " holds no samples");
      AudioBuffer out;
      out.rate = static_cast<int>(rate);
      std::vector<float> mono(frames);
      const size_t width = bits / 8;
      for (size_t i = 0; i < frames; ++i) {
        const unsigned char* frame = bytes.data() + body + i * block;
        float sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += sample_at(frame + c * width, format, bits);
        mono[i] = sum / static_cast<float>(channels);
      }
      out.blocks.push_back(std::move(mono));
      return out;
    }
    if (size > available) break;
    pos = body + size + (size & 1);
  }
  throw std::runtime_error(name + " holds no samples");
}

}  // namespace vesk
