// One request round trip: an I/O control sent on an open handle, delivered through the default
// queue to a minimal driver that completes it at once, and back to the caller.  On both executors.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "kernel/wdf.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"

namespace {

PVOID g_table[VP_WDF_PROVIDED_FUNC_COUNT];
// The count here must match the size of g_table, hence the same constant in both.
WDF_BIND_INFO g_bind = {sizeof(WDF_BIND_INFO),      u"KmdfLibrary", {1, 5, 0},
                        VP_WDF_PROVIDED_FUNC_COUNT, g_table,        nullptr};
constexpr char16_t kName[] = u"\\Device\\BenchEcho0";

// Both buffers are asked for with in_len as the minimum, so an output buffer shorter than the
// input fails the request. Either retrieval failing completes it with the same status, so the
// request is completed exactly once on each path.
VOID EchoControl(WDFQUEUE, WDFREQUEST request, size_t, size_t in_len, ULONG) {
  PVOID in = nullptr, out = nullptr;
  if (NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, in_len, &in, nullptr)) &&
      NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, in_len, &out, nullptr))) {
    // With METHOD_BUFFERED, input and output share one system buffer, so the two pointers can be
    // equal; memmove allows that overlap.
    std::memmove(out, in, in_len);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, in_len);
  } else {
    WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
  }
}

NTSTATUS AddDevice(WDFDRIVER, PWDFDEVICE_INIT init) {
  UNICODE_STRING name;
  name.Buffer = const_cast<PWCH>(kName);
  // Lengths are in bytes without the terminator: 18 characters give 36.
  name.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(kName) * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  NTSTATUS st = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(st)) return st;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ExecutionLevel = WdfExecutionLevelPassive;
  // Device scope runs the queue callbacks of this device one at a time, even though the queue
  // below dispatches in parallel. Passive level goes with it, so that the lock is one that may
  // wait.
  attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
  WDFDEVICE device;
  st = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(st)) return st;
  WDF_IO_QUEUE_CONFIG qc;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&qc, WdfIoQueueDispatchParallel);
  qc.EvtIoDeviceControl = EchoControl;
  // No handle is kept: the queue is a child of the device and is deleted with it.
  return WdfIoQueueCreate(device, &qc, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
}

NTSTATUS Entry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, AddDevice);
  return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// The handle is declared after the system, so it is destroyed first on every return path.
void RoundTrip(benchmark::State& state, platform::ExecutorKind kind) {
  platform::SystemConfig config;
  config.executor = kind;
  platform::System system(config);
  if (system.pnp().LoadDriver({u"benchecho", &g_bind, Entry}) != STATUS_SUCCESS) {
    state.SkipWithError("driver load failed");
    return;
  }
  platform::DeviceConfig device;
  device.instance_id = u"ROOT\\BENCH\\0";
  if (system.pnp().PlugDevice(device, nullptr) != STATUS_SUCCESS) {
    state.SkipWithError("device start failed");
    return;
  }
  platform::FileHandle handle;
  if (system.io().Open(kName, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &handle) !=
      STATUS_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<uint8_t> input(16, 0x5A);
  // Works out to 0x80002400: 0x8000 shifted left by 16, plus 0x900 shifted left by 2, with zero
  // access and method bits.
  const ULONG code = CTL_CODE(0x8000, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
  for (auto _ : state) {
    // The output size equals the 16 input bytes, the least that EchoControl accepts.
    platform::IoResult r = handle.DeviceIoControl(code, input, input.size());
    if (r.status != STATUS_SUCCESS) {
      state.SkipWithError("control failed");
      // Leaves the loop but not the function, so the handle is still closed below.
      break;
    }
    benchmark::DoNotOptimize(r.output.data());
  }
  handle.Close();
}

void BM_RequestRoundTripSimulation(benchmark::State& state) {
  RoundTrip(state, platform::ExecutorKind::kSimulation);
}
void BM_RequestRoundTripRealTime(benchmark::State& state) {
  RoundTrip(state, platform::ExecutorKind::kRealTime);
}

}  // namespace

BENCHMARK(BM_RequestRoundTripSimulation);
// Without UseRealTime the library sizes the run by the CPU time of the calling thread; time spent
// blocked shows up only in the wall-clock column.
BENCHMARK(BM_RequestRoundTripRealTime);
BENCHMARK_MAIN();
