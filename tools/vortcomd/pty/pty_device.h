// One pseudo-terminal for one port, seen from the master side: the master in packet mode with
// the slave's termios read and kept through it, and the stable name a program opens.
#pragma once

#include <string>

#include "vortcomd/pty/settings.h"

namespace vortcomd::pty {

// The control bytes of packet mode, first byte of each read of the master.
inline constexpr unsigned char kPacketData = 0x00;
inline constexpr unsigned char kPacketFlushRead = 0x01;
inline constexpr unsigned char kPacketFlushWrite = 0x02;
inline constexpr unsigned char kPacketStop = 0x04;
inline constexpr unsigned char kPacketStart = 0x08;
inline constexpr unsigned char kPacketNoStop = 0x10;
inline constexpr unsigned char kPacketDoStop = 0x20;
inline constexpr unsigned char kPacketIoctl = 0x40;

class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // A new pair: the master non-blocking and in packet mode, the slave mode 0600, raw, 8 bits at
  // `rate`, with EXTPROC so that every change a program makes is reported; the slave is not
  // left open.  False with a message for people.
  bool Create(uint32_t rate, std::string* error);
  void Close();

  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }

  // The slave's settings (TCGETS2 on the master); false with errno set when it fails.
  bool Read(TermSettings* out) const;
  // Sets EXTPROC again after a program cleared it (the rest as the program left it).
  bool RestoreExtproc() const;
  // Locks EXTPROC so that no program can clear it (TIOCSLCKTRMIOS: needs CAP_SYS_ADMIN).
  bool LockExtproc() const;

 private:
  int master_ = -1;
  std::string slave_path_;
};

// Puts a symbolic link `dir`/`name` to `target`, creating `dir` (0700) when missing and
// replacing an earlier link of that name (never another kind of file).  The link's path, or
// empty with a message.
std::string PlaceLink(const std::string& dir, const std::string& name, const std::string& target,
                      std::string* error);
// Removes the link at `path` if it still points at `target`.
void RemoveLink(const std::string& path, const std::string& target);

// $XDG_RUNTIME_DIR/vortcom, or /run/vortcom when running as root; empty when neither applies.
std::string DefaultLinkDirectory();

}  // namespace vortcomd::pty
