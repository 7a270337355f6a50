// vortcom-wmi: the standard serial management blocks of the ports a running vortcomd hosts.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <sstream>

#include "vortcom-wmi/remote_source.h"

// Parses the three options and hands them to Run, which gets the real stdout and stderr; the exit
// status comes back unchanged.
int main(int argc, char** argv) {
  vortcom_wmi::Options options;
  CLI::App app{
      "Shows the five standard serial management blocks (port name, communication settings, hardware\n"
      "configuration, performance counters, properties) of each port a running vortcomd hosts, as a\n"
      "table or as JSON.\n\n"
      "Exit status: 0 every block shown, 1 a block could not be read, 2 bad command line,\n"
      "3 no such port, 4 the daemon cannot be reached.",
      "vortcom-wmi"};
  app.add_option("--socket", options.socket, "the daemon's control socket (default: its usual place)");
  app.add_option("--port", options.port, "only this port: its COM name or its instance name");
  app.add_flag("--json", options.json, "JSON instead of a table");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The library writes to C++ streams, while the rest of the tool uses C stdio. Its text is
    // caught in strings and passed on, so help reaches stdout and errors reach stderr. Help gives
    // code 0; other codes become kExitUsage.
    std::ostringstream out, err;
    const int code = app.exit(e, out, err);
    std::fputs(out.str().c_str(), stdout);
    std::fputs(err.str().c_str(), stderr);
    return code == 0 ? vortcom_wmi::kExitOk : vortcom_wmi::kExitUsage;
  }
  return vortcom_wmi::Run(options, stdout, stderr);
}
