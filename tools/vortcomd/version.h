#pragma once

namespace vortcomd {

// The daemon's version, as --version and the tools print it.
const char* Version();

}  // namespace vortcomd
