/*
 * Turns the samples of a WAV file into mono floats between -1 and 1. The constructor walks the
 * file's chunks, checks the format it finds and leaves the stream at the first sample. Later reads
 * carry on from there, so the format fields, the stream position and the count of frames done are
 * state that the calls share, and a reader only moves forward. The whole-file function loops over
 * such reads and joins the pieces into one block. Bad input ends in a std::runtime_error that
 * names the file.
 */
#include "dictation/wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vesk {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
// A wrapper code: the constructor replaces it with the code inside, so sample_at sees only PCM or
// float.
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Built by shifts, so the host's byte order does not matter: bytes 34 12 give 0x1234.
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// One sample in encoding `format`, as a double (full scale is 1).
double sample_at(const unsigned char* p, uint16_t format, uint16_t bits) {
  // The constructor lets only 32 and 64 bits through for float, so what is not 32 is 64. memcpy is
  // used because p need not be aligned.
  if (format == kFormatFloat) {
    if (bits == 32) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    double d;
    std::memcpy(&d, p, 8);
    return d;
  }
  switch (bits) {
    case 8: return (static_cast<int>(p[0]) - 128) / 128.0;  // unsigned
    case 16: return static_cast<int16_t>(u16(p)) / 32768.0;
    case 24: {
      // The three bytes go to the top of the word so that the shift back copies the sign: FF FF FF
      // becomes -256, then -1.
      const int32_t v = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                             (static_cast<uint32_t>(p[2]) << 24)) >> 8;
      return v / 8388608.0;
    }
    default: return static_cast<int32_t>(u32(p)) / 2147483648.0;
  }
}

}  // namespace

WavReader::WavReader(const std::filesystem::path& file) : _name(file.string()) {
  // With an error code, a missing file does not throw here; it passes both checks and the open
  // below reports the reason.
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (std::filesystem::is_directory(status)) throw std::runtime_error(_name + " is a folder, not a WAV file");
  // A device, a pipe or a socket could be read for ever.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw std::runtime_error(_name + " is not a regular file");
  }
  _in.open(file, std::ios::binary);
  if (!_in) throw std::runtime_error("cannot open " + _name + ": " + std::strerror(errno));
  const uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) throw std::runtime_error("cannot read " + _name + ": " + ec.message());
  unsigned char head[12];
  if (!_in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    throw std::runtime_error(_name + " is not a WAV file");
  }
  bool have_format = false;
  uint64_t pos = 12;
  // The bound keeps `size - body` from wrapping below zero.
  while (pos + 8 <= size) {
    unsigned char chunk[8];
    _in.seekg(static_cast<std::streamoff>(pos));
    if (!_in.read(reinterpret_cast<char*>(chunk), 8)) break;
    const uint32_t length = u32(chunk + 4);
    const uint64_t body = pos + 8;
    const uint64_t available = size - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // 16 bytes hold the fields read below; the upper limit bounds the allocation.
      if (length < 16 || length > available || length > 4096) throw std::runtime_error(_name + " has a damaged format header");
      std::vector<unsigned char> f(length);
      if (!_in.read(reinterpret_cast<char*>(f.data()), length)) throw std::runtime_error("cannot read " + _name);
      _format = u16(f.data());
      _channels = u16(f.data() + 2);
      _rate = u32(f.data() + 4);
      _block = u16(f.data() + 12);
      _bits = u16(f.data() + 14);
      if (_format == kFormatExtensible) {
        if (length < 40) throw std::runtime_error(_name + " has a damaged format header");
        _format = u16(f.data() + 24);  // the first two bytes of the sub-format's GUID
      }
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) throw std::runtime_error(_name + " has no format header before its samples");
      const bool pcm = _format == kFormatPcm && (_bits == 8 || _bits == 16 || _bits == 24 || _bits == 32);
      const bool flt = _format == kFormatFloat && (_bits == 32 || _bits == 64);
      if (!pcm && !flt) {
        throw std::runtime_error(_name + ": unsupported WAV encoding (format " + std::to_string(_format) + ", " +
                                 std::to_string(_bits) + " bits); use PCM or float samples");
      }
      // read() steps by _block, so it must match: 2 channels of 16 bits give 4. This also rules
      // out a division by zero below.
      if (_channels == 0 || _block != _channels * (_bits / 8)) throw std::runtime_error(_name + " has a damaged format header");
      if (_rate < 1000 || _rate > 768000) {
        throw std::runtime_error(_name + ": unsupported sample rate " + std::to_string(_rate) + " Hz");
      }
      // A writer that never finished may leave the size at zero or past the end: the
      // samples that are there are read.
      uint64_t n = length;
      if (n == 0 || n > available) n = available;
      // An incomplete last frame is dropped: 10 bytes with a block of 4 give 2 frames.
      _frames = n / _block;
      if (_frames == 0) throw std::runtime_error(_name + " holds no samples");
      _in.seekg(static_cast<std::streamoff>(body));
      return;
    }
    if (length > available) break;
    // Chunks start at even offsets, so a length of 5 moves on by 6.
    pos = body + length + (length & 1);
  }
  throw std::runtime_error(_name + " holds no samples");
}

size_t WavReader::read(std::vector<float>& out, size_t max) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(max, _frames - _done));
  out.resize(n);
  if (n == 0) return 0;
  _bytes.resize(n * _block);
  if (!_in.read(reinterpret_cast<char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()))) {
    throw std::runtime_error("cannot read " + _name);
  }
  const size_t width = _bits / 8;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* frame = _bytes.data() + i * _block;
    double sum = 0;
    for (size_t c = 0; c < _channels; ++c) sum += sample_at(frame + c * width, _format, _bits);
    // One check covers all channels, since a NaN or an infinity in one of them carries into the
    // sum.
    if (!std::isfinite(sum)) {
      char at[32];
      std::snprintf(at, sizeof at, "%.2f", static_cast<double>(_done + i) / _rate);
      throw std::runtime_error(_name + " holds a sample that is not a number (at " + at + " s)");
    }
    // Clipping comes after the mean: channels at 1.5 and 0.1 give 0.8, not 0.55.
    out[i] = static_cast<float>(std::clamp(sum / _channels, -1.0, 1.0));
  }
  // Advanced last, because the time in the message above counts from the piece's first frame.
  _done += n;
  return n;
}

AudioBuffer read_wav_file(const std::filesystem::path& file) {
  WavReader reader(file);
  AudioBuffer out;
  out.rate = reader.rate();
  std::vector<float> all;
  all.reserve(static_cast<size_t>(reader.frames()));
  std::vector<float> piece;
  while (reader.read(piece, 1 << 16) > 0) all.insert(all.end(), piece.begin(), piece.end());
  out.blocks.push_back(std::move(all));
  return out;
}

}  // namespace vesk
