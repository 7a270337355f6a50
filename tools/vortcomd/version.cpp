// The daemon's version, as its tools and --version print it.
#include "vortcomd/version.h"

namespace vortcomd {

const char* Version() { return "0.9.0"; }

}  // namespace vortcomd
