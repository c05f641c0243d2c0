#pragma once
// Page classification and the permission table. (First version: the bridge
// work completes it.)

#include <map>
#include <string>
#include <vector>

namespace quilby::shell {

struct GrantTable {};

}  // namespace quilby::shell
