// The port daemon.  It brings up a simulated machine, loads the driver, plugs in a simulated cable
// (a bridge chip of the chosen generation with a loopback plug on its far end), opens the port by
// name, and shows what the system and the chip then hold: the device's names, the generation of
// the chip plugged in, the chip's registers and line settings as the driver programmed them, and
// the control requests the start-up sent.  It grows into the program that runs a port for Linux programs.
//
//   vortcomd [--generation N] [--wire]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "chipsim/chip.h"
#include "chipsim/far_end.h"
#include "driver/driver_entry.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"

namespace {

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

const char* GenerationName(int generation) {
  switch (generation) {
    case 0:
      return "communications class";
    case 1:
      return "basic";
    case 2:
      return "enhanced";
    case 3:
      return "extended";
    default:
      return "unrecognised";
  }
}

int Usage() {
  std::fprintf(stderr, "usage: vortcomd [--generation -1|0|1|2|3] [--wire]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  chipsim::ChipConfig chip_config;
  bool show_wire = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--generation") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long generation = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || generation < -1 || generation > 3) return Usage();
      chip_config.generation = static_cast<int>(generation);
    } else if (std::strcmp(argv[i], "--wire") == 0) {
      show_wire = true;
    } else {
      return Usage();
    }
  }

  platform::System system;
  auto chip = std::make_shared<chipsim::Chip>(system.executor(), chip_config);
  chipsim::LoopbackPlug plug;
  chip->Attach(plug);

  NTSTATUS status = system.pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry});
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "vortcom: driver load failed: 0x%08X\n", static_cast<unsigned>(status));
    return 1;
  }
  std::printf("driver vortcom loaded (framework 1.5 bound)\n");

  platform::DeviceConfig device;
  device.usb = chip;
  device.instance_id = u"USB\\VID_1209&PID_7C01\\1";
  platform::DevNode* node = nullptr;
  status = system.pnp().PlugDevice(device, &node);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "vortcom: device start failed: 0x%08X\n", static_cast<unsigned>(status));
    return 1;
  }
  system.sim()->RunUntilIdle();

  std::printf("device %s: %s\n", Narrow(node->instance_id()).c_str(), platform::ToString(node->state()));
  for (const std::u16string& name : system.io().DeviceNames()) {
    std::printf("  device object  %s\n", Narrow(name).c_str());
  }
  for (const std::u16string& link : system.io().SymbolicLinks()) {
    std::printf("  symbolic link  %s\n", Narrow(link).c_str());
  }
  std::printf("  chip           generation %d (%s), vendor 0x%04X\n", chip_config.generation,
              GenerationName(chip_config.generation), chip_config.vendor_id);
  std::printf("  registers      DCR0 0x%02X  DCR1 0x%02X  DCR2 0x%02X\n", chip->Dcr(0), chip->Dcr(1),
              chip->Dcr(2));
  chipsim::LineSettings line = chip->line_settings();
  std::printf("  line           %u bit/s, %u data bits\n", line.rate, line.data_bits);

  // Open the port the way an application does: by its device name, as an ordinary user.
  std::u16string device_name = system.io().DeviceNames().empty() ? u"" : system.io().DeviceNames().front();
  platform::FileHandle port;
  status = system.io().Open(device_name, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &port);
  std::printf("  open as user   0x%08X\n", static_cast<unsigned>(status));
  if (NT_SUCCESS(status)) {
    platform::FileHandle second;
    NTSTATUS again =
        system.io().Open(device_name, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &second);
    std::printf("  second open    0x%08X (the port is exclusive)\n", static_cast<unsigned>(again));
    port.Close();
  }

  size_t control_requests = chip->wire_log().ControlRequests().size();
  std::printf("  start-up sent  %zu control requests\n", control_requests);
  if (show_wire) {
    for (const chipsim::WireEntry& entry : chip->wire_log().All()) {
      std::printf("    %s\n", entry.ToString().c_str());
    }
  }

  system.pnp().Shutdown();
  system.sim()->RunUntilIdle();
  std::printf("device removed, driver unloaded\n");
  return 0;
}
