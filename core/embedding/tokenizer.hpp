#pragma once

// The transformer tokenizer of the built-in model, read from its
// `tokenizer.json`. What it understands (anything else is refused with a
// reason when the file is read):
//   model          Unigram (Viterbi over the pieces' scores, the unknown
//                  piece for characters no piece covers, runs of unknown
//                  pieces fused into one)
//   normalizer     none, Sequence, Precompiled (a sentencepiece character
//                  map), Replace (a string or a regular expression)
//   pre_tokenizer  none, or Metaspace in either spelling ("add_prefix_space",
//                  or "prepend_scheme" always/first/never with "split")
//   post_processor none, or TemplateProcessing (its "single" template)
//   added_tokens   matched in the raw text before anything else, leftmost
//                  and longest first, honouring "lstrip" and "rstrip"
// The tokenizer is immutable once built and may be shared between threads.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::core {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
};

class Tokenizer {
 public:
  static std::expected<Tokenizer, std::string> from_json(std::string_view text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The encoding with the template's special tokens; with `max_length`
  // above 0 the text's own tokens are cut from the end so that the whole,
  // special tokens included, holds at most that many.
  std::expected<Encoding, std::string> encode(std::string_view text,
                                              std::size_t max_length = 0) const;

  // The text after the normalizer, for tests.
  std::expected<std::string, std::string> normalize(std::string_view text) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarsk::core
