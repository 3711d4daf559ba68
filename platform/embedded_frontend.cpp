#include <array>

#include "platform/bridge.hpp"

namespace tarsk::platform {

namespace {

// The interface bundle is not built into the program yet; this page stands
// in for it so that `/` answers.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Tarsk</title></head>
<body><p>Tarsk is running. The interface is not bundled in this build.</p></body>
</html>
)";

constexpr std::array<StaticFile, 1> kFiles = {
    StaticFile{"/index.html", "text/html; charset=utf-8", kIndex},
};

}  // namespace

std::span<const StaticFile> embedded_frontend_files() { return kFiles; }

}  // namespace tarsk::platform
