#pragma once
// The shell's menu model. (First version: the menu work completes it.)

#include <string>
#include <vector>

namespace quilby::shell {

struct MenuBar {};

}  // namespace quilby::shell
