// A program started by a test: its arguments and environment, its stdout and stderr captured,
// signals, and a wait with a generous limit.  The end-to-end tests run the daemon binary and real
// clients (python3, picocom, socat) through it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace daemon_test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps a program still running.
  ~ChildProcess();

  // Starts `argv[0]` (a path, or a name looked up in PATH) with the test's environment plus `env`
  // (a value replaces the inherited one).  False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

  // Reads stdout until `line` matches a line starting with `prefix`, or the program ends, or the
  // limit passes.  True with the whole line when one matched.
  bool WaitForLine(const std::string& prefix, std::string* line,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Writes to the program's stdin.
  bool WriteStdin(const std::string& text);
  void CloseStdin();

  void Signal(int signal);
  // Waits until the program ends (collecting its output); its exit status, 128 + n for a program
  // killed by signal n, or -1 when the limit passed (the program is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool Running();

  int pid() const { return pid_; }
  // What the program wrote so far (all of it once Wait returned).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Moves what is readable from the pipes into out_ and err_, waiting up to `wait` for some.
  void Pump(std::chrono::milliseconds wait);

  int pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string out_, err_;
  size_t out_scanned_ = 0;
};

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace daemon_test
