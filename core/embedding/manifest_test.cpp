/*
 * Compares the constant tables with a second, written-out copy of the names, digests and sizes. An
 * edit to one side alone fails, so a change of version has to be made in both places.
 */
#include "core/embedding/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarsk::core {
namespace {

// The published files, as their publishers give them.
TEST(BuiltinEmbeddingManifest, RecordsThePublishedDigestsAndSizes) {
  const auto& manifest = builtin_embedding_manifest();
  EXPECT_EQ(manifest.source_repository, "Xenova/multilingual-e5-small");
  EXPECT_EQ(manifest.revision, "761b726");
  const struct {
    std::string_view path;
    std::string_view sha256;
    std::uint64_t size;
  } files[] = {
      {"onnx/model_int8.onnx", "4d24e2bc01a447951524466ef533e52944bf48509e6552810bcee1a2711cb02c",
       118054593},
      {"tokenizer.json", "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39",
       17082730},
  };
  // Fatal on purpose: the loop indexes both lists by the same position, and a shorter manifest
  // would be read past its end.
  ASSERT_EQ(manifest.files.size(), std::size(files));
  for (std::size_t i = 0; i < std::size(files); ++i) {
    // Adds the file name to a failure message, which would otherwise not show which row differs.
    SCOPED_TRACE(std::string(files[i].path));
    EXPECT_EQ(manifest.files[i].relative_path, files[i].path);
    EXPECT_EQ(manifest.files[i].sha256, files[i].sha256);
    EXPECT_EQ(manifest.files[i].size_bytes, files[i].size);
  }

  // Listed in the order of the platform table, because rows are compared by position; reordering
  // the table alone fails here.
  const struct {
    std::string_view archive;
    std::string_view sha256;
    std::uint64_t size;
  } archives[] = {
      {"onnxruntime-linux-x64-1.22.0.tgz",
       "8344d55f93d5bc5021ce342db50f62079daf39aaafb5d311a451846228be49b3", 7798730},
      {"onnxruntime-linux-aarch64-1.22.0.tgz",
       "bb76395092d150b52c7092dc6b8f2fe4d80f0f3bf0416d2f269193e347e24702", 6849865},
      {"onnxruntime-osx-arm64-1.22.0.tgz",
       "cab6dcbd77e7ec775390e7b73a8939d45fec3379b017c7cb74f5b204c1a1cc07", 25943843},
      {"onnxruntime-osx-x86_64-1.22.0.tgz",
       "e4ec94a7696de74fb1b12846569aa94e499958af6ffa186022cfde16c9d617f0", 27889590},
      {"onnxruntime-win-x64-1.22.0.zip",
       "174c616efc0271194488642a72f1a514e01487da4dfe84c49296d66e40ebe0da", 72368545},
      {"onnxruntime-win-arm64-1.22.0.zip",
       "7008f7ff82f8e7de563a22f2b590e08e706a1289eba606b93de2b56edfb1e04b", 73055483},
  };
  const auto& targets = onnxruntime_targets();
  // The library name, system and processor of a row are not compared here, only the archive's
  // name, digest and size.
  ASSERT_EQ(targets.size(), std::size(archives));
  for (std::size_t i = 0; i < std::size(archives); ++i) {
    SCOPED_TRACE(std::string(archives[i].archive));
    EXPECT_EQ(targets[i].archive, archives[i].archive);
    EXPECT_EQ(targets[i].sha256, archives[i].sha256);
    EXPECT_EQ(targets[i].size_bytes, archives[i].size);
  }
}

}  // namespace
}  // namespace tarsk::core
