#pragma once

// The program's own pictures of the tray, as PNG files kept in the program
// (app/tray/make_tray_pictures.py draws them): the built-in 64 x 64 tray
// picture and the 32 x 32 small icon of the menu's "show" item, both 8-bit
// RGBA.

#include <string_view>

namespace tarsk::app {

std::string_view builtin_tray_picture_png();
std::string_view tray_menu_icon_png();

}  // namespace tarsk::app
