/*
 * Turns the program's fixed constants into the configuration and package records that the shell is
 * built from. The application version passes through the strict version parser on both paths: the
 * configuration keeps the original text once it has parsed, while the package description keeps
 * the parsed numbers. A constant that does not parse ends in an exception, so neither record is
 * ever returned half filled. The default window icon is computed pixel by pixel, with no image
 * data behind it.
 */
#include "app/generated_context/app_config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json/value.hpp"

namespace tarsk::app {
namespace {

// Accepts plain decimal digits only. A lone "0" passes, "01" does not, and a number above the
// 64-bit range gets the same "not a number" error as letters do. The name is used only to word the
// error.
std::expected<std::uint64_t, std::string> version_number(std::string_view part,
                                                         std::string_view name) {
  if (part.empty()) return std::unexpected(fmt::format("the {} version is empty", name));
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(fmt::format("the {} version has a leading zero", name));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first character it cannot use without reporting an error, so the end
  // pointer must be compared too: "3x" would otherwise read as 3.
  if (ec != std::errc() || end != part.data() + part.size())
    return std::unexpected(fmt::format("the {} version is not a number", name));
  return value;
}

// Only the address form the development server needs: http or https, a
// host and a port.
bool plain_http_address(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const std::size_t colon = authority.rfind(':');
  if (authority.empty() || colon == 0) return false;
  // An authority without a colon passes, so the port is optional; a colon with no host in front of
  // it was refused above.
  if (colon == std::string_view::npos) return true;
  // The 16-bit type makes from_chars fail for a port above 65535.
  std::uint16_t port = 0;
  const std::string_view digits = authority.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
}

}  // namespace

// Reverses parse_semantic_version. The "-" and "+" are written only for parts that are present, so
// a parsed text comes back unchanged.
std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part is cut off first because it may itself contain "-": in "1.2.3+a-b" the dash
  // belongs to the build metadata, not to a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    if (version.build.empty()) return std::unexpected(std::string("the build metadata is empty"));
  }
  // Splits at the first dash, so later dashes stay inside the pre-release. Removing this part also
  // takes its dots away before the dots of the number are counted.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (version.pre_release.empty())
      return std::unexpected(std::string("the pre-release part is empty"));
  }
  // For "1.2.3-beta.1+build.5" the text is now "1.2.3", so first is 1, second is 3 and the minor
  // part is one character starting at 2. A missing second dot or a third one is refused.
  const std::size_t first = text.find('.');
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
    return std::unexpected(fmt::format("`{}` is not MAJOR.MINOR.PATCH", text));
  auto major = version_number(text.substr(0, first), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = version_number(text.substr(first + 1, second - first - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = version_number(text.substr(second + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

platform::WindowConfig main_window_entry() {
  platform::WindowConfig entry;
  entry.label = "main";
  entry.url = "index.html";
  entry.title = std::string(kProductName);
  entry.width = 1200;
  entry.height = 800;
  entry.min_width = 800;
  entry.min_height = 600;
  // The window is to be created but starts invisible, so something has to show it later; the
  // main-access capability grants the window's show command.
  entry.create = true;
  entry.visible = false;
  entry.center = false;
  entry.title_bar_style = "overlay";
  entry.hidden_title = true;
  return entry;
}

AppConfig make_app_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  // The parse serves only as a check here; the record stores the text itself.
  if (auto parsed = parse_semantic_version(kAppVersion); !parsed)
    throw std::runtime_error("the application version does not parse: " + parsed.error());
  config.version = std::string(kAppVersion);
  config.identifier = std::string(kAppIdentifier);
  config.windows = {main_window_entry()};
  config.content_security_policy = std::string(kContentSecurityPolicy);
  if (!plain_http_address(kDevServerUrl))
    throw std::runtime_error("the development server address does not parse");
  config.dev_server_url = std::string(kDevServerUrl);
  config.frontend_dist = std::string(kFrontendDist);
  config.bundle_icons.assign(kBundleIcons.begin(), kBundleIcons.end());

  nlohmann::ordered_json deep_link;
  // Indexing a missing key creates the object, which gives {"desktop":{"schemes":["tarsk"]}}. The
  // explicit array call keeps a single value wrapped in a list.
  deep_link["desktop"]["schemes"] = nlohmann::ordered_json::array({kDeepLinkScheme});
  nlohmann::ordered_json updater;
  updater["endpoints"] = nlohmann::ordered_json::array(
      {fmt::format("https://{}{}", update_feed_host(), kUpdateFeedPath)});
  updater["pubkey"] = kUpdaterPublicKey;
  config.plugins = {{"deep-link", base::json::compact(deep_link)},
                    {"updater", base::json::compact(updater)}};
  return config;
}

PackageDescription make_package_description() {
  auto version = parse_semantic_version(kAppVersion);
  if (!version) throw std::runtime_error("the package version does not parse: " + version.error());
  return PackageDescription{std::string(kProductName),
                            *version,
                            {"you"},
                            "Tarsk - AI Chat Desktop App",
                            std::string(kPackageName)};
}

std::vector<std::uint8_t> make_default_window_icon() {
  // A rounded tile in the product's blue with a white "T", drawn so that
  // the edges fade over one pixel.
  constexpr int kSide = static_cast<int>(kDefaultIconSide);
  // 32 × 32 × 4 gives 4096 bytes. Zero filling makes each pixel that the loop skips fully
  // transparent.
  std::vector<std::uint8_t> pixels(kDefaultIconSide * kDefaultIconSide * 4, 0);
  auto set = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    std::uint8_t* p = &pixels[static_cast<std::size_t>((y * kSide + x) * 4)];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  };
  constexpr int kRadius = 7;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Distance outside the rounded square's inner rectangle.
      const int dx = std::max({kRadius - x, x - (kSide - 1 - kRadius), 0});
      const int dy = std::max({kRadius - y, y - (kSide - 1 - kRadius), 0});
      const int d2 = dx * dx + dy * dy;
      if (d2 > kRadius * kRadius) continue;
      // The outermost pixel ring is half transparent. Corner pixel (0,0) has d2 = 98 and is
      // skipped, (2,3) has 41 and gets 128, (3,3) has 32 and gets 255. On a straight side,
      // distance 7 gives 49 and so 128 as well.
      const std::uint8_t alpha = d2 > (kRadius - 1) * (kRadius - 1) ? 128 : 255;
      // Bar and stem lie wholly within the inner rectangle, so the letter is always opaque and is
      // not touched by the edge fade.
      const bool bar = y >= 8 && y <= 11 && x >= 8 && x <= 23;
      const bool stem = x >= 14 && x <= 17 && y >= 8 && y <= 24;
      if (bar || stem) {
        set(x, y, 255, 255, 255, alpha);
      } else {
        set(x, y, 37, 99, 235, alpha);
      }
    }
  }
  return pixels;
}

}  // namespace tarsk::app
