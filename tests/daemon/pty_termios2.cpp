// A program's custom rate (BOTHER through TCSETS2), kept apart: the kernel's termios2 comes from
// the asm headers, which clash with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace vortcomd_test {

bool SetCustomRate(int fd, uint32_t rate) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~CBAUD;
  t.c_cflag |= BOTHER;
  t.c_cflag &= ~(CBAUD << IBSHIFT);
  t.c_ispeed = t.c_ospeed = rate;
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace vortcomd_test
