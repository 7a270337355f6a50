// vortcom-util: the vendor utility.  It reaches a port of a running vortcomd over the daemon's
// control socket and uses the vendor controls: identification, descriptors, the EEPROM, the
// general-purpose pins, the CB and input-signal registers, and raw register access.
//
//   vortcom-util [--socket PATH] [--port NAME] [--json] COMMAND ...
//
// Exit status: 0 done, 1 the port or the chip refused or failed, 2 bad usage, 3 no daemon or no
// such port.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "vortcom-util/commands.h"

// Parsing fills one Options object, the chosen subcommands are joined into options.command, and
// Run does the rest. Subcommands share fields: value, for instance, holds a pin level, a gp23, CB
// or signal register value, or a raw register value. This works because one command path is chosen
// per run, so a shared field has one meaning at a time.
int main(int argc, char** argv) {
  vortcom_util::Options options;
  CLI::App app{
      "vortcom-util: the vendor utility for vortcom ports.\n"
      "Talks to a running vortcomd over its control socket; the port is exclusive, so it fails\n"
      "while another program has the port open."};
  // Exactly one command must be given. The groups below repeat the rule for their own subcommands,
  // so "eeprom" alone is a usage error, and the loop that builds the command name can rely on a
  // single choice at each level.
  app.require_subcommand(1);
  app.add_option("--socket", options.socket, "the daemon's control socket (default: its usual place)");
  app.add_option("--port", options.port, "the port, by name (default: the first port)");
  app.add_flag("--json", options.json, "print one JSON object on stdout instead of a table");

  app.add_subcommand("info", "chip generation, driver version and the device's identity");
  app.add_subcommand("descriptors", "device, configuration and string descriptors, decoded");

  auto* eeprom = app.add_subcommand("eeprom", "read or program the chip's EEPROM");
  eeprom->require_subcommand(1);
  auto* dump = eeprom->add_subcommand("dump", "read the EEPROM (hex on screen, or --out FILE)");
  dump->add_option("--start", options.start, "first address (default 0)")->check(CLI::Range(0, 255));
  // The range starts at 1, so a user cannot enter 0. That keeps 0 free to mean "not given", in
  // which case the command's default applies. The --length option of "reg read" shares this field
  // and follows the same rule.
  dump->add_option("--count", options.count, "bytes to read (default 256)")->check(CLI::Range(1, 256));
  dump->add_option("--out,-o", options.file, "write the bytes to FILE instead of showing them");
  auto* program = eeprom->add_subcommand("program", "write FILE into the EEPROM, then read it back");
  program->add_option("file", options.file, "the image to write")->required();
  // This writes the same field as the --start of "dump", and the image path shares options.file
  // with --out. The field is an input path here and an output path there, so code reading it must
  // look at the command first.
  program->add_option("--start", options.start, "first address (default 0)")->check(CLI::Range(0, 255));
  program->add_flag("--no-verify", options.no_verify, "skip reading the image back");

  auto* pins = app.add_subcommand("pins", "general-purpose pins");
  pins->require_subcommand(1);
  pins->add_subcommand("get", "the levels of pins 0 and 1, and pins 2-3's registers");
  auto* pin_set = pins->add_subcommand("set", "drive pin 0 or 1 high (1) or low (0)");
  pin_set->add_option("pin", options.pin, "0 or 1")->required()->check(CLI::Range(0, 1));
  pin_set->add_option("level", options.value, "0 or 1")->required()->check(CLI::Range(0, 1));
  auto* pin_dir = pins->add_subcommand("direction", "make pin 0 or 1 an input or an output");
  pin_dir->add_option("pin", options.pin, "0 or 1")->required()->check(CLI::Range(0, 1));
  // IsMember turns away other words during parsing, so the direction is "in" or "out" whenever
  // this subcommand was accepted.
  pin_dir->add_option("direction", options.direction, "in or out")->required()->check(CLI::IsMember({"in", "out"}));
  auto* gp23 = pins->add_subcommand("gp23", "set pins 2-3's configuration or data register");
  gp23->add_option("register", options.which_register, "config or data")->required()->check(CLI::IsMember({"config", "data"}));
  gp23->add_option("value", options.value, "16-bit value")->required()->check(CLI::Range(0, 0xFFFF));

  auto* cb = app.add_subcommand("cb", "the CB1 and CB2 registers (generation 3)");
  cb->require_subcommand(1);
  cb->add_subcommand("get", "read CB1 and CB2");
  auto* cb_set = cb->add_subcommand("set", "write CB1 or CB2");
  // The pin field carries the CB register number here, 1 or 2, unlike the 0 or 1 of the pins
  // commands.
  cb_set->add_option("which", options.pin, "1 or 2")->required()->check(CLI::Range(1, 2));
  cb_set->add_option("value", options.value, "16-bit value")->required()->check(CLI::Range(0, 0xFFFF));

  auto* signals = app.add_subcommand("signals", "the input-signal registers (generation 2 and later)");
  signals->require_subcommand(1);
  signals->add_subcommand("get", "read the configuration and data registers");
  auto* sig_set = signals->add_subcommand("set", "write the configuration or data register");
  sig_set->add_option("register", options.which_register, "config or data")->required()->check(CLI::IsMember({"config", "data"}));
  sig_set->add_option("value", options.value, "16-bit value")->required()->check(CLI::Range(0, 0xFFFF));

  auto* reg = app.add_subcommand("reg", "raw register access (registers 0-15)");
  reg->require_subcommand(1);
  auto* reg_read = reg->add_subcommand("read", "read a register");
  reg_read->add_option("register", options.reg, "register number 0-15")->required()->check(CLI::Range(0, 15));
  reg_read->add_option("--length", options.count, "bytes to read (default 1)")->check(CLI::Range(1, 64));
  auto* reg_write = reg->add_subcommand("write", "write a register (needs --force: it bypasses the driver)");
  reg_write->add_option("register", options.reg, "register number 0-15")->required()->check(CLI::Range(0, 15));
  reg_write->add_option("value", options.value, "16-bit value")->required()->check(CLI::Range(0, 0xFFFF));
  // The flag is merely recorded in options.force; the parser accepts a write without it.
  reg_write->add_flag("--force", options.force, "write although the driver's own copies go stale");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError. app.exit prints the help or the error
    // message and returns 0 for help, which stays 0. The library's other codes are folded into
    // kExitUsage to keep the documented exit statuses.
    const int code = app.exit(e);
    return code == 0 ? 0 : vortcom_util::kExitUsage;
  }

  // The command is the path of chosen subcommands ("eeprom dump").
  for (const CLI::App* sub = &app; !sub->get_subcommands().empty();) {
    sub = sub->get_subcommands().front();
    if (!options.command.empty()) options.command += ' ';
    options.command += sub->get_name();
  }
  return vortcom_util::Run(options);
}
