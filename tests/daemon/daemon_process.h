// The daemon binary run by a test: a configuration file and a runtime directory of its own
// (XDG_RUNTIME_DIR), started and waited for until it says "ready", with what it printed about its
// ports at hand.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "daemon/child_process.h"
#include "host/control_client.h"

namespace daemon_test {

// Frontends off and no fixed TCP port unless the test's configuration says otherwise.
inline constexpr char kQuietFrontends[] = "[rfc2217]\nbase_port = 0\nenabled = false\n[pty]\nenabled = false\n";

class DaemonProcess {
 public:
  // Writes `config` (TOML) and starts the daemon on it; true once it printed "ready".
  bool Start(const std::string& config, std::vector<std::string> extra_args = {}) {
    if (dir_.path().empty()) return false;
    const std::string path = dir_.path() + "/vortcomd.toml";
    std::ofstream(path) << config;
    std::vector<std::string> args = {VORTCOMD_BINARY, "--config", path};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (!process_.Start(args, {{"XDG_RUNTIME_DIR", dir_.path()}})) return false;
    std::string line;
    while (process_.WaitForLine("", &line)) {
      if (line == "ready") return true;
      // "port COM3 pty /path" -> facts_["COM3 pty"] = "/path"
      if (line.rfind("port ", 0) == 0) {
        const size_t name_end = line.find(' ', 5);
        const size_t kind_end = line.find(' ', name_end + 1);
        if (name_end != std::string::npos && kind_end != std::string::npos)
          facts_[line.substr(5, kind_end - 5)] = line.substr(kind_end + 1);
      }
    }
    return false;
  }

  // What the daemon said about a port ("COM3 far-end", "COM3 pty", "COM3 rfc2217").
  std::string Fact(const std::string& key) const {
    auto it = facts_.find(key);
    return it == facts_.end() ? std::string() : it->second;
  }

  std::string runtime_dir() const { return dir_.path() + "/vortcom"; }
  std::string socket_path() const { return runtime_dir() + "/control"; }

  std::unique_ptr<host::ControlClient> Connect() {
    std::string error;
    auto client = host::ControlClient::Connect(socket_path(), &error);
    EXPECT_NE(client, nullptr) << error;
    return client;
  }

  // SIGTERM, then the exit status.
  int Terminate() {
    process_.Signal(SIGTERM);
    return process_.Wait();
  }

  ChildProcess& process() { return process_; }
  std::string Output() const { return "stdout:\n" + process_.out() + "\nstderr:\n" + process_.err(); }

 private:
  TempDir dir_;
  ChildProcess process_;
  std::map<std::string, std::string> facts_;
};

}  // namespace daemon_test
