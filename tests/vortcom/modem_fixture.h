// Helpers of the modem-line, flow-control and wait tests: status notifications injected on the
// interrupt pipe, and the port's status queries as values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vortcom/port_fixture.h"

namespace vortcom_test {

inline std::vector<uint8_t> NotificationBytes(uint16_t state) {
  const std::array<uint8_t, 10> packet = chipsim::Chip::Notification(state);
  return {packet.begin(), packet.end()};
}

class ModemPortTest : public PortTest {
 protected:
  // The chip reports `state` in one notification, as if its lines and errors were so (the
  // simulation runs until idle afterwards when `settle`).
  void Inject(uint16_t state, bool settle = true) { InjectPacket(NotificationBytes(state), settle); }
  void InjectPacket(std::vector<uint8_t> packet, bool settle = true) {
    Chip().QueueInterruptPacket(std::move(packet));
    if (settle) Run();
  }

  // A status query's record; the query must succeed.
  template <typename T>
  T Query(NTSTATUS (host::SerialPort::*get)(T*)) {
    T value{};
    EXPECT_EQ((port_.*get)(&value), STATUS_SUCCESS);
    return value;
  }
  ULONG ModemStatus() { return Query(&host::SerialPort::GetModemStatus); }
  SERIAL_STATUS CommStatus() { return Query(&host::SerialPort::GetCommStatus); }
  SERIALPERF_STATS Stats() { return Query(&host::SerialPort::GetStats); }
  ULONG DtrRts() { return Query(&host::SerialPort::GetDtrRts); }
  SERIAL_HANDFLOW HandFlow() { return Query(&host::SerialPort::GetHandFlow); }

  // The events a wait was delivered; it must have ended with them.
  ULONG Delivered(const std::shared_ptr<platform::IoOperation>& wait) {
    EXPECT_TRUE(WaitDone(wait));
    EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait->Information(), sizeof(ULONG));
    return host::SerialPort::EventsOf(*wait);
  }
};

}  // namespace vortcom_test
