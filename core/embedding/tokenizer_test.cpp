/*
 * Checks the tokenizer on two levels. The plain tests build it from a tiny vocabulary held in
 * memory, sometimes with one section swapped, and compare ids, error texts and normalized text
 * with fixed values. The fixture tests train a small sentencepiece model in a temporary directory,
 * turn it into `tokenizer.json` with a Python script, and compare the ids with those of
 * `spm_encode` and of a JS tokenizer run under node. Those peers are external programs, so the
 * tests skip themselves when their probe does not find them.
 */
#include "core/embedding/tokenizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/testing/onnx_peer.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core {
namespace {

using Ids = std::vector<std::uint32_t>;

// Pieces carry the Metaspace prefix, so "azz x" is seen as "▁azz▁x": the prefixed "a" is 4, the
// run "zz" fuses into one unknown 3, then the bare prefix 8 and "x" 9. The template puts 0 in
// front and 2 behind, even around an empty text, which gets no prefix piece.
TEST(Tokenizer, EncodesWithTheTinyVocabulary) {
  auto tokenizer = Tokenizer::from_json(testing::tiny_tokenizer_json());
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  const struct {
    std::string text;
    Ids ids;
  } cases[] = {
      {"a", {0, 4, 2}},
      {"hello a b", {0, 6, 4, 5, 2}},
      {"", {0, 2}},
      // No piece covers "z": the unknown piece, once for the whole run.
      {"zz", {0, 8, 3, 2}},
      {"azz x", {0, 4, 3, 8, 9, 2}},
      // Added tokens are cut out of the raw text first; each stretch around
      // them gets its own prefix.
      {"a<s>b", {0, 4, 0, 5, 2}},
      {"</s></s>", {0, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    auto encoding = tokenizer->encode(c.text);
    ASSERT_TRUE(encoding) << encoding.error();
    EXPECT_EQ(encoding->ids, c.ids) << c.text;
    // The parentheses matter: they build a vector of that many equal values, while braces would
    // list two elements.
    EXPECT_EQ(encoding->type_ids, Ids(c.ids.size(), 0)) << c.text;
    EXPECT_EQ(encoding->attention_mask, Ids(c.ids.size(), 1)) << c.text;
  }
  EXPECT_EQ(tokenizer->token_to_id("<pad>"), 1u);
  EXPECT_EQ(tokenizer->token_to_id("nothing"), std::nullopt);
}

// The text has 601 tokens of its own, 600 times "a" and one "b". With a limit of 512 and two
// special tokens, 510 of them stay, at indexes 1 to 510, so index 510 holds an "a" (4) and the end
// token still closes the encoding.
TEST(Tokenizer, CutsLongTextsFromTheEndKeepingSpecialTokens) {
  auto tokenizer = Tokenizer::from_json(testing::tiny_tokenizer_json());
  std::string text;
  for (int i = 0; i < 600; ++i) text += "a ";
  text += "b";
  auto encoding = tokenizer->encode(text, 512);
  ASSERT_TRUE(encoding);
  ASSERT_EQ(encoding->ids.size(), 512u);
  EXPECT_EQ(encoding->ids.front(), 0u);
  EXPECT_EQ(encoding->ids[510], 4u);  // the closing "b" was cut
  EXPECT_EQ(encoding->ids.back(), 2u);
}

TEST(Tokenizer, RefusesWhatItDoesNotImplement) {
  // Replaces or adds one top-level section of the valid tiny file, so that a refusal can only come
  // from that section. `value` must itself be valid JSON, since the parse result is dereferenced
  // unchecked.
  auto with = [](std::string_view key, std::string_view value) {
    auto json = *base::json::parse(testing::tiny_tokenizer_json());
    json[std::string(key)] = *base::json::parse(value);
    return base::json::compact(json);
  };
  // `error` is a part of the expected message, not necessarily all of it. The number 4294967296
  // used below is 2^32, the first value that no longer fits the 32-bit ids.
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {with("model", R"({"type": "BPE", "vocab": {}, "merges": []})"),
       "unsupported tokenizer model: BPE"},
      {with("normalizer", R"({"type": "NFKC"})"), "unsupported normalizer: NFKC"},
      {with("pre_tokenizer", R"({"type": "ByteLevel"})"), "unsupported pre_tokenizer: ByteLevel"},
      {with("post_processor", R"({"type": "RobertaProcessing"})"),
       "unsupported post_processor: RobertaProcessing"},
      {with("normalizer", R"({"type": "Precompiled", "precompiled_charsmap": "***"})"),
       "invalid precompiled_charsmap: "},
      {"{", "parse error"},
      // Members of the wrong kind are refused, never thrown.
      {with("post_processor",
            R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": 7}}]})"),
       "TemplateProcessing: special token without an id"},
      {with("post_processor", R"({"type": "TemplateProcessing", "single": [{"SpecialToken": 7}]})"),
       "TemplateProcessing: special token without an id"},
      {with("post_processor", R"({"type": "TemplateProcessing", "single": [{"Sequence": 7}]})"),
       "TemplateProcessing: a template piece is not an object"},
      {with("post_processor",
            R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>"}}],)"
            R"( "special_tokens": {"<s>": {"ids": ["0"]}}})"),
       "TemplateProcessing: special token <s> has a bad id"},
      {with("post_processor",
            R"({"type": "TemplateProcessing", "single": [{"Sequence": {"type_id": 4294967296}}]})"),
       "TemplateProcessing: type_id out of range"},
      {with("added_tokens", R"([{"id": 4294967296, "content": "<x>"}])"),
       "added token without content or id"},
      {with("added_tokens", R"([{"id": 1, "content": "<x>", "rstrip": 2}])"),
       "added token lstrip or rstrip is not a boolean"},
      {with("normalizer", R"({"type": "Replace", "pattern": {"Regex": "(a"}, "content": "b"})"),
       "invalid Replace regex (a: U_REGEX_MISMATCHED_PAREN"},
  };
  for (const auto& c : cases) {
    auto tokenizer = Tokenizer::from_json(c.json);
    // Has to be fatal: `error()` may not be called on a result that holds a tokenizer.
    ASSERT_FALSE(tokenizer) << c.error;
    EXPECT_NE(tokenizer.error().find(c.error), std::string::npos) << tokenizer.error();
  }
}

// In an ICU replacement text "$1" names a capture group and a backslash escapes the next
// character; here both must come out unchanged. "aab" and "ab" each match, so "xaab aby" becomes
// x, the content, a space, the content, y.
TEST(Tokenizer, ARegexReplaceWritesItsContentLiterally) {
  auto json = *base::json::parse(testing::tiny_tokenizer_json());
  // The raw string needs its own delimiter because the pattern ends in `)"`, which would close a
  // plain one. After JSON decoding the content is "$1" and a single backslash.
  json["normalizer"] = *base::json::parse(
      R"j({"type": "Replace", "pattern": {"Regex": "a+(b)"}, "content": "$1\\"})j");
  auto tokenizer = Tokenizer::from_json(base::json::compact(json));
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  auto normalized = tokenizer->normalize("xaab aby");
  ASSERT_TRUE(normalized) << normalized.error();
  EXPECT_EQ(*normalized, "x$1\\ $1\\y");
}

// A multilingual corpus: a Unigram model trained on it with sentencepiece
// and written as tokenizer.json must give sentencepiece's own ids (its
// character map included) and the JS tokenizer's.
const std::vector<std::string> kCorpus = {
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Machine learning models turn text into vectors for retrieval.",
    "Der schnelle braune Fuchs springt über den faulen Hund am Flussufer.",
    "Le renard brun rapide saute par-dessus le chien paresseux près de la rivière.",
    "El rápido zorro marrón salta sobre el perro perezoso junto al río.",
    "Быстрая коричневая лиса прыгает через ленивую собаку у реки.",
    "敏捷的棕色狐狸跳过了河边那只懒惰的狗。机器学习模型把文本变成向量。",
    "素早い茶色の狐が川辺の怠け者の犬を飛び越える。",
    "빠른 갈색 여우가 강가의 게으른 개를 뛰어넘는다.",
    "الثعلب البني السريع يقفز فوق الكلب الكسول بجانب النهر.",
    "तेज़ भूरी लोमड़ी नदी के किनारे आलसी कुत्ते के ऊपर कूदती है।",
    "Η γρήγορη καφέ αλεπού πηδά πάνω από τον τεμπέλη σκύλο.",
    "Numbers like 12345 and 3.14159 appear in technical documents, too.",
};
// Texts outside the training corpus, with unseen words, a symbol the corpus lacks, compatibility
// characters, repeated spaces and literal special tokens.
const std::vector<std::string> kProbes = {
    "The lazy fox learns vectors",
    "Füchse springen über Flüsse",
    "Быстрая лиса у реки",
    "机器学习把狐狸变成向量",
    "川辺の犬",
    "Numbers 987 and 2.71828",
    "Mixed English, Deutsch und 中文 in one line",
    "An unknown snowman ☃ appears",
    "Spaces  between   words",
    "Full-width ＡＢＣ１２３ and ligatures ﬁne ﬂow ①",
    "Tokens </s> inside <s> text",
};

// GoogleTest makes a new fixture object for each test, so each one has its own directory and
// trains its own model.
class TokenizerPeers : public ::testing::Test {
 protected:
  tarsk::testing::TempDir dir;
  // The result is already shell-quoted and must go into a command as it is.
  std::string script(std::string_view name) {
    return tarsk::testing::shell_quote(tarsk::testing::source_dir() + "/tests/onnx_peer/" +
                                       std::string(name));
  }
  // A skip or a fatal failure here keeps the test body from running, so the bodies can rely on
  // `m.model` being there.
  void SetUp() override {
    if (tarsk::testing::run_command("command -v spm_train spm_encode >/dev/null").exit_code != 0)
      GTEST_SKIP() << "sentencepiece is not installed";
    std::string corpus;
    for (int round = 0; round < 3; ++round)
      for (const auto& line : kCorpus) corpus += line + "\n";
    tarsk::testing::write_file(dir / "corpus.txt", corpus);
    // With `hard_vocab_limit=false` the 300 is a soft limit, so training does not fail when this
    // small corpus yields fewer pieces. Full character coverage keeps rare characters of the many
    // scripts in the vocabulary.
    const auto trained = tarsk::testing::run_command(
        "spm_train --input=" + tarsk::testing::shell_quote((dir / "corpus.txt").string()) +
        " --model_prefix=" + tarsk::testing::shell_quote((dir / "m").string()) +
        " --vocab_size=300 --model_type=unigram --hard_vocab_limit=false"
        " --character_coverage=1.0 2>&1");
    ASSERT_EQ(trained.exit_code, 0) << trained.output;
  }
  // `flags` stays unquoted in the command so that the shell splits "--no-charsmap --old-metaspace"
  // into two arguments. It is also part of the file name, which gives each set of flags its own
  // file.
  std::string tokenizer_json(std::string_view flags) {
    const auto path = dir / ("tokenizer" + std::string(flags) + ".json");
    const auto written = tarsk::testing::run_command(
        "python3 " + script("spm_tokenizer_json.py") + " " +
        tarsk::testing::shell_quote((dir / "m.model").string()) + " " +
        tarsk::testing::shell_quote(path.string()) + " " + std::string(flags) + " 2>&1");
    // An ASSERT cannot be used in a function that returns a value, so a failed script is recorded
    // and the read still follows.
    EXPECT_EQ(written.exit_code, 0) << written.output;
    return tarsk::testing::read_file(path);
  }
  // A failed encoding is reported and yields an empty list, which then also differs from any
  // expected ids that include the special tokens.
  static Ids ours(const Tokenizer& tokenizer, const std::string& text) {
    auto encoding = tokenizer.encode(text);
    EXPECT_TRUE(encoding) << encoding.error();
    return encoding ? encoding->ids : Ids{};
  }
};

TEST_F(TokenizerPeers, MatchesSentencepieceWithItsCharacterMap) {
  auto tokenizer = Tokenizer::from_json(tokenizer_json(""));
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  std::vector<std::string> probes = kCorpus;
  for (const auto& p : kProbes) {
    // The probes with a literal "<s>" or repeated spaces are left to the comparison with the JS
    // tokenizer. For sentencepiece a control symbol in the input is ordinary text.
    if (p.find("<s>") == std::string::npos && p.find("  ") == std::string::npos)
      probes.push_back(p);
  }
  std::string input;
  // `spm_encode` answers line by line, so a probe must not contain a newline or the later answers
  // would shift.
  for (const auto& p : probes) input += p + "\n";
  tarsk::testing::write_file(dir / "probes.txt", input);
  const auto encoded =
      tarsk::testing::run_command("spm_encode --output_format=id --model=" +
                                  tarsk::testing::shell_quote((dir / "m.model").string()) + " < " +
                                  tarsk::testing::shell_quote((dir / "probes.txt").string()));
  ASSERT_EQ(encoded.exit_code, 0) << encoded.output;
  std::istringstream lines(encoded.output);
  std::string line;
  for (const auto& probe : probes) {
    // Fatal, since after a missing line the remaining probes would have nothing to be compared
    // with.
    ASSERT_TRUE(std::getline(lines, line)) << probe;
    // `spm_encode` prints only the text's own ids by default, so the special tokens are added
    // here. The start token is 1 in this model, not 0 as in the tiny vocabulary.
    Ids want = {1};  // <s>
    std::istringstream numbers(line);
    for (std::uint32_t id; numbers >> id;) want.push_back(id);
    want.push_back(2);  // </s>
    EXPECT_EQ(ours(*tokenizer, probe), want) << probe;
  }
}

TEST_F(TokenizerPeers, MatchesTheJsTokenizerInBothMetaspaceSpellings) {
  const std::string modules = tarsk::testing::source_dir() + "/.cache/onnx-peer/node_modules";
  if (!std::filesystem::exists(modules + "/@huggingface/tokenizers"))
    GTEST_SKIP() << "tests/onnx_peer/install.sh has not installed @huggingface/tokenizers";
  std::vector<std::string> probes = kCorpus;
  probes.insert(probes.end(), kProbes.begin(), kProbes.end());
  base::json::Json texts = base::json::Json::array();
  for (const auto& p : probes) texts.push_back(p);
  tarsk::testing::write_file(dir / "texts.json", base::json::compact(texts));
  // Both rounds leave the character map out; the sentencepiece test above covers it.
  for (std::string_view flags : {"--no-charsmap", "--no-charsmap --old-metaspace"}) {
    const std::string json = tokenizer_json(flags);
    // Overwritten in each round, so the peer reads the same JSON that our tokenizer was built
    // from.
    tarsk::testing::write_file(dir / "peer.json", json);
    auto tokenizer = Tokenizer::from_json(json);
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    const auto run = tarsk::testing::run_command(
        "node " + script("js_encode.mjs") + " " + tarsk::testing::shell_quote(modules) + " " +
        tarsk::testing::shell_quote((dir / "peer.json").string()) + " " +
        tarsk::testing::shell_quote((dir / "texts.json").string()) + " 2>&1");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // The whole output, stderr included, is parsed, so the script may print nothing besides its
    // JSON list.
    auto expected = base::json::parse(run.output);
    // The size is checked before the loop indexes the list by probe; the answers are matched by
    // position alone.
    ASSERT_TRUE(expected && expected->size() == probes.size()) << run.output;
    for (std::size_t i = 0; i < probes.size(); ++i)
      EXPECT_EQ(ours(*tokenizer, probes[i]), (*expected)[i].get<Ids>())
          << flags << ": " << probes[i];
  }
}

}  // namespace
}  // namespace tarsk::core
