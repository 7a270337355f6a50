// The vendor utility's commands over one open port.
#pragma once

#include <cstdio>
#include <string>

#include "host/serial_port.h"

namespace vortcom_util {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNoPort = 3;

struct Options {
  std::string socket;  // empty: the daemon's usual place
  std::string port;    // empty: the first port
  bool json = false;
  std::string command;  // "info", "eeprom dump", ...
  unsigned start = 0;
  unsigned count = 0;  // 0: the command's default
  std::string file;
  bool no_verify = false;
  unsigned pin = 0;
  unsigned value = 0;
  std::string direction;
  std::string which_register;
  unsigned reg = 0;
  bool force = false;
};

// Connects, opens the port, runs the command and prints its result; the exit status.
int Run(const Options& options);

// Runs the command on a port already open; what it prints goes to `out`, progress and errors to
// `err`.  The exit status.
int RunOnPort(const Options& options, host::SerialPort& port, std::FILE* out, std::FILE* err);

}  // namespace vortcom_util
