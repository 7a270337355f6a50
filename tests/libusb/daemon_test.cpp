// vortcomd --usb serves an emulated chip: it finds it, starts the driver on it, reports it gone
// when it is pulled, and stops cleanly on SIGTERM.  The daemon runs as a child process in this
// process's umockdev testbed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "libusb/usb_paths.h"

namespace usb_paths {
namespace {

class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VORTCOMD_PATH));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VORTCOMD_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~Daemon() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  // Reads lines until one contains `text` (false at the end of the output).
  bool WaitForLine(const std::string& text) {
    char line[1024];
    while (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr) {
      output_ += line;
      if (std::string(line).find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Ends it with SIGTERM (or waits for it to end by itself) and returns its exit status.
  int Stop(bool terminate = true) {
    if (terminate) kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    WaitForLine("\x01");  // the rest of the output
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string output_;
  int status_ = -1;
};

TEST(DaemonTest, ServesAChipAndLetsItGo) {
  ASSERT_TRUE(usbmock::Available()) << "run through ctest or tests/libusb/umockdev_run.sh";
  usbmock::Bus bus;
  usbmock::EmulatedChip chip(bus, {});
  Daemon daemon({"--usb"});
  ASSERT_TRUE(daemon.WaitForLine("serving 1209:7c01 (hotplug)")) << daemon.output();
  ASSERT_TRUE(daemon.WaitForLine("chip at bus 1 address 2")) << daemon.output();
  EXPECT_NE(daemon.output().find("USB\\VID_1209&PID_7C01\\1-1&2 started"), std::string::npos)
      << daemon.output();
  chip.Unplug();
  ASSERT_TRUE(daemon.WaitForLine("gone")) << daemon.output();
  EXPECT_EQ(daemon.Stop(), 0) << daemon.output();
  EXPECT_NE(daemon.output().find("devices removed, driver unloaded"), std::string::npos) << daemon.output();
  // The driver's start-up reached the chip through the daemon's libusb.
  EXPECT_FALSE(chip.chip().wire_log().Find(0x21, 0x20).empty());
}

// The default run: a simulated cable, the port opened, set, looped back, its lines moved, an
// event waited for, its status shown; exit status 0 when every step worked.
TEST(DaemonTest, ShowsThePortAtWork) {
  Daemon daemon({"demo"});
  EXPECT_EQ(daemon.Stop(false), 0) << daemon.output();
  for (const char* line : {"line            8N1", "identical", "follows", "events RXCHAR", "all steps worked"}) {
    EXPECT_NE(daemon.output().find(line), std::string::npos) << line << "\n" << daemon.output();
  }
  EXPECT_EQ(daemon.output().find("WRONG"), std::string::npos) << daemon.output();
}

TEST(DaemonTest, ReportsAsJson) {
  Daemon daemon({"demo", "--json", "--message", "json \"quoted\""});
  EXPECT_EQ(daemon.Stop(false), 0) << daemon.output();
  for (const char* field : {"\"ok\":true", "\"identical\":true", "\"written\":\"json \\\"quoted\\\"\"",
                            "\"baud_rate\":115200"}) {
    EXPECT_NE(daemon.output().find(field), std::string::npos) << field << "\n" << daemon.output();
  }
}

TEST(DaemonTest, RefusesABadMatch) {
  Daemon daemon({"--usb", "--match", "12:34:56"});
  EXPECT_EQ(daemon.Stop(false), 2);
  EXPECT_NE(daemon.output().find("expected VID:PID"), std::string::npos) << daemon.output();
}

}  // namespace
}  // namespace usb_paths
