/*
 * Runs a child process with its stdin, stdout and stderr on pipes, and manages temporary
 * directories. Start forks and execs, and the parent keeps one end of each pipe. Output reaches
 * the string buffers only while Pump runs, which WaitForLine and Wait call in their loops, so no
 * background thread is involved. Running and Wait both collect the exit status, and the reaped
 * flag they share keeps later calls from signalling or waiting on a pid that is already gone.
 */
#include "daemon/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace daemon_test {

namespace {

// The -1 makes a second close harmless and doubles as the end-of-stream mark that Pump,
// WaitForLine and Wait test.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  CloseFd(in_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty() || pid_ > 0) return false;
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends, while the dup2 copies on 0, 1 and 2 survive.
  // Otherwise the child would hold its own stdin's write end and never see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // These pointers refer into env_strings, so that vector must not change before the exec.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setpgid(0, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop the child's ends, or reads would never report end of file.
  pid_ = pid;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  return true;
}

void ChildProcess::Pump(std::chrono::milliseconds wait) {
  // poll skips negative descriptors, so a closed stream can stay in the array.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, static_cast<int>(wait.count()));
  if (n <= 0) return;
  int* fd[2] = {&out_fd_, &err_fd_};
  std::string* text[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (*fd[i] < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    // Drains until the non-blocking read fails or hits end of file.
    for (;;) {
      const ssize_t got = ::read(*fd[i], buffer, sizeof buffer);
      if (got > 0) {
        text[i]->append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got == 0) {
        CloseFd(*fd[i]);
        fds[i].fd = -1;
      }
      break;
    }
  }
}

bool ChildProcess::WaitForLine(const std::string& prefix, std::string* line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t end;
    // Each line is consumed once, matching or not. With "a\nready 1\n" and prefix "ready", the
    // offset moves from 0 to 2, then to 10 on the match.
    while ((end = out_.find('\n', out_scanned_)) != std::string::npos) {
      const std::string candidate = out_.substr(out_scanned_, end - out_scanned_);
      out_scanned_ = end + 1;
      if (candidate.rfind(prefix, 0) == 0) {
        if (line != nullptr) *line = candidate;
        return true;
      }
    }
    if (out_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    Pump(std::chrono::milliseconds(50));
  }
}

bool ChildProcess::WriteStdin(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseStdin() { CloseFd(in_); }

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    // Death by signal 9 gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
    // Keeps a child from blocking on a full pipe while it is being waited for.
    Pump(std::chrono::milliseconds(20));
  }
  while (out_fd_ >= 0 || err_fd_ >= 0) Pump(std::chrono::milliseconds(100));
  return status_;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vortcomd-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place; on failure path_ stays empty and the destructor
  // removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace daemon_test
