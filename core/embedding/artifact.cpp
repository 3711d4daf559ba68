/*
 * Locates the built-in model's files under a home folder, judges each one by type and size alone,
 * and downloads those that do not pass. The inspection and the installer share one path builder
 * and one labelling function, so what is reported as installed is also what the installer skips.
 * The installer holds a process-wide lock and takes the files in order: open the response, stream
 * into a partial file, close, hash, rename. The first failure ends the run but keeps the files
 * finished before it, so a later call goes on from there.
 */
#include "core/embedding/artifact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/embedding/download.hpp"
#include "core/file_store.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultModelHub = "https://huggingface.co";

// The function-local static is built on first use, even when threads race for it. The mutex is not
// recursive, so a progress callback must not start another install.
std::mutex& model_download_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

fs::path embedding_artifact_dir(const fs::path& home) {
  const auto& manifest = builtin_embedding_manifest();
  return home / "models" / "embeddings" / std::string(manifest.id) / std::string(manifest.revision);
}

// The path has to be relative: joining an absolute one would discard the folder.
fs::path embedding_artifact_file_path(const fs::path& home, std::string_view relative_path) {
  return embedding_artifact_dir(home) / std::string(relative_path);
}

std::string_view embedding_artifact_status_label(const fs::path& file,
                                                 std::uint64_t expected_size) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return "missing";
  // The file can vanish between the two queries, so a failed size query also reads as missing.
  const auto size = fs::file_size(file, ec);
  if (ec) return "missing";
  return size == expected_size ? "installed" : "corrupted";
}

EmbeddingArtifactStatus inspect_embedding_artifact(const fs::path& home) {
  // Relies on the manifest listing the model first.
  return inspect_embedding_artifact(home, builtin_embedding_manifest().files[0]);
}

EmbeddingArtifactStatus inspect_embedding_artifact(const fs::path& home,
                                                   const BuiltinEmbeddingFile& model) {
  // Id, revision and licence come from the built-in manifest even when the caller passes its own
  // file entry.
  const auto& manifest = builtin_embedding_manifest();
  const fs::path path = embedding_artifact_file_path(home, model.relative_path);
  EmbeddingArtifactStatus out;
  out.status = std::string(embedding_artifact_status_label(path, model.size_bytes));
  out.artifact_id = std::string(manifest.id);
  out.revision = std::string(manifest.revision);
  out.path = path.string();
  out.size_bytes = model.size_bytes;
  if (out.status == "installed") {
    out.downloaded_bytes = model.size_bytes;
  } else {
    // A file of another size reports its real length, so 100 bytes on disk give 100; an unreadable
    // size gives 0.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    out.downloaded_bytes = ec ? 0 : size;
  }
  out.license = std::string(manifest.license);
  return out;
}

std::string model_hub_url() {
  const char* value = std::getenv("TARSK_MODEL_HUB_URL");
  std::string url = value != nullptr && *value != '\0' ? value : std::string(kDefaultModelHub);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

ModelInstallOptions default_model_install_options(const fs::path& home) {
  const auto& manifest = builtin_embedding_manifest();
  // The file list, repository and revision are views, so what they point at must outlive the
  // options.
  return {.home = home,
          .hub_url = model_hub_url(),
          .files = manifest.files,
          .source_repository = manifest.source_repository,
          .revision = manifest.revision};
}

Result<std::string> sha256_file_hex(const fs::path& file) { return sha256_file(file); }

std::expected<void, std::string> install_embedding_model(const ModelInstallOptions& options,
                                                         const ArtifactProgressFn& progress,
                                                         const std::atomic<bool>& cancel) {
  // Taken before the size check below, so a caller that waited here sees the files the other one
  // has just installed.
  std::lock_guard lock(model_download_mutex());
  for (const auto& file : options.files) {
    const fs::path final_path = embedding_artifact_file_path(options.home, file.relative_path);
    if (embedding_artifact_status_label(final_path, file.size_bytes) == "installed") continue;
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) return std::unexpected(CoreError(ec).message());

    const std::string url =
        fmt::format("{}/{}/resolve/{}/{}", options.hub_url, options.source_repository,
                    options.revision, file.relative_path);
    auto response = open_download(url);
    if (!response) {
      if (response.error().kind == DownloadOpenError::Kind::Status)
        return std::unexpected("download failed: HTTP " + response.error().text);
      return std::unexpected(response.error().text);
    }
    // Only progress reports use this total; the digest decides whether the body is right.
    const std::uint64_t total = response->content_length.value_or(file.size_bytes);

    fs::path partial = final_path;
    // Appending with += extends the file name itself, where /= would add a path level. The partial
    // file thus sits beside its target, and the rename stays within one folder.
    partial += ".partial";
    PartialFile out;
    if (auto created = out.create(partial); !created) return std::unexpected(created.error());
    std::uint64_t downloaded = 0;
    const BodyOutcome body = stream_body(response->stream, &cancel, [&](std::string_view chunk) {
      auto written = out.write(chunk);
      if (!written) return written;
      downloaded += chunk.size();
      if (progress) progress({"downloading", downloaded, total});
      return written;
    });
    switch (body.end) {
      case BodyEnd::Complete:
        break;
      case BodyEnd::Cancelled:
        (void)out.close();
        fs::remove(partial, ec);
        return std::unexpected("cancelled");
      case BodyEnd::ReadFailed:
      case BodyEnd::WriteFailed:
        (void)out.close();
        // The partial file stays on disk here; the next attempt truncates it when it creates its
        // own.
        return std::unexpected(body.error);
    }
    // Closed before hashing, because close is also where a failed flush to disk is reported.
    if (auto closed = out.close(); !closed) return std::unexpected(closed.error());

    auto digest = sha256_file_hex(partial);
    if (!digest) return std::unexpected(digest.error().display());
    // An entry without a recorded digest is refused like a mismatch.
    if (file.sha256.empty() || *digest != file.sha256) {
      fs::remove(partial, ec);
      return std::unexpected(
          CoreError::coded(
              "EMBEDDING_ARTIFACT_HASH_MISMATCH",
              nlohmann::ordered_json{{"expected", std::string(file.sha256)}, {"actual", *digest}})
              .display());
    }
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) return std::unexpected(CoreError(ec).display());
    // Replaces an old file of the wrong size in one step, so the final name never shows a
    // half-written download.
    fs::rename(partial, final_path, ec);
    if (ec) return std::unexpected(CoreError(ec).display());
  }
  return {};
}

}  // namespace tarsk::core
