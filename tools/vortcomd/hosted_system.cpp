/*
 * Sets up the simulated system for the daemon and takes it down in a fixed order. Start loads the
 * driver, then for each configured port builds the far end, the chip and the device, and finds the
 * driver's names by comparing the name lists before and after plugging. A failure on the way runs
 * the same Stop that ends a normal run. Frontends then reach a port through the opener from
 * Access, which is good only while the System exists.
 */
#include "vortcomd/hosted_system.h"

#include <algorithm>
#include <cctype>

#include "driver/driver_entry.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/registry.h"
#include "platform/verifier.h"
#include "vortcomd/log.h"
#include "vortcomd/text.h"

namespace vortcomd {

namespace {

constexpr char16_t kServiceName[] = u"vortcom";
constexpr char16_t kLinkPrefix[] = u"\\DosDevices\\";

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep tolower defined for characters above 127.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What is in `after` but not in `before`, in the order of `after`: {COM3} and {COM3, COM4} give
// {COM4}.
template <typename T>
std::vector<T> Added(const std::vector<T>& before, const std::vector<T>& after) {
  std::vector<T> out;
  for (const T& x : after)
    if (std::find(before.begin(), before.end(), x) == before.end()) out.push_back(x);
  return out;
}

}  // namespace

// Turns each byte into one unit without decoding UTF-8, so only ASCII text keeps its meaning.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Not a full inverse of Widen: each unit from 0x80 up becomes '?'.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

HostedSystem::HostedSystem(const DaemonConfig& config, asio::io_context& io, std::string runtime_dir)
    : config_(config), io_(io), runtime_dir_(std::move(runtime_dir)) {}

HostedSystem::~HostedSystem() {
  if (system_) Stop();
}

bool HostedSystem::Start(std::string* error) {
  platform::SystemConfig system_config;
  system_config.executor = platform::ExecutorKind::kRealTime;
  system_ = std::make_unique<platform::System>(system_config);
  // The handler holds its own reference to the counter, not a pointer to this object.
  auto violations = violations_;
  system_->verifier().SetHandler([violations](const platform::Violation& v) {
    violations->fetch_add(1);
    LogError("verifier: " + v.rule + ": " + v.message);
  });
  if (config_.ext_baudrate) {
    system_->registry().SetString(std::u16string(platform::kRegistryServices) + u"\\" + kServiceName, u"ExtBaudrate",
                                  Widen(*config_.ext_baudrate));
  }
  NTSTATUS status = system_->pnp().LoadDriver({kServiceName, &VortcomBindInfo, &DriverEntry});
  if (!NT_SUCCESS(status)) {
    *error = "the driver did not load: " + StatusText(status);
    Stop();
    return false;
  }
  LogDebug("driver loaded");
  // From here on Stop() has to call Shutdown(); after a failed load it skips that.
  started_ = true;

  for (size_t i = 0; i < config_.ports.size(); ++i) {
    const PortConfig& pc = config_.ports[i];
    HostedPort port;
    port.index = i;
    port.generation = pc.chip.generation;
    port.far_end_kind = pc.far_end.kind;
    // The driver's name is not known before plugging, so the far end and the messages use the
    // configured one, or for example "port2" for the third port without a name.
    const std::string label = pc.port_name.value_or("port" + std::to_string(i));
    port.far_end = MakeFarEnd(pc.far_end, io_, label, runtime_dir_, error);
    if (!port.far_end) {
      Stop();
      return false;
    }
    chipsim::ChipConfig chip_config = pc.chip;
    // Zero in the port's own settings means the daemon-wide limit; the change is made on a copy,
    // so config_ stays as read.
    if (chip_config.wire_log_limit == 0) chip_config.wire_log_limit = config_.chip_wire_log_limit;
    port.chip = std::make_shared<chipsim::Chip>(system_->executor(), chip_config);
    if (chipsim::FarEnd* far = port.far_end->far_end()) port.chip->Attach(*far);

    platform::DeviceConfig device;
    device.usb = port.chip;
    char instance[64];
    // The trailing number keeps ports with equal IDs apart: vendor 0x1234, product 0x5678 as the
    // first port gives USB\VID_1234&PID_5678\1.
    std::snprintf(instance, sizeof instance, "USB\\VID_%04X&PID_%04X\\%zu", pc.chip.vendor_id, pc.chip.product_id, i + 1);
    device.instance_id = Widen(instance);
    if (pc.port_name) device.hardware_values.push_back(platform::RegistryPreset::String(u"PortName", Widen(*pc.port_name)));
    // Pointers to the optionals, so that a setting left out of the configuration writes no
    // registry value at all.
    const std::pair<const char16_t*, const std::optional<uint32_t>*> dwords[] = {
        {u"RxFIFO", &pc.rx_fifo},
        {u"TxFIFO", &pc.tx_fifo},
        {u"ClockRate", &pc.clock_rate},
        {u"SerialSkipExternalNaming", &pc.skip_external_naming}};
    for (const auto& [name, value] : dwords)
      if (*value) device.hardware_values.push_back(platform::RegistryPreset::Dword(name, **value));

    // Taken just before plugging, so that whatever is new afterwards belongs to this port.
    const std::vector<std::u16string> devices_before = system_->io().DeviceNames();
    const std::vector<std::u16string> links_before = system_->io().SymbolicLinks();
    status = system_->pnp().PlugDevice(device, &port.node);
    if (!NT_SUCCESS(status) || port.node == nullptr || port.node->state() != platform::DeviceState::kStarted) {
      *error = "port " + label + " did not start: " + StatusText(status);
      // Handed over before Stop(), which stops the far ends and detaches the chips of the ports in
      // this list only.
      ports_.push_back(std::move(port));
      Stop();
      return false;
    }
    port.instance = instance;
    const std::vector<std::u16string> devices = Added(devices_before, system_->io().DeviceNames());
    if (!devices.empty()) port.device = Narrow(devices.front());
    for (const std::u16string& link : Added(links_before, system_->io().SymbolicLinks())) {
      // The first new link under the prefix gives the name: "\DosDevices\COM3" loses 12 characters
      // and leaves "COM3".
      if (link.rfind(kLinkPrefix, 0) == 0) {
        port.name = Narrow(link.substr(std::char_traits<char16_t>::length(kLinkPrefix)));
        break;
      }
    }
    if (port.name.empty()) port.name = port.device;  // a port without a COM name
    LogInfo("port " + port.name + ": " + port.device + ", chip generation " + std::to_string(port.generation) +
            ", far end: " + port.far_end->Address());
    ports_.push_back(std::move(port));
  }
  return true;
}

// The devices go while chips and far ends still exist; then each chip is detached before its far
// end is destroyed, and the ports are dropped before the System. A second call returns the count
// at once.
size_t HostedSystem::Stop() {
  if (!system_) return violations();
  for (HostedPort& port : ports_)
    if (port.far_end) port.far_end->Stop();
  if (started_) {
    LogDebug("removing the devices and unloading the driver");
    system_->pnp().Shutdown();
  }
  started_ = false;
  for (HostedPort& port : ports_) {
    if (port.chip) port.chip->Detach();
    port.far_end.reset();
  }
  ports_.clear();
  // The System's end runs the leak checks, which report through the handler above.
  system_.reset();
  return violations();
}

// Matches the published name or the device name. The pointer goes into ports_, so it does not
// outlive Stop().
HostedPort* HostedSystem::Find(const std::string& name) {
  for (HostedPort& port : ports_)
    if (SameName(port.name, name) || SameName(port.device, name)) return &port;
  return nullptr;
}

// An index out of range throws. The opener keeps a bare System pointer and must not be called
// after Stop().
PortAccess HostedSystem::Access(size_t index) {
  PortAccess access;
  access.name = ports_.at(index).name;
  platform::System* system = system_.get();
  const std::u16string name = Widen(access.name);
  access.open = [system, name](host::SerialPort* out) { return host::SerialPort::Open(system->io(), name, out); };
  return access;
}

}  // namespace vortcomd
