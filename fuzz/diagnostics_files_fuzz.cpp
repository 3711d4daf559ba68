// The readers of the diagnostics the program keeps for itself, which a user
// or a crash may leave in any state: the session marker and the pending
// crash report files, and the TARSK_LOG directives.
//
// Whatever the input:
//   - each file reader gives a record, or an error naming the file;
//   - a report that reads, written back as the program writes it, reads as
//     the same report;
//   - the directive list parses or not; one that parses renders back to a
//     list that parses to the same directives.

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/startup_diagnostics/crash_session.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::diagnostics_files_target {
namespace {

using namespace tarsk;

const std::filesystem::path& scratch() {
  static const std::filesystem::path file = [] {
    return fuzz::scratch_folder("diagnostics") / "file.json";
  }();
  return file;
}

void write(std::string_view bytes) {
  std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check_files(std::string_view bytes) {
  write(bytes);
  auto marker = app::read_session_marker(scratch());
  FUZZ_CHECK(marker || marker.error().find(scratch().string()) != std::string::npos);
  auto report = app::read_crash_report(scratch());
  FUZZ_CHECK(report || report.error().find(scratch().string()) != std::string::npos);
  if (report && *report) {
    write(base::json::pretty(app::crash_report_json(**report), 2));
    auto again = app::read_crash_report(scratch());
    FUZZ_CHECK(again && *again && **again == **report);
  }
}

std::string render(const base::log::Filter& filter) {
  std::string text;
  for (const auto& d : filter.directives) {
    if (!text.empty()) text += ',';
    if (!d.target.empty()) text += d.target + "=";
    text += d.level ? std::string(base::log::level_name(*d.level)) : "off";
  }
  return text;
}

void check_filter(std::string_view text) {
  auto filter = base::log::parse_filter(text);
  if (!filter) return;
  auto again = base::log::parse_filter(render(*filter));
  FUZZ_CHECK(again && again->directives.size() == filter->directives.size());
  for (std::size_t i = 0; i < filter->directives.size(); ++i) {
    FUZZ_CHECK(again->directives[i].target == filter->directives[i].target);
    FUZZ_CHECK(again->directives[i].level == filter->directives[i].level);
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(diagnostics_files)(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    base::log::set_threshold(base::log::Level::Error);
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_files(input);
  check_filter(input);
  return 0;
}

}  // namespace tarsk::fuzz::diagnostics_files_target
