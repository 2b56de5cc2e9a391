/*
 * Reads a CTranslate2 model folder: the binary model.bin through Ct2Model, and the JSON and
 * vocabulary files through read_ct2_folder. The constructor of Ct2Model walks model.bin once with
 * a Cursor, checks every record and notes where each variable's data lies, without reading that
 * data. Later calls look a variable up by name and fetch the wanted part through the same
 * ByteSource, converting it to 32-bit floats on the way. The reads depend on what the constructor
 * has proved about shapes, sizes and offsets. Malformed input ends in a ModelFormatError.
 */
#include "dictation/ct2_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/json_parse.h"

namespace vesk {

namespace fs = std::filesystem;

const char* ct2_type_name(Ct2Type t) {
  switch (t) {
    case Ct2Type::Float32: return "float32";
    case Ct2Type::Int8: return "int8";
    case Ct2Type::Int16: return "int16";
    case Ct2Type::Int32: return "int32";
    case Ct2Type::Float16: return "float16";
    case Ct2Type::BFloat16: return "bfloat16";
  }
  return "unknown";
}

size_t ct2_type_size(Ct2Type t) {
  switch (t) {
    case Ct2Type::Float32: return 4;
    case Ct2Type::Int8: return 1;
    case Ct2Type::Int16: return 2;
    case Ct2Type::Int32: return 4;
    case Ct2Type::Float16: return 2;
    case Ct2Type::BFloat16: return 2;
  }
  return 0;
}

// The empty product makes a scalar of rank 0 count as one element, and a dimension of 0 gives
// none. A shape of {80, 384} gives 30720.
uint64_t Ct2Variable::elements() const {
  uint64_t n = 1;
  for (uint32_t d : shape) n *= d;  // bounded at indexing time
  return n;
}

namespace {

class FileSource : public ByteSource {
 public:
  explicit FileSource(const fs::path& path) : path_(path) {
    // Opened without waiting: a FIFO in its place would hold the loader until a writer came.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) {
      throw ModelFormatError("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st{};
    // The check is made on the open descriptor, not on the path, so it concerns the very file that
    // will be read. The descriptor is closed by hand before each throw because a constructor that
    // throws never reaches its destructor.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw ModelFormatError(path.filename().string() + " is not a regular file");
    }
    // Moving the file position does no harm: read_at uses pread, which takes its own position and
    // leaves the shared one alone.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) {
      ::close(fd_);
      throw ModelFormatError("cannot read " + path.string());
    }
    size_ = static_cast<uint64_t>(end);
  }
  ~FileSource() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  void read_at(uint64_t pos, void* dst, size_t n) const override {
    // Written as a subtraction because pos + n could wrap around; the first test keeps size_ - pos
    // from going below zero. With 100 bytes, a read of 20 at 90 fails, as only 10 are left.
    if (pos > size_ || n > size_ - pos) throw ModelFormatError(path_.filename().string() + " is truncated");
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
      // pread may deliver less than asked, so the loop goes on from where it stopped, and a call
      // interrupted by a signal is repeated. A result of 0 means the file has become shorter since
      // it was opened.
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(pos));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw ModelFormatError(path_.filename().string() + " is truncated or unreadable");
      p += got;
      pos += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

class MemorySource : public ByteSource {
 public:
  // Only the pointer is kept: the caller's buffer must outlive this source and any Ct2Model built
  // on it.
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  void read_at(uint64_t pos, void* dst, size_t n) const override {
    if (pos > size_ || n > size_ - pos) throw ModelFormatError("model.bin is truncated");
    if (n) std::memcpy(dst, data_ + pos, n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Sequential little-endian reading with bounds checks.
class Cursor {
 public:
  explicit Cursor(const ByteSource& s) : s_(s) {}
  template <typename T>
  T get(const char* what) {
    // The bytes are copied unchanged into the value, so the host must be little-endian like the
    // file.
    T v{};
    need(sizeof(T), what);
    s_.read_at(pos_, &v, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  // The stored length includes the closing NUL: "abc" is stored as the length 4 and then four
  // bytes. The NUL is removed from the result, and one inside the text is refused.
  std::string string(const char* what) {
    const auto len = get<uint16_t>(what);
    if (len == 0) throw ModelFormatError(std::string("model.bin: empty ") + what);
    need(len, what);
    std::string s(len, '\0');
    s_.read_at(pos_, s.data(), len);
    pos_ += len;
    if (s.back() != '\0') throw ModelFormatError(std::string("model.bin: unterminated ") + what);
    s.pop_back();
    if (s.find('\0') != std::string::npos) throw ModelFormatError(std::string("model.bin: malformed ") + what);
    return s;
  }
  void skip(uint64_t n, const char* what) {
    need(n, what);
    pos_ += n;
  }
  uint64_t pos() const { return pos_; }
  // Cannot go below zero, because each advance of pos_ is preceded by need().
  uint64_t remaining() const { return s_.size() - pos_; }

 private:
  void need(uint64_t n, const char* what) {
    if (n > remaining()) throw ModelFormatError(std::string("model.bin is truncated (in ") + what + ")");
  }
  const ByteSource& s_;
  uint64_t pos_ = 0;
};

// Widens a 16-bit float to 32 bits by moving the exponent bias from 15 to 127 and shifting the
// mantissa from 10 to 23 bits. 0x3C00 has exponent 15 and mantissa 0, so it becomes exponent 127,
// 0x3F800000, which is 1.0.
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // A subnormal has no implicit leading 1, so the mantissa is shifted until one appears at bit
      // 10, and the exponent drops by one each time. 0x0001 takes ten shifts: 113 falls to 103,
      // which is 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    // Infinity and NaN keep an exponent of all ones; a nonzero mantissa stays nonzero, so a NaN
    // remains a NaN.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

std::unique_ptr<ByteSource> open_file_source(const fs::path& path) {
  return std::make_unique<FileSource>(path);
}

std::unique_ptr<ByteSource> memory_source(const uint8_t* data, size_t size) {
  return std::make_unique<MemorySource>(data, size);
}

Ct2Model Ct2Model::open(const fs::path& model_bin) { return Ct2Model(open_file_source(model_bin)); }

// The version decides the layout: the spec name and revision appear from version 2, the aliases
// from 3, and a type id with a byte size from 4. The fields have no markers of their own, so they
// must be read in exactly this order.
Ct2Model::Ct2Model(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {
  Cursor c(*source_);
  version_ = c.get<uint32_t>("version");
  if (version_ == 0 || version_ > kMaxBinaryVersion) {
    throw ModelFormatError("model.bin is not a CTranslate2 model (binary version " + std::to_string(version_) +
                           ", expected 1 to " + std::to_string(kMaxBinaryVersion) + ")");
  }
  if (version_ >= 2) {
    spec_name_ = c.string("spec name");
    revision_ = c.get<uint32_t>("spec revision");
  }
  const auto count = c.get<uint32_t>("variable count");
  // Each variable needs at least a name of one character, a rank, a type and a size.
  if (count > c.remaining() / 9) throw ModelFormatError("model.bin: variable count exceeds the file");
  // The limit above comes from 2 bytes of name length, 1 of text, 1 of rank, 1 of type and 4 of
  // size. It comes before the reserve so that a damaged count cannot ask for memory out of
  // proportion to the file.
  variables_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Ct2Variable v;
    v.name = c.string("variable name");
    const auto rank = c.get<uint8_t>("rank");
    if (rank > 8) throw ModelFormatError("model.bin: variable " + v.name + " has rank " + std::to_string(rank));
    // 128 bits are needed because the limit is tested after each multiplication: a product of up
    // to 2^40 times a 32-bit dimension can reach nearly 2^72.
    unsigned __int128 elements = 1;
    for (uint8_t d = 0; d < rank; ++d) {
      const auto dim = c.get<uint32_t>("shape");
      v.shape.push_back(dim);
      elements *= dim;
      if (elements > (static_cast<unsigned __int128>(1) << 40)) {
        throw ModelFormatError("model.bin: variable " + v.name + " is implausibly large");
      }
    }
    if (version_ >= 4) {
      // A type id and the size in bytes.
      const auto type_id = c.get<uint8_t>("type");
      // The type ids run from 0 to 5 without gaps, so this one comparison makes the cast below
      // valid.
      if (type_id > static_cast<uint8_t>(Ct2Type::BFloat16)) {
        throw ModelFormatError("model.bin: variable " + v.name + " has an unknown type id " + std::to_string(type_id));
      }
      v.type = static_cast<Ct2Type>(type_id);
      v.bytes = c.get<uint32_t>("size");
    } else {
      // Older files: the width of one element and the number of elements. The width alone
      // names the type: 4 bytes are float32, 2 bytes int16, 1 byte int8.
      const auto width = c.get<uint8_t>("element width");
      switch (width) {
        case 4: v.type = Ct2Type::Float32; break;
        case 2: v.type = Ct2Type::Int16; break;
        case 1: v.type = Ct2Type::Int8; break;
        default:
          throw ModelFormatError("model.bin: variable " + v.name + " has elements of " + std::to_string(width) +
                                 " bytes, which binary version " + std::to_string(version_) + " cannot describe");
      }
      // This count belongs to the variable and hides the outer one only within this branch; the
      // loop still runs to the number of variables.
      const auto count = c.get<uint32_t>("element count");
      // Widened before multiplying: 2^31 elements of 4 bytes are 2^33 bytes, more than 32 bits
      // hold.
      v.bytes = static_cast<uint64_t>(count) * width;
    }
    // A float16 variable of shape {80, 384} must have 30720 * 2 = 61440 bytes. Later reads check
    // only element numbers, and it is this equality that keeps such a range within the variable's
    // own data.
    if (static_cast<unsigned __int128>(v.bytes) != elements * ct2_type_size(v.type)) {
      throw ModelFormatError("model.bin: variable " + v.name + " has " + std::to_string(v.bytes) +
                             " bytes, which does not match its shape and type");
    }
    v.offset = c.pos();
    c.skip(v.bytes, "variable data");
    if (index_.count(v.name)) throw ModelFormatError("model.bin: variable " + v.name + " appears twice");
    // The index is the place the variable is about to take, so this line must come before the
    // push_back, which also moves the name away.
    index_[v.name] = variables_.size();
    variables_.push_back(std::move(v));
  }
  if (version_ >= 3) {
    const auto n_aliases = c.get<uint32_t>("alias count");
    // An alias record has two strings, each with 2 bytes of length and at least 1 of text, hence
    // 6.
    if (n_aliases > c.remaining() / 6) throw ModelFormatError("model.bin: alias count exceeds the file");
    for (uint32_t i = 0; i < n_aliases; ++i) {
      std::string alias = c.string("alias");
      std::string target = c.string("alias target");
      // The target must be a variable, not another alias, so find() needs to follow one step only.
      // If an alias is repeated, the last one counts.
      if (!index_.count(target)) throw ModelFormatError("model.bin: alias " + alias + " names a missing variable " + target);
      aliases_[alias] = target;
    }
  }
  if (c.remaining() != 0) throw ModelFormatError("model.bin has trailing bytes after its last record");
}

// A variable's own name takes precedence over an alias of the same name. The pointer leads into
// variables_, which no method changes after construction, so it is valid while the model lives.
const Ct2Variable* Ct2Model::find(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) {
    auto a = aliases_.find(name);
    if (a == aliases_.end()) return nullptr;
    it = index_.find(a->second);
    if (it == index_.end()) return nullptr;
  }
  return &variables_[it->second];
}

const Ct2Variable& Ct2Model::require(const std::string& name) const {
  const Ct2Variable* v = find(name);
  if (!v) throw ModelFormatError("model.bin has no variable " + name);
  return *v;
}

std::optional<int64_t> Ct2Model::scalar_int(const std::string& name) const {
  const Ct2Variable* v = find(name);
  // Shapes such as {}, {1} and {1, 1} all pass, as only the number of elements matters.
  if (!v || v->elements() != 1) return std::nullopt;
  switch (v->type) {
    case Ct2Type::Int8: { int8_t x; source_->read_at(v->offset, &x, 1); return x; }
    case Ct2Type::Int16: { int16_t x; source_->read_at(v->offset, &x, 2); return x; }
    case Ct2Type::Int32: { int32_t x; source_->read_at(v->offset, &x, 4); return x; }
    default: return std::nullopt;
  }
}

// Turns a row range into an element range. For shape {4, 3}, row0 = 1 and nrows = 2 give six
// elements starting at element 3. A variable of rank 1 has one element per row. The buffer must
// have room for nrows * row_elements() floats.
void Ct2Model::read_rows(const Ct2Variable& v, uint64_t row0, uint64_t nrows, float* out) const {
  const uint64_t per_row = v.row_elements();
  if (row0 > v.rows() || nrows > v.rows() - row0) {
    throw ModelFormatError("rows out of range in variable " + v.name);
  }
  read_elements(v, row0 * per_row, nrows * per_row, out);
}

void Ct2Model::read_elements(const Ct2Variable& v, uint64_t first, uint64_t n, float* out) const {
  if (first > v.elements() || n > v.elements() - first) {
    throw ModelFormatError("elements out of range in variable " + v.name);
  }
  const size_t es = ct2_type_size(v.type);
  const uint64_t pos = v.offset + first * es;
  switch (v.type) {
    case Ct2Type::Float32:
      source_->read_at(pos, out, n * 4);
      return;
    case Ct2Type::Float16:
    case Ct2Type::BFloat16: {
      // Converted in place: the 16-bit values are read into the upper half of `out`.
      auto* half = reinterpret_cast<uint16_t*>(out) + n;
      source_->read_at(pos, half, n * 2);
      if (v.type == Ct2Type::Float16) {
        // All 65536 possible values are converted once, at the first float16 read, and each later
        // read is a plain lookup.
        static const std::vector<float> table = [] {
          std::vector<float> t(65536);
          for (uint32_t h = 0; h < 65536; ++h) t[h] = half_to_float(static_cast<uint16_t>(h));
          return t;
        }();
        // The order must be ascending, since input and output share the buffer. With n = 4, out[3]
        // covers bytes 12 to 15 and half[3] lies at 14 and 15: each write reaches only halves
        // already read, or the one just read.
        for (uint64_t i = 0; i < n; ++i) out[i] = table[half[i]];
      } else {
        for (uint64_t i = 0; i < n; ++i) {
          // A bfloat16 is the upper half of a float32, so a shift restores it: 0x3F80 becomes
          // 0x3F800000, which is 1.0.
          const uint32_t bits = static_cast<uint32_t>(half[i]) << 16;
          std::memcpy(&out[i], &bits, 4);
        }
      }
      return;
    }
    case Ct2Type::Int8:
    case Ct2Type::Int16: {
      // Quantised weights: a value is q / scale, with one scale per row (or one for all).
      const Ct2Variable* scale = scale_of(v);
      if (!scale) {
        throw ModelFormatError("variable " + v.name + " has type " + ct2_type_name(v.type) + " but no " + v.name +
                               "_scale, so its values cannot be recovered");
      }
      const uint64_t per_row = v.row_elements();
      // The rows touched by the range are [row0, row1), with the end rounded up. With 4 elements a
      // row, first = 6 and n = 5 give row0 = 1 and row1 = 14 / 4 = 3, so two scales are read.
      // Empty rows would otherwise cause a division by zero.
      const uint64_t row0 = per_row ? first / per_row : 0;
      const uint64_t row1 = per_row ? (first + n + per_row - 1) / per_row : 0;
      std::vector<float> scales;
      if (scale->elements() == 1) {
        scales.resize(1);
        read_elements(*scale, 0, 1, scales.data());
      } else if (row1 > row0) {
        scales.resize(row1 - row0);
        // The call goes one level deep only, because scale_of accepts nothing but float scales.
        // Since there is one scale per row, the row number serves as the element number.
        read_elements(*scale, row0, row1 - row0, scales.data());
      }
      if (v.type == Ct2Type::Int8) {
        std::vector<int8_t> q(n);
        source_->read_at(pos, q.data(), n);
        for (uint64_t i = 0; i < n; ++i) {
          // Row numbers are counted from row0, the first scale fetched: in the example above, i =
          // 2 is element 8 in row 2 and takes scales[1]. A range within a single row also has just
          // one scale, and the first branch picks the right one.
          const float s = scales.size() == 1 ? scales[0] : scales[(first + i) / per_row - row0];
          out[i] = static_cast<float>(q[i]) / s;
        }
      } else {
        std::vector<int16_t> q(n);
        source_->read_at(pos, q.data(), n * 2);
        for (uint64_t i = 0; i < n; ++i) {
          const float s = scales.size() == 1 ? scales[0] : scales[(first + i) / per_row - row0];
          out[i] = static_cast<float>(q[i]) / s;
        }
      }
      return;
    }
    default:
      throw ModelFormatError("variable " + v.name + " has type " + ct2_type_name(v.type) +
                             ", which this loader does not convert (expected float32, float16, bfloat16, or int8 "
                             "or int16 with a scale)");
  }
}

// A missing scale gives nullptr and leaves the decision to the caller, while a scale of the wrong
// type or length throws. The name is looked up with find(), so the scale may be an alias.
const Ct2Variable* Ct2Model::scale_of(const Ct2Variable& v) const {
  if (v.type != Ct2Type::Int8 && v.type != Ct2Type::Int16) return nullptr;
  const Ct2Variable* s = find(v.name + "_scale");
  if (!s) return nullptr;
  if (s->type != Ct2Type::Float32 && s->type != Ct2Type::Float16 && s->type != Ct2Type::BFloat16) {
    throw ModelFormatError("variable " + s->name + " has type " + ct2_type_name(s->type) + "; a scale must be a float");
  }
  if (s->elements() != 1 && s->elements() != v.rows()) {
    throw ModelFormatError("variable " + s->name + " has " + std::to_string(s->elements()) + " values for the " +
                           std::to_string(v.rows()) + " rows of " + v.name);
  }
  return s;
}

std::optional<double> Ct2Model::scalar_float(const std::string& name) const {
  const Ct2Variable* v = find(name);
  if (!v || v->elements() != 1) return std::nullopt;
  if (v->type == Ct2Type::Float32 || v->type == Ct2Type::Float16 || v->type == Ct2Type::BFloat16) {
    float x;
    read_elements(*v, 0, 1, &x);
    return x;
  }
  // Integers are taken as they are, with no scale looked up: an int8 of 3 gives 3.0. This way
  // int32 works too, which read_elements refuses.
  const auto i = scalar_int(name);
  if (i) return static_cast<double>(*i);
  return std::nullopt;
}

std::vector<float> Ct2Model::read_all(const Ct2Variable& v) const {
  // Takes four bytes an element whatever the stored type, so an int8 variable grows fourfold in
  // memory.
  std::vector<float> out(v.elements());
  read_rows(v, 0, v.rows(), out.data());
  return out;
}

namespace {

// The bytes of a file of the model folder; throws when it is no regular file or cannot be read.
std::string read_folder_file(const fs::path& p) {
  FileRead read = read_regular_file(p);
  if (read.outcome == FileRead::kNotRegular) throw ModelFormatError(p.filename().string() + " is not a regular file");
  if (read.outcome == FileRead::kMissing) throw ModelFormatError("missing " + p.filename().string());
  if (read.outcome != FileRead::kRead) throw ModelFormatError("cannot read " + p.filename().string() + ": " + read.reason);
  // The move is explicit because returning a member of a local object would otherwise copy the
  // whole file.
  return std::move(read.bytes);
}

nlohmann::json read_json_file(const fs::path& p, bool required) {
  std::error_code ec;
  if (!required && !fs::exists(p, ec)) return nlohmann::json::object();
  const std::string bytes = read_folder_file(p);
  try {
    // The depth is checked before the parser builds its tree. Both calls are inside the try, so a
    // failure of either reaches the caller as a ModelFormatError naming the file.
    check_json_depth(bytes);
    return nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    throw ModelFormatError(p.filename().string() + " is not valid JSON: " + e.what());
  }
}

}  // namespace

// Gathers what lies beside model.bin. The two configuration files may be absent and then count as
// empty objects, but one that is present must parse to an object. When both vocabulary files
// exist, vocabulary.json is used and vocabulary.txt is not read.
Ct2Folder read_ct2_folder(const fs::path& dir) {
  Ct2Folder f;
  std::error_code ec;
  if (fs::exists(dir / "config.json", ec)) f.config = read_json_file(dir / "config.json", true);
  else f.config = nlohmann::json::object();
  if (fs::exists(dir / "preprocessor_config.json", ec)) {
    f.preprocessor = read_json_file(dir / "preprocessor_config.json", true);
  } else {
    f.preprocessor = nlohmann::json::object();
  }
  if (!f.config.is_object()) throw ModelFormatError("config.json is not a JSON object");
  if (!f.preprocessor.is_object()) throw ModelFormatError("preprocessor_config.json is not a JSON object");

  if (fs::exists(dir / "vocabulary.json", ec)) {
    const auto j = read_json_file(dir / "vocabulary.json", true);
    if (!j.is_array()) throw ModelFormatError("vocabulary.json is not a list of tokens");
    f.vocabulary.reserve(j.size());
    for (const auto& t : j) {
      if (!t.is_string()) throw ModelFormatError("vocabulary.json holds a token that is not a text");
      f.vocabulary.push_back(t.get<std::string>());
    }
  } else if (fs::exists(dir / "vocabulary.txt", ec)) {
    std::istringstream in(read_folder_file(dir / "vocabulary.txt"));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Empty lines are kept as tokens, so that every later token keeps its position in the list.
      // A line feed at the end of the file adds no extra entry.
      f.vocabulary.push_back(line);
    }
  } else {
    throw ModelFormatError("the model folder has no vocabulary (vocabulary.json or vocabulary.txt)");
  }
  if (f.vocabulary.empty()) throw ModelFormatError("the vocabulary is empty");
  return f;
}

}  // namespace vesk
