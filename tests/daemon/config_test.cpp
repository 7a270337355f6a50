// The configuration file: what good files give, and what bad files say (line and key named).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "daemon/child_process.h"
#include "vortcomd/config.h"

namespace daemon_test {
namespace {

using vortcomd::DaemonConfig;
using vortcomd::FarEndConfig;
using vortcomd::ParseConfig;

// Checks ParseConfig on texts held in memory and LoadConfigFile on files in a temporary directory.
// Two tables drive parameterised tests: an accepted text carries a callback that inspects the
// resulting DaemonConfig, and a rejected text carries a fragment that the error has to contain.
// Each row becomes a test of its own, named after the row. Texts without a [[port]] table are
// expected to end up with a single port, as the built-in default does.
TEST(Config, NoFileIsOnePortCom3WithALoopbackPlug) {
  const DaemonConfig config = DaemonConfig::Default();
  ASSERT_EQ(config.ports.size(), 1u);
  EXPECT_EQ(config.ports[0].port_name, "COM3");
  EXPECT_EQ(config.ports[0].chip.generation, 2);
  EXPECT_EQ(config.ports[0].far_end.kind, FarEndConfig::Kind::kLoopback);
  EXPECT_TRUE(config.control_enabled && config.pty_enabled && config.rfc2217_enabled);
  EXPECT_EQ(config.rfc2217_address, "127.0.0.1");
}

struct GoodCase {
  const char* name;
  const char* text;
  // Called as the last step of the test body, so an ASSERT that fails inside it only leaves the
  // callback and there is nothing after it to skip.
  std::function<void(const DaemonConfig&)> check;
};

class ConfigGood : public testing::TestWithParam<GoodCase> {};

TEST_P(ConfigGood, Parses) {
  DaemonConfig config;
  std::string error;
  // ASSERT rather than EXPECT: a refused text must not go on to check(), which would index into
  // ports that were never parsed.
  ASSERT_TRUE(ParseConfig(GetParam().text, "good.toml", &config, &error)) << error;
  GetParam().check(config);
}

const GoodCase kGood[] = {
    {"Empty", "", [](const DaemonConfig& c) {
       // The size is asserted before ports[0] is touched, because indexing an empty vector is
       // undefined; the other rows that look into a port keep the same order.
       ASSERT_EQ(c.ports.size(), 1u);
       EXPECT_EQ(c.ports[0].port_name, "COM3");
     }},
    {"TopLevel",
     "log_level = \"debug\"\n[driver]\nExtBaudrate = \"250000,500000\"\n[control]\nenabled = false\npath = \"/x/c\"\n"
     "[rfc2217]\naddress = \"0.0.0.0\"\nbase_port = 0\nenabled = false\n[pty]\nenabled = false\ndir = \"/x\"\n",
     [](const DaemonConfig& c) {
       EXPECT_EQ(c.log_level, vortcomd::LogLevel::kDebug);
       EXPECT_EQ(c.ext_baudrate, "250000,500000");
       EXPECT_FALSE(c.control_enabled);
       EXPECT_EQ(c.control_path, "/x/c");
       EXPECT_EQ(c.rfc2217_address, "0.0.0.0");
       // Zero is a valid base port and has to come through as zero, not be taken for a missing
       // value.
       EXPECT_EQ(c.rfc2217_base_port, 0);
       EXPECT_FALSE(c.rfc2217_enabled);
       EXPECT_FALSE(c.pty_enabled);
       EXPECT_EQ(c.pty_dir, "/x");
       EXPECT_EQ(c.ports.size(), 1u);  // no [[port]]: the default port
     }},
    {"RegistryValuesAndChip",
     "[[port]]\nPortName = \"COM5\"\nRxFIFO = 14\nTxFIFO = 16\nClockRate = 1843200\nSerialSkipExternalNaming = 1\n"
     "rfc2217_port = 7105\n[port.chip]\ngeneration = 3\nvendor_id = 0x1209\nproduct_id = 0x7C02\nunpaced = true\n"
     "eeprom_hex = \"09 12 01:7c,FF\"\n",
     [](const DaemonConfig& c) {
       ASSERT_EQ(c.ports.size(), 1u);
       const vortcomd::PortConfig& p = c.ports[0];
       EXPECT_EQ(p.port_name, "COM5");
       EXPECT_EQ(p.rx_fifo, 14u);
       EXPECT_EQ(p.tx_fifo, 16u);
       EXPECT_EQ(p.clock_rate, 1843200u);
       EXPECT_EQ(p.skip_external_naming, 1u);
       EXPECT_EQ(p.rfc2217_port, 7105);
       EXPECT_EQ(p.chip.generation, 3);
       EXPECT_EQ(p.chip.product_id, 0x7C02);
       EXPECT_TRUE(p.chip.unpaced);
       // The text "09 12 01:7c,FF" mixes spaces, a colon and a comma as separators and both letter
       // cases, and still has to give exactly these five bytes.
       EXPECT_EQ(p.chip.eeprom_image, (std::vector<uint8_t>{0x09, 0x12, 0x01, 0x7C, 0xFF}));
     }},
    {"TwoPortsAndFarEnds",
     "[[port]]\nPortName = \"COM3\"\n[port.far_end]\nkind = \"tcp\"\nlisten = \"127.0.0.1:0\"\n"
     "[[port]]\nPortName = \"COM4\"\n[port.far_end]\nkind = \"tcp\"\nconnect = \"127.0.0.1:7001\"\n"
     "[[port]]\n[port.far_end]\nkind = \"pty\"\n[[port]]\n[port.far_end]\nkind = \"none\"\n",
     [](const DaemonConfig& c) {
       // In TOML a [port.far_end] table belongs to the latest [[port]], so the four [[port]]
       // headers must give four ports, each with its own far end, in file order.
       ASSERT_EQ(c.ports.size(), 4u);
       EXPECT_EQ(c.ports[0].far_end.kind, FarEndConfig::Kind::kTcp);
       // The endpoint is kept as the text that was written, port 0 included; parsing does not
       // replace it with a real port.
       EXPECT_EQ(c.ports[0].far_end.listen, "127.0.0.1:0");
       EXPECT_EQ(c.ports[1].far_end.connect, "127.0.0.1:7001");
       EXPECT_FALSE(c.ports[2].port_name.has_value());  // the system names it
       EXPECT_EQ(c.ports[2].far_end.kind, FarEndConfig::Kind::kPty);
       EXPECT_EQ(c.ports[3].far_end.kind, FarEndConfig::Kind::kNone);
     }},
};
// The row's name becomes part of the test's name, so gtest needs it to be unique in the table and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Files, ConfigGood, testing::ValuesIn(kGood),
                         [](const testing::TestParamInfo<GoodCase>& i) { return std::string(i.param.name); });

struct BadCase {
  const char* name;
  const char* text;
  const char* message;  // what the error says, with file and line
};

class ConfigBad : public testing::TestWithParam<BadCase> {};

TEST_P(ConfigBad, NamesTheLineAndTheKey) {
  DaemonConfig config = DaemonConfig::Default();
  // A marker put in before parsing: if ParseConfig wrote to the caller's config before it found
  // the mistake, the last check would see the change.
  config.log_level = vortcomd::LogLevel::kError;
  std::string error;
  EXPECT_FALSE(ParseConfig(GetParam().text, "bad.toml", &config, &error));
  // A substring match, so a row may stop early: "expected loopback" covers the start of a longer
  // list of choices. Rows without "bad.toml:N:" pin only the key path and the wording, not the
  // line.
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  EXPECT_EQ(config.log_level, vortcomd::LogLevel::kError) << "a bad file changes nothing";
}

const BadCase kBad[] = {
    {"Syntax", "[pty]\nenabled = \n", "bad.toml:2:"},
    {"UnknownTopKey", "\n\nport_count = 2\n", "bad.toml:3: port_count: unknown key"},
    {"UnknownPortKey", "[[port]]\nPortName = \"COM3\"\nRxFifo = 14\n", "bad.toml:3: port[0].RxFifo: unknown key"},
    {"WrongType", "[pty]\nenabled = \"yes\"\n", "bad.toml:2: pty.enabled: expected true or false"},
    {"Generation", "[[port]]\n[port.chip]\ngeneration = 4\n", "bad.toml:3: port[0].chip.generation: 4 is out of range -1..3"},
    {"RegistryDword", "[[port]]\nClockRate = -1\n", "bad.toml:2: port[0].ClockRate: -1 is out of range"},
    {"LogLevel", "log_level = \"loud\"\n", "bad.toml:1: log_level: expected error, warning, info or debug"},
    {"BasePort", "[rfc2217]\nbase_port = 70000\n", "bad.toml:2: rfc2217.base_port: 70000 is out of range"},
    {"FarEndKind", "[[port]]\n[port.far_end]\nkind = \"serial\"\n", "bad.toml:3: port[0].far_end.kind: expected loopback"},
    {"TcpWithoutEndpoint", "[[port]]\n[port.far_end]\nkind = \"tcp\"\n", "port[0].far_end: a tcp far end needs exactly one"},
    {"Endpoint", "[[port]]\n[port.far_end]\nkind = \"tcp\"\nlisten = \"localhost\"\n",
     "bad.toml:4: port[0].far_end.listen: expected host:port"},
    {"EndpointOnLoopback", "[[port]]\n[port.far_end]\nconnect = \"127.0.0.1:1\"\n",
     "port[0].far_end: listen and connect are for a tcp far end"},
    {"HexDigit", "[[port]]\n[port.chip]\neeprom_hex = \"0g\"\n", "bad.toml:3: port[0].chip.eeprom_hex: not a hex digit"},
    {"EepromFile", "[[port]]\n[port.chip]\neeprom = \"/no/such/image.bin\"\n",
     "bad.toml:3: port[0].chip.eeprom: cannot read /no/such/image.bin"},
    {"DuplicateName", "[[port]]\nPortName = \"COM3\"\n[[port]]\nPortName = \"com3\"\n",
     "bad.toml:4: port[1].PortName: \"com3\" is already the name of port[0]"},
    {"PortName", "[[port]]\nPortName = \"COM 3\"\n", "bad.toml:2: port[0].PortName: a port name is"},
    {"PortNotATable", "port = 3\n", "bad.toml:1: port: expected [[port]] tables"},
};
INSTANTIATE_TEST_SUITE_P(Files, ConfigBad, testing::ValuesIn(kBad),
                         [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The image is named without a directory and exists only beside the configuration file in a fresh
// temporary directory, so it can be found only by resolving the name against the file's own
// directory.
TEST(Config, EepromImagePathIsRelativeToTheFile) {
  TempDir dir;
  {
    // The inner scope closes the stream, which flushes the bytes to disk before the loader reads
    // them; the configuration file below is written the same way.
    std::ofstream image(dir.path() + "/image.bin", std::ios::binary);
    image.write("\x09\x12\x01\x7C", 4);
  }
  const std::string path = dir.path() + "/vortcomd.toml";
  {
    std::ofstream file(path);
    file << "[[port]]\n[port.chip]\neeprom = \"image.bin\"\n";
  }
  DaemonConfig config;
  std::string error;
  ASSERT_TRUE(vortcomd::LoadConfigFile(path, &config, &error)) << error;
  EXPECT_EQ(config.ports.at(0).chip.eeprom_image, (std::vector<uint8_t>{0x09, 0x12, 0x01, 0x7C}));
  // The same config object is reused here, so only the result and the error text are checked after
  // the failed load.
  EXPECT_FALSE(vortcomd::LoadConfigFile(dir.path() + "/missing.toml", &config, &error));
  EXPECT_NE(error.find("missing.toml: cannot read the file"), std::string::npos) << error;
}

}  // namespace
}  // namespace daemon_test
