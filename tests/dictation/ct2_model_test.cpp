/*
 * Checks how CTranslate2 model files and folders are read, and which of them the loader for
 * whisper.cpp accepts. Most tests chain calls on a Bin to write the bytes of a model.bin, parse
 * them from memory and compare what the model returns; Net does the same from a map of writers, so
 * that one case can change one variable. The folder tests put such bytes on disk beside vocabulary
 * and config files and go through the folder reader or WhisperByteStream. Refusals share one
 * pattern: the call sits in a try block, ADD_FAILURE records a call that returned, and the
 * ModelFormatError must carry a message. An exception of another type is not caught here, so it
 * fails the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "dictation/ct2_model.h"
#include "dictation/whisper_loader.h"
#include "tests/dictation/fake_whisper.h"
#include "tests/dictation/speech_eval.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::TempDir;

// A small model.bin built field by field.
class Bin {
 public:
  // The integer writers copy the value's own bytes, so fields come out in the byte order of the
  // machine that runs the test. Each returns the Bin so that calls can be chained in file order.
  Bin& u8(uint8_t v) { return raw(&v, 1); }
  Bin& u16(uint16_t v) { return raw(&v, 2); }
  Bin& u32(uint32_t v) { return raw(&v, 4); }
  // The stored length counts the closing zero byte: "S" is written as length 2, then 'S', then 0.
  // Names that break this rule have to be written with u16 and u8 instead.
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
    // Field order of a variable in binary version 6: name, rank, dimensions, type id (0 is
    // float32), size in bytes, data. An empty shape gives rank 0, a scalar, which still needs one
    // value. Shape and values are not compared here, so the caller must keep them in step.
    str(name).u8(static_cast<uint8_t>(shape.size()));
    for (auto d : shape) u32(d);
    u8(0).u32(static_cast<uint32_t>(values.size() * 4));
    return raw(values.data(), values.size() * 4);
  }
  // memory_source gets a pointer and a length, not the vector, so the tests keep the Bin in a
  // named variable for as long as they read from the model.
  Ct2Model parse() const { return Ct2Model(memory_source(bytes.data(), bytes.size())); }
  std::vector<uint8_t> bytes;
};

// The base file of several tests. The last number of the header is the variable count and must
// match the three entries that follow; the aliases come after them with a count of their own.
Bin good_model() {
  Bin b;
  b.u32(6).str("WhisperSpec").u32(3).u32(3);
  b.var("encoder/conv1/bias", {2, 3}, {1, 2, 3, 4, 5, 6});
  // A scalar attribute: rank 0, type id 2 (int16), 2 bytes, value 6.
  b.str("encoder/num_heads").u8(0).u8(2).u32(2).u16(6);
  // float16 variable: 1.0, -2.0, 0.5
  b.str("decoder/embeddings/weight").u8(2).u32(3).u32(1).u8(4).u32(6);
  for (uint16_t h : {0x3C00, 0xC000, 0x3800}) b.u16(h);
  // One alias, written as the new name first and the existing variable second.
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
  // Row 1 of the [2, 3] variable starts at element 3, so the three floats read are 4, 5 and 6. The
  // buffer must have room for the whole row before the call.
  std::vector<float> row(3);
  m.read_rows(bias, 1, 1, row.data());
  EXPECT_EQ(row, (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(m.scalar_int("encoder/num_heads"), 6);
  // Looking up an alias gives the variable it points to, so the name found is the target's, not
  // the one asked for.
  const auto* alias = m.find("decoder/projection/weight");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->name, "decoder/embeddings/weight");
  EXPECT_EQ(m.read_all(*alias), (std::vector<float>{1.0f, -2.0f, 0.5f}));
  EXPECT_EQ(m.find("nothing"), nullptr);
}

TEST(Ct2ModelTest, EveryTruncationFailsWithAClearMessage) {
  const Bin b = good_model();
  // The loop stops one byte short of the full file, which is the only length that must parse. It
  // covers the empty file, cuts inside a field and cuts exactly between two fields, such as just
  // before the alias count.
  for (size_t cut = 0; cut < b.bytes.size(); ++cut) {
    // A fresh copy of exactly this length, so that a read past the cut also leaves the vector's
    // elements instead of finding the rest of the good file.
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
  // Each case breaks one rule, and its message fragment names that rule. A file refused for some
  // other reason, such as running out of bytes first, therefore does not pass.
  std::vector<Case> cases;
  cases.push_back({"empty", Bin{}, "truncated"});
  cases.push_back({"foreign (ggml magic)", Bin{}.u32(0x67676d6c).u32(1).u32(2), "not a CTranslate2 model"});
  cases.push_back({"future version", Bin{}.u32(7).str("WhisperSpec").u32(3).u32(0).u32(0), "binary version 7"});
  cases.push_back({"unknown dtype", Bin{}.u32(6).str("S").u32(1).u32(1).str("v").u8(1).u32(1).u8(9).u32(1).u8(0),
                   "unknown type id 9"});
  // Four float32 values need 16 bytes but the entry declares 8. The bytes after it are 8 of data
  // and an alias count of 0, so the file would parse to its end if the declared size were
  // believed; only the comparison with the shape can refuse it.
  cases.push_back({"size does not match shape",
                   Bin{}.u32(6).str("S").u32(1).u32(1).str("v").u8(1).u32(4).u8(0).u32(8).u32(0).u32(0).u32(0),
                   "does not match"});
  // Nothing follows the count, yet the message must be about the count itself and not about
  // truncation: the number has to be judged before entries are read.
  cases.push_back({"huge variable count", Bin{}.u32(6).str("S").u32(1).u32(0xFFFFFFFF), "variable count"});
  // The length 2 covers 'a' and 'b', so the last byte of the name is not the zero that str would
  // have written.
  cases.push_back({"unterminated name", Bin{}.u32(6).u16(2).u8('a').u8('b').u32(1).u32(0).u32(0), "unterminated"});
  cases.push_back({"rank too large", Bin{}.u32(6).str("S").u32(1).u32(1).str("v").u8(200).u32(0).u32(0).u32(0), "rank"});
  cases.push_back({"alias to nothing", Bin{}.u32(6).str("S").u32(1).u32(0).u32(1).str("a").str("b"), "missing variable"});
  // The alias count of 0 completes the file; the one byte after it is what must be refused.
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
  // One int8 variable (type id 1) with the values 1 and 2 and no "w_scale" beside it. The file is
  // well formed, so parsing succeeds and the refusal has to come from read_all.
  b.u32(6).str("WhisperSpec").u32(3).u32(1).str("w").u8(1).u32(2).u8(1).u32(2).u8(1).u8(2).u32(0);
  const Ct2Model m = b.parse();
  try {
    m.read_all(m.require("w"));
    ADD_FAILURE() << "int8 weights were read as floats";
  } catch (const ModelFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("int8"), std::string::npos);
  }
}

TEST(Ct2ModelTest, OlderBinaryVersionsStoreWidthAndCount) {
  // Binary versions 1 to 3 give each variable an element width and an element count.
  Bin b;
  b.u32(3).str("WhisperSpec").u32(3).u32(3);
  // After the shape come the element width (4) and the element count (4), where version 6 has a
  // type id and a size in bytes. The type has to be worked out from the width: 4 is read as
  // float32, 2 as int16 and 1 as int8.
  b.str("f").u8(2).u32(2).u32(2).u8(4).u32(4);
  for (float x : {1.5f, -2.0f, 0.25f, 8.0f}) b.raw(&x, 4);
  b.str("f_scale").u8(0).u8(4).u32(1);  // unused: floats take no scale
  const float one = 1.0f;
  b.raw(&one, 4);
  b.str("n").u8(0).u8(2).u32(1).u16(6);
  b.u32(1).str("g").str("f");
  const Ct2Model m = b.parse();
  EXPECT_EQ(m.binary_version(), 3u);
  EXPECT_EQ(m.require("f").type, Ct2Type::Float32);
  // Reading through the alias "g" returns the data of "f", so this also shows that the alias table
  // is found at the right place after the older entries.
  EXPECT_EQ(m.read_all(m.require("g")), (std::vector<float>{1.5f, -2.0f, 0.25f, 8.0f}));
  EXPECT_EQ(m.scalar_int("n"), 6);
  EXPECT_EQ(m.require("n").type, Ct2Type::Int16);

  // Version 1 has neither a model name nor aliases.
  Bin v1;
  // The file goes from the version straight to the variable count and ends with the data. 0xFD is
  // -3 as int8; width 1 times count 2 gives the 2 bytes expected below.
  v1.u32(1).u32(1).str("x").u8(1).u32(2).u8(1).u32(2).u8(3).u8(0xFD);
  const Ct2Model m1 = v1.parse();
  EXPECT_EQ(m1.spec_name(), "");
  EXPECT_EQ(m1.require("x").type, Ct2Type::Int8);
  EXPECT_EQ(m1.require("x").bytes, 2u);

  struct Case { const char* what; Bin bin; const char* message; };
  std::vector<Case> cases;
  cases.push_back({"width 3", Bin{}.u32(2).str("S").u32(1).u32(1).str("v").u8(1).u32(1).u8(3).u32(1).u8(0).u8(0).u8(0),
                   "elements of 3 bytes"});
  // The shape asks for 2 elements and the count says 1. The 8 bytes that follow would serve as one
  // float and an alias count of 0, so again only the comparison with the shape can refuse the
  // file.
  cases.push_back({"count does not match shape",
                   Bin{}.u32(3).str("S").u32(1).u32(1).str("v").u8(1).u32(2).u8(4).u32(1).u32(0).u32(0),
                   "does not match"});
  for (const auto& c : cases) {
    try {
      c.bin.parse();
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(Ct2ModelTest, ScaledIntegerWeightsAreDividedByTheirRowScale) {
  // int8 [2, 3] with one scale per row, int16 [2] with one scale for all.
  Bin b;
  // Four variables: each weight and its scale are separate entries, tied together only by the name
  // with "_scale" added.
  b.u32(6).str("WhisperSpec").u32(3).u32(4);
  b.str("w").u8(2).u32(2).u32(3).u8(1).u32(6);
  // Row 0 is divided by 127 and row 1 by 10: 127 / 127 = 1, 10 / 10 = 1, -127 / 10 = -12.7.
  for (int8_t q : {127, -64, 0, 10, 20, -127}) b.u8(static_cast<uint8_t>(q));
  b.var("w_scale", {2}, {127.0f, 10.0f});
  // Two int16 values under a single scale: 1024 / 1024 = 1 and -2048 / 1024 = -2.
  b.str("h").u8(1).u32(2).u8(2).u32(4).u16(1024).u16(static_cast<uint16_t>(-2048));
  b.var("h_scale", {}, {1024.0f});
  b.u32(0);
  const Ct2Model m = b.parse();
  // The vectors are compared exactly, without a tolerance, so the division must round as float
  // division does.
  EXPECT_EQ(m.read_all(m.require("w")), (std::vector<float>{1.0f, -64.0f / 127.0f, 0.0f, 1.0f, 2.0f, -12.7f}));
  std::vector<float> second(3);
  // A read that starts at row 1 must also take scale 1. With the first row's scale, 10 would
  // become 10 / 127 instead of 1.
  m.read_rows(m.require("w"), 1, 1, second.data());
  EXPECT_EQ(second, (std::vector<float>{1.0f, 2.0f, -12.7f}));
  EXPECT_EQ(m.read_all(m.require("h")), (std::vector<float>{1.0f, -2.0f}));

  Bin wrong;
  wrong.u32(6).str("WhisperSpec").u32(3).u32(2);
  wrong.str("w").u8(2).u32(2).u32(1).u8(1).u32(2).u8(1).u8(2);
  wrong.var("w_scale", {3}, {1, 2, 3});
  wrong.u32(0);
  // Parsing accepts the file because each variable is consistent by itself. The mismatch between 3
  // scales and 2 rows shows up only when the two are used together in read_all.
  const Ct2Model bad = wrong.parse();
  try {
    bad.read_all(bad.require("w"));
    ADD_FAILURE() << "a scale of the wrong length was used";
  } catch (const ModelFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("3 values for the 2 rows"), std::string::npos) << e.what();
  }
}

// A small model.bin holding what the network check reads: the attributes, a tiny embedding
// and its projection.
struct Net {
  std::string spec = "WhisperSpec";
  uint32_t revision = 3;
  // Keyed by variable name, so setting a name again replaces its writer and the file never holds
  // it twice. The map also writes the variables sorted by name.
  std::map<std::string, std::function<void(Bin&)>> vars;
  bool alias = true;
  // The defaults describe a network that must be accepted, as the first case of the table checks;
  // the other cases each depart from it.
  Net() {
    i8("decoder/activation", 3);
    i8("decoder/alibi", 0);
    i8("decoder/pre_norm", 1);
    i8("decoder/scale_embeddings", 0);
    i8("decoder/start_from_zero_embedding", 0);
    vars["decoder/embeddings/weight"] = [](Bin& b) { b.var("decoder/embeddings/weight", {2, 2}, {1, 2, 3, 4}); };
  }
  Net& i8(const std::string& name, int8_t v) {
    // Name and value are captured by value because the writer runs later, in bin(), when the
    // arguments are gone. The entry is an int8 scalar: rank 0, type id 1, one byte.
    vars[name] = [name, v](Bin& b) { b.str(name).u8(0).u8(1).u32(1).u8(static_cast<uint8_t>(v)); };
    return *this;
  }
  Net& f32(const std::string& name, float v) {
    // Stores a float32 scalar under the name, replacing an int8 flag of the same name if there was
    // one.
    vars[name] = [name, v](Bin& b) { b.var(name, {}, {v}); };
    return *this;
  }
  Net& without(const std::string& name) {
    vars.erase(name);
    return *this;
  }
  Bin bin() const {
    Bin b;
    // The variable count is taken from the map when the file is written, so it stays right after
    // additions and removals.
    b.u32(6).str(spec).u32(revision).u32(static_cast<uint32_t>(vars.size()));
    for (const auto& [name, write] : vars) write(b);
    // With the alias switched off, the alias count must still be written, as 0.
    if (alias) b.u32(1).str("decoder/projection/weight").str("decoder/embeddings/weight");
    else b.u32(0);
    return b;
  }
};

TEST(Ct2ModelTest, OnlyTheNetworkWhisperCppRunsIsAccepted) {
  struct Case { const char* what; std::function<void(Net&)> change; const char* message; };
  // Builds a change that stores the projection as a variable of its own. The alias has to go at
  // the same time, or the name would stand for both a variable and an alias. The values are copied
  // into the inner lambdas, which outlive this call.
  auto projection = [](std::vector<float> values) {
    return [values](Net& n) {
      n.alias = false;
      n.vars["decoder/projection/weight"] = [values](Bin& b) { b.var("decoder/projection/weight", {2, 2}, values); };
    };
  };
  // A null message means that the network must be accepted; otherwise it is a fragment of the
  // expected refusal.
  const std::vector<Case> cases = {
      {"as the converter writes it", [](Net&) {}, nullptr},
      {"GELU in its tanh form", [](Net& n) { n.i8("decoder/activation", 1); }, nullptr},
      {"scale factor 1", [](Net& n) { n.f32("decoder/scale_embeddings", 1.0f); }, nullptr},
      {"the older flag name",
       [](Net& n) { n.without("decoder/scale_embeddings").i8("decoder/embeddings/multiply_by_sqrt_depth", 0); },
       nullptr},
      {"a projection equal to the embeddings", projection({1, 2, 3, 4}), nullptr},
      {"no pre_norm, alibi or zero-embedding flags (their defaults)",
       [](Net& n) { n.without("decoder/pre_norm").without("decoder/alibi").without("decoder/start_from_zero_embedding"); },
       nullptr},
      {"no activation", [](Net& n) { n.without("decoder/activation"); }, "ReLU"},
      {"ReLU", [](Net& n) { n.i8("decoder/activation", 0); }, "activation 0"},
      {"Swish", [](Net& n) { n.i8("decoder/activation", 2); }, "activation 2"},
      {"no embedding scale flag", [](Net& n) { n.without("decoder/scale_embeddings"); }, "scales the decoder's token"},
      {"scaled embeddings", [](Net& n) { n.i8("decoder/scale_embeddings", 1); }, "scales the decoder's token"},
      {"scale factor 2", [](Net& n) { n.f32("decoder/scale_embeddings", 2.0f); }, "scales the decoder's token"},
      {"post-norm", [](Net& n) { n.i8("decoder/pre_norm", 0); }, "post-norm"},
      {"ALiBi", [](Net& n) { n.i8("decoder/alibi", 1); }, "ALiBi"},
      {"zero first embedding", [](Net& n) { n.i8("decoder/start_from_zero_embedding", 1); }, "zero first embedding"},
      {"an untied projection", projection({1, 2, 3, 5}), "output projection"},
      {"a newer revision", [](Net& n) { n.revision = 4; }, "revision 4"},
      {"another model", [](Net& n) { n.spec = "TransformerSpec"; }, "not a Whisper model"},
  };
  for (const auto& c : cases) {
    // A new Net for every case, so that changes do not add up.
    Net n;
    c.change(n);
    const Bin b = n.bin();
    // Parsing stays outside the try block: an error here means that the test's file is malformed,
    // and it must not count as a refusal of the network.
    const Ct2Model m = b.parse();
    try {
      check_whisper_network(m);
      // Reached only when the check returned without throwing, which is right only for the cases
      // with no message.
      EXPECT_EQ(c.message, nullptr) << c.what << " was accepted";
    } catch (const ModelFormatError& e) {
      if (!c.message) {
        ADD_FAILURE() << c.what << " was refused: " << e.what();
      } else {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
      }
    }
  }
}

TEST(Ct2FolderTest, TestModelsHaveTheConvertersLayout) {
  // The trained folder was written by the converter; a random-weight folder of its
  // dimensions must hold the same variables, in the same order, of the same types, with the
  // same attribute values and aliases.
  test::WhisperDims dims = test::whisper_dims("tiny");
  // Has to be set before the folder is written, because the shapes compared below must match those
  // of the trained model.
  dims.vocab = 51864;  // English-only, as the trained model
  TempDir d;
  test::write_ct2_whisper(d / "fake", dims);
  const Ct2Model real = Ct2Model::open(test::trained_tiny_en() / "model.bin");
  const Ct2Model fake = Ct2Model::open(d / "fake" / "model.bin");
  EXPECT_EQ(fake.binary_version(), real.binary_version());
  EXPECT_EQ(fake.spec_name(), real.spec_name());
  EXPECT_EQ(fake.spec_revision(), real.spec_revision());
  // Fatal on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(fake.variables().size(), real.variables().size());
  for (size_t i = 0; i < real.variables().size(); ++i) {
    const auto& a = real.variables()[i];
    const auto& b = fake.variables()[i];
    // Also fatal: once the names differ, the two lists are out of step and later comparisons would
    // mean nothing.
    ASSERT_EQ(b.name, a.name) << i;
    EXPECT_EQ(b.shape, a.shape) << a.name;
    EXPECT_EQ(b.type, a.type) << a.name;
    // Only attributes, which have an empty shape, are compared by value. The weights of the fake
    // model are random, so for them name, shape and type must do.
    if (a.shape.empty()) {
      EXPECT_EQ(fake.scalar_int(a.name), real.scalar_int(a.name)) << a.name;
    }
  }
  EXPECT_EQ(fake.aliases(), real.aliases());
  // The vocabulary: one text per token, none twice, special tokens where the model has them.
  const Ct2Folder folder = read_ct2_folder(d / "fake");
  const Ct2Folder trained = read_ct2_folder(test::trained_tiny_en());
  ASSERT_EQ(folder.vocabulary.size(), trained.vocabulary.size());
  // A set drops repeated texts, so equal sizes mean that no token occurs twice.
  EXPECT_EQ(std::set<std::string>(folder.vocabulary.begin(), folder.vocabulary.end()).size(), folder.vocabulary.size());
  // From this id on the texts must agree. Below it only the number of tokens and their uniqueness
  // are checked, so the fake model's ordinary tokens may differ.
  for (size_t i = 50256; i < trained.vocabulary.size(); ++i) {
    if (trained.vocabulary[i] == "<|nocaptions|>") continue;  // older name of <|nospeech|>
    EXPECT_EQ(folder.vocabulary[i], trained.vocabulary[i]) << i;
  }
  // And the checks of the loader accept both.
  EXPECT_NO_THROW(check_whisper_network(real));
  EXPECT_NO_THROW(check_whisper_network(fake));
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
  // Each entry prepares a folder with everything needed to get as far as the defect it tests. The
  // lambdas capture good and write by reference, so both must outlive this list. The first case
  // creates nothing, which leaves its path missing.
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
         // The model and the vocabulary are already in place, so the broken JSON is the defect
         // that gets reported.
         test::write_text(d / "config.json", "{oops");
       },
       "config.json is not valid JSON"},
      {"foreign model",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         Bin other;
         // A complete version 6 file with no variables and no aliases: it parses, so the spec name
         // is what gives it away.
         other.u32(6).str("TransformerSpec").u32(1).u32(0).u32(0);
         write(d / "model.bin", other.bytes.data(), other.bytes.size());
         test::write_text(d / "vocabulary.txt", "a\nb\n");
       },
       "not a Whisper model"},
      {"whisper spec without tensors",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         // The small model has the right spec name but only three variables, so it passes the name
         // check and fails when the loader asks for a tensor it needs.
         write(d / "model.bin", good.bytes.data(), good.bytes.size());
         test::write_text(d / "vocabulary.txt", "a\nb\n");
       },
       "has no variable"},
      // A FIFO holds whoever opens it until a writer comes: the load must not wait on one.
      {"model.bin a FIFO",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         // ASSERT_EQ returns from this lambda only, not from the test. If the FIFO cannot be made,
         // that failure is recorded and the load below is still tried.
         ASSERT_EQ(::mkfifo((d / "model.bin").c_str(), 0600), 0);
         test::write_text(d / "vocabulary.txt", "a\nb\n");
       },
       "model.bin is not a regular file"},
      {"vocabulary a FIFO",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         write(d / "model.bin", good.bytes.data(), good.bytes.size());
         ASSERT_EQ(::mkfifo((d / "vocabulary.txt").c_str(), 0600), 0);
       },
       "vocabulary.txt is not a regular file"},
      {"config a FIFO",
       [&](const auto& d) {
         std::filesystem::create_directories(d);
         write(d / "model.bin", good.bytes.data(), good.bytes.size());
         test::write_text(d / "vocabulary.txt", "a\nb\n");
         ASSERT_EQ(::mkfifo((d / "config.json").c_str(), 0600), 0);
       },
       "config.json is not a regular file"},
      {"vocabulary a folder",
       [&](const auto& d) {
         // Creates the model folder and, inside it, a folder that bears the name of the vocabulary
         // file.
         std::filesystem::create_directories(d / "vocabulary.json");
         write(d / "model.bin", good.bytes.data(), good.bytes.size());
       },
       "vocabulary.json is not a regular file"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Every case gets a folder of its own (m0, m1, ...), so no file is left over from the case
    // before.
    const auto d = dir / ("m" + std::to_string(i++));
    c.make(d);
    try {
      // Nothing is read from the stream: constructing it must already be enough to refuse the
      // folder.
      WhisperByteStream s(d, WeightType::Q8_0);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(Ct2FolderTest, ReadsVocabularyTextAndJson) {
  TempDir dir;
  // The carriage return must be dropped, and the line feed at the end must not add an empty fourth
  // token. The bytes C4 A0 stay as they are in the file; turning them into a space is the job of
  // token_bytes.
  test::write_text(dir / "vocabulary.txt", "a\r\n\xC4\xA0the\nc\n");
  auto f = read_ct2_folder(dir.path());
  EXPECT_EQ(f.vocabulary, (std::vector<std::string>{"a", "\xC4\xA0the", "c"}));
  // There is no config.json yet, and a missing one must read as an object and not as an error.
  EXPECT_TRUE(f.config.is_object());
  // vocabulary.txt is still in the folder, so the second read also shows that the JSON list wins
  // when both exist.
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
  // Special tokens pass through unchanged.
  EXPECT_EQ(token_bytes("<|endoftext|>"), "<|endoftext|>");
}

TEST(WhisperLoaderPiecesTest, MelFiltersFollowTheSlaneyScale) {
  for (int mels : {80, 128}) {
    const auto f = whisper_mel_filters(mels);
    // One row of 201 frequency bins for each filter, stored one after another: filter m at bin k
    // is element m * 201 + k. At 40 Hz per bin the last one, bin 200, lies at 8000 Hz.
    ASSERT_EQ(f.size(), static_cast<size_t>(mels) * 201);
    // Slaney normalisation: each triangle's area over frequency (bins 40 Hz apart) is 1.
    for (int m = mels / 2; m < mels; ++m) {  // wide enough for the 40 Hz bins to sample
      double area = 0;
      for (int k = 0; k < 201; ++k) {
        EXPECT_GE(f[m * 201 + k], 0.0f);
        // Adds up height times bin width, an approximation of the area. Sampling a triangle at
        // whole bins is inexact, hence the tolerance of 0.1 below.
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
