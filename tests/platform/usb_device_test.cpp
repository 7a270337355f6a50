// The USB target device: descriptors, string queries, configuration selection, pipe discovery and
// synchronous control transfers.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_usb_backend.h"
#include "platform/verifier.h"

namespace usb_test {
namespace {

using UsbDeviceTest = UsbFixture;

// The two reads counted after creation are the device and the configuration descriptor. The count
// is checked again at the end, to show that the queries in between were answered from the stored
// copies.
TEST_F(UsbDeviceTest, DescriptorsAreReadOnceAndCopiedWithoutBusTraffic) {
  ASSERT_NE(Create(), nullptr);
  EXPECT_EQ(fake_.descriptor_reads(), 2);

  USB_DEVICE_DESCRIPTOR dd{};
  WdfUsbTargetDeviceGetDeviceDescriptor(usb_, &dd);
  EXPECT_EQ(dd.idVendor, 0x1234);
  EXPECT_EQ(dd.idProduct, 0x5678);
  EXPECT_EQ(dd.bMaxPacketSize0, 64);

  const std::vector<uint8_t> expected = ConfigDescriptorBytes({StandardEndpoints()});
  // The size goes in as the buffer's capacity and comes back as the length needed. A null buffer
  // is therefore the way to ask for the length, and it still reports STATUS_BUFFER_TOO_SMALL.
  USHORT size = 0;
  EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb_, nullptr, &size), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, expected.size());

  // One byte short is the closest failing size. The size must come back as the full length, not
  // the capacity passed in, so a caller can allocate and retry.
  std::vector<uint8_t> small(expected.size() - 1);
  size = static_cast<USHORT>(small.size());
  EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb_, small.data(), &size), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, expected.size());

  std::vector<uint8_t> buffer(expected.size());
  size = static_cast<USHORT>(buffer.size());
  EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb_, buffer.data(), &size), STATUS_SUCCESS);
  EXPECT_EQ(buffer, expected);

  EXPECT_EQ(fake_.descriptor_reads(), 2);
  EXPECT_TRUE(fake_.controls().empty());
}

// The total is taken before three stray bytes are appended, while the length field inside the
// descriptor keeps its old value. The reported size must follow that field, not the number of
// bytes the backend returned.
TEST_F(UsbDeviceTest, ConfigurationLongerThanItsTotalLengthIsCutToIt) {
  std::vector<uint8_t> config = ConfigDescriptorBytes({StandardEndpoints()});
  const size_t total = config.size();
  config.insert(config.end(), {0xAA, 0xBB, 0xCC});
  fake_.SetDescriptors(DeviceDescriptorBytes(), config);
  ASSERT_NE(Create(), nullptr);
  USHORT size = 0;
  EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb_, nullptr, &size), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, total);
}

// A device descriptor has 18 bytes, so three cannot be parsed. The good descriptors are put back
// before the disconnect, so that the second failure can only come from the absent device. The
// output pointer stays null both times.
TEST_F(UsbDeviceTest, CreationFailsOnAMalformedOrAbsentDevice) {
  platform::usb::UsbDevice* d = nullptr;
  fake_.SetDescriptors({1, 2, 3}, ConfigDescriptorBytes({StandardEndpoints()}));
  EXPECT_EQ(platform::usb::CreateUsbDevice(parent_, &fake_, nullptr, &d), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(d, nullptr);
  fake_.SetDescriptors(DeviceDescriptorBytes(), ConfigDescriptorBytes({StandardEndpoints()}));
  fake_.Disconnect();
  EXPECT_EQ(platform::usb::CreateUsbDevice(parent_, &fake_, nullptr, &d), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(d, nullptr);
}

// One row per way of calling the query. The capacity is the value passed in through the character
// count, and the same variable carries the result out.
struct StringCase {
  const char* name;
  bool with_buffer;
  USHORT capacity;
  NTSTATUS status;
  USHORT characters;  // *num_characters afterwards
  std::u16string text;
};

class UsbStringTest : public UsbFixture, public ::testing::WithParamInterface<StringCase> {};

TEST_P(UsbStringTest, QueriesTheStringDescriptorOnTheBus) {
  const StringCase& c = GetParam();
  fake_.SetString(2, u"VX-232 Bridge");
  ASSERT_NE(Create(), nullptr);
  // The filler marks elements the query did not write. Forty elements leave room past the largest
  // capacity used, 32, so the check after the text stays inside the vector.
  std::vector<USHORT> buffer(40, 0xEEEE);
  USHORT characters = c.capacity;
  EXPECT_EQ(WdfUsbTargetDeviceQueryString(usb_, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                          c.with_buffer ? buffer.data() : nullptr, &characters, 2, 0x0409),
            c.status);
  EXPECT_EQ(characters, c.characters);
  EXPECT_EQ(std::u16string(buffer.begin(), buffer.begin() + c.text.size()), c.text);
  // In the case with capacity 32 and 13 characters, element 13 must still hold the filler, so no
  // terminating null is written even where there is room for one.
  EXPECT_EQ(buffer[c.text.size()], 0xEEEE) << "nothing beyond the copied characters is written";

  // One standard GET_DESCRIPTOR request is expected, with the descriptor type 3 (string) in the
  // high byte of wValue, the string index 2 in the low byte and the language in wIndex. It asks
  // for 255 bytes whatever the caller's capacity, even when only the length is wanted.
  auto controls = fake_.controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].setup.bmRequestType, 0x80);
  EXPECT_EQ(controls[0].setup.bRequest, 6);
  EXPECT_EQ(controls[0].setup.wValue, 0x0302);
  EXPECT_EQ(controls[0].setup.wIndex, 0x0409);
  EXPECT_EQ(controls[0].setup.wLength, 255);
}

// A null buffer yields the full length with success, while a short one yields the count copied:
// with capacity 6 the result is 6 and "VX-232", not the 13 characters of the whole string.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbStringTest,
    ::testing::Values(StringCase{"LengthOnly", false, 0, STATUS_SUCCESS, 13, u""},
                      StringCase{"Fits", true, 32, STATUS_SUCCESS, 13, u"VX-232 Bridge"},
                      StringCase{"ExactFit", true, 13, STATUS_SUCCESS, 13, u"VX-232 Bridge"},
                      StringCase{"Truncated", true, 6, STATUS_BUFFER_OVERFLOW, 6, u"VX-232"}),
    [](const auto& info) { return info.param.name; });

// No string is set at index 7. The failure must also leave the caller's buffer as it was.
TEST_F(UsbDeviceTest, MissingStringFailsWithTheStallStatus) {
  ASSERT_NE(Create(), nullptr);
  USHORT buffer[8] = {};
  USHORT characters = 8;
  EXPECT_EQ(
      WdfUsbTargetDeviceQueryString(usb_, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, buffer, &characters, 7, 0x0409),
      STATUS_UNSUCCESSFUL);
  EXPECT_EQ(buffer[0], 0);
}

// ---- configuration and pipes ----

struct PipeExpectation {
  WDF_USB_PIPE_TYPE type;
  bool in;
  UCHAR address;
  ULONG max_packet;
};

// The outer list has one entry per interface and the inner one its endpoints. The expected pipes
// are left empty where the selection is refused, as the test returns before it looks at them.
struct ConfigCase {
  const char* name;
  std::vector<std::vector<Endpoint>> interfaces;
  NTSTATUS status;
  std::vector<PipeExpectation> pipes;
};

class UsbSelectConfigTest : public UsbFixture, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(UsbSelectConfigTest, SelectsTheSingleInterfaceAndItsPipesInDescriptorOrder) {
  const ConfigCase& c = GetParam();
  fake_.SetDescriptors(DeviceDescriptorBytes(), ConfigDescriptorBytes(c.interfaces));
  ASSERT_EQ(Configure(), c.status);
  auto controls = fake_.controls();
  // The interface count has to be checked before anything is sent, or the device would end up
  // configured although the driver was told the selection failed.
  if (!NT_SUCCESS(c.status)) {
    EXPECT_TRUE(controls.empty()) << "a refused selection configures nothing";
    return;
  }
  // Success sends exactly one request, SET_CONFIGURATION (request 9) for configuration 1, which
  // has no data stage.
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].setup.bmRequestType, 0x00);
  EXPECT_EQ(controls[0].setup.bRequest, 9);
  EXPECT_EQ(controls[0].setup.wValue, 1);
  EXPECT_EQ(controls[0].setup.wLength, 0);

  EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(interface_), c.pipes.size());
  EXPECT_EQ(WdfUsbInterfaceGetInterfaceNumber(interface_), 0);
  ASSERT_EQ(pipes_.size(), c.pipes.size());
  // The pipe index follows the order of the endpoint descriptors, not address or type: in the
  // standard layout the bulk OUT pipe is index 1 and the bulk IN pipe index 2. A lookup by index
  // must return the same handle the fixture already holds.
  for (size_t i = 0; i < c.pipes.size(); ++i) {
    SCOPED_TRACE(i);
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(interface_, static_cast<UCHAR>(i), &info), pipes_[i]);
    EXPECT_EQ(info.PipeType, c.pipes[i].type);
    EXPECT_EQ(info.EndpointAddress, c.pipes[i].address);
    EXPECT_EQ(info.MaximumPacketSize, c.pipes[i].max_packet);
    EXPECT_EQ(WdfUsbTargetPipeGetType(pipes_[i]), c.pipes[i].type);
    EXPECT_EQ(WdfUsbTargetPipeIsInEndpoint(pipes_[i]), c.pipes[i].in ? TRUE : FALSE);
    EXPECT_EQ(WdfUsbTargetPipeIsOutEndpoint(pipes_[i]), c.pipes[i].in ? FALSE : TRUE);
  }
  // The first index past the end, 3 for a device with three pipes, gives a null handle. The fill
  // pattern shows that the information record is not written in that case.
  WDF_USB_PIPE_INFORMATION untouched;
  std::memset(&untouched, 0x5A, sizeof(untouched));
  EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(interface_, static_cast<UCHAR>(c.pipes.size()), &untouched),
            nullptr);
  EXPECT_EQ(untouched.EndpointAddress, 0x5A);
}

// The second bulk IN endpoint has a packet size of 512 while the others have 64, so a size taken
// from the wrong endpoint would show. The last case is refused because the fixture selects a
// single interface and the device has two.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbSelectConfigTest,
    ::testing::Values(ConfigCase{"Standard",
                                 {StandardEndpoints()},
                                 STATUS_SUCCESS,
                                 {{WdfUsbPipeTypeInterrupt, true, kInterruptIn, 16},
                                  {WdfUsbPipeTypeBulk, false, kBulkOut, 64},
                                  {WdfUsbPipeTypeBulk, true, kBulkIn, 64}}},
                      ConfigCase{"TwoBulkIn",
                                 {{{0x81, USB_ENDPOINT_TYPE_BULK, 64},
                                   {0x02, USB_ENDPOINT_TYPE_BULK, 64},
                                   {0x83, USB_ENDPOINT_TYPE_BULK, 512}}},
                                 STATUS_SUCCESS,
                                 {{WdfUsbPipeTypeBulk, true, 0x81, 64},
                                  {WdfUsbPipeTypeBulk, false, 0x02, 64},
                                  {WdfUsbPipeTypeBulk, true, 0x83, 512}}},
                      ConfigCase{
                          "NoInterrupt",
                          {{{0x02, USB_ENDPOINT_TYPE_BULK, 64}, {0x83, USB_ENDPOINT_TYPE_BULK, 64}}},
                          STATUS_SUCCESS,
                          {{WdfUsbPipeTypeBulk, false, 0x02, 64}, {WdfUsbPipeTypeBulk, true, 0x83, 64}}},
                      ConfigCase{"TwoInterfaces",
                                 {StandardEndpoints(), {{0x84, USB_ENDPOINT_TYPE_BULK, 64}}},
                                 STATUS_INVALID_PARAMETER,
                                 {}}),
    [](const auto& info) { return info.param.name; });

// Every control transfer is stalled, so the descriptors are accepted and the failure comes from
// the configuration request itself. No interface handle may be handed out then.
TEST_F(UsbDeviceTest, SelectionFailsWithTheBusStatus) {
  fake_.SetControlHandler([](const SetupPacket&) {
    return FakeUsbBackend::Answer{TransferStatus::kStall, {}};
  });
  EXPECT_EQ(Configure(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(interface_, nullptr);
}

// The record is initialised for a single interface and only its type is changed, so the type alone
// causes the refusal. Missing parameters are a different error.
TEST_F(UsbDeviceTest, OtherSelectionTypesAreNotSupported) {
  ASSERT_NE(Create(), nullptr);
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
  params.Type = WdfUsbTargetDeviceSelectConfigTypeMultiInterface;
  EXPECT_EQ(WdfUsbTargetDeviceSelectConfig(usb_, WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(WdfUsbTargetDeviceSelectConfig(usb_, WDF_NO_OBJECT_ATTRIBUTES, nullptr),
            STATUS_INVALID_PARAMETER);
}

// ---- synchronous control transfers ----

TEST_F(UsbDeviceTest, SynchronousControlReadReturnsTheDataStageAndItsLength) {
  // The surplus third byte checks that the copy is bounded by the caller's buffer: 0x34 and 0x12
  // arrive, and the reported length is 2, not 3.
  fake_.SetControlHandler([](const SetupPacket& s) {
    FakeUsbBackend::Answer a;
    if (s.bmRequestType == 0xC0) a.in = {0x34, 0x12, 0x99};  // one byte more than asked for
    return a;
  });
  ASSERT_NE(Create(), nullptr);
  uint8_t value[2] = {};
  WDF_MEMORY_DESCRIPTOR descriptor;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, value, sizeof(value));
  WDF_USB_CONTROL_SETUP_PACKET setup{};
  setup.Packet.bm.Byte = 0xC0;
  setup.Packet.bRequest = 1;
  setup.Packet.wValue.Value = 0x8686;
  // A start value that no correct transfer could return here shows whether the count was written
  // at all.
  ULONG bytes = 77;
  EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(usb_, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                                               &setup, &descriptor, &bytes),
            STATUS_SUCCESS);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(value[0], 0x34);
  EXPECT_EQ(value[1], 0x12);
  auto controls = fake_.controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].setup.wValue, 0x8686);
  // The test leaves wLength at zero in the setup packet, so the 2 must have been filled in from
  // the size of the memory descriptor.
  EXPECT_EQ(controls[0].setup.wLength, 2);
}

TEST_F(UsbDeviceTest, SynchronousControlWriteSendsTheCallersMemory) {
  ASSERT_NE(Create(), nullptr);
  void* buffer = nullptr;
  WDFMEMORY memory = Memory(7, &buffer);
  const uint8_t coding[7] = {0x80, 0x25, 0, 0, 0, 0, 8};
  std::memcpy(buffer, coding, sizeof(coding));
  // The offset selects bytes 1 to 5 of the seven. The first byte, 0x80, and the last, 8, must stay
  // off the bus, and both wLength and the returned count are 5.
  WDFMEMORY_OFFSET offset{1, 5};
  WDF_MEMORY_DESCRIPTOR descriptor;
  WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&descriptor, memory, &offset);
  WDF_USB_CONTROL_SETUP_PACKET setup{};
  setup.Packet.bm.Byte = 0x21;
  setup.Packet.bRequest = 0x20;
  ULONG bytes = 0;
  EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(usb_, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                                               &setup, &descriptor, &bytes),
            STATUS_SUCCESS);
  EXPECT_EQ(bytes, 5u);
  auto controls = fake_.controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].setup.wLength, 5);
  EXPECT_EQ(controls[0].out, std::vector<uint8_t>(coding + 1, coding + 6));
}

// Without send options there is no time limit. The wait is measured on the simulation's clock, so
// the elapsed time can be compared exactly with the device's delay.
TEST_F(UsbDeviceTest, SynchronousControlWaitsAsLongAsTheDeviceTakes) {
  fake_.set_control_delay(250 * platform::kTick);
  ASSERT_NE(Create(), nullptr);
  WDF_USB_CONTROL_SETUP_PACKET setup{};
  setup.Packet.bm.Byte = 0x40;
  setup.Packet.bRequest = 1;
  const platform::Time100ns before = sim().Now();
  EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(usb_, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                                               &setup, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(sim().Now() - before, 250 * platform::kTick);
}

TEST_F(UsbDeviceTest, SynchronousControlWithATimeLimitTimesOut) {
  fake_.set_control_delay(250 * platform::kTick);
  ASSERT_NE(Create(), nullptr);
  WDF_USB_CONTROL_SETUP_PACKET setup{};
  setup.Packet.bm.Byte = 0x40;
  // A negative timeout is relative to now. The limit of 100 ticks runs out before the device's
  // 250, and the one cancel counted below shows that the transfer was withdrawn from the bus
  // rather than left pending.
  WDF_REQUEST_SEND_OPTIONS options{sizeof(WDF_REQUEST_SEND_OPTIONS), WDF_REQUEST_SEND_OPTION_TIMEOUT,
                                   -100 * platform::kTick};
  EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(usb_, WDF_NO_HANDLE, &options, &setup, nullptr,
                                                               nullptr),
            STATUS_IO_TIMEOUT);
  EXPECT_EQ(fake_.cancels(), 1u);
}

TEST_F(UsbDeviceTest, SynchronousControlAtDispatchLevelIsAVerifierViolation) {
  ASSERT_NE(Create(), nullptr);
  WDF_USB_CONTROL_SETUP_PACKET setup{};
  setup.Packet.bm.Byte = 0x40;
  // The recorder must exist before the call so that it sees the violation. The level is lowered
  // again before the expectations, so they and the fixture's teardown run at the original level.
  platform::ScopedViolationRecorder recorder;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS status = WdfUsbTargetDeviceSendControlTransferSynchronously(
      usb_, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &setup, nullptr, nullptr);
  KeLowerIrql(old);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_TRUE(recorder.Saw("blocking-above-passive"));
  // The call is refused before it reaches the backend, so the device never sees a transfer whose
  // caller could not wait for it.
  EXPECT_TRUE(fake_.controls().empty());
}

}  // namespace
}  // namespace usb_test
