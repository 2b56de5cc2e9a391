#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "dictation/ct2_model.h"
#include "dictation/whisper_loader.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::TempDir;

// A small model.bin built field by field.
class Bin {
 public:
  Bin& u8(uint8_t v) { return raw(&v, 1); }
  Bin& u16(uint16_t v) { return raw(&v, 2); }
  Bin& u32(uint32_t v) { return raw(&v, 4); }
  Bin& str(const std::string& s) {
    u16(static_cast<uint16_t>(s.size() + 1));
    raw(s.data(), s.size());
    return u8(0);
  }
  Bin& raw(const void* p, size_t n) {
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
  // A variable of float32 values.
  Bin& var(const std::string& name, std::vector<uint32_t> shape, const std::vector<float>& values) {
    str(name).u8(static_cast<uint8_t>(shape.size()));
    for (auto d : shape) u32(d);
    u8(0).u32(static_cast<uint32_t>(values.size() * 4));
    return raw(values.data(), values.size() * 4);
  }
  Ct2Model parse() const { return Ct2Model(memory_source(bytes.data(), bytes.size())); }
  std::vector<uint8_t> bytes;
};

Bin good_model() {
  Bin b;
  b.u32(6).str("WhisperSpec").u32(3).u32(3);
  b.var("encoder/conv1/bias", {2, 3}, {1, 2, 3, 4, 5, 6});
  b.str("encoder/num_heads").u8(0).u8(2).u32(2).u16(6);
  // float16 variable: 1.0, -2.0, 0.5
  b.str("decoder/embeddings/weight").u8(2).u32(3).u32(1).u8(4).u32(6);
  for (uint16_t h : {0x3C00, 0xC000, 0x3800}) b.u16(h);
  b.u32(1).str("decoder/projection/weight").str("decoder/embeddings/weight");
  return b;
}

TEST(Ct2ModelTest, ReadsHeaderVariablesAttributesAndAliases) {
  const Bin b = good_model();
  const Ct2Model m = b.parse();
  EXPECT_EQ(m.binary_version(), 6u);
  EXPECT_EQ(m.spec_name(), "WhisperSpec");
  EXPECT_EQ(m.spec_revision(), 3u);
  ASSERT_EQ(m.variables().size(), 3u);
  const auto& bias = m.require("encoder/conv1/bias");
  EXPECT_EQ(bias.shape, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(m.read_all(bias), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  std::vector<float> row(3);
  m.read_rows(bias, 1, 1, row.data());
  EXPECT_EQ(row, (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(m.scalar_int("encoder/num_heads"), 6);
  const auto* alias = m.find("decoder/projection/weight");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->name, "decoder/embeddings/weight");
  EXPECT_EQ(m.read_all(*alias), (std::vector<float>{1.0f, -2.0f, 0.5f}));
  EXPECT_EQ(m.find("nothing"), nullptr);
}

TEST(Ct2ModelTest, EveryTruncationFailsWithAClearMessage) {
  const Bin b = good_model();
  for (size_t cut = 0; cut < b.bytes.size(); ++cut) {
    const std::vector<uint8_t> part(b.bytes.begin(), b.bytes.begin() + static_cast<long>(cut));
    try {
      Ct2Model m(memory_source(part.data(), part.size()));
      ADD_FAILURE() << "a model cut at " << cut << " bytes was accepted";
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()), "") << cut;
    }
  }
}

TEST(Ct2ModelTest, MalformedFilesAreRefused) {
  struct Case {
    const char* what;
    Bin bin;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", Bin{}, "truncated"});
  cases.push_back({"foreign (ggml magic)", Bin{}.u32(0x67676d6c).u32(1).u32(2), "not a CTranslate2 model"});
  cases.push_back({"future version", Bin{}.u32(7).str("WhisperSpec").u32(3).u32(0).u32(0), "binary version 7"});
  cases.push_back({"unknown dtype", Bin{}.u32(6).str("S").u32(1).u32(1).str("v").u8(1).u32(1).u8(9).u32(1).u8(0),
                   "unknown type id 9"});
  cases.push_back({"size does not match shape",
                   Bin{}.u32(6).str("S").u32(1).u32(1).str("v").u8(1).u32(4).u8(0).u32(8).u32(0).u32(0).u32(0),
                   "does not match"});
  cases.push_back({"huge variable count", Bin{}.u32(6).str("S").u32(1).u32(0xFFFFFFFF), "variable count"});
  cases.push_back({"unterminated name", Bin{}.u32(6).u16(2).u8('a').u8('b').u32(1).u32(0).u32(0), "unterminated"});
  cases.push_back({"rank too large", Bin{}.u32(6).str("S").u32(1).u32(1).str("v").u8(200).u32(0).u32(0).u32(0), "rank"});
  cases.push_back({"alias to nothing", Bin{}.u32(6).str("S").u32(1).u32(0).u32(1).str("a").str("b"), "missing variable"});
  cases.push_back({"trailing bytes", Bin{}.u32(6).str("S").u32(1).u32(0).u32(0).u8(1), "trailing"});
  cases.push_back({"duplicate variable",
                   Bin{}.u32(6).str("S").u32(1).u32(2).var("v", {1}, {1}).var("v", {1}, {2}).u32(0), "twice"});
  for (const auto& c : cases) {
    try {
      c.bin.parse();
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(Ct2ModelTest, IntegerWeightsAreNotConvertedSilently) {
  Bin b;
  b.u32(6).str("WhisperSpec").u32(3).u32(1).str("w").u8(1).u32(2).u8(1).u32(2).u8(1).u8(2).u32(0);
  const Ct2Model m = b.parse();
  try {
    m.read_all(m.require("w"));
    ADD_FAILURE() << "int8 weights were read as floats";
  } catch (const ModelFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("int8"), std::string::npos);
  }
}

TEST(Ct2FolderTest, FolderDefectsFailTheLoadWithAClearMessage) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    const char* message;
  };
  const Bin good = good_model();
  auto write = [](const std::filesystem::path& p, const void* data, size_t n) {
    std::ofstream(p, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  };
  std::vector<Case> cases = {
      {"no folder", [](const auto&) {}, "not found"},
      {"no model.bin", [](const auto& d) { std::filesystem::create_directories(d); }, "no model.bin"},
      {"no vocabulary",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         write(d / "model.bin", good.bytes.data(), good.bytes.size());
       },
       "no vocabulary"},
      {"vocabulary not a list",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         write(d / "model.bin", good.bytes.data(), good.bytes.size());
         test::write_text(d / "vocabulary.json", "{\"a\": 1}");
       },
       "not a list"},
      {"bad config",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         write(d / "model.bin", good.bytes.data(), good.bytes.size());
         test::write_text(d / "vocabulary.txt", "a\nb\n");
         test::write_text(d / "config.json", "{oops");
       },
       "config.json is not valid JSON"},
      {"foreign model",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         Bin other;
         other.u32(6).str("TransformerSpec").u32(1).u32(0).u32(0);
         write(d / "model.bin", other.bytes.data(), other.bytes.size());
         test::write_text(d / "vocabulary.txt", "a\nb\n");
       },
       "not a Whisper model"},
      {"whisper spec without tensors",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         write(d / "model.bin", good.bytes.data(), good.bytes.size());
         test::write_text(d / "vocabulary.txt", "a\nb\n");
       },
       "has no variable"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto d = dir / ("m" + std::to_string(i++));
    c.make(d);
    try {
      WhisperByteStream s(d, WeightType::Q8_0);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(Ct2FolderTest, ReadsVocabularyTextAndJson) {
  TempDir dir;
  test::write_text(dir / "vocabulary.txt", "a\r\n\xC4\xA0the\nc\n");
  auto f = read_ct2_folder(dir.path());
  EXPECT_EQ(f.vocabulary, (std::vector<std::string>{"a", "\xC4\xA0the", "c"}));
  EXPECT_TRUE(f.config.is_object());
  test::write_text(dir / "vocabulary.json", "[\"x\", \"y\"]");
  test::write_text(dir / "preprocessor_config.json", "{\"feature_size\": 128}");
  f = read_ct2_folder(dir.path());
  EXPECT_EQ(f.vocabulary, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(f.preprocessor["feature_size"], 128);
}

TEST(WhisperLoaderPiecesTest, ByteLevelTokensBecomeRawBytes) {
  EXPECT_EQ(token_bytes("\xC4\xA0the"), " the");      // U+0120 stands for the space
  EXPECT_EQ(token_bytes("\xC4\x8A"), "\n");          // U+010A stands for the line feed
  EXPECT_EQ(token_bytes("hello"), "hello");
  EXPECT_EQ(token_bytes("\xC3\xA9"), "\xE9");        // U+00E9 stands for the byte 0xE9
  EXPECT_EQ(token_bytes("<|endoftext|>"), "<|endoftext|>");
}

TEST(WhisperLoaderPiecesTest, MelFiltersFollowTheSlaneyScale) {
  for (int mels : {80, 128}) {
    const auto f = whisper_mel_filters(mels);
    ASSERT_EQ(f.size(), static_cast<size_t>(mels) * 201);
    // Slaney normalisation: each triangle's area over frequency (bins 40 Hz apart) is 1.
    for (int m = mels / 2; m < mels; ++m) {  // wide enough for the 40 Hz bins to sample
      double area = 0;
      for (int k = 0; k < 201; ++k) {
        EXPECT_GE(f[m * 201 + k], 0.0f);
        area += f[m * 201 + k] * 40.0;
      }
      EXPECT_NEAR(area, 1.0, 0.1) << mels << " filter " << m;
    }
  }
  // The first 80-band filter rises from 0 Hz over the first bin (librosa's value 0.02486).
  EXPECT_NEAR(whisper_mel_filters(80)[1], 0.02486, 2e-4);
}

}  // namespace
}  // namespace vesk
