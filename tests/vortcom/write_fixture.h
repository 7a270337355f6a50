// Helpers of the write tests: data patterns, the bulk-out transfers the chip received, and a wait
// until the pipe is quiet.
#pragma once

#include <numeric>
#include <vector>

#include "vortcom/port_fixture.h"

namespace vortcom_test {

// `length` bytes counting up from `first`.
inline std::vector<uint8_t> Pattern(size_t length, uint8_t first = 0) {
  std::vector<uint8_t> data(length);
  std::iota(data.begin(), data.end(), first);
  return data;
}

// Boot options of the simulation in chaos mode, driven by `seed`.
inline BootOptions ChaosOptions(uint64_t seed) {
  BootOptions options;
  options.system.sim.seed = seed;
  options.system.sim.chaos = true;
  return options;
}

class WriteTest : public PortTest {
 protected:
  // Boots with a chip whose line takes no time: only the chip's late answers and flow control pace
  // the pipe.
  void OpenUnpaced(BootOptions options = {}) {
    options.chip.unpaced = true;
    OpenPort(std::move(options));
  }

  std::vector<chipsim::WireEntry> BulkOut() { return Wire().Transfers(chipsim::kBulkOutEndpoint); }

  std::vector<size_t> ChunkSizes() {
    std::vector<size_t> sizes;
    for (const chipsim::WireEntry& e : BulkOut()) sizes.push_back(e.data.size());
    return sizes;
  }

  bool BulkOutPending() {
    for (const chipsim::WireEntry& e : BulkOut())
      if (!e.completed) return true;
    return false;
  }

  // Every bulk-out transfer has completed.  Late answers may complete out of order, and the wire
  // log's bytes count a transfer only once it has.
  void WaitPipeQuiet() { EXPECT_TRUE(WaitFor([&] { return !BulkOutPending(); }, 5000 * kMs, "bulk-out pipe quiet")); }

  // Sends a one-byte marker write (0xEE) and, once it and every chunk before it have completed,
  // returns the bytes the chip received from offset `from` of the wire up to the marker: all that
  // the writes before the marker put on the pipe.
  std::vector<uint8_t> BytesBeforeMarker(size_t from) {
    const auto marker = port_.WriteAsync(Pattern(1, 0xEE));
    EXPECT_TRUE(WaitDone(marker, 5000 * kMs));
    EXPECT_EQ(marker->Status(), STATUS_SUCCESS);
    WaitPipeQuiet();
    const std::vector<uint8_t> wire = Wire().BulkOutBytes();
    if (wire.size() < from + 1 || wire.back() != 0xEE) {
      ADD_FAILURE() << "the marker is not the last byte on the wire";
      return {};
    }
    return std::vector<uint8_t>(wire.begin() + static_cast<ptrdiff_t>(from), wire.end() - 1);
  }

  // The communication status's count of bytes not sent yet.
  ULONG OutQueue() {
    SERIAL_STATUS status{};
    EXPECT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
    return status.AmountInOutQueue;
  }
};

}  // namespace vortcom_test
