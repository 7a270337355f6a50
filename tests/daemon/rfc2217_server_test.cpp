// The RFC 2217 server in-process, in front of a port on the real-time executor with the loopback
// plug: negotiation, every COM-PORT command answered with the value in effect, data both ways,
// modem lines, back-pressure, one client at a time, a client that vanishes.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "daemon/rfc2217_fixture.h"
#include "host/serial_port.h"
#include "vortcomd/rfc2217/com_port.h"

namespace rfc2217_test {
namespace {

using namespace vortcomd::rfc2217;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

TEST_F(Rfc2217Test, NegotiatesAndTellsTheModemLinesAtOnce) {
  Client client;
  Connect(client);
  EXPECT_TRUE(client.server_do(kOptionComPort));
  EXPECT_TRUE(client.server_will(kOptionComPort));
  EXPECT_TRUE(client.server_will(kOptionBinary));
  EXPECT_TRUE(client.server_do(kOptionBinary));
  ASSERT_TRUE(client.modem_state());
  // The driver raises DTR and RTS at open; the plug wires them to DSR, CD and CTS.
  EXPECT_EQ(*client.modem_state() & 0xF0, SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD);
}

TEST_F(Rfc2217Test, LineSettingsAnsweredWithTheValueInEffect) {
  Client client;
  Connect(client);
  for (uint32_t baud : {9600u, 115200u, 161280u, 3000000u}) {
    EXPECT_EQ(client.Ask(kSetBaudRate, BigEndian32(baud)), BigEndian32(baud)) << baud;
    // The chip runs at what its divisor gives, within a fraction of a percent.
    EXPECT_NEAR(hosted_->chip().line_settings().rate, baud, baud / 100.0);
  }
  // A rate the port does not have: the answer is the one it took, so the client sees the difference.
  EXPECT_EQ(client.Ask(kSetBaudRate, BigEndian32(31250)), BigEndian32(28800));
  EXPECT_EQ(hosted_->chip().line_settings().rate, 28800u);
  ASSERT_EQ(client.Ask(kSetBaudRate, BigEndian32(3000000)), BigEndian32(3000000));
  EXPECT_EQ(client.Ask(kSetBaudRate, BigEndian32(0)), BigEndian32(3000000)) << "a query";

  struct Case {
    uint8_t command, value, answer;
  };
  const Case cases[] = {
      {kSetDataSize, 7, 7},  {kSetDataSize, 0, 7},  {kSetDataSize, 9, 7},   // query; refused
      {kSetDataSize, 8, 8},  {kSetParity, 2, 2},    {kSetParity, 3, 3},     {kSetParity, 4, 4},
      {kSetParity, 5, 5},    {kSetParity, 0, 5},    {kSetParity, 9, 5},     {kSetParity, 1, 1},
      {kSetStopSize, 2, 2},  {kSetStopSize, 0, 2},  {kSetStopSize, 3, 2},   // 1.5 needs five bits
      {kSetStopSize, 1, 1},  {kSetDataSize, 5, 5},  {kSetStopSize, 3, 3},   {kSetStopSize, 2, 3},
      {kSetDataSize, 8, 5},  // five bits with 1.5 stop bits only
      {kSetStopSize, 1, 1},  {kSetDataSize, 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.AskByte(c.command, c.value), c.answer)
        << "command " << int(c.command) << " value " << int(c.value);
  }
  const chipsim::LineSettings chip = hosted_->chip().line_settings();
  EXPECT_EQ(chip.data_bits, 8);
  EXPECT_EQ(chip.parity, chipsim::Parity::kNone);
  EXPECT_EQ(chip.stop_bits, chipsim::StopBits::kOne);
}

TEST_F(Rfc2217Test, ControlAnsweredWithTheStateInEffect) {
  Client client;
  Connect(client);
  struct Case {
    uint8_t value, answer;
  };
  const Case cases[] = {
      {kOutboundHardware, kOutboundHardware}, {kQueryInboundFlow, kInboundHardware},
      {kQueryRts, kRtsOn},                    {kRtsOff, kRtsOn},  // RTS belongs to the handshake
      {kOutboundXonXoff, kOutboundXonXoff},   {kQueryInboundFlow, kInboundXonXoff},
      {kInboundNone, kInboundNone},           {kQueryOutboundFlow, kOutboundXonXoff},
      {kOutboundDsr, kOutboundXonXoff},       {kOutboundDcd, kOutboundXonXoff},  // not offered
      {kInboundDtr, kInboundDtr},             {kDtrOff, kDtrOn},  // DTR belongs to the handshake
      {kInboundHardware, kInboundHardware},   {kOutboundNone, kOutboundNone},
      {kQueryInboundFlow, kInboundNone},      {kDtrOff, kDtrOff},
      {kQueryDtr, kDtrOff},                   {kDtrOn, kDtrOn},
      {kRtsOff, kRtsOff},                     {kRtsOn, kRtsOn},
      {kQueryBreak, kBreakOff},               {kBreakOn, kBreakOn},
      {kQueryBreak, kBreakOn},                {kBreakOff, kBreakOff},
  };
  for (const Case& c : cases) EXPECT_EQ(client.AskByte(kSetControl, c.value), c.answer) << int(c.value);
}

TEST_F(Rfc2217Test, MasksPurgeAndSignatureAnswered) {
  Client client;
  Connect(client);
  EXPECT_EQ(client.AskByte(kSetModemStateMask, 0x30), 0x30);
  EXPECT_EQ(client.AskByte(kSetLineStateMask, 0x1E), 0x1E);
  EXPECT_EQ(client.AskByte(kSetLineStateMask, 0x01), 0x00) << "data ready is nothing this port reports";
  for (uint8_t purge : {kPurgeReceive, kPurgeTransmit, kPurgeBoth}) EXPECT_EQ(client.AskByte(kPurgeData, purge), purge);
  const auto signature = client.Ask(kSignature, {});
  ASSERT_TRUE(signature);
  const std::string text(signature->begin(), signature->end());
  EXPECT_NE(text.find("vortcomd"), std::string::npos) << text;
  EXPECT_NE(text.find(hosted_->name()), std::string::npos) << text;
}

TEST_F(Rfc2217Test, MalformedCommandsAreDroppedAndTheSessionGoesOn) {
  Client client;
  Connect(client);
  client.SendRaw({kIac, kSb, kOptionComPort, 1, 0, 0, kIac, kSe});            // baud rate too short
  client.SendRaw({kIac, kSb, kOptionComPort, 42, 1, kIac, kSe});              // unknown command
  client.SendRaw({kIac, kSb, kOptionComPort, 2, 8, kIac, kWill, kOptionEcho}); // unterminated
  client.SendRaw({kIac, kSb, 99, 1, 2, 3, kIac, kSe});                        // another option
  EXPECT_EQ(client.Ask(kSetBaudRate, BigEndian32(57600)), BigEndian32(57600));
  client.SendData({'o', 'k'});
  EXPECT_EQ(client.TakeData(2), (std::vector<uint8_t>{'o', 'k'}));
}

TEST_F(Rfc2217Test, DataBothWaysThroughThePlugWithIacDoubled) {
  Client client;
  Connect(client);
  ASSERT_EQ(client.Ask(kSetBaudRate, BigEndian32(115200)), BigEndian32(115200));
  ASSERT_EQ(client.AskByte(kSetDataSize, 8), 8);
  ASSERT_EQ(client.AskByte(kSetParity, 1), 1);
  std::vector<uint8_t> data;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<uint8_t>(b));
  data.insert(data.end(), 64, 0xFF);
  client.SendData(data);
  const std::vector<uint8_t> got = client.TakeData(data.size());
  ASSERT_EQ(got.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(got[i], data[i]) << "at " << i;
}

TEST_F(Rfc2217Test, ModemLineChangesArePushed) {
  Client client;
  Connect(client);
  const int before = client.modem_notifications();
  ASSERT_EQ(client.AskByte(kSetControl, kDtrOff), kDtrOff);
  ASSERT_TRUE(client.WaitFor([&] { return (*client.modem_state() & SERIAL_MSR_DSR) == 0; }));
  EXPECT_GT(client.modem_notifications(), before);
  EXPECT_EQ(*client.modem_state() & 0xF0, SERIAL_MSR_CTS);
  ASSERT_EQ(client.AskByte(kSetControl, kRtsOff), kRtsOff);
  ASSERT_TRUE(client.WaitFor([&] { return (*client.modem_state() & SERIAL_MSR_CTS) == 0; }));
  EXPECT_NE(*client.modem_state() & SERIAL_MSR_DCTS, 0);
  // Under a mask without CTS a CTS change is not told.
  ASSERT_EQ(client.AskByte(kSetModemStateMask, SERIAL_MSR_DSR | SERIAL_MSR_DDSR), SERIAL_MSR_DSR | SERIAL_MSR_DDSR);
  const int masked = client.modem_notifications();
  ASSERT_EQ(client.AskByte(kSetControl, kRtsOn), kRtsOn);
  ASSERT_EQ(client.AskByte(kSetControl, kDtrOn), kDtrOn);
  ASSERT_TRUE(client.WaitFor([&] { return client.modem_notifications() > masked; }));
  EXPECT_EQ(*client.modem_state(), SERIAL_MSR_DSR | SERIAL_MSR_DDSR);
}

TEST_F(Rfc2217Test, BreakIsToldAsLineStateUnderTheMask) {
  Client client;
  Connect(client);
  ASSERT_EQ(client.AskByte(kSetDataSize, 8), 8);
  ASSERT_EQ(client.AskByte(kSetLineStateMask, kLineErrors), kLineErrors);
  client.com_port().clear();
  ASSERT_EQ(client.AskByte(kSetControl, kBreakOn), kBreakOn);
  ASSERT_EQ(client.AskByte(kSetControl, kBreakOff), kBreakOff);
  bool told = false;
  ASSERT_TRUE(client.WaitFor([&] {
    for (const auto& item : client.com_port())
      if (item.size() == 2 && item[0] == kServerOffset + kNotifyLineState) told = (item[1] & kLineBreak) != 0;
    return told;
  })) << "the plug gives the break back; data " << testing::PrintToString(client.data());
  // Data still passes, an escape-coloured byte included.
  client.SendData({0xFE, 0x00, 0xFD, 'x'});
  std::vector<uint8_t> got;
  ASSERT_TRUE(client.WaitFor([&] {
    got = client.data();
    return got.size() >= 4 && std::vector<uint8_t>(got.end() - 4, got.end()) == std::vector<uint8_t>{0xFE, 0x00, 0xFD, 'x'};
  })) << got.size();
}

TEST_F(Rfc2217Test, SuspendHoldsDataUntilResume) {
  Client client;
  Connect(client);
  client.SendCommand(kFlowControlSuspend, {});
  EXPECT_EQ(client.Ask(kSetBaudRate, BigEndian32(115200)), BigEndian32(115200));
  client.SendData({'a', 'b', 'c'});
  EXPECT_FALSE(client.WaitFor([&] { return !client.data().empty(); }, Client::Ms(300)));
  client.SendCommand(kFlowControlResume, {});
  EXPECT_EQ(client.TakeData(3), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(Rfc2217Test, SecondClientIsRefusedWithALine) {
  Client first;
  Connect(first);
  Client second;
  ASSERT_TRUE(second.Connect(server_->port()));
  ASSERT_TRUE(second.WaitClosed());
  const std::string line(second.data().begin(), second.data().end());
  EXPECT_EQ(line, "vortcomd: " + hosted_->name() + " is in use by another client\r\n");
  // The first goes on.
  first.SendData({'1'});
  EXPECT_EQ(first.TakeData(1), (std::vector<uint8_t>{'1'}));
}

TEST_F(Rfc2217Test, PortIsHeldOnlyWhileAClientIsConnected) {
  host::SerialPort direct;
  {
    Client client;
    Connect(client);
    EXPECT_EQ(OpenPortDirectly(&direct), STATUS_ACCESS_DENIED);
  }
  // Gone: the port is free again, and a program holding it makes the server refuse clients.
  Client probe;
  ASSERT_TRUE(probe.WaitFor([&] { return OpenPortDirectly(&direct) == STATUS_SUCCESS; }));
  Client refused;
  ASSERT_TRUE(refused.Connect(server_->port()));
  ASSERT_TRUE(refused.WaitClosed());
  EXPECT_NE(std::string(refused.data().begin(), refused.data().end()).find("in use by another program"),
            std::string::npos);
  EXPECT_EQ(direct.Close(), STATUS_SUCCESS);
  Client next;
  Connect(next);
}

// A client that goes away in the middle of a transfer (its connection reset, as a killed
// program's is while data is coming in) loses the port, not the server: the handle is closed
// with its pending requests, and the next client connects at once.
TEST_F(Rfc2217Test, ClientVanishingMidTransferLosesOnlyThePort) {
  for (int round = 0; round < 3; ++round) {
    Client client;
    Connect(client);
    ASSERT_EQ(client.Ask(kSetBaudRate, BigEndian32(921600)), BigEndian32(921600));
    ASSERT_EQ(client.AskByte(kSetControl, kOutboundHardware), kOutboundHardware);
    client.SendData(Pattern(100000, round));
    client.TakeData(1000);
    client.Abort();
  }
  Client last;
  Connect(last);
  EXPECT_EQ(last.Ask(kSetBaudRate, BigEndian32(0)).has_value(), true);
  // What the chip still had on its way out when the last one went may come back first.
  const std::vector<uint8_t> marker = {'e', 'n', 'd'};
  last.SendData(marker);
  EXPECT_TRUE(last.WaitFor([&] {
    const std::vector<uint8_t>& got = last.data();
    return got.size() >= marker.size() && std::equal(marker.begin(), marker.end(), got.end() - 3);
  }));
}

// A client that does not read holds the port back instead of losing bytes: the server stops
// reading the port, the driver's RTS handshake holds the chip, the chip's own flow control holds
// its transmitter (the plug gives RTS back as CTS), the port stops taking writes and the server
// stops reading the socket.  Once the client reads, everything arrives in order.
TEST_F(Rfc2217Test, SlowClientBackPressuresThePortAndLosesNothing) {
  // A chip receive FIFO that the plug's reaction time to RTS (thread scheduling on a loaded
  // machine) cannot overrun: the simulated line, not the server, would lose those.
  StopServer();
  chipsim::ChipConfig chip;
  chip.rx_fifo_size = 1 << 16;
  StartServer(chip);
  Client client;
  client.LimitReceiveBuffer(8 * 1024);  // so that the client's side fills soon
  Connect(client);
  ASSERT_EQ(client.Ask(kSetBaudRate, BigEndian32(921600)), BigEndian32(921600));
  ASSERT_EQ(client.AskByte(kSetDataSize, 8), 8);
  ASSERT_EQ(client.AskByte(kSetParity, 1), 1);
  ASSERT_EQ(client.AskByte(kSetControl, kOutboundHardware), kOutboundHardware);
  const std::vector<uint8_t> data = Pattern(512 * 1024, 7);
  std::thread sender([&] { client.SendData(data); });
  // The client reads nothing until every buffer on the way has filled and the line has come to a
  // hold (on a loaded machine that takes longer than the line alone would need).
  const auto sent = [&] { return hosted_->chip().counters().tx_bytes; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = false;
  for (uint64_t last = sent(); !held && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t now = sent();
    held = now == last;
    last = now;
  }
  EXPECT_TRUE(held) << "the line never came to a hold";
  const uint64_t sent_before = sent();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const uint64_t sent_after = sent();
  const std::vector<uint8_t> got = client.TakeData(data.size(), Client::Ms(60000));
  sender.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // Unheld, the line would have carried some 90 KB in that second.
  EXPECT_LT(sent_after - sent_before, 8 * 1024u) << "the line was held while the client did not read";
  EXPECT_LT(sent_after, data.size());
  EXPECT_EQ(hosted_->chip().counters().rx_lost, 0u);
}

}  // namespace
}  // namespace rfc2217_test
