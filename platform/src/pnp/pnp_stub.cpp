// Temporary: lets the rest of the tree link against the PnP manager's interface.
#include "platform/pnp.h"

namespace platform {

// The value fills the four-byte buffer in host byte order, so 1 is stored as 01 00 00 00 on a
// little-endian machine.
RegistryPreset RegistryPreset::Dword(std::u16string name, ULONG value) {
  RegistryPreset p{std::move(name), REG_DWORD, std::vector<uint8_t>(4)};
  memcpy(p.data.data(), &value, 4);
  return p;
}
RegistryPreset RegistryPreset::String(std::u16string name, const std::u16string& value) {
  // The buffer includes the terminating null, at two bytes per UTF-16 unit: a three-character
  // value takes (3 + 1) * 2 = 8 bytes, and an empty one still takes 2.
  RegistryPreset p{std::move(name), REG_SZ, std::vector<uint8_t>((value.size() + 1) * 2)};
  memcpy(p.data.data(), value.c_str(), p.data.size());
  return p;
}
const char* ToString(DeviceState state) {
  switch (state) {
    case DeviceState::kAdded: return "added";
    case DeviceState::kStarted: return "started";
    case DeviceState::kSurpriseRemoved: return "surprise-removed";
    case DeviceState::kRemoved: return "removed";
    case DeviceState::kFailed: return "failed";
  }
  return "?";
}

namespace {
// Calls that return a status fail with STATUS_NOT_IMPLEMENTED, and lookups answer as if nothing
// were loaded or plugged in. PlugDevice leaves its DevNode** argument unwritten, so a caller must
// check the status before reading it.
class StubPnp : public PnpManager {
 public:
  NTSTATUS LoadDriver(const DriverImage&) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS UnloadDriver(const std::u16string&) override { return STATUS_NOT_IMPLEMENTED; }
  bool DriverLoaded(const std::u16string&) const override { return false; }
  WDFDRIVER Driver(const std::u16string&) const override { return nullptr; }
  NTSTATUS PlugDevice(const DeviceConfig&, DevNode**) override { return STATUS_NOT_IMPLEMENTED; }
  DevNode* FindDevNode(const std::u16string&) const override { return nullptr; }
  DevNode* FindDevNode(WDFDEVICE) const override { return nullptr; }
  std::vector<DevNode*> DevNodes() const override { return {}; }
  NTSTATUS Sleep() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Resume() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS QueryStop(DevNode*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS QueryRemove(DevNode*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS RemoveDevice(DevNode*) override { return STATUS_NOT_IMPLEMENTED; }
  void SurpriseRemove(DevNode*) override {}
  void Shutdown() override {}
};
}  // namespace

// The System argument is ignored, and each call gives the caller sole ownership of a new manager.
std::unique_ptr<PnpManager> MakePnpManager(System&) { return std::make_unique<StubPnp>(); }

}  // namespace platform
