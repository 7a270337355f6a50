// The port daemon.  It brings up a simulated machine, loads the driver, plugs in a simulated cable
// (a bridge chip of the chosen generation with a loopback plug on its far end), opens the port by
// name, and shows what the system and the chip then hold: the device's names, the generation of
// the chip plugged in, the chip's registers and line settings as the driver programmed them, and
// the control requests the start-up sent.  It grows into the program that runs a port for Linux programs.
// With --usb it serves real chips instead: every matching chip plugged into the machine (now or
// later) gets the driver, and one pulled out is removed, until SIGINT or SIGTERM.
//
//   vortcomd [--generation N] [--wire]
//   vortcomd --usb [--match VID:PID|VID|BUS/ADDRESS] [--poll]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "chipsim/chip.h"
#include "chipsim/far_end.h"
#include "driver/driver_entry.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"
#ifdef VORTCOM_WITH_LIBUSB
#include "platform/libusb_host.h"
#endif

namespace {

// One output character per UTF-16 unit: units from 0x80 up become '?', so a surrogate pair prints
// as two of them. The result is for display and can't be turned back into the name.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The default case also serves -1, which --generation accepts besides 0 to 3.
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

const char kUsage[] =
    "usage: vortcomd [--generation -1|0|1|2|3] [--wire]\n"
    "       vortcomd --usb [--match VID:PID|VID|BUS/ADDRESS] [--poll]\n"
    "\n"
    "  --generation N  simulated chip of generation N (default 2), with a loopback plug\n"
    "  --wire          show every transfer the start-up sent\n"
    "  --usb           serve the real chips plugged into this machine, with hotplug, until\n"
    "                  SIGINT or SIGTERM (a chip that cannot be opened is reported with the\n"
    "                  udev rule to install: packaging/udev/60-vortcom.rules)\n"
    "  --match M       which devices: vendor:product or vendor (hex), or bus/address (decimal);\n"
    "                  default: the chip family's IDs\n"
    "  --poll          watch the device list by polling instead of hotplug\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

#ifdef VORTCOM_WITH_LIBUSB
// Written by the signal handlers and polled by ServeUsb. volatile sig_atomic_t is the type the
// language lets a handler store to.
volatile std::sig_atomic_t g_stop = 0;

// Serves real chips until a signal sets g_stop. Returns 1 when the USB host can't be created or
// the driver doesn't load, and 0 after an orderly stop. A chip that fails later is only reported
// and doesn't end the loop.
int ServeUsb(const platform::libusb::DeviceMatch& match, bool poll) {
  using platform::libusb::DeviceWatcher;
  platform::libusb::UsbHost::Options options;
  options.force_polling = poll;
  std::string error;
  std::unique_ptr<platform::libusb::UsbHost> host = platform::libusb::UsbHost::Create(options, &error);
  if (!host) {
    std::fprintf(stderr, "vortcomd: %s\n", error.c_str());
    return 1;
  }
  {
    // The block ends before the last message, so the watcher and then the system are destroyed
    // first, while the host they work with is still alive outside it.
    platform::SystemConfig config;
    // Real chips run in real time. The simulated run in main instead advances its executor by
    // calling RunUntilIdle.
    config.executor = platform::ExecutorKind::kRealTime;
    platform::System system(config);
    NTSTATUS status = system.pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry});
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "vortcomd: driver load failed: 0x%08X\n", static_cast<unsigned>(status));
      return 1;
    }
    DeviceWatcher watcher(*host, system, match);
    // Registered before Start, so that events for chips already plugged in are reported too.
    // Failures go to stderr, arrivals and departures to stdout.
    watcher.OnEvent([](const DeviceWatcher::Event& e) {
      switch (e.kind) {
        case DeviceWatcher::Event::Kind::kPlugged:
          std::printf("chip at %s: device %s %s\n", e.device.ToString().c_str(), e.message.c_str(),
                      platform::ToString(e.node->state()));
          break;
        case DeviceWatcher::Event::Kind::kFailed:
          std::fprintf(stderr, "vortcomd: %s\n", e.message.c_str());
          break;
        case DeviceWatcher::Event::Kind::kLeft:
          std::printf("chip at %s: gone\n", e.device.ToString().c_str());
          break;
      }
      // A piped stdout is fully buffered, and without the flush an event could stay unseen for as
      // long as the daemon waits.
      std::fflush(stdout);
    });
    // Installed before Start, so a signal that comes while devices are being brought up leads to
    // the orderly stop below and not to the default action of ending the process. The handlers
    // capture nothing, which lets them convert to plain function pointers, and they do no more
    // than set the flag.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    watcher.Start();
    std::printf("serving %s (%s); SIGINT or SIGTERM stops\n", match.ToString().c_str(),
                host->hotplug() ? "hotplug" : "polling");
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Reached at most about 100 ms after the flag is set, the length of one sleep. The watcher
    // stops before the system shuts down, so that it can't plug in a device during the shutdown.
    watcher.Stop();
    system.pnp().Shutdown();
  }
  std::printf("devices removed, driver unloaded\n");
  return 0;
}
#endif

}  // namespace

// Exit statuses: 2 for a bad command line, 1 when the driver or device can't start or there is no
// USB backend, 0 otherwise. In the simulated run a refused open is printed but doesn't change the
// status.
int main(int argc, char** argv) {
  chipsim::ChipConfig chip_config;
  bool show_wire = false;
  bool usb = false;
  bool poll = false;
  std::string match_text;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--usb") == 0) {
      usb = true;
    } else if (std::strcmp(argv[i], "--poll") == 0) {
      poll = true;
    } else if (std::strcmp(argv[i], "--match") == 0 && i + 1 < argc) {
      // The increment consumes the value, so the loop doesn't take it for an option. A --match or
      // --generation at the end of the line has no value, fails the i + 1 < argc test and ends in
      // Usage.
      match_text = argv[++i];
    } else if (std::strcmp(argv[i], "--generation") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long generation = std::strtol(argv[++i], &end, 10);
      // "2x" stops at the x and is refused. A number too large for long is clamped by strtol and
      // then fails the range test.
      if (*end != '\0' || generation < -1 || generation > 3) return Usage();
      chip_config.generation = static_cast<int>(generation);
    } else if (std::strcmp(argv[i], "--wire") == 0) {
      show_wire = true;
    } else {
      return Usage();
    }
  }

  // --match and --poll have a meaning just for real chips, so without --usb they are a usage error
  // and not silently ignored.
  if (usb || poll || !match_text.empty()) {
    if (!usb) return Usage();
#ifdef VORTCOM_WITH_LIBUSB
    platform::libusb::DeviceMatch match = platform::libusb::DeviceMatch::Chips();
    if (!match_text.empty() && !platform::libusb::DeviceMatch::Parse(match_text, &match)) {
      std::fprintf(stderr, "vortcomd: --match %s: expected VID:PID, VID or BUS/ADDRESS\n",
                   match_text.c_str());
      return 2;
    }
    return ServeUsb(match, poll);
#else
    std::fprintf(stderr, "vortcomd: this build has no USB backend (it is built for x86-64 only)\n");
    return 1;
#endif
  }

  platform::System system;
  // Shared with the device configuration below, while main keeps its own reference to read the
  // registers and the wire log. The chip runs on the system's executor, so the system is declared
  // before it.
  auto chip = std::make_shared<chipsim::Chip>(system.executor(), chip_config);
  chipsim::LoopbackPlug plug;
  chip->Attach(plug);

  // Loaded before the device is plugged in, so that PlugDevice finds a driver to bind.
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
  // Lets the work queued by the start run out in simulated time, so that the lines printed below
  // show a settled state.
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
  status =
      system.io().Open(device_name, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &port);
  std::printf("  open as user   0x%08X\n", static_cast<unsigned>(status));
  if (NT_SUCCESS(status)) {
    // Tried while the first handle is still open, since closing that one first would leave nothing
    // to conflict with.
    platform::FileHandle second;
    NTSTATUS again = system.io().Open(device_name, platform::CallerIdentity::User(),
                                      GENERIC_READ | GENERIC_WRITE, &second);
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

  // The removal can queue work as well, so the executor is run once more while the system, chip
  // and plug still exist.
  system.pnp().Shutdown();
  system.sim()->RunUntilIdle();
  std::printf("device removed, driver unloaded\n");
  return 0;
}
