// A fixture for behaviour tests of the port as an application sees it: the driver booted with
// one simulated chip, a far end on the chip's line (the loopback plug unless a test brings its
// own), and the port opened through the typed helpers of host/.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chipsim/far_end.h"
#include "host/serial_port.h"
#include "vortcom/driver_fixture.h"

namespace vortcom_test {

inline constexpr platform::Time100ns kMs = 10000;
inline constexpr char16_t kPortName[] = u"\\Device\\QuillarkSerial0";

class PortTest : public DriverTest {
 protected:
  // Boots, plugs `far_end` (the fixture's loopback plug when null) into the chip, and opens the
  // port.  Fails the test when any step fails.
  void OpenPort(BootOptions options = {}, chipsim::FarEnd* far_end = nullptr) {
    ASSERT_EQ(Boot(std::move(options)), STATUS_SUCCESS);
    Chip().Attach(far_end != nullptr ? *far_end : plug_);
    ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  }

  // Waits for `op` to complete (up to `timeout`); false if it is still pending.
  bool WaitDone(const std::shared_ptr<platform::IoOperation>& op, platform::Time100ns timeout = 1000 * kMs) {
    return WaitFor([&] { return op->Done(); }, timeout, "port request");
  }

  static std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

  void TearDown() override {
    if (port_.IsOpen()) {
      EXPECT_EQ(port_.Close(), STATUS_SUCCESS);
    }
    DriverTest::TearDown();
  }

  chipsim::LoopbackPlug plug_;
  host::SerialPort port_;
};

}  // namespace vortcom_test
