// The daemon's configuration: the ports it hosts (each a simulated chip with its far end and the
// driver's registry values for its device), the driver's own values, the control socket and the
// frontends.  Read from a TOML file; with no file, one port COM3 on a generation-2 chip with a
// loopback plug, every frontend on.
//
//   log_level = "info"                  # error, warning, info, debug
//
//   [driver]
//   ExtBaudrate = "..."                 # the service key's "ExtBaudrate" text
//
//   [control]
//   enabled = true
//   path = "/run/user/1000/vortcom/control"   # default: <runtime dir>/control
//
//   [rfc2217]
//   enabled = true
//   address = "127.0.0.1"              # another address only when set here
//   base_port = 7000                   # the n-th port listens on base_port + n; 0: any free port
//
//   [pty]
//   enabled = true
//   dir = "/run/user/1000/vortcom"     # where the port links go; default: the runtime dir
//
//   [[port]]                           # one table per port, in order
//   PortName = "COM3"                  # the device's hardware-key values, under their own names
//   RxFIFO = 14
//   TxFIFO = 16
//   ClockRate = 1843200
//   SerialSkipExternalNaming = 0
//   rfc2217_port = 7003                # this port's TCP port instead of base_port + n
//   [port.chip]
//   generation = 2                     # -1, 0, 1, 2, 3
//   vendor_id = 0x1209
//   product_id = 0x7C01
//   eeprom = "image.bin"               # EEPROM image file (relative to the configuration file)
//   eeprom_hex = "09 12 01 7C"         # or the image as hex bytes
//   unpaced = false                    # characters take no time on the line
//   [port.far_end]
//   kind = "loopback"                  # loopback, tcp, pty or none
//   listen = "127.0.0.1:0"             # tcp: accept one connection at a time on this address
//   connect = "127.0.0.1:7100"         # tcp: or connect to this one (retried until it answers)
//
// Keys the daemon does not know are errors, so a misspelt key is never ignored quietly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chipsim/config.h"

namespace vortcomd {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };
const char* ToString(LogLevel level);
bool ParseLogLevel(const std::string& text, LogLevel* level);

struct FarEndConfig {
  enum class Kind { kLoopback, kTcp, kPty, kNone };
  Kind kind = Kind::kLoopback;
  // kTcp: exactly one of them, "host:port".
  std::string listen;
  std::string connect;
};
const char* ToString(FarEndConfig::Kind kind);

struct PortConfig {
  // Hardware-key values; unset ones are not written.  Without "PortName" the system gives the
  // port a free COM name.
  std::optional<std::string> port_name;
  std::optional<uint32_t> rx_fifo, tx_fifo, clock_rate, skip_external_naming;
  std::optional<uint16_t> rfc2217_port;
  chipsim::ChipConfig chip;
  FarEndConfig far_end;
};

struct DaemonConfig {
  LogLevel log_level = LogLevel::kInfo;
  std::optional<std::string> ext_baudrate;
  bool control_enabled = true;
  std::string control_path;  // empty: the default
  bool rfc2217_enabled = true;
  std::string rfc2217_address = "127.0.0.1";
  uint16_t rfc2217_base_port = 7000;
  bool pty_enabled = true;
  std::string pty_dir;  // empty: the runtime dir
  std::vector<PortConfig> ports;
  // Entries each simulated chip's wire log keeps (the newest): a daemon runs for ever, and a log
  // of every transfer would grow with the traffic.
  size_t chip_wire_log_limit = 4096;

  // The configuration with no file: one port COM3, generation 2, loopback plug.
  static DaemonConfig Default();
};

// Parses TOML text; `origin` names it in messages ("vortcomd.toml").  False with one message
// naming the line and the key ("vortcomd.toml:7: port[0].chip.generation: ...") on failure.
bool ParseConfig(const std::string& text, const std::string& origin, DaemonConfig* config, std::string* error);
// Reads and parses a file.
bool LoadConfigFile(const std::string& path, DaemonConfig* config, std::string* error);

}  // namespace vortcomd
