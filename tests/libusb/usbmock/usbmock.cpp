// The umockdev emulation of the simulated chip (see usbmock.h).
#include "usbmock/usbmock.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>

namespace usbmock {

using platform::usb::SetupPacket;
using platform::usb::TransferId;
using platform::usb::TransferStatus;

// True when LD_PRELOAD names umockdev's preload library. The match is by substring, so a full path
// or a list of several libraries also counts; an unset variable gives false.
bool Available() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

Bus::Bus() : testbed_(umockdev_testbed_new()) {}

Bus::~Bus() {
  g_object_unref(static_cast<UMockdevTestbed*>(testbed_));
}

namespace {

// Follows the client pointer stored at `offset` in `data` to the `length` bytes behind it. The
// result is a reference the caller must drop with g_object_unref; an error is printed to stderr.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, gsize offset, gsize length) {
  GError* error = nullptr;
  UMockdevIoctlData* r = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "usbmock: resolve: %s\n", error->message);
    g_error_free(error);
  }
  return r;
}

// Gives the negative errno that usbfs reports in a URB's status field. The host requests below use
// their own mapping, because an ioctl result names a vanished device as -ENODEV, not -ESHUTDOWN.
int UrbStatus(TransferStatus status) {
  switch (status) {
    case TransferStatus::kSuccess:
      return 0;
    case TransferStatus::kStall:
      return -EPIPE;
    case TransferStatus::kCancelled:
      return -ECONNRESET;  // unlinked by the host
    case TransferStatus::kDeviceGone:
      return -ESHUTDOWN;  // killed at disconnect
    case TransferStatus::kError:
      break;
  }
  return -EPROTO;
}

}  // namespace

// One insertion of the chip, with its own address, node, driver state and URB queues; a replug
// makes a new one. A URB enters `waiting` in Submit, moves to `done` in Answer, and is released
// once the client reaps it. `mutex` guards the queues, flags, driver names and counters.
struct EmulatedChip::Plug {
  struct Urb {
    UMockdevIoctlData* urb = nullptr;  // the resolved struct usbdevfs_urb (a reference we own)
    UMockdevIoctlData* buffer = nullptr;
    TransferId id = 0;
    // Set by the first Answer, so a URB is queued for reaping at most once.
    bool answered = false;
    usbdevfs_urb* u() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
  };

  EmulatedChip* owner = nullptr;
  std::unique_ptr<chipsim::Chip> chip;
  uint8_t address = 0;
  std::string syspath;
  std::string devnode;  // /dev/bus/usb/BBB/DDD as libusb sees it
  std::string fifo;     // the node's real path in the testbed
  // The FIFO opened for both reading and writing. How full it is decides whether a poller of the
  // node sees POLLOUT.
  int ready_fd = -1;
  UMockdevIoctlBase* handler = nullptr;

  mutable std::mutex mutex;
  // Starts true because a new FIFO is empty and therefore writable; the first UpdateReady in
  // PlugIn fills it.
  bool ready = true;
  // Set once by Unplug and never cleared: a replug starts a fresh Plug instead.
  bool gone = false;
  bool claimed = false;
  std::string kernel_driver;
  // Remembers what USBDEVFS_DISCONNECT removed, so that USBDEVFS_CONNECT can bind it again.
  std::string detached_driver;
  std::list<std::shared_ptr<Urb>> waiting;
  std::deque<std::shared_ptr<Urb>> done;
  Counters counters;

  ~Plug() {
    if (ready_fd >= 0) close(ready_fd);
  }

  // With `mutex` held, after `done` changed: POLLOUT on the node exactly while something is
  // reapable.
  void UpdateReady() {
    if (ready_fd < 0) return;
    static char page[4096];
    // Reading one page from the full FIFO makes room, which turns POLLOUT on. The bytes carry no
    // meaning, only the fill level does, and `ready` avoids touching the FIFO when the state is
    // already right.
    if (!done.empty() && !ready) {
      (void)!read(ready_fd, page, sizeof page);
      ready = true;
    } else if (done.empty() && ready) {
      // Writes until the FIFO takes no more. The descriptor is non-blocking, so the last write
      // fails instead of hanging, and POLLOUT goes off.
      while (write(ready_fd, page, sizeof page) > 0) {
      }
      ready = false;
    }
  }

  // Drops both references and nulls them, so a second call on the same URB does nothing.
  static void Release(const std::shared_ptr<Urb>& urb) {
    if (urb->buffer != nullptr) g_object_unref(urb->buffer);
    if (urb->urb != nullptr) g_object_unref(urb->urb);
    urb->buffer = urb->urb = nullptr;
  }

  // The chip's completion for a client URB. It writes the result into the resolved struct, where
  // the client finds it after reaping, and moves the URB from `waiting` to `done`. It takes
  // `mutex`, so calls into the chip that may complete a transfer on the same thread must not hold
  // it.
  void Answer(const std::shared_ptr<Urb>& urb, TransferStatus status, size_t length) {
    std::lock_guard<std::mutex> guard(mutex);
    if (urb->answered) return;
    urb->answered = true;
    urb->u()->status = UrbStatus(status);
    urb->u()->actual_length = static_cast<int>(length);
    waiting.remove(urb);
    done.push_back(urb);
    UpdateReady();
  }

  // A control request the host stack carries out itself, sent to the chip and waited for.
  int HostRequest(const SetupPacket& setup) {
    {
      // Held just for the counter. As the mutex is not recursive, callers of HostRequest must not
      // hold it either.
      std::lock_guard<std::mutex> guard(mutex);
      ++counters.host_requests;
    }
    struct Wait {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      TransferStatus status = TransferStatus::kError;
    };
    // Shared with the completion: after a timeout this function returns, and a late completion
    // must still find a live Wait.
    auto wait = std::make_shared<Wait>();
    const TransferId id = chip->SubmitControl(setup, {}, [wait](TransferStatus status, size_t) {
      std::lock_guard<std::mutex> guard(wait->m);
      wait->done = true;
      wait->status = status;
      wait->cv.notify_all();
    });
    // An id of 0 means the chip refused the request, so there is no completion to wait for.
    if (id == 0) return -ENODEV;
    std::unique_lock<std::mutex> lock(wait->m);
    if (!wait->cv.wait_for(lock, std::chrono::seconds(10), [&] { return wait->done; })) return -ETIMEDOUT;
    switch (wait->status) {
      case TransferStatus::kSuccess:
        return 0;
      case TransferStatus::kStall:
        return -EPIPE;
      case TransferStatus::kDeviceGone:
        return -ENODEV;
      default:
        return -EIO;
    }
  }

  // What the host stack answers itself: a configuration, interface or alternate setting the
  // descriptors lack is EINVAL, an endpoint they lack ENOENT; 0 when the request may go out.
  int CheckAgainstDescriptors(const SetupPacket& setup) {
    const std::vector<uint8_t> cd = chip->ConfigDescriptor(0);
    // SET_CONFIGURATION: 0 (unconfigure) is accepted, otherwise the value must equal
    // bConfigurationValue, byte 5 of the configuration descriptor.
    if (setup.bRequest == 0x09)
      return setup.wValue == 0 || (cd.size() > 5 && setup.wValue == cd[5]) ? 0 : -EINVAL;
    bool found = false;
    // Each descriptor starts with its length and type, so adding the length leads to the next:
    // after a 9-byte header at 0 comes the one at 9. A length below 2 ends the walk, which
    // otherwise could stay on a zero length forever.
    for (size_t at = 0; at + 2 <= cd.size() && cd[at] >= 2; at += cd[at]) {
      // SET_INTERFACE: an interface descriptor (type 0x04) must match both the interface number in
      // wIndex and the alternate setting in wValue.
      if (setup.bRequest == 0x0B && cd[at + 1] == 0x04 && at + 3 < cd.size())
        found = found || (cd[at + 2] == setup.wIndex && cd[at + 3] == setup.wValue);
      // CLEAR_FEATURE on an endpoint: an endpoint descriptor (type 0x05) must carry the same
      // address, direction bit included, so 0x81 does not match 0x01.
      if (setup.bRequest == 0x01 && cd[at + 1] == 0x05 && at + 2 < cd.size())
        found = found || cd[at + 2] == (setup.wIndex & 0xFF);
    }
    if (found) return 0;
    return setup.bRequest == 0x0B ? -EINVAL : -ENOENT;
  }

  // Turns a kernel-style result into what the client's ioctl() returns: -EBUSY becomes -1 with
  // errno EBUSY, while 0 or more is passed through with errno 0.
  void Complete(UMockdevIoctlClient* client, int result) {
    if (result < 0) {
      umockdev_ioctl_client_complete(client, -1, -result);
    } else {
      umockdev_ioctl_client_complete(client, result, 0);
    }
  }

  // Answers one ioctl of the client. Each branch completes the client once and returns TRUE, which
  // tells umockdev that the request was handled. `arg` holds the raw argument, so Resolve at
  // offset 0 reaches the struct it points to.
  gboolean OnIoctl(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        // REAP_AFTER_DISCONNECT is a promise the reap branch keeps: finished URBs are handed out
        // even when the device is gone.
        UMockdevIoctlData* d = Resolve(arg, 0, sizeof(guint32));
        *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION |
                                               USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                               USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        g_object_unref(d);
        Complete(client, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        std::lock_guard<std::mutex> guard(mutex);
        if (gone) {
          Complete(client, -ENODEV);
        } else if (!kernel_driver.empty() || claimed) {
          Complete(client, -EBUSY);  // a kernel driver, or another program, holds it
        } else {
          claimed = true;
          Complete(client, 0);
        }
        return TRUE;
      }
      case USBDEVFS_RELEASEINTERFACE: {
        std::lock_guard<std::mutex> guard(mutex);
        claimed = false;
        Complete(client, gone ? -ENODEV : 0);
        return TRUE;
      }
      case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        std::lock_guard<std::mutex> guard(mutex);
        // An interface claimed through usbfs reports "usbfs" as its driver. An empty name means
        // nothing is bound, answered with ENODATA.
        const std::string name = !kernel_driver.empty() ? kernel_driver : claimed ? "usbfs" : "";
        if (gone) {
          Complete(client, -ENODEV);
        } else if (g->interface != 0 || name.empty()) {
          Complete(client, -ENODATA);
        } else {
          std::snprintf(g->driver, sizeof g->driver, "%s", name.c_str());
          Complete(client, 0);
        }
        g_object_unref(d);
        return TRUE;
      }
      case USBDEVFS_IOCTL: {
        UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
        // A wrapper that addresses a nested request, `ioctl_code`, to the driver of interface
        // `ifno`.
        const auto* c = reinterpret_cast<const usbdevfs_ioctl*>(d->data);
        std::lock_guard<std::mutex> guard(mutex);
        if (gone) {
          Complete(client, -ENODEV);
        } else if (c->ifno != 0) {
          Complete(client, -EINVAL);
        } else if (static_cast<unsigned long>(c->ioctl_code) == USBDEVFS_DISCONNECT) {
          if (kernel_driver.empty()) {
            Complete(client, -ENODATA);
          } else {
            detached_driver = kernel_driver;
            kernel_driver.clear();
            Complete(client, 0);
          }
        } else if (static_cast<unsigned long>(c->ioctl_code) == USBDEVFS_CONNECT) {
          // A claimed interface must be released before the kernel driver can come back.
          if (claimed) {
            Complete(client, -EBUSY);
          } else {
            // A driver that is still bound stays; otherwise the detached one returns. If none was
            // ever detached, the name stays empty and the call still succeeds.
            if (kernel_driver.empty()) kernel_driver = detached_driver;
            Complete(client, 0);
          }
        } else {
          ++counters.unhandled;
          Complete(client, -ENOTTY);
        }
        g_object_unref(d);
        return TRUE;
      }
      // These three become standard control requests to the chip, built here as the host stack
      // would send them. For example, configuration 1 gives {0x00, 0x09, 1, 0, 0}.
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_CLEAR_HALT: {
        SetupPacket setup;
        if (request == USBDEVFS_SETCONFIGURATION) {
          UMockdevIoctlData* d = Resolve(arg, 0, sizeof(unsigned int));
          setup = {0x00, 0x09, static_cast<uint16_t>(*reinterpret_cast<unsigned int*>(d->data)), 0, 0};
          g_object_unref(d);
        } else if (request == USBDEVFS_SETINTERFACE) {
          UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_setinterface));
          const auto* s = reinterpret_cast<const usbdevfs_setinterface*>(d->data);
          setup = {0x01, 0x0B, static_cast<uint16_t>(s->altsetting), static_cast<uint16_t>(s->interface), 0};
          g_object_unref(d);
        } else {
          UMockdevIoctlData* d = Resolve(arg, 0, sizeof(unsigned int));
          // CLEAR_FEATURE(ENDPOINT_HALT): the recipient is an endpoint, feature 0 is the halt, and
          // wIndex holds the endpoint address.
          setup = {0x02, 0x01, 0, static_cast<uint16_t>(*reinterpret_cast<unsigned int*>(d->data) & 0xFF), 0};
          g_object_unref(d);
        }
        // The host stack checks the request against the descriptors before the device sees it.
        const int refused = CheckAgainstDescriptors(setup);
        // HostRequest blocks until the chip answers. A request refused by the descriptors never
        // reaches the chip and is not counted in `host_requests`.
        Complete(client, refused != 0 ? refused : HostRequest(setup));
        return TRUE;
      }
      case USBDEVFS_RESETEP:
      case USBDEVFS_RESET:
        Complete(client, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        Submit(client, arg);
        return TRUE;
      case USBDEVFS_DISCARDURB: {
        // The argument is the client's URB pointer itself.
        const gulong address = *reinterpret_cast<gulong*>(arg->data);
        TransferId id = 0;
        {
          std::lock_guard<std::mutex> guard(mutex);
          // A URB is identified by its address in the client's memory. The chip's transfer id is
          // what Cancel needs.
          for (auto& urb : waiting)
            if (urb->urb->client_addr == address && !urb->answered) id = urb->id;
          if (id != 0) ++counters.discarded;
        }
        // Called without the lock, since a cancelled transfer ends in Answer, which takes it. The
        // URB is not dropped here: the client still reaps it, with -ECONNRESET if the cancel won
        // the race.
        if (id != 0) chip->Cancel(id);
        // EINVAL tells the client that no pending URB has this address, for instance because it
        // already sits in `done`.
        Complete(client, id != 0 ? 0 : -EINVAL);
        return TRUE;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        std::shared_ptr<Urb> urb;
        {
          std::lock_guard<std::mutex> guard(mutex);
          // The queue is checked before `gone`, so that the completions caused by a disconnect
          // still reach the client; ENODEV comes once they are used up.
          if (!done.empty()) {
            urb = done.front();
            done.pop_front();
            ++counters.reaped;
          } else {
            Complete(client, gone ? -ENODEV : -EAGAIN);
          }
          // Taking the last finished URB must switch POLLOUT off, or the client's poll would keep
          // waking for nothing.
          UpdateReady();
        }
        if (urb) {
          // The argument points to a pointer variable of the client, which receives the address of
          // the reaped URB.
          UMockdevIoctlData* out = Resolve(arg, 0, sizeof(void*));
          umockdev_ioctl_data_set_ptr(out, 0, urb->urb);  // the URB and its buffer go back to the client
          Complete(client, 0);
          g_object_unref(out);
          Release(urb);
        }
        return TRUE;
      }
      default: {
        std::lock_guard<std::mutex> guard(mutex);
        // Counted as well as printed, so a test can notice a request the emulation does not know.
        ++counters.unhandled;
        std::fprintf(stderr, "usbmock: unhandled ioctl 0x%lx\n", request);
        Complete(client, -ENOTTY);
        return TRUE;
      }
    }
  }

  // Passes a client URB to the chip and completes the ioctl at once; the transfer's own result
  // comes later through Answer and a reap.
  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Shared by the queue and the completion callback, so the record lives as long as either needs
    // it.
    auto urb = std::make_shared<Urb>();
    urb->urb = Resolve(arg, 0, sizeof(usbdevfs_urb));
    usbdevfs_urb* u = urb->u();
    // A URB without data has no buffer to resolve; `b` is then null and `length` 0.
    if (u->buffer_length > 0)
      urb->buffer = Resolve(urb->urb, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length));
    uint8_t* b = urb->buffer != nullptr ? urb->buffer->data : nullptr;
    const size_t length = static_cast<size_t>(std::max(u->buffer_length, 0));
    // Held across the chip's submit, so a completion arriving on another thread waits in Answer
    // until the id is stored and the ioctl answered.
    std::lock_guard<std::mutex> guard(mutex);
    if (gone) {
      Release(urb);
      Complete(client, -ENODEV);
      return;
    }
    ++counters.submitted;
    auto done_cb = [this, urb](TransferStatus status, size_t actual) { Answer(urb, status, actual); };
    TransferId id = 0;
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
      // A control URB's buffer begins with the 8-byte setup packet, followed by the data stage.
      if (length < 8) {
        Release(urb);
        Complete(client, -EINVAL);
        return;
      }
      // The 16-bit fields are little-endian: bytes 0x07, 0x01 at offset 6 give a wLength of
      // 0x0107, or 263.
      SetupPacket setup{b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8),
                        static_cast<uint16_t>(b[4] | b[5] << 8), static_cast<uint16_t>(b[6] | b[7] << 8)};
      // The data stage may not run past the client's buffer: wLength 64 with a 24-byte buffer
      // leaves 16 bytes, and the chip is told 16.
      const size_t data_length = std::min<size_t>(setup.wLength, length - 8);
      setup.wLength = static_cast<uint16_t>(data_length);
      waiting.push_back(urb);
      id = chip->SubmitControl(setup, std::span<uint8_t>(b + 8, data_length), done_cb);
    } else if (u->type == USBDEVFS_URB_TYPE_BULK || u->type == USBDEVFS_URB_TYPE_INTERRUPT) {
      waiting.push_back(urb);
      id = chip->SubmitTransfer(u->endpoint, std::span<uint8_t>(b, length), done_cb);
    } else {
      Release(urb);
      Complete(client, -EINVAL);
      return;
    }
    // Refused by the chip: no completion will come, so the URB is taken back out of `waiting` and
    // the client gets ENODEV.
    if (id == 0) {
      waiting.remove(urb);
      Release(urb);
      Complete(client, -ENODEV);
      return;
    }
    // From here on USBDEVFS_DISCARDURB can find the transfer; a zero id counts there as not found.
    urb->id = id;
    Complete(client, 0);
  }
};

namespace {

// `user` is the Plug given to g_signal_connect in PlugIn.
gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  return static_cast<EmulatedChip::Plug*>(user)->OnIoctl(client);
}

}  // namespace

// The clock must exist before PlugIn, which builds the chip on it.
EmulatedChip::EmulatedChip(Bus& bus, Options options)
    : bus_(bus), options_(std::move(options)), clock_(std::make_unique<platform::RealTimeExecutor>()) {
  PlugIn();
}

// Takes things down from the outside in: first the ioctl handlers, so no client request enters a
// Plug, then the device, the clock's remaining work, the chips with their URBs, and finally the
// clock the chips were built on.
EmulatedChip::~EmulatedChip() {
  auto* tb = static_cast<UMockdevTestbed*>(bus_.testbed());
  auto retire = [&](Plug& p) {
    if (p.handler != nullptr) {
      umockdev_testbed_detach_ioctl(tb, p.devnode.c_str(), nullptr);
      g_object_unref(p.handler);
      p.handler = nullptr;
    }
  };
  if (plug_) retire(*plug_);
  for (auto& p : old_plugs_) retire(*p);
  // Unplug has already removed the device of a plug that is gone.
  if (plug_ && !plug_->gone) umockdev_testbed_remove_device(tb, plug_->syspath.c_str());
  // Nothing of the chips may run while they go: their clock is drained first.
  clock_->Drain();
  auto drop = [](Plug& p) {
    // The chip goes before the URBs are released, because its transfers point into their buffers.
    p.chip.reset();
    std::lock_guard<std::mutex> guard(p.mutex);
    for (auto& urb : p.waiting) Plug::Release(urb);
    for (auto& urb : p.done) Plug::Release(urb);
    p.waiting.clear();
    p.done.clear();
  };
  if (plug_) drop(*plug_);
  for (auto& p : old_plugs_) drop(*p);
  plug_.reset();
  old_plugs_.clear();
  clock_.reset();
}

// Builds a new Plug and announces it as a USB device. The order matters: the chip is configured,
// and the node and ioctl handler exist, before the testbed adds the device, because a listening
// client may open it as soon as the "add" arrives.
void EmulatedChip::PlugIn() {
  auto* tb = static_cast<UMockdevTestbed*>(bus_.testbed());
  auto plug = std::make_unique<Plug>();
  plug->owner = this;
  plug->chip = std::make_unique<chipsim::Chip>(*clock_, options_.chip);
  plug->address = bus_.NextAddress();
  plug->kernel_driver = options_.kernel_driver;
  char bus3[8], dev3[8];
  // usbfs names have three digits: bus 1, address 5 gives /dev/bus/usb/001/005.
  std::snprintf(bus3, sizeof bus3, "%03u", bus_.number());
  std::snprintf(dev3, sizeof dev3, "%03u", plug->address);
  plug->devnode = std::string("/dev/bus/usb/") + bus3 + "/" + dev3;

  // Enumeration: the host reads the descriptors and configures the device before anybody sees it.
  Plug* p = plug.get();
  // This goes through HostRequest, so plugging in already adds one to `host_requests`.
  if (p->HostRequest({0x00, 0x09, 1, 0, 0}) != 0)
    std::fprintf(stderr, "usbmock: the chip refused configuration 1\n");
  // The sysfs `descriptors` file holds the device descriptor followed directly by the
  // configuration descriptor.
  std::vector<uint8_t> descriptors = p->chip->DeviceDescriptor();
  const std::vector<uint8_t> config = p->chip->ConfigDescriptor(0);
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  const chipsim::ChipConfig& c = options_.chip;
  char vendor[8], product[8];
  std::snprintf(vendor, sizeof vendor, "%04x", c.vendor_id);
  std::snprintf(product, sizeof product, "%04x", c.product_id);
  // The sysfs name is bus-port, such as 1-1.
  const std::string name = std::to_string(bus_.number()) + "-" + std::to_string(options_.port);

  // The node first (a FIFO, see the header), so that it exists when the "add" arrives.
  gchar* root = umockdev_testbed_get_root_dir(tb);
  const std::string dir = std::string(root) + "/dev/bus/usb/" + bus3;
  g_free(root);
  g_mkdir_with_parents(dir.c_str(), 0755);
  p->fifo = dir + "/" + dev3;
  unlink(p->fifo.c_str());
  mkfifo(p->fifo.c_str(), 0644);
  // Opening a FIFO for reading and writing does not wait for a peer, and O_NONBLOCK is what lets
  // the filling loop in UpdateReady end.
  p->ready_fd = open(p->fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    // Nothing is reapable yet, so this fills the FIFO and the node starts without POLLOUT.
    p->UpdateReady();
  }
  p->handler = umockdev_ioctl_base_new();
  // The handler keeps the raw pointer. It stays valid when the unique_ptr is moved to `plug_` or
  // `old_plugs_`, and the destructor detaches the handler before any Plug is destroyed.
  g_signal_connect(p->handler, "handle-ioctl", G_CALLBACK(HandleIoctl), p);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(tb, p->devnode.c_str(), p->handler, &error)) {
    std::fprintf(stderr, "usbmock: attach_ioctl %s: %s\n", p->devnode.c_str(), error->message);
    g_error_free(error);
  }
  // All attributes in one step, so that the "add" finds the descriptors already there.
  std::string record = "P: /devices/pci0000:00/usb" + std::to_string(bus_.number()) + "/" + name + "\n";
  record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + p->devnode + "\n";
  record += std::string("E: BUSNUM=") + bus3 + "\nE: DEVNUM=" + dev3 + "\n";
  auto attribute = [&](const char* key, const std::string& value) {
    // The escaped \n is part of the value, as sysfs attributes end in a newline; the real one
    // after it ends the record's line.
    record += std::string("A: ") + key + "=" + value + "\\n\n";
  };
  attribute("busnum", std::to_string(bus_.number()));
  attribute("devnum", std::to_string(p->address));
  // In Mbit/s: a full-speed device.
  attribute("speed", "12");
  attribute("bConfigurationValue", "1");
  attribute("idVendor", std::string(vendor, 4));
  attribute("idProduct", std::string(product, 4));
  // An H: line carries a binary attribute as hex digits, two for each byte.
  record += "H: descriptors=";
  for (uint8_t byte : descriptors) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", byte);
    record += hex;
  }
  record += "\n";
  if (!umockdev_testbed_add_from_string(tb, record.c_str(), &error)) {
    std::fprintf(stderr, "usbmock: add %s: %s\n", name.c_str(), error->message);
    g_error_free(error);
  }
  p->syspath = "/sys/devices/pci0000:00/usb" + std::to_string(bus_.number()) + "/" + name;
  plug_ = std::move(plug);
}

// The chip of the current plug. After a Replug this returns a different object.
chipsim::Chip& EmulatedChip::chip() {
  return *plug_->chip;
}

platform::Executor& EmulatedChip::clock() {
  return *clock_;
}

uint8_t EmulatedChip::bus_number() const {
  return bus_.number();
}

uint8_t EmulatedChip::address() const {
  return plug_->address;
}

bool EmulatedChip::plugged() const {
  std::lock_guard<std::mutex> guard(plug_->mutex);
  return !plug_->gone;
}

// Pulls the cable; a second call does nothing. `gone` is set first, so new submits already fail
// with ENODEV while the pending ones are being finished.
void EmulatedChip::Unplug() {
  {
    std::lock_guard<std::mutex> guard(plug_->mutex);
    if (plug_->gone) return;
    plug_->gone = true;
  }
  // Outside the lock, since transfers ended by the disconnect go through Answer. They are then in
  // `done` for the client to reap.
  plug_->chip->Disconnect();
  auto* tb = static_cast<UMockdevTestbed*>(bus_.testbed());
  // The event is sent while the device is still in the testbed, which the next call takes it out
  // of.
  umockdev_testbed_uevent(tb, plug_->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(tb, plug_->syspath.c_str());
}

// The old Plug is kept until destruction, because a client may still have its node open and reap
// or release there. The new one gets a fresh chip and the next address.
void EmulatedChip::Replug() {
  Unplug();
  old_plugs_.push_back(std::move(plug_));
  PlugIn();
}

// The FIFO's real path inside the testbed directory, unlike `devnode`, which is the path the
// client uses.
std::string EmulatedChip::node_path() const {
  return plug_->fifo;
}

std::string EmulatedChip::kernel_driver() const {
  std::lock_guard<std::mutex> guard(plug_->mutex);
  return plug_->kernel_driver;
}

// A copy of the current plug's counters; those of earlier plugs are not included, so a Replug
// starts the count again.
EmulatedChip::Counters EmulatedChip::counters() const {
  std::lock_guard<std::mutex> guard(plug_->mutex);
  return plug_->counters;
}

}  // namespace usbmock
