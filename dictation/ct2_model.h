#pragma once

// Reader of CTranslate2 model folders: the binary `model.bin` (a version, the model kind name and
// revision, named variables with shape, type and data, then aliases) and the JSON/text files
// beside it. The reader indexes the variables in one pass without keeping their data; the
// data of one variable is read on demand, row by row, so a model is never held in memory.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk {

// Any malformed, truncated, foreign or unsupported input.
class ModelFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Ct2Type : uint8_t { Float32 = 0, Int8 = 1, Int16 = 2, Int32 = 3, Float16 = 4, BFloat16 = 5 };

const char* ct2_type_name(Ct2Type t);
size_t ct2_type_size(Ct2Type t);

struct Ct2Variable {
  std::string name;
  std::vector<uint32_t> shape;
  Ct2Type type = Ct2Type::Float32;
  uint64_t offset = 0;  // of the data in the file
  uint64_t bytes = 0;

  uint64_t elements() const;
  // Rows of the variable seen as a matrix [shape[0], rest]; a vector is one row... of itself.
  uint64_t rows() const { return shape.empty() ? 1 : shape[0]; }
  uint64_t row_elements() const { return rows() == 0 ? 0 : elements() / rows(); }
};

// A source of bytes at absolute positions (a file, or memory for the fuzzer).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly `n` bytes at `pos`; throws ModelFormatError when they are not there.
  virtual void read_at(uint64_t pos, void* dst, size_t n) const = 0;
};

std::unique_ptr<ByteSource> open_file_source(const std::filesystem::path& path);
std::unique_ptr<ByteSource> memory_source(const uint8_t* data, size_t size);  // not owned

class Ct2Model {
 public:
  static constexpr uint32_t kMaxBinaryVersion = 6;

  // Indexes the variables and aliases; throws ModelFormatError on any defect.
  explicit Ct2Model(std::unique_ptr<ByteSource> source);
  static Ct2Model open(const std::filesystem::path& model_bin);

  uint32_t binary_version() const { return version_; }
  const std::string& spec_name() const { return spec_name_; }
  uint32_t spec_revision() const { return revision_; }
  const std::vector<Ct2Variable>& variables() const { return variables_; }
  const std::map<std::string, std::string>& aliases() const { return aliases_; }

  // The variable of that name, following aliases; nullptr when absent.
  const Ct2Variable* find(const std::string& name) const;
  const Ct2Variable& require(const std::string& name) const;  // throws when absent

  // A scalar integer attribute (rank 0 or one element, any integer type).
  std::optional<int64_t> scalar_int(const std::string& name) const;
  // A scalar attribute of any number type, as a double.
  std::optional<double> scalar_float(const std::string& name) const;

  // The scale variable `<name>_scale` of quantised (int8 or int16) weights, where a value is
  // q / scale with one scale per row or one for the whole variable; nullptr for float
  // variables and for integer variables without one. Throws when the scale does not fit.
  const Ct2Variable* scale_of(const Ct2Variable& v) const;

  // Rows [row0, row0 + nrows) of a floating-point or scaled integer variable, converted to
  // 32-bit floats.
  void read_rows(const Ct2Variable& v, uint64_t row0, uint64_t nrows, float* out) const;
  // Elements [first, first + count) in storage order, converted to 32-bit floats.
  void read_elements(const Ct2Variable& v, uint64_t first, uint64_t count, float* out) const;
  std::vector<float> read_all(const Ct2Variable& v) const;

 private:
  std::unique_ptr<ByteSource> source_;
  uint32_t version_ = 0;
  std::string spec_name_;
  uint32_t revision_ = 0;
  std::vector<Ct2Variable> variables_;
  std::map<std::string, size_t> index_;
  std::map<std::string, std::string> aliases_;
};

// The files of a model folder beside model.bin.
struct Ct2Folder {
  nlohmann::json config;        // config.json (empty object when absent)
  nlohmann::json preprocessor;  // preprocessor_config.json (empty object when absent)
  std::vector<std::string> vocabulary;  // vocabulary.json or vocabulary.txt (required)
};

// Reads config.json, preprocessor_config.json and the vocabulary; throws ModelFormatError
// when the vocabulary is missing or a file is malformed.
Ct2Folder read_ct2_folder(const std::filesystem::path& dir);

}  // namespace vesk
