/*
 * Builds and splits the frames of the control protocol and picks the default socket path. A frame
 * is a 32-bit length, then a kind byte, a 32-bit tag and the body; replies put a status and a
 * 64-bit information value before their data.
 */
#include "host/control_protocol.h"

#include <unistd.h>

#include <cstdlib>

namespace host::control {

std::vector<uint8_t> EncodeFrame(uint8_t kind, uint32_t tag, std::span<const uint8_t> body) {
  Writer w;
  // The length leaves out its own four bytes: an 8-byte body gives 5 + 8 = 13, and 17 bytes on the
  // wire.
  w.U32(static_cast<uint32_t>(5 + body.size())).U8(kind).U32(tag).Bytes(body);
  return std::move(w.bytes());
}

std::vector<uint8_t> EncodeReply(uint8_t kind, uint32_t tag, NTSTATUS status, uint64_t information,
                                 std::span<const uint8_t> data) {
  Writer w;
  w.U32(static_cast<uint32_t>(5 + 12 + data.size()))
      .U8(static_cast<uint8_t>(kind | kReplyBit))
      .U32(tag)
      .U32(static_cast<uint32_t>(status))
      .U64(information)
      .Bytes(data);
  return std::move(w.bytes());
}

std::optional<uint32_t> FrameLength(std::span<const uint8_t, 4> length_field) {
  Reader r(length_field);
  const uint32_t length = r.U32();
  // Five bytes hold kind and tag, so DecodeFrame can rely on both being there.
  if (length < 5 || length > kMaxFrameLength) return std::nullopt;
  return length;
}

Frame DecodeFrame(std::span<const uint8_t> after_length) {
  Reader r(after_length);
  Frame f;
  f.kind = r.U8();
  f.tag = r.U32();
  f.body = r.Rest();
  return f;
}

bool DecodeReply(std::span<const uint8_t> body, Reply* reply) {
  Reader r(body);
  reply->status = static_cast<NTSTATUS>(r.U32());
  reply->information = r.U64();
  if (!r.ok()) return false;
  reply->data = r.Rest();
  return true;
}

std::string DefaultRuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset.
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/vortcom";
  if (::geteuid() == 0) return "/run/vortcom";
  return "/tmp/vortcom-" + std::to_string(::geteuid());
}

std::string DefaultControlSocketPath() { return DefaultRuntimeDir() + "/control"; }

}  // namespace host::control
