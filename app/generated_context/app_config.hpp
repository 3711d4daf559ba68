#pragma once

// The program's fixed configuration: what the shell is created from, and
// the package description carried beside it. Every value is a constant of
// the program; nothing is read from a file at run time.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host.hpp"

namespace tarsk::app {

inline constexpr std::string_view kProductName = "Tarsk";
inline constexpr std::string_view kPackageName = "tarsk";
// The application version: the "Tarsk application version" log line, the
// crash marker and report, and `tarsk --version`.
inline constexpr std::string_view kAppVersion = "0.0.164";
inline constexpr std::string_view kAppIdentifier = "com.tarsk.app";
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1300/";
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' blob: 'wasm-unsafe-eval'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob: https: tarsk-media: "
    "http://tarsk-media.localhost; connect-src 'self' https: tarsk-media: "
    "http://tarsk-media.localhost http://localhost:* http://127.0.0.1:*; font-src 'self' "
    "data:; worker-src 'self' blob:";
inline constexpr std::string_view kDeepLinkScheme = "tarsk";
// The project page the tray menu's "GitHub" item opens.
inline constexpr std::string_view kProjectPageUrl = "https://github.com/Tarsk-Desktop/Tarsk";
inline constexpr std::string_view kUpdateFeedPath =
    "/Tarsk-Desktop/Tarsk/releases/latest/download/latest.json";
// Standard base64 of the update-signature public key file's text.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTk3QzdCNjJDNjExNjJDQwpSV1RNWWhIR1ludD"
    "hHUnpZL2JYcUlvRlNHdXdSalNBR0p4WncyZ3pNL0lyd01wQlBRdGFOaEpqego=";

// The host of the update feed (a build setting, TARSK_UPDATE_HOST).
std::string_view update_feed_host();

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  std::string text() const;
  bool operator==(const SemanticVersion&) const = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros. Errors
// name what is wrong.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<platform::WindowConfig> windows;
  std::string content_security_policy;
  std::string dev_server_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  // Plugin name -> its settings as compact JSON text ("deep-link", "updater").
  std::vector<std::pair<std::string, std::string>> plugins;
};

struct PackageDescription {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

// The one declared window, "main".
platform::WindowConfig main_window_entry();

// Throws std::runtime_error when the version or the development server
// address does not parse (neither can with the constants above).
AppConfig make_app_config();
PackageDescription make_package_description();

// The default window icon: 32 × 32 RGBA pixels, rows from the top.
inline constexpr std::size_t kDefaultIconSide = 32;
std::vector<std::uint8_t> make_default_window_icon();

}  // namespace tarsk::app
