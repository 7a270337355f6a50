// A fixture for tests of the serial I/O controls: the port opened on a loopback plug, raw controls
// with byte-vector buffers, and the output lines as the port reports them and as they went out.
#pragma once

#include <cstring>
#include <vector>

#include "vortcom/port_fixture.h"

namespace vortcom_test {

template <typename T>
inline std::vector<uint8_t> Raw(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

inline std::vector<uint8_t> Ulong(ULONG value) {
  return Raw(value);
}

// Class requests (bmRequestType, bRequest) the port sends for its settings.
inline constexpr uint8_t kClassOut = 0x21;
inline constexpr uint8_t kSetLineCoding = 0x20;
inline constexpr uint8_t kSetControlLineState = 0x22;
inline constexpr uint8_t kSendBreak = 0x23;

// Its helpers are public so that the cases of a table can use them.
class IoctlTest : public PortTest {
 public:
  using DriverTest::Chip;
  using DriverTest::Run;
  using DriverTest::Wire;

  platform::IoResult Control(ULONG code, const std::vector<uint8_t>& input = {}, size_t output = 0) {
    return port_.Control(code, input, output);
  }
  // The line-state values sent since the wire log was last cleared.
  std::vector<uint16_t> LineStatesSent() {
    std::vector<uint16_t> values;
    for (const chipsim::WireEntry& e : Wire().Find(kClassOut, kSetControlLineState))
      values.push_back(e.setup.wValue);
    return values;
  }
  void SetUp() override { OpenPort(); }
  ULONG ModemControl() {
    ULONG value = 0xEEEE;
    EXPECT_EQ(port_.GetRecord(IOCTL_SERIAL_GET_MODEM_CONTROL, &value), STATUS_SUCCESS);
    return value;
  }
  ULONG DtrRts() {
    ULONG value = 0xEEEE;
    EXPECT_EQ(port_.GetDtrRts(&value), STATUS_SUCCESS);
    return value;
  }
};

}  // namespace vortcom_test
