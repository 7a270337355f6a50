// Chip control on a started device: control requests at both levels, bulk transfers, the EEPROM
// protocol, the configuration registers and flow modes, and baud rates with their line coding.
// The driver's routines are called directly from the test (passive level) and observed on the
// chip's wire log and in the device context.
#include "vortcom/driver_fixture.h"

namespace vortcom_test {
namespace {

// The line coding is seven bytes, with the rate in the first four; the other three (stop bits,
// parity, data bits) are dropped so that a test can compare the rate alone with Le().
std::array<uint8_t, 4> RateBytes(const std::array<uint8_t, 7>& coding) {
  return {coding[0], coding[1], coding[2], coding[3]};
}
// Spells a number in the byte order of the wire whatever the host's own order is: 9600 is 0x2580
// and gives 80 25 00 00.
std::array<uint8_t, 4> Le(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// At DISPATCH_LEVEL the driver cannot wait for the transfer, so the request must carry its own
// copy of the data. Overwriting the buffer with 0xEE before Run() proves it: a request that still
// pointed at the caller's memory would send EE bytes. The 77 in bytes is a marker that must
// survive the call.
TEST_F(DriverTest, ControlRequestAbovePassiveCopiesTheDataStageAndDoesNotWait) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Wire().Clear();
  UCHAR coding[7] = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};  // 9600 8N1
  WDF_USB_CONTROL_SETUP_PACKET setup = SerialUSB_SetupPacket(0x21, 0x20, 0, 0);
  ULONG bytes = 77;
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  const NTSTATUS status = SerialUSB_ControlRequest(Ext()->UsbDevice, &setup, coding, sizeof(coding), &bytes);
  memset(coding, 0xEE, sizeof(coding));  // the caller's buffer is reused at once
  KeLowerIrql(old_irql);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(bytes, 77u) << "the count is not reported for a request sent without waiting";
  Run();
  const auto sent = Wire().Find(0x21, 0x20);
  ASSERT_EQ(sent.size(), 1u);
  // The setup packet was built without a length, so the 7 comes from the buffer size passed to
  // SerialUSB_ControlRequest.
  EXPECT_EQ(sent[0].setup.wLength, 7);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08}));
}

// A read that cannot wait has no data to give back when it returns. The value 0x5A is planted in
// the shadow so that any store into it would show, even after Run() has let the request finish;
// the old value is put back at the end.
TEST_F(DriverTest, RegisterReadAbovePassiveReturnsNoData) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  const UCHAR before = Ext()->DCR[0];
  Ext()->DCR[0] = 0x5A;
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  SerialUSB_GetDCR(Ext(), 0);
  KeLowerIrql(old_irql);
  Run();
  EXPECT_EQ(Ext()->DCR[0], 0x5A) << "the shadow is not changed by a read that brought nothing";
  Ext()->DCR[0] = before;
}

// The counterpart at passive level: the call waits, so both the count and the data are valid on
// return. The buffer starts as 0xEE so that bytes left unwritten can be told from a register
// value. Two bytes come back, and the first one is the register.
TEST_F(DriverTest, SynchronousRegisterReadReportsTheBytes) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  UCHAR value[2] = {0xEE, 0xEE};
  ULONG bytes = 0;
  WDF_USB_CONTROL_SETUP_PACKET setup = SerialUSB_SetupPacket(0xC0, 0x01, 0x0082, 0);
  EXPECT_EQ(SerialUSB_ControlRequest(Ext()->UsbDevice, &setup, value, 2, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(value[0], Chip().Dcr(2));
}

// Index 0 and index 3 are refused, and the single entry on the wire shows that neither reached the
// bulk-out pipe. A length of 0 is raised to 1, so a caller must pass a readable byte even when it
// asks for none: here the 0x41 goes out.
TEST_F(DriverTest, AsyncTransferChecksTheIndexAndSendsAtLeastOneByte) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  UCHAR byte = 0x41;
  EXPECT_EQ(SerialUSB_AsyncTransfer(Ext(), 0, &byte, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SerialUSB_AsyncTransfer(Ext(), 3, &byte, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SerialUSB_AsyncTransfer(Ext(), PIPE_BULK_OUT, &byte, 0), STATUS_SUCCESS);
  Run();
  const auto out = Wire().Transfers(chipsim::kBulkOutEndpoint);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, std::vector<uint8_t>{0x41});
}

// The mark is set by the submit and cleared by the completion, so it is checked on both sides of
// Run(). The fault lets the submit succeed and fails the transfer later, which shows that a failed
// read clears the mark too.
TEST_F(DriverTest, BulkInReadMarksPendingUntilItsCompletion) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  EXPECT_FALSE(SerialBulkInReadPending(Ext()));
  // The read fails on the bus when it is answered.
  Chip().AddFault(chipsim::Fault::Endpoint(chipsim::kBulkInEndpoint).Fail());
  EXPECT_EQ(SerialUSB_AsyncTransfer(Ext(), PIPE_BULK_IN, nullptr, BULK_IN_READ_SIZE), STATUS_SUCCESS);
  EXPECT_TRUE(SerialBulkInReadPending(Ext()));
  Run();
  const auto in = Wire().Transfers(chipsim::kBulkInEndpoint);
  ASSERT_EQ(in.size(), 1u);
  // Written as a number, so that a change of BULK_IN_READ_SIZE is noticed here.
  EXPECT_EQ(in[0].requested_length, 384u);
  ASSERT_TRUE(in[0].result.has_value());
  // Its completion freed what it owns (the removal's leak check would say otherwise) and cleared
  // the mark.
  EXPECT_FALSE(SerialBulkInReadPending(Ext()));
}

TEST_F(DriverTest, BulkInReadOutstandingAtRemovalIsCancelledAndCompleted) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  // Nothing arrives on the line, so the read stays pending on the chip.
  EXPECT_EQ(SerialUSB_AsyncTransfer(Ext(), PIPE_BULK_IN, nullptr, BULK_IN_READ_SIZE), STATUS_SUCCESS);
  Run();
  ASSERT_EQ(Wire().Transfers(chipsim::kBulkInEndpoint).size(), 1u);
  EXPECT_FALSE(Wire().Transfers(chipsim::kBulkInEndpoint)[0].result.has_value());
  // Removal cancels it; its completion routine runs (and frees its request and buffer) before the
  // device goes, so neither the verifier nor the leak check has anything to report.
  EXPECT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
  // The log is fetched again after the removal: the same single transfer, which had no result
  // before, must now carry one.
  const auto in = Wire().Transfers(chipsim::kBulkInEndpoint);
  ASSERT_EQ(in.size(), 1u);
  ASSERT_TRUE(in[0].result.has_value());
  EXPECT_EQ(*in[0].result, platform::usb::TransferStatus::kCancelled);
  EXPECT_EQ(node_->state(), platform::DeviceState::kRemoved);
}

// When the submit itself is refused, the function that set the mark has to take it back. The check
// stands before Run() so that nothing processed later can be what cleared it. The extension
// pointer is taken while the device is still connected.
TEST_F(DriverTest, RefusedBulkInReadLeavesTheMarkClear) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  Chip().Disconnect();  // every submit is refused from now on
  const NTSTATUS status = SerialUSB_AsyncTransfer(ext, PIPE_BULK_IN, nullptr, BULK_IN_READ_SIZE);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_FALSE(SerialBulkInReadPending(ext));
  Run();
}

// ---- EEPROM ----------------------------------------------------------------------------------

TEST_F(DriverTest, EepromWriteSendsDataAndAddressAfterTheBusyBitClears) {
  // The first byte of the buffer is the start address and the rest is data, so three bytes make
  // two writes. Each wIndex holds the data byte above the address byte: 0xAA for address 0x10
  // gives 0xAA10, then 0xBB for 0x11 gives 0xBB11.
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Wire().Clear();
  UCHAR buffer[] = {0x10, 0xAA, 0xBB};
  EXPECT_EQ(SerialUSB_EEPROM_Write(Ext(), buffer, sizeof(buffer)), STATUS_SUCCESS);
  const auto writes = Wire().Find(0x40, 0x01, 0x0303);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].setup.wIndex, 0xAA10);
  EXPECT_EQ(writes[1].setup.wIndex, 0xBB11);
  // Each write follows a status read that found the EEPROM ready.
  for (const auto& write : writes) {
    bool ready_before = false;
    for (const auto& e : Wire().Find(0xC0, 0x01, 0x8484)) {
      // Bit 0 of the status byte means busy. A status read without data says nothing about the
      // EEPROM, and the empty check also keeps data[0] from being read out of bounds.
      if (e.sequence < write.sequence && !e.data.empty() && (e.data[0] & 1) == 0) ready_before = true;
    }
    EXPECT_TRUE(ready_before);
  }
  EXPECT_EQ(Chip().Eeprom()[0x10], 0xAA);
  EXPECT_EQ(Chip().Eeprom()[0x11], 0xBB);
}

// The address counts up within its own byte: after 0xFF comes 0x00, so the second wIndex is
// 0x0200. A carry out of the address would otherwise change the data byte above it. A null buffer
// is refused whatever the length, while a buffer holding just the address succeeds and writes
// nothing.
TEST_F(DriverTest, EepromWriteAddressesWrapAtEightBits) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Wire().Clear();
  UCHAR buffer[] = {0xFF, 0x01, 0x02};
  EXPECT_EQ(SerialUSB_EEPROM_Write(Ext(), buffer, sizeof(buffer)), STATUS_SUCCESS);
  const auto writes = Wire().Find(0x40, 0x01, 0x0303);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].setup.wIndex, 0x01FF);
  EXPECT_EQ(writes[1].setup.wIndex, 0x0200);
  EXPECT_EQ(SerialUSB_EEPROM_Write(Ext(), nullptr, 3), STATUS_INVALID_PARAMETER);
  UCHAR only_address[] = {0x05};
  Wire().Clear();
  EXPECT_EQ(SerialUSB_EEPROM_Write(Ext(), only_address, 1), STATUS_SUCCESS);
  EXPECT_TRUE(Wire().Find(0x40, 0x01, 0x0303).empty());
}

// The buffer works both ways: it brings the start address in its first two bytes and is then
// overwritten with the data. Unlike the write, the read uses the whole of wIndex for the address,
// one command for each byte. The image is 512 bytes long because 0x0120 (288) lies beyond the
// first 256.
TEST_F(DriverTest, EepromReadSendsSixteenAddressBitsAndReturnsTheBytes) {
  BootOptions options;
  options.chip.eeprom_size = 512;
  options.chip.eeprom_image.assign(512, 0);
  options.chip.eeprom_image[0x120] = 0x5A;
  options.chip.eeprom_image[0x121] = 0xA5;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  Wire().Clear();
  UCHAR buffer[2] = {0x20, 0x01};  // start 0x0120, little-endian
  ULONG bytes = 0;
  EXPECT_EQ(SerialUSB_EEPROM_ReadData(Ext(), buffer, 2, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(buffer[1], 0xA5);
  const auto commands = Wire().Find(0x40, 0x01, 0x0404);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].setup.wIndex, 0x0120);
  EXPECT_EQ(commands[1].setup.wIndex, 0x0121);
  // The 9 is a marker: a read of length 0 succeeds but must still set the count to 0.
  bytes = 9;
  EXPECT_EQ(SerialUSB_EEPROM_ReadData(Ext(), buffer, 0, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(DriverTest, EepromThatStaysBusyIsGivenUpOn) {
  BootOptions options;
  options.chip.eeprom_busy_polls = 1000000;  // busy for good after the first command
  // The start's EEPROM test gives up too; the start itself does not fail for it.
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  // Clearing the log drops the polls made during the start, so the count below belongs to the one
  // write. That write uses up the whole poll limit and then returns without sending its data.
  Wire().Clear();
  UCHAR buffer[] = {0x00, 0x11, 0x22};
  EXPECT_EQ(SerialUSB_EEPROM_Write(Ext(), buffer, sizeof(buffer)), STATUS_IO_TIMEOUT);
  EXPECT_EQ(Wire().Find(0xC0, 0x01, 0x8484).size(), (size_t)SERIAL_EEPROM_BUSY_POLL_LIMIT);
  EXPECT_TRUE(Wire().Find(0x40, 0x01, 0x0303).empty());
  // The count is set to 0 on a time-out as well, so a caller does not take the stale 5 for bytes
  // read.
  ULONG bytes = 5;
  EXPECT_EQ(SerialUSB_EEPROM_ReadData(Ext(), buffer, 1, &bytes), STATUS_IO_TIMEOUT);
  EXPECT_EQ(bytes, 0u);
}

// One way of programming the EEPROM and what the vendor ID search should make of it.
struct ProbeCase {
  int generation;
  std::vector<uint16_t> vendor_id_at;
  bool found;
  size_t probes;  // EEPROM fetch commands of one test (two per position)
};

class EepromVendorProbe : public DriverTest, public testing::WithParamInterface<ProbeCase> {};

// The start runs the same search, so the log is cleared first and the count covers one call. The
// sleep and resume then repeat the D0 entry, where the register defaults are written again unless
// the vendor ID is found; writes to DCR[2] tell the two apart.
TEST_P(EepromVendorProbe, LooksForTheVendorIdAtItsPositions) {
  BootOptions options;
  options.chip.generation = GetParam().generation;
  options.chip.eeprom_vendor_id_at = GetParam().vendor_id_at;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  Wire().Clear();
  EXPECT_EQ(SerialUSB_IsEEPROMVEND(Device()) != FALSE, GetParam().found);
  EXPECT_EQ(Wire().Find(0x40, 0x01, 0x0404).size(), GetParam().probes);
  // A programmed EEPROM keeps the driver from writing the register defaults at start.
  Wire().Clear();
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(DcrWrites(2).empty(), GetParam().found);
}

// At two fetches per position, generation 2 looks at one position (2 probes), so an ID at 0x80 is
// missed. Generation 3 looks at six (12 probes when nothing is found) and stops at the first
// match: 0x00 is its first position (2 probes) and 0x80 its fifth (10 probes).
INSTANTIATE_TEST_SUITE_P(Positions, EepromVendorProbe,
                         testing::Values(ProbeCase{2, {}, false, 2}, ProbeCase{2, {0x00}, true, 2},
                                         ProbeCase{2, {0x80}, false, 2}, ProbeCase{3, {0x80}, true, 10},
                                         ProbeCase{3, {}, false, 12}, ProbeCase{3, {0x00}, true, 2}));

// ---- registers and flow modes ---------------------------------------------------------------

TEST_F(DriverTest, HardwareCtsHoldFollowsTheCtsLine) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  // The far end asserts CTS; the notification brings it to the state word.
  Chip().SetInputLines({.cts = true});
  Run();
  // Bit 0x0080 of the state word mirrors CTS. It is asserted first because SerialUSB_SetHWCTS
  // decides about the hold from this word, not from the line itself.
  ASSERT_EQ(ext->UartState & 0x0080, 0x0080);
  SerialUSB_SetHWCTS(ext, 1);
  EXPECT_EQ(ext->TXHolding & TX_HOLD_CTS, 0u);
  EXPECT_EQ(Chip().Dcr(0) & 0x40, 0x40);
  Chip().SetInputLines({});
  Run();
  ASSERT_EQ(ext->UartState & 0x0080, 0);
  // The call is repeated with CTS now low, and this time it sets the hold. Turning the mode off
  // afterwards must release the hold although CTS is still low, or transmission would stay stopped
  // with no flow control in use.
  SerialUSB_SetHWCTS(ext, 1);
  EXPECT_EQ(ext->TXHolding & TX_HOLD_CTS, (ULONG)TX_HOLD_CTS);
  SerialUSB_SetHWCTS(ext, 0);
  EXPECT_EQ(ext->TXHolding & TX_HOLD_CTS, 0u);
  EXPECT_EQ(Chip().Dcr(0) & 0x40, 0);
}

// SerialUSB_SetXonXoffState(1) sets both bits of 0xC0, but the next hardware flow update rewrites
// the register and leaves 0x40 alone. Code that changes CTS flow while XON/XOFF is in use
// therefore has to set the XON/XOFF state again afterwards.
TEST_F(DriverTest, FlowUpdateClearsTheXonXoffBitsUntilTheyAreSetAgain) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  SerialUSB_SetXonXoffState(ext, 1);
  EXPECT_EQ(Chip().Dcr(0) & 0xC0, 0xC0);
  SerialUSB_SetHWCTS(ext, 1);
  EXPECT_EQ(Chip().Dcr(0) & 0xC0, 0x40);
  SerialUSB_SetXonXoffState(ext, 1);
  EXPECT_EQ(Chip().Dcr(0) & 0xC0, 0xC0);
  SerialUSB_SetXonXoffState(ext, 0);
  EXPECT_EQ(Chip().Dcr(0) & 0xC0, 0x40) << "CTS flow stays";
  SerialUSB_SetHWRTS(ext, 1);
  EXPECT_EQ(Chip().Dcr(0) & 0x30, 0x20);
  EXPECT_TRUE(ext->HwRtsFlow);
}

TEST_F(DriverTest, GenerationTwoFlowUpdateWritesOnlyTheFirstRegister) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Wire().Clear();
  SerialUSB_SetHWCTS(Ext(), 1);
  EXPECT_EQ(DcrWrites(0).size(), 1u);
  EXPECT_TRUE(DcrWrites(1).empty());
}

// The initial register values survive the start because the EEPROM counts as programmed. With the
// override on, turning CTS flow off writes the fixed 0x31 to DCR[0]. The XON/XOFF update is not
// bound to that value: it must have both bits of 0xC0 set, which 0x31 has not.
TEST_F(DriverTest, GenerationThreeOverrideWritesTheFixedValue) {
  BootOptions options;
  options.chip.generation = 3;
  options.chip.initial_dcr = std::array<uint8_t, 3>{0x01, 0x08, 0x44};
  options.chip.eeprom_vendor_id_at = {0x00};  // programmed: the defaults are not written
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  EXPECT_TRUE(Ext()->Dcr0Override);
  Wire().Clear();
  SerialUSB_SetHWCTS(Ext(), 0);
  EXPECT_EQ(DcrWrites(0), std::vector<uint16_t>{0x31});
  EXPECT_EQ(DcrWrites(1).size(), 1u) << "generation 3 writes DCR[1] too";
  Wire().Clear();
  SerialUSB_SetXonXoffState(Ext(), 1);
  ASSERT_EQ(DcrWrites(0).size(), 1u);
  EXPECT_EQ(DcrWrites(0)[0], (Chip().Dcr(0) & 0xFF));
  EXPECT_EQ(DcrWrites(0)[0] & 0xC0, 0xC0);
}

// Generation 1 refuses RTS flow and pipe resets with a status and leaves HwRtsFlow clear. The
// character and threshold calls just send nothing, yet the new XON character is still recorded in
// the extension. The empty log at the end covers all of these calls together.
TEST_F(DriverTest, OlderGenerationsRefuseTheNewerControls) {
  BootOptions options;
  options.chip.generation = 1;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  Wire().Clear();
  EXPECT_EQ(SerialUSB_SetHWRTS(Ext(), 1), STATUS_NOT_SUPPORTED);
  EXPECT_FALSE(Ext()->HwRtsFlow);
  EXPECT_EQ(SerialUSB_ResetDataPipe(Ext(), 1), STATUS_NOT_SUPPORTED);
  SERIAL_CHARS chars = {0, 0, 0, 0, 0x21, 0x23};
  SerialUSB_SetXonXoffSymbol(Ext(), &chars);
  EXPECT_EQ(Ext()->SpecialChars.XonChar, 0x21);
  SerialUSB_SetFlowThreshold(Ext());
  EXPECT_TRUE(Wire().ControlRequests().empty()) << Wire().Dump();
}

TEST_F(DriverTest, BreakResetsAndCharactersReachTheChip) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Wire().Clear();
  EXPECT_EQ(SerialUSB_SetBreak(Ext(), 1), STATUS_SUCCESS);
  EXPECT_TRUE(Chip().break_on());
  EXPECT_EQ(SerialUSB_SetBreak(Ext(), 0), STATUS_SUCCESS);
  EXPECT_FALSE(Chip().break_on());
  EXPECT_EQ(SerialUSB_ResetDataPipe(Ext(), 1), STATUS_SUCCESS);
  EXPECT_EQ(SerialUSB_ResetDataPipe(Ext(), 0), STATUS_SUCCESS);
  EXPECT_EQ(Chip().ResetCount(true), 1);
  EXPECT_EQ(Chip().ResetCount(false), 1);
  Ext()->WmiCommData.XonCharacter = 0x21;
  Ext()->WmiCommData.XoffCharacter = 0x23;
  SERIAL_CHARS chars = {0, 0, 0, 0, 0x21, 0x23};
  SerialUSB_SetXonXoffSymbol(Ext(), &chars);
  Run();
  // The XOFF character goes into the high byte and XON into the low one: 0x23 and 0x21 give
  // 0x2321.
  EXPECT_EQ(Chip().RegisterValue(chipsim::kRegXonXoffChars), std::optional<uint16_t>(0x2321));
  const std::vector<Setup> expected = {{0x21, 0x23, 0xFFFF, 0},
                                       {0x21, 0x23, 0x0000, 0},
                                       {0x40, 0x01, 0x0909, 0},
                                       {0x40, 0x01, 0x0808, 0},
                                       {0x40, 0x01, 0x0505, 0x2321}};
  // An exact comparison, so an extra request or a changed order fails the test. Break is 0xFFFF
  // for on and 0 for off; a pipe reset sends 0x0909 for argument 1 and 0x0808 for 0.
  EXPECT_EQ(ControlSetups(), expected);
}

// ---- baud rates ------------------------------------------------------------------------------

struct BaudCase {
  int generation;
  ULONG requested;
  // The rate the driver settles on and records, which can differ from the one requested.
  ULONG current;
  // The rate field as the chip receives it: either the plain rate or a coded word with the top bit
  // set.
  uint32_t word;
  ULONG chunk;
};

class BaudRates : public DriverTest, public testing::WithParamInterface<BaudCase> {};

TEST_P(BaudRates, ReachTheChipAsLineCoding) {
  BootOptions options;
  options.chip.generation = GetParam().generation;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  // The start leaves seven data bits in LineControl; without this line the last byte of the coding
  // would be 7, not the 8 checked below.
  Ext()->LineControl = 0x03;  // 8N1
  Wire().Clear();
  const platform::Time100ns before = Now();
  EXPECT_EQ(SerialUSB_SetBaud(Ext(), GetParam().requested), STATUS_SUCCESS);
  // There is no Run() in between, so this time has to pass inside SerialUSB_SetBaud itself.
  EXPECT_GE(Now() - before, 50 * platform::kTick) << "the chip is given time to settle";
  EXPECT_EQ(Ext()->CurrentBaud, GetParam().current);
  EXPECT_EQ(Ext()->WmiCommData.BaudRate, GetParam().current);
  EXPECT_EQ(Ext()->BulkOutChunkLimit, GetParam().chunk);
  const auto sent = Wire().Find(0x21, 0x20);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(RateBytes(Chip().LineCoding()), Le(GetParam().word));
  EXPECT_EQ(Chip().LineCoding()[6], 8);
}

// A rate of 250000 is taken as 268800, and 10000000 on generation 3 comes down to 6000000. For
// 128000 generation 2 gets a coded word where generation 1 gets the plain number, and generation 1
// keeps the chunk limit of 256 at rates where generation 2 has 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaudRates,
    testing::Values(BaudCase{2, 115200, 115200, 115200, 4096}, BaudCase{2, 128000, 128000, 0x800004BB, 4096},
                    BaudCase{1, 128000, 128000, 128000, 256}, BaudCase{2, 250000, 268800, 0x80000459, 4096},
                    BaudCase{1, 250000, 268800, 268800, 256},
                    BaudCase{3, 10000000, 6000000, 0x80000040, 4096}, BaudCase{2, 9600, 9600, 9600, 256}));

// The call reports success although nothing was sent or recorded, so a caller at raised IRQL
// cannot learn from the status that the rate is still the 1200 of the start.
TEST_F(DriverTest, SetBaudAbovePassiveDoesNothing) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Wire().Clear();
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  EXPECT_EQ(SerialUSB_SetBaud(Ext(), 9600), STATUS_SUCCESS);
  KeLowerIrql(old_irql);
  Run();
  EXPECT_EQ(Ext()->CurrentBaud, 1200u);
  EXPECT_TRUE(Wire().ControlRequests().empty());
}

// CurrentBaud and the chunk limit are updated even if the chip refuses the line coding, so
// CurrentBaud is the rate last tried, not the rate last accepted.
TEST_F(DriverTest, FailedLineCodingStillRecordsTheRate) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Chip().AddFault(chipsim::Fault::Control(0x21, 0x20).Stall());
  EXPECT_FALSE(NT_SUCCESS(SerialUSB_SetBaud(Ext(), 19200)));
  EXPECT_EQ(Ext()->CurrentBaud, 19200u);
  EXPECT_EQ(Ext()->BulkOutChunkLimit, 256u);
}

// The registry text holds pairs of rate and word, the word as a signed decimal: -2147482528 is
// 0x80000000 plus 1120, that is 0x80000460. With the pair present 250000 is kept exactly, where
// the built-in rates would make it 268800. A later rate outside the table clears ExtBaudMatched
// again.
TEST_F(DriverTest, ExtendedRatesFromTheRegistry) {
  BootOptions options;
  options.chip.generation = 2;
  options.ext_baudrate = u"250000,-2147482528 3000000,-2147483520";
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  ASSERT_EQ(ExtBaudCount, 2);
  EXPECT_EQ(ExtBaudTable[0].RateWord, 0x80000460u);
  EXPECT_EQ(ExtBaudTable[1].Rate, 3000000u);
  EXPECT_EQ(SerialUSB_SetBaud(Ext(), 250000), STATUS_SUCCESS);
  EXPECT_TRUE(Ext()->ExtBaudMatched);
  EXPECT_EQ(Ext()->CurrentBaud, 250000u);
  EXPECT_EQ(Ext()->BulkOutChunkLimit, 4096u);
  EXPECT_EQ(RateBytes(Chip().LineCoding()), Le(0x80000460));
  EXPECT_EQ(SerialUSB_SetBaud(Ext(), 9600), STATUS_SUCCESS);
  EXPECT_FALSE(Ext()->ExtBaudMatched);
}

// Bad text does not fail the start; the table simply ends up with no entries.
TEST_F(DriverTest, MalformedExtendedRatesLeaveTheTableEmpty) {
  BootOptions options;
  options.ext_baudrate = u"250000,1 ";
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  EXPECT_EQ(ExtBaudCount, 0);
}

// A resume sends two line codings, the first with a rate of 0 and the second with the rate from
// before the sleep. CurrentBaud therefore has to come through the sleep and the first coding
// unchanged.
TEST_F(DriverTest, ResumeSetsTheTerminatingRowThenTheSavedRate) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  ASSERT_EQ(SerialUSB_SetBaud(Ext(), 57600), STATUS_SUCCESS);
  Wire().Clear();
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  const auto codings = Wire().Find(0x21, 0x20);
  ASSERT_EQ(codings.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(codings[0].data.begin(), codings[0].data.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(RateBytes(Chip().LineCoding()), Le(57600));
  EXPECT_EQ(Ext()->CurrentBaud, 57600u);
}

}  // namespace
}  // namespace vortcom_test
