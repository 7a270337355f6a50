#pragma once

namespace vortcomd {

// The demonstration and the real-chip server (`vortcomd demo ...`, `vortcomd --usb ...`): its own
// command line, without the word "demo"; the exit status.
int DemoMain(int argc, char** argv);

}  // namespace vortcomd
