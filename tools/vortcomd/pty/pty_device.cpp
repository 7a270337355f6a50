// The kernel's termios2 (custom rates) is only in the asm headers, which clash with <termios.h>:
// this file is the one place that includes them.
#include "vortcomd/pty/pty_device.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vortcomd::pty {
namespace {

// Reads errno when it is called, so the failure paths below build their message before Close or
// unlink can overwrite it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The rate a termios2 carries: the kernel fills c_ospeed for the B-constants as well, but a
// record set through the old interface by an older kernel may carry the constant alone.
uint32_t RateOf(const termios2& t) {
  const tcflag_t code = t.c_cflag & CBAUD;
  // With BOTHER the rate is in c_ospeed itself. A record holding B9600 and a c_ospeed of 0 goes on
  // to the table, which gives 9600.
  if (code == BOTHER || t.c_ospeed != 0 || code == B0) return t.c_ospeed;
  struct Entry {
    tcflag_t code;
    uint32_t rate;
  };
  static const Entry kRates[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
                                 {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
                                 {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
                                 {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                                 {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
                                 {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
                                 {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000},
                                 {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
                                 {B4000000, 4000000}};
  for (const Entry& e : kRates)
    if (e.code == code) return e.rate;
  // A code missing from the table gives 0, as B0 does, and the frontend then leaves the port's
  // rate as it is.
  return 0;
}

}  // namespace

PseudoTerminal::~PseudoTerminal() { Close(); }

void PseudoTerminal::Close() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  // Callers that still need the path to remove a link copy it before closing.
  slave_path_.clear();
}

bool PseudoTerminal::Create(uint32_t rate, std::string* error) {
  Close();
  // Non-blocking mode lets the frontend read and write until EAGAIN. Close-on-exec keeps a child
  // process from holding the master open after Close.
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open a pseudo-terminal master");
    return false;
  }
  // Stored before the remaining steps so that Close can release it when one of them fails.
  master_ = fd;
  char name[128] = {};
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
    *error = Errno("cannot unlock the pseudo-terminal slave");
    Close();
    return false;
  }
  slave_path_ = name;
  if (::chmod(name, 0600) != 0) {
    *error = Errno("cannot set the mode of " + slave_path_);
    Close();
    return false;
  }
  int on = 1;
  // Each read of the master now starts with a status byte, which is why the frontend's buffer is
  // one larger than its write size: 4097 bytes for 4096 of data.
  if (::ioctl(fd, TIOCPKT, &on) != 0) {
    *error = Errno("cannot put the pseudo-terminal master in packet mode");
    Close();
    return false;
  }
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) {
    *error = Errno("cannot read the settings of " + slave_path_);
    Close();
    return false;
  }
  // Raw, as cfmakeraw leaves a terminal, with EXTPROC.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_lflag |= EXTPROC;
  // CSIZE and CBAUD cover several bits each, so they are cleared first; otherwise old bits would
  // mix with CS8 and BOTHER.
  t.c_cflag &= ~(CSIZE | PARENB | CBAUD | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Because of BOTHER the kernel takes this number as it stands, so a rate without a B-constant,
  // such as 250000, works too.
  t.c_ispeed = t.c_ospeed = rate;
  if (::ioctl(fd, TCSETS2, &t) != 0) {
    *error = Errno("cannot set up " + slave_path_);
    Close();
    return false;
  }
  return true;
}

// Fills a local record first, so `out` is untouched on failure.
bool PseudoTerminal::Read(TermSettings* out) const {
  termios2 t{};
  if (::ioctl(master_, TCGETS2, &t) != 0) return false;
  TermSettings s;
  s.rate = RateOf(t);
  s.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
  s.rts_cts = (t.c_cflag & CRTSCTS) != 0;
  s.xon_xoff_out = (t.c_iflag & IXON) != 0;
  s.xon_xoff_in = (t.c_iflag & IXOFF) != 0;
  s.xon_char = t.c_cc[VSTART];
  s.xoff_char = t.c_cc[VSTOP];
  s.extproc = (t.c_lflag & EXTPROC) != 0;
  *out = s;
  return true;
}

bool PseudoTerminal::RestoreExtproc() const {
  termios2 t{};
  if (::ioctl(master_, TCGETS2, &t) != 0) return false;
  if ((t.c_lflag & EXTPROC) != 0) return true;
  t.c_lflag |= EXTPROC;
  return ::ioctl(master_, TCSETS2, &t) == 0;
}

// In the lock record a set bit freezes that flag at its current value, so EXTPROC must already be
// on, as Create leaves it. Locks already held are kept. On failure the frontend falls back to
// RestoreExtproc and polling.
bool PseudoTerminal::LockExtproc() const {
  termios locked{};
  if (::ioctl(master_, TIOCGLCKTRMIOS, &locked) != 0) return false;
  locked.c_lflag |= EXTPROC;
  return ::ioctl(master_, TIOCSLCKTRMIOS, &locked) == 0;
}

std::string PlaceLink(const std::string& dir, const std::string& name, const std::string& target,
                      std::string* error) {
  // Every missing level of the directory, the last one private.
  for (size_t at = 1; at <= dir.size(); ++at) {
    // For "/run/vortcom" this stops at 4 ("/run") and at 12 (the whole path). Starting at 1 skips
    // the empty level before a leading slash.
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string level = dir.substr(0, at);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Errno("cannot create " + level);
      return {};
    }
  }
  const std::string path = dir + "/" + name;
  struct stat st {};
  // lstat examines the link itself, so one left pointing at a vanished slave is still found and
  // replaced.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      *error = path + " exists and is not a symbolic link; it is left alone";
      return {};
    }
  }
  // A fresh link renamed over the old one, so that the name never goes missing.
  const std::string fresh = path + ".new." + std::to_string(::getpid());
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    *error = Errno("cannot link " + path + " to " + target);
    ::unlink(fresh.c_str());
    return {};
  }
  return path;
}

void RemoveLink(const std::string& path, const std::string& target) {
  // readlink cuts long targets silently. With room to spare, a link to "/dev/pts/34" cannot be cut
  // down to match "/dev/pts/3".
  std::vector<char> buffer(target.size() + 2);
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n >= 0 && std::string(buffer.data(), static_cast<size_t>(n)) == target) ::unlink(path.c_str());
}

std::string DefaultLinkDirectory() {
  // Tested first, so root gets this directory even when XDG_RUNTIME_DIR is set.
  if (::geteuid() == 0) return "/run/vortcom";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/vortcom";
  return {};
}

}  // namespace vortcomd::pty
