#pragma once

#include "harness/temp_folder.h"

namespace framechat::testsupport {

using harness::TempFolder;

}  // namespace framechat::testsupport
