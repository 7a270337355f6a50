// The daemon's control socket: how a local program reaches the system vortcomd hosts, as a program
// reaches an operating system (list the ports, open one by name, reads, writes, I/O controls,
// cancel, close, management block queries).  host/control_client.h is the client; the daemon's
// side is tools/vortcomd/control_server.h.
//
// Transport: a Unix stream socket, mode 0600, at <runtime dir>/control (DefaultControlSocketPath).
//
// Framing: every message, both ways, is one frame
//
//   u32 length   bytes that follow this field (5 + body), at most kMaxFrameLength
//   u8  kind     the request kind; a reply carries the request's kind | kReplyBit
//   u32 tag      chosen by the client, unique among its requests still unanswered; the reply
//                carries it back
//   body
//
// Integers are little-endian.  A string is u16 byte count + UTF-8 bytes.  Every request gets
// exactly one reply; replies come in the order requests complete, not the order they were sent.
// Every reply body is the shape of an I/O result:
//
//   u32 status (NTSTATUS)   u64 information   data (the rest of the frame)
//
// Requests (body -> what the reply carries):
//
//   kHello      u32 protocol version          -> information: the daemon's protocol version;
//                                                STATUS_NOT_SUPPORTED when they differ
//   kList       (none)                        -> data: u32 count, then per port: string port name,
//                                                string device name, string instance ID, i32 chip
//                                                generation, string devnode state
//   kOpen       string name, u32 access       -> information: the handle (a number of this
//                                                connection); the open's status (the device is
//                                                exclusive: STATUS_ACCESS_DENIED while any other
//                                                handle, of any program or frontend, is open)
//   kClose      u32 handle                    -> the close's status, after every pending request of
//                                                the handle has been answered
//   kRead       u32 handle, u32 length        -> when the read completes: status, information,
//                                                data: the bytes read
//   kWrite      u32 handle, data              -> when the write completes: status, information
//   kIoControl  u32 handle, u32 code,         -> when the control completes: status, information,
//               u32 output capacity, input       data: its output
//   kCancel     u32 handle, u32 tag           -> STATUS_SUCCESS when the request with that tag was
//                                                pending and asked to cancel (it is answered on its
//                                                own, with STATUS_CANCELLED), STATUS_NOT_FOUND
//                                                when it is no longer pending
//   kCancelAll  u32 handle                    -> information: how many requests it asked to cancel
//   kWmiBlocks  (none)                        -> data: u32 count, then per block: 16-byte GUID,
//                                                u32 instance count, that many strings (the names)
//   kWmiQuery   16-byte GUID, u32 instance    -> status, information: the size returned (or
//               index, u32 buffer size           needed, with STATUS_BUFFER_TOO_SMALL), data
//
// Synchronous and overlapped calls are the same on the wire: the client waits for the reply or
// not.  A request naming a handle the connection has not opened gets STATUS_INVALID_HANDLE; a
// malformed body STATUS_INVALID_PARAMETER; an unknown kind STATUS_NOT_IMPLEMENTED.  A frame
// longer than kMaxFrameLength ends the connection.  When a connection ends (the program exits or
// vanishes mid-transfer) the daemon closes every handle it opened: the program loses the port,
// the daemon goes on.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nt/types.h"

namespace host::control {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint32_t kMaxFrameLength = 1u << 20;
// The largest read length, write or control buffer a request may carry (what fits in a frame).
inline constexpr uint32_t kMaxTransfer = kMaxFrameLength - 64;
inline constexpr uint8_t kReplyBit = 0x80;
inline constexpr size_t kHeaderSize = 9;  // length, kind, tag

enum Kind : uint8_t {
  kHello = 1,
  kList = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kIoControl = 7,
  kCancel = 8,
  kCancelAll = 9,
  kWmiBlocks = 10,
  kWmiQuery = 11,
};

struct Frame {
  uint8_t kind = 0;
  uint32_t tag = 0;
  std::vector<uint8_t> body;
};

// Builds a body field by field.
class Writer {
 public:
  Writer& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& U16(uint16_t v) { return Le(v, 2); }
  Writer& U32(uint32_t v) { return Le(v, 4); }
  Writer& I32(int32_t v) { return Le(static_cast<uint32_t>(v), 4); }
  Writer& U64(uint64_t v) { return Le(v, 8); }
  // Strings longer than 65535 bytes are cut there.
  Writer& Str(const std::string& s) {
    const size_t n = s.size() < 0xFFFF ? s.size() : 0xFFFF;
    U16(static_cast<uint16_t>(n));
    bytes_.insert(bytes_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
  }
  Writer& Bytes(std::span<const uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& Guid(const GUID& g) {
    U32(g.Data1).U16(g.Data2).U16(g.Data3);
    return Bytes({g.Data4, 8});
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  Writer& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// Reads a body field by field; once a field runs past the end, ok() is false and every later
// field reads as zero.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64() { return Le(8); }
  std::string Str() {
    const size_t n = U16();
    if (!Have(n)) return {};
    std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
    return s;
  }
  GUID Guid() {
    GUID g{};
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    if (Have(8)) {
      std::memcpy(g.Data4, bytes_.data() + at_, 8);
      at_ += 8;
    }
    return g;
  }
  // Everything not read yet.
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.end());
    at_ = bytes_.size();
    return out;
  }
  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  bool Have(size_t n) {
    if (ok_ && bytes_.size() - at_ >= n) return true;
    ok_ = false;
    return false;
  }
  uint64_t Le(int n) {
    if (!Have(static_cast<size_t>(n))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(bytes_[at_ + i]) << (8 * i);
    at_ += static_cast<size_t>(n);
    return v;
  }
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The whole frame, header included.
std::vector<uint8_t> EncodeFrame(uint8_t kind, uint32_t tag, std::span<const uint8_t> body);
// A reply frame to `request`.
std::vector<uint8_t> EncodeReply(uint8_t kind, uint32_t tag, NTSTATUS status, uint64_t information,
                                 std::span<const uint8_t> data = {});

// The length field of a header (the first 4 bytes); nullopt when it is out of bounds.
std::optional<uint32_t> FrameLength(std::span<const uint8_t, 4> length_field);
// A frame from its length-counted part (kind, tag, body).
Frame DecodeFrame(std::span<const uint8_t> after_length);

// A reply body as an I/O result.
struct Reply {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  uint64_t information = 0;
  std::vector<uint8_t> data;
};
// False when the body is shorter than a reply's fixed part.
bool DecodeReply(std::span<const uint8_t> body, Reply* reply);

// Where the daemon keeps its runtime files (control socket, PTY links): $XDG_RUNTIME_DIR/vortcom
// when XDG_RUNTIME_DIR is set, else /run/vortcom for root, else /tmp/vortcom-<uid>.
std::string DefaultRuntimeDir();
// <runtime dir>/control
std::string DefaultControlSocketPath();

}  // namespace host::control
