#pragma once

#include <string_view>

namespace quilby {

// The script that every main-frame page of the main window runs at document
// start: one style element, id "quilby-desktop-style", without scrollbars or
// overscroll bounce.
extern const std::string_view page_style_script;

}  // namespace quilby
