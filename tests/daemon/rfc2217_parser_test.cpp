// The Telnet decoder, the option negotiation and the COM-PORT option's pure parts, by tables.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "vortcomd/rfc2217/com_port.h"
#include "vortcomd/rfc2217/telnet.h"

namespace vortcomd::rfc2217 {
namespace {

std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Writes what the decoder reports as one line of text; adjacent data runs are merged, so a
// stream gives the same trace however it was split.
class Trace : public TelnetSink {
 public:
  void OnData(std::span<const uint8_t> data) override {
    // A run that continues the last item is appended without a new prefix: 61 followed by ff62
    // gives data:61ff62, the same as one call with all three bytes.
    if (!items_.empty() && items_.back().rfind("data:", 0) == 0) {
      items_.back() += Hex(data);
    } else {
      items_.push_back("data:" + Hex(data));
    }
  }
  void OnNegotiation(uint8_t verb, uint8_t option) override { items_.push_back(NegotiationText(verb, option)); }
  void OnSubnegotiation(uint8_t option, std::span<const uint8_t> payload) override {
    items_.push_back("sb:" + std::to_string(option) + ":" + Hex(payload));
  }
  void OnCommand(uint8_t command) override { items_.push_back("cmd:" + std::to_string(command)); }
  void OnMalformed(std::string_view) override { items_.push_back("bad"); }
  std::string Text() const {
    std::string out;
    for (const std::string& item : items_) out += (out.empty() ? "" : " ") + item;
    return out;
  }

 private:
  std::vector<std::string> items_;
};

struct DecodeCase {
  const char* name;
  // Each chunk is one Feed call, so the chunk borders are the places where the decoder must
  // remember its state.
  std::vector<std::string> chunks;
  // Whether the peer sends in BINARY mode: if true, CR NUL passes as two bytes; if false, the NUL
  // after a CR is removed.
  bool binary;
  const char* trace;
};

// Held as std::string so that + joins them, and kept apart from the text after them because a hex
// escape swallows the hex digits that follow: \xf1b in a literal would be one escape, not two
// bytes.
const std::string IAC = "\xff";
const std::string SB = "\xfa";
const std::string SE = "\xf0";
const std::string WILL = "\xfb";
const std::string DO = "\xfd";
const std::string COM = ",";  // 44

// In the baud rate row the payload after option 44 is command 1, then 0x00002580 in big-endian
// order, which is 9600. NUL bytes are given with an explicit length, because a plain literal would
// end at the first one. A broken-off subnegotiation gives bad, and decoding goes on with what
// broke it: IAC WILL COM inside one yields bad and then the negotiation.
const DecodeCase kDecodeCases[] = {
    {"plain data", {"abc"}, true, "data:616263"},
    {"doubled IAC is one 0xFF", {"a" + IAC + IAC + "b"}, true, "data:61ff62"},
    {"doubled IAC split at the buffer edge", {"a" + IAC, IAC + "b"}, true, "data:61ff62"},
    {"IAC alone at the end of a buffer", {"a" + IAC, WILL + COM}, true, "data:61 WILL COM-PORT"},
    {"negotiations", {IAC + WILL + COM + IAC + DO + "\x03"}, true, "WILL COM-PORT DO SGA"},
    {"negotiation split after the verb", {IAC + DO, std::string(1, '\0')}, true, "DO BINARY"},
    {"baud rate subnegotiation", {IAC + SB + COM + "\x01" + std::string("\x00\x00\x25\x80", 4) + IAC + SE}, true,
     "sb:44:0100002580"},
    {"subnegotiation split in every part", {IAC, SB, COM, std::string("\x01\x00", 2), std::string("\x00\x25", 2), "\x80" + IAC, SE},
     true, "sb:44:0100002580"},
    {"IAC doubled inside a subnegotiation", {IAC + SB + COM + std::string("\x01\x00\x00", 3) + IAC + IAC + IAC + SE}, true,
     "sb:44:010000ff"},
    {"doubled IAC inside split at the buffer edge", {IAC + SB + COM + "\x01" + IAC, IAC + IAC + SE}, true,
     "sb:44:01ff"},
    {"data around a subnegotiation", {"x" + IAC + SB + COM + "\x0b\xff\xff" + IAC + SE + "y"}, true,
     "data:78 sb:44:0bff data:79"},
    {"IAC command inside a subnegotiation ends it", {IAC + SB + COM + "\x01\x02" + IAC + WILL + COM + "z"}, true,
     "bad WILL COM-PORT data:7a"},
    {"new subnegotiation inside one", {IAC + SB + COM + "\x02" + IAC + SB + COM + "\x03\x01" + IAC + SE}, true,
     "bad sb:44:0301"},
    {"stray SE", {IAC + SE + "a"}, true, "bad data:61"},
    {"subnegotiation without an option", {IAC + SB + IAC + IAC + "q"}, true, "bad data:ff71"},
    {"other commands are taken", {"a" + IAC + "\xf1" + "b" + IAC + "\xf6"}, true, "data:61 cmd:241 data:62 cmd:246"},
    {"CR NUL from a peer not in BINARY mode", {"a\r" + std::string(1, '\0') + "b"}, false, "data:610d62"},
    {"CR NUL split at the buffer edge", {"a\r", std::string(1, '\0') + "b"}, false, "data:610d62"},
    {"CR LF kept", {"\r\n\r\r" + std::string(1, '\0')}, false, "data:0d0a0d0d"},
    {"CR IAC IAC", {"\r" + IAC + IAC}, false, "data:0dff"},
    {"CR NUL kept in BINARY mode", {"\r" + std::string(1, '\0')}, true, "data:0d00"},
};

class DecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, AsChunked) {
  const DecodeCase& c = GetParam();
  TelnetDecoder decoder;
  decoder.set_peer_binary(c.binary);
  Trace trace;
  // One decoder takes all the chunks; a fresh one per chunk would lose a pending IAC, a CR or half
  // a subnegotiation.
  for (const std::string& chunk : c.chunks) decoder.Feed(B(chunk), trace);
  EXPECT_EQ(trace.Text(), c.trace);
}

// The same stream cut at every point, and fed one byte at a time, gives the same trace.
TEST_P(DecodeTable, SplitAnywhere) {
  const DecodeCase& c = GetParam();
  std::string whole;
  for (const std::string& chunk : c.chunks) whole += chunk;
  const std::vector<uint8_t> bytes = B(whole);
  // Both ends are included, so an empty first or second Feed must leave the state alone. Three
  // bytes give four cuts, 0 to 3.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    TelnetDecoder decoder;
    decoder.set_peer_binary(c.binary);
    Trace trace;
    decoder.Feed(std::span(bytes).first(cut), trace);
    decoder.Feed(std::span(bytes).subspan(cut), trace);
    EXPECT_EQ(trace.Text(), c.trace) << "cut at " << cut;
  }
  TelnetDecoder decoder;
  decoder.set_peer_binary(c.binary);
  Trace trace;
  for (uint8_t byte : bytes) decoder.Feed(std::span(&byte, 1), trace);
  EXPECT_EQ(trace.Text(), c.trace) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTable, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           // Test names may hold only letters, digits and underscores, so "doubled
                           // IAC is one 0xFF" becomes doubled_IAC_is_one_0xFF. Two rows must not
                           // end up with the same name.
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(TelnetDecoder, TooLongSubnegotiationIsDroppedUpToItsEnd) {
  TelnetDecoder decoder;
  Trace trace;
  // Ten bytes over the limit, with the end not yet sent. The overflow is reported once, although
  // more of the same subnegotiation follows.
  decoder.Feed(B(IAC + SB + COM + std::string(kMaxSubnegotiation + 10, 'x')), trace);
  // The doubled IAC is still an escaped byte here and must not end the skipped part; the xx after
  // it is dropped as well. IAC SE ends it, and ok (6f6b) is data again.
  decoder.Feed(B(IAC + IAC + "xx" + IAC + SE + "ok"), trace);
  EXPECT_EQ(trace.Text(), "bad data:6f6b");
}

TEST(TelnetDecoder, LongestSubnegotiationIsTaken) {
  TelnetDecoder decoder;
  Trace trace;
  // Exactly kMaxSubnegotiation bytes after the option byte must still pass whole, so the limit is
  // inclusive and the option does not use up any of it.
  decoder.Feed(B(IAC + SB + COM + std::string(kMaxSubnegotiation, 'x') + IAC + SE), trace);
  EXPECT_EQ(trace.Text(), "sb:44:" + Hex(B(std::string(kMaxSubnegotiation, 'x'))));
}

// Negotiation: every request is answered once, agreements are not answered again.
struct NegotiationCase {
  const char* name;
  std::vector<std::pair<uint8_t, uint8_t>> received;
  std::vector<uint8_t> answer;
  // State after the last request: local_com is what this side does after a DO, remote_com what the
  // peer does after a WILL.
  bool local_com, remote_com;
};

const NegotiationCase kNegotiationCases[] = {
    {"client WILL COM-PORT gets DO", {{kWill, 44}}, {kIac, kDo, 44}, false, true},
    {"client DO COM-PORT gets WILL", {{kDo, 44}}, {kIac, kWill, 44}, true, false},
    {"repeated WILL answered once", {{kWill, 44}, {kWill, 44}}, {kIac, kDo, 44}, false, true},
    {"unknown option refused both ways", {{kWill, 99}, {kDo, 99}}, {kIac, kDont, 99, kIac, kWont, 99}, false, false},
    {"client ECHO refused, DO ECHO agreed", {{kWill, 1}, {kDo, 1}}, {kIac, kDont, 1, kIac, kWill, 1}, false, false},
    {"WONT after agreement answered DONT", {{kWill, 44}, {kWont, 44}}, {kIac, kDo, 44, kIac, kDont, 44}, false, false},
    {"WONT for an option never on: silence", {{kWont, 44}, {kDont, 44}}, {}, false, false},
};

class NegotiationTable : public testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTable, Answers) {
  const NegotiationCase& c = GetParam();
  // The first list holds what this side may do, the second what the peer may do. ECHO is in the
  // first only, which is why WILL 1 is refused with DONT while DO 1 is agreed with WILL.
  TelnetOptions options({kOptionBinary, kOptionEcho, kOptionSuppressGoAhead, kOptionComPort},
                        {kOptionBinary, kOptionSuppressGoAhead, kOptionComPort});
  std::vector<uint8_t> out;
  for (auto [verb, option] : c.received) options.Receive(verb, option, &out);
  EXPECT_EQ(Hex(out), Hex(c.answer));
  EXPECT_EQ(options.LocalEnabled(kOptionComPort), c.local_com);
  EXPECT_EQ(options.RemoteEnabled(kOptionComPort), c.remote_com);
}

INSTANTIATE_TEST_SUITE_P(Cases, NegotiationTable, testing::ValuesIn(kNegotiationCases));

TEST(TelnetOptions, OwnRequestAcknowledgedWithoutAnswer) {
  TelnetOptions options({kOptionBinary}, {kOptionBinary, kOptionComPort});
  std::vector<uint8_t> out;
  // Ask puts out DO and Offer puts out WILL. The open request is remembered, so the peer's
  // agreement below counts as the reply and is not answered; answering agreements could keep two
  // sides replying to each other without end.
  options.Ask(kOptionComPort, &out);
  options.Offer(kOptionBinary, &out);
  options.Offer(kOptionBinary, &out);  // asked already: nothing more
  EXPECT_EQ(Hex(out), Hex(std::vector<uint8_t>{kIac, kDo, 44, kIac, kWill, 0}));
  out.clear();
  options.Receive(kWill, kOptionComPort, &out);
  options.Receive(kDo, kOptionBinary, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(options.RemoteEnabled(kOptionComPort));
  EXPECT_TRUE(options.LocalEnabled(kOptionBinary));
  // A refusal of our request: off, no answer.
  TelnetOptions refused({}, {kOptionSuppressGoAhead});
  refused.Ask(kOptionSuppressGoAhead, &out);
  out.clear();
  refused.Receive(kWont, kOptionSuppressGoAhead, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(refused.RemoteEnabled(kOptionSuppressGoAhead));
}

TEST(TelnetEncode, IacDoubledInDataAndSubnegotiations) {
  std::vector<uint8_t> out;
  AppendEscaped(std::vector<uint8_t>{0x01, 0xff, 0xff, 0x02}, &out);
  EXPECT_EQ(Hex(out), "01ffffffff02");
  out.clear();
  // The answer to command 1 carries 0x65, which is 101. The value 00 ff 00 ff goes out as 00 ff ff
  // 00 ff ff, between ff fa 2c 65 and the closing ff f0.
  AppendComPortAnswer(kSetBaudRate, BigEndian32(0x00ff00ff), &out);
  EXPECT_EQ(Hex(out), "fffa2c6500ffff00ffffff" "f0");
}

struct RequestCase {
  const char* name;
  std::vector<uint8_t> payload;
  bool ok;
};

// The length depends on the command: four value bytes for the baud rate, one for data size,
// parity, stop size, control, masks and purge, none for suspend and resume, and a free length for
// the signature. 101 is refused because it is the number a server uses to answer command 1.
const RequestCase kRequestCases[] = {
    {"baud rate", {1, 0, 0, 0x25, 0x80}, true},
    {"baud rate short", {1, 0, 0, 0x25}, false},
    {"data size", {2, 8}, true},
    {"data size without value", {2}, false},
    {"parity too long", {3, 1, 1}, false},
    {"stop size", {4, 1}, true},
    {"control", {5, 8}, true},
    {"line-state notification as a question", {6}, true},
    {"modem-state notification as a question", {7}, true},
    {"suspend", {8}, true},
    {"resume with a value", {9, 1}, false},
    {"line-state mask", {10, 0x1e}, true},
    {"modem-state mask", {11, 0xff}, true},
    {"purge", {12, 3}, true},
    {"signature query", {0}, true},
    {"signature text", {0, 'h', 'i'}, true},
    {"unknown command", {13, 0}, false},
    {"a server's answer from a client", {101, 0, 0, 0, 0}, false},
    {"no command", {}, false},
};

class RequestTable : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestTable, Checked) {
  const RequestCase& c = GetParam();
  std::string why;
  const auto request = ParseComPortRequest(c.payload, &why);
  EXPECT_EQ(request.has_value(), c.ok) << why;
  if (request) {
    // The command byte is split off, so value is one byte shorter than the payload and may be
    // empty.
    EXPECT_EQ(request->command, c.payload[0]);
    EXPECT_EQ(request->value.size(), c.payload.size() - 1);
  } else {
    EXPECT_FALSE(why.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestTable, testing::ValuesIn(kRequestCases));

TEST(ComPortValues, ParityAndStopBitsBothWays) {
  const std::pair<uint8_t, UCHAR> parity[] = {
      {1, NO_PARITY}, {2, ODD_PARITY}, {3, EVEN_PARITY}, {4, MARK_PARITY}, {5, SPACE_PARITY}};
  for (auto [rfc, port] : parity) {
    EXPECT_EQ(PortParity(rfc), port);
    EXPECT_EQ(RfcParity(port), rfc);
  }
  // In RFC 2217 a 0 asks for the current setting and is no parity itself, so it has no port value.
  EXPECT_FALSE(PortParity(0));
  EXPECT_FALSE(PortParity(6));
  // The RFC numbers two stop bits as 2 and one and a half as 3, while the port's constants order
  // them the other way round, so subtracting one, which works for parity, would be wrong here.
  const std::pair<uint8_t, UCHAR> stop[] = {{1, STOP_BIT_1}, {2, STOP_BITS_2}, {3, STOP_BITS_1_5}};
  for (auto [rfc, port] : stop) {
    EXPECT_EQ(PortStopBits(rfc), port);
    EXPECT_EQ(RfcStopBits(port), rfc);
  }
  EXPECT_FALSE(PortStopBits(4));
  EXPECT_EQ(ReadBigEndian32(BigEndian32(3000000)), 3000000u);
}

struct FlowCase {
  uint8_t value;
  SERIAL_HANDFLOW before;
  // The state of the two lines at the moment of the change. When a line's handshake is given up,
  // this decides whether its CONTROL bit is set.
  bool dtr_on, rts_on;
  bool taken;
  ULONG control, replace;  // after
  uint8_t outbound, inbound;
};

constexpr ULONG kRtsHs = SERIAL_RTS_HANDSHAKE;
// Outbound none, XON/XOFF and hardware settle both directions; the inbound values replace the
// inbound side. In the third row DTR is off and RTS on, so losing both handshakes leaves 0 for DTR
// and SERIAL_RTS_CONTROL for RTS. In the fourth SERIAL_AUTO_TRANSMIT stays, as it belongs to the
// outbound side. DSR and DCD flow are not taken, and the handflow stays as it was.
const FlowCase kFlowCases[] = {
    {kOutboundHardware, {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0}, true, true, true,
     SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, kRtsHs, kOutboundHardware, kInboundHardware},
    {kOutboundXonXoff, {SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, kRtsHs, 0, 0}, true, false, true,
     SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, kOutboundXonXoff, kInboundXonXoff},
    {kOutboundNone, {SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE, kRtsHs | SERIAL_AUTO_TRANSMIT, 0, 0}, false, true,
     true, 0, SERIAL_RTS_CONTROL, kOutboundNone, kInboundNone},
    {kInboundHardware, {SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 0, 0}, true, true, true,
     SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT | kRtsHs, kOutboundXonXoff, kInboundHardware},
    {kInboundDtr, {SERIAL_DTR_CONTROL, kRtsHs, 0, 0}, true, false, true, SERIAL_DTR_HANDSHAKE, 0, kOutboundNone,
     kInboundDtr},
    {kInboundNone, {SERIAL_CTS_HANDSHAKE | SERIAL_DTR_HANDSHAKE, kRtsHs, 0, 0}, true, true, true,
     SERIAL_CTS_HANDSHAKE | SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, kOutboundHardware, kInboundNone},
    {kOutboundDsr, {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0}, true, true, false, SERIAL_DTR_CONTROL,
     SERIAL_RTS_CONTROL, kOutboundNone, kInboundNone},
    {kOutboundDcd, {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0}, true, true, false, SERIAL_DTR_CONTROL,
     SERIAL_RTS_CONTROL, kOutboundNone, kInboundNone},
};

class FlowTable : public testing::TestWithParam<FlowCase> {};

TEST_P(FlowTable, Applied) {
  const FlowCase& c = GetParam();
  SERIAL_HANDFLOW handflow = c.before;
  EXPECT_EQ(ApplyFlowControl(c.value, c.dtr_on, c.rts_on, &handflow), c.taken);
  EXPECT_EQ(handflow.ControlHandShake, c.control);
  EXPECT_EQ(handflow.FlowReplace, c.replace);
  EXPECT_EQ(OutboundFlowOf(handflow), c.outbound);
  EXPECT_EQ(InboundFlowOf(handflow), c.inbound);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowTable, testing::ValuesIn(kFlowCases));

TEST(ComPortValues, ModemStateChangeBits) {
  EXPECT_EQ(ModemState(0x00, 0x00), 0x00);
  // The high four bits are the lines now, the low four the changes: 0xB0 has CTS 0x10, DSR 0x20
  // and CD 0x80, and with their change bits the result is 0xBB.
  EXPECT_EQ(ModemState(0x00, 0xB0), 0xB0 | 0x01 | 0x02 | 0x08);  // CTS, DSR, CD rise
  EXPECT_EQ(ModemState(0xB0, 0x00), 0x01 | 0x02 | 0x08);          // and fall
  EXPECT_EQ(ModemState(0x00, 0x40), 0x40);                        // RI rising: no trailing edge
  EXPECT_EQ(ModemState(0x40, 0x00), 0x04);                        // RI falling
  EXPECT_EQ(ModemState(0x30, 0x30), 0x30);
}

struct InsertionCase {
  const char* name;
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<uint8_t> data;
  std::vector<uint8_t> lines;
};

constexpr uint8_t E = 0xFE;  // the escape character
// After the escape, 0 means the escape character as data, 1 brings a line status and then a data
// byte, 2 a line status alone, and 3 a modem status that is thrown away. 7 is no record, so both
// bytes come out as data. In E E 2 2 the first escape becomes data and the second is looked at
// afresh, starting a record with status 2.
const InsertionCase kInsertionCases[] = {
    {"plain", {{1, 2, 3}}, {1, 2, 3}, {}},
    {"escaped escape", {{1, E, 0, 2}}, {1, E, 2}, {}},
    {"escaped escape split", {{1, E}, {0, 2}}, {1, E, 2}, {}},
    {"line status without data", {{1, E, 2, 0x10, 3}}, {1, 3}, {0x10}},
    {"line status without data split", {{E}, {2}, {0x08}}, {}, {0x08}},
    {"line status with data", {{E, 1, 0x04, 0x41}}, {0x41}, {0x04}},
    {"modem status dropped", {{E, 3, 0xB0, 9}}, {9}, {}},
    {"unknown record is data", {{E, 7}}, {E, 7}, {}},
    {"unknown record then a record", {{E, E, 2, 2}}, {E}, {2}},
};

class InsertionTable : public testing::TestWithParam<InsertionCase> {};

TEST_P(InsertionTable, Read) {
  const InsertionCase& c = GetParam();
  // One reader for all chunks: a record cut after the escape or after its type must be finished by
  // a later Feed.
  StatusInsertionReader reader(E);
  std::vector<uint8_t> data, lines;
  for (const auto& chunk : c.chunks) reader.Feed(chunk, &data, &lines);
  EXPECT_EQ(Hex(data), Hex(c.data));
  EXPECT_EQ(Hex(lines), Hex(c.lines));
}

INSTANTIATE_TEST_SUITE_P(Cases, InsertionTable, testing::ValuesIn(kInsertionCases));

}  // namespace
}  // namespace vortcomd::rfc2217
