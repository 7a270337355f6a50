// The management tool's parts over a system in this process: the five blocks of each port after
// known settings and traffic, as a table and as JSON, the port chosen by name, blocks that cannot
// be read or decoded, and the exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/tool_output.h"
#include "vortcom-wmi/report.h"
#include "vortcom/port_fixture.h"

namespace {

using daemon_test::Slurp;
using vortcom_test::kMs;
using vortcom_test::PortTest;

struct Outcome {
  int exit = -1;
  std::string out, err;
};

// Runs the tool once with default options unless told otherwise: table output, no port chosen. The
// streams are new for each call, so `out` and `err` hold the text of this run alone.
Outcome RunTool(vortcom_wmi::BlockSource& source, vortcom_wmi::Options options = {}) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome o;
  o.exit = vortcom_wmi::RunWithSource(options, source, out, err);
  o.out = Slurp(out);
  o.err = Slurp(err);
  return o;
}

// The cells of the table row with `label` (its first occurrence after the block `title`).
std::vector<std::string> Cells(const std::string& table, const std::string& title, const std::string& label) {
  std::istringstream lines(table);
  // With an empty title the search starts at the top, which suits the Port and Instance rows that
  // stand before the blocks.
  bool in_block = title.empty();
  for (std::string line; std::getline(lines, line);) {
    if (line == title) in_block = true;
    // The title opens the search and nothing closes it, so the first matching row from there on
    // wins. The space after the label keeps it from matching part of a longer word, but "Parity"
    // would still match a "Parity errors" row, so such labels need the right title.
    if (!in_block || line.rfind("  " + label + " ", 0) != 0) continue;
    // Skips the two-space indent and the label, then splits at white space. Each port gives one
    // cell, but a value with spaces in it gives several.
    std::istringstream words(line.substr(2 + label.size()));
    std::vector<std::string> cells;
    for (std::string w; words >> w;) cells.push_back(w);
    return cells;
  }
  // No such row: the empty list differs from every expectation in these tests, so a missing row
  // fails the comparison.
  return {};
}

// Compared with whole lines of the table, so these must match the printed titles exactly.
const char kComm[] = "Communication (MSSerial_CommInfo)";
const char kPerf[] = "Performance (MSSerial_PerformanceInformation)";
const char kProps[] = "Properties (MSSerial_CommProperties)";

// Adds to the port fixture a chosen port name, a fixed amount of traffic, and a source that reads
// the system's management blocks directly, without a daemon.
class WmiTool : public PortTest {
 protected:
  vortcom_test::BootOptions Named(const std::u16string& name) {
    vortcom_test::BootOptions options;
    // The name comes from the PortName value of the device's hardware key, so it has to be in
    // place before the device starts.
    options.hardware_values = {platform::RegistryPreset::String(u"PortName", name)};
    return options;
  }
  // The port at 9600 8N1, 20 bytes sent through the loopback plug and read back.
  void Traffic() {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on and fails
    // on its own expectations.
    ASSERT_EQ(port_.SetBaudRate(9600), STATUS_SUCCESS);
    ASSERT_EQ(port_.SetLineControl({STOP_BIT_1, NO_PARITY, 8}), STATUS_SUCCESS);
    // The read waits before the write starts, so the looped-back bytes go straight to it; the
    // counts become 20 sent and 20 received.
    auto read = port_.ReadAsync(20);
    ASSERT_EQ(port_.Write(std::string(20, 'z')).status, STATUS_SUCCESS);
    ASSERT_TRUE(WaitDone(read, 2000 * kMs));
    ASSERT_EQ(read->Status(), STATUS_SUCCESS);
  }
  // Returned by value; tests keep it in a variable because RunTool takes a non-const reference,
  // which can't bind to a temporary.
  vortcom_wmi::LocalSource Source() { return vortcom_wmi::LocalSource(system_->wmi()); }
};

TEST_F(WmiTool, TableShowsEachBlockOfThePortAfterKnownTraffic) {
  OpenPort(Named(u"COM3"));
  Traffic();
  auto source = Source();
  const Outcome o = RunTool(source);
  ASSERT_EQ(o.exit, vortcom_wmi::kExitOk) << o.err;
  EXPECT_EQ(o.err, "");
  // Comparing the whole list also checks that there is exactly one port column.
  EXPECT_EQ(Cells(o.out, "", "Port"), std::vector<std::string>{"COM3"});
  EXPECT_EQ(Cells(o.out, "", "Instance"), std::vector<std::string>{"USB\\VID_1209&PID_7C01\\0_0"});
  EXPECT_EQ(Cells(o.out, kComm, "Baud rate"), std::vector<std::string>{"9600"});
  EXPECT_EQ(Cells(o.out, kComm, "Bits per byte"), std::vector<std::string>{"8"});
  EXPECT_EQ(Cells(o.out, kComm, "Parity"), std::vector<std::string>{"none"});
  EXPECT_EQ(Cells(o.out, kComm, "Stop bits"), std::vector<std::string>{"1"});
  EXPECT_EQ(Cells(o.out, kComm, "XON character"), std::vector<std::string>{"0x11"});
  // The fixture still holds the port open at this point.
  EXPECT_EQ(Cells(o.out, kComm, "In use"), std::vector<std::string>{"yes"});
  EXPECT_EQ(Cells(o.out, kComm, "Maximum baud rate"), std::vector<std::string>{"128000"});
  EXPECT_EQ(Cells(o.out, "Hardware (MSSerial_HardwareConfiguration)", "Base I/O address"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Cells(o.out, kPerf, "Received"), std::vector<std::string>{"20"});
  EXPECT_EQ(Cells(o.out, kPerf, "Transmitted"), std::vector<std::string>{"20"});
  EXPECT_EQ(Cells(o.out, kPerf, "Parity errors"), std::vector<std::string>{"0"});
  // This label is also the start of "Maximum baud rate" in the communication block, so the title
  // is what selects the right row.
  EXPECT_EQ(Cells(o.out, kProps, "Maximum baud"), std::vector<std::string>{"0x10000000"});
  EXPECT_EQ(Cells(o.out, kProps, "Current receive queue"), std::vector<std::string>{"1024"});
  // The three stop-bit flags (0x0007) and the five parity flags (0x1F00) together, which says that
  // each of these settings is offered.
  EXPECT_EQ(Cells(o.out, kProps, "Settable stop bits and parity"), std::vector<std::string>{"0x1F07"});
}

TEST_F(WmiTool, JsonCarriesEveryBlockWithTypedValues) {
  OpenPort(Named(u"COM3"));
  Traffic();
  auto source = Source();
  const Outcome o = RunTool(source, {.socket = "", .port = "", .json = true});
  ASSERT_EQ(o.exit, vortcom_wmi::kExitOk) << o.err;
  // Each piece is searched for on its own, so fields between pieces are not checked. The last
  // piece ends with the closing brackets and newline, and the first opens the document, which pins
  // the frame. 4294967295 is the largest 32-bit value and would show as -1 if printed signed. The
  // backslashes are escaped twice, once for C++ and once for JSON.
  for (const char* piece :
       {"{\"ports\":[{\"instance\":\"USB\\\\VID_1209&PID_7C01\\\\0_0\",\"name\":\"COM3\",",
        "\"port_name\":{\"name\":\"COM3\"}", "\"comm_info\":{\"baud_rate\":9600,\"bits_per_byte\":8,",
        "\"parity\":\"none\",\"parity_check_enable\":true,\"stop_bits\":\"1\",\"xoff_character\":19,",
        "\"maximum_output_buffer_size\":4294967295", "\"is_busy\":true}", "\"hardware\":{\"irq_number\":0,",
        "\"base_io_address\":0}",
        "\"performance\":{\"received_count\":20,\"transmitted_count\":20,\"frame_error_count\":0,",
        "\"properties\":{\"packet_length\":64,\"packet_version\":2,\"service_mask\":1,",
        "\"current_rx_queue\":1024,", "\"prov_char_size\":0}}]}\n"}) {
    EXPECT_NE(o.out.find(piece), std::string::npos) << piece << "\nin " << o.out;
  }
}

TEST_F(WmiTool, EveryPortHasItsColumnAndOneIsChosenByName) {
  OpenPort(Named(u"COM3"));
  // A second device that is plugged in but never opened, so its column has to read "no" and a
  // receive queue of 0.
  ASSERT_EQ(Plug({}, {platform::RegistryPreset::String(u"PortName", u"COM4")}), STATUS_SUCCESS);
  auto source = Source();
  Outcome o = RunTool(source);
  ASSERT_EQ(o.exit, vortcom_wmi::kExitOk) << o.err;
  EXPECT_EQ(Cells(o.out, "", "Port"), (std::vector<std::string>{"COM3", "COM4"}));
  // The cells follow the order of the Port row: COM3 first, then COM4.
  EXPECT_EQ(Cells(o.out, kComm, "In use"), (std::vector<std::string>{"yes", "no"}));
  EXPECT_EQ(Cells(o.out, kProps, "Current receive queue"), (std::vector<std::string>{"1024", "0"}));

  o = RunTool(source, {.socket = "", .port = "COM4", .json = false});
  ASSERT_EQ(o.exit, vortcom_wmi::kExitOk) << o.err;
  EXPECT_EQ(Cells(o.out, "", "Port"), std::vector<std::string>{"COM4"});
  // The port option also accepts an instance name, which still identifies a port whose name can't
  // be read.
  o = RunTool(source, {.socket = "", .port = "USB\\VID_1209&PID_7C01\\0_0", .json = false});
  EXPECT_EQ(Cells(o.out, "", "Port"), std::vector<std::string>{"COM3"}) << "by instance name";

  o = RunTool(source, {.socket = "", .port = "COM9", .json = false});
  EXPECT_EQ(o.exit, vortcom_wmi::kExitNoPort);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "vortcom-wmi: no port named COM9\n");
}

TEST_F(WmiTool, ABlockThatCannotBeReadIsNamedWithItsStatus) {
  OpenPort(Named(u"COM3"));
  // Removed after the port has started, so the device keeps running and only the name block fails
  // when it is queried.
  system_->registry().DeleteValue(node_->hardware_key_path(), u"PortName");
  auto source = Source();
  Outcome o = RunTool(source);
  // One unreadable block is enough for the failure status, even though the rest of the table is
  // printed.
  EXPECT_EQ(o.exit, vortcom_wmi::kExitFailed);
  const std::string instance = "USB\\VID_1209&PID_7C01\\0_0";
  EXPECT_EQ(Cells(o.out, "", "Port"), std::vector<std::string>{instance})
      << "the instance stands for the name";
  EXPECT_EQ(Cells(o.out, "Port name (MSSerial_PortName)", "Read"),
            std::vector<std::string>{"STATUS_OBJECT_NAME_NOT_FOUND"});
  EXPECT_EQ(Cells(o.out, "Port name (MSSerial_PortName)", "Name"), std::vector<std::string>{"-"});
  // Traffic() was not called here, so 0 is the true count and not a placeholder; an unread value
  // shows as "-".
  EXPECT_EQ(Cells(o.out, kPerf, "Received"), std::vector<std::string>{"0"}) << "the other blocks are shown";
  EXPECT_EQ(o.err,
            "vortcom-wmi: " + instance + ": Port name (MSSerial_PortName): STATUS_OBJECT_NAME_NOT_FOUND\n");

  o = RunTool(source, {.socket = "", .port = "", .json = true});
  EXPECT_EQ(o.exit, vortcom_wmi::kExitFailed);
  // The port's name becomes null, and the block keeps its key but holds a status in place of its
  // fields.
  EXPECT_NE(o.out.find("\"name\":null,\"port_name\":{\"status\":\"STATUS_OBJECT_NAME_NOT_FOUND\"}"),
            std::string::npos)
      << o.out;
}

TEST_F(WmiTool, NoPortIsExitThree) {
  ASSERT_EQ(Boot(Named(u"COM3")), STATUS_SUCCESS);
  // Removes the only device, so the list of instances is empty. The exit status is the one for an
  // unknown port name; the message differs.
  ASSERT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
  auto source = Source();
  const Outcome o = RunTool(source);
  EXPECT_EQ(o.exit, vortcom_wmi::kExitNoPort);
  EXPECT_EQ(o.err, "vortcom-wmi: no serial port publishes its management blocks\n");
}

// A source that answers what a test gives it, for blocks no driver of ours would send.
class ScriptedSource : public vortcom_wmi::BlockSource {
 public:
  // Returned for every listing, while the names are filled in regardless of it.
  NTSTATUS list_status = STATUS_SUCCESS;
  std::map<size_t, platform::WmiResult> answers;  // by block; the others: STATUS_WMI_INSTANCE_NOT_FOUND
  NTSTATUS InstanceNames(const GUID& guid, std::vector<std::string>* names) override {
    names->clear();
    // Each of the five known blocks has the single instance X_0; an unknown GUID gets an empty
    // list.
    if (Index(guid) < 5) names->push_back("X_0");
    return list_status;
  }
  platform::WmiResult Query(const GUID& guid, ULONG, ULONG) override {
    // The two unnamed arguments are ignored: the answer depends on the block alone.
    auto it = answers.find(Index(guid));
    return it != answers.end() ? it->second : platform::WmiResult{STATUS_WMI_INSTANCE_NOT_FOUND, 0, {}};
  }
  // Position of the block in kBlockKinds, which is also the key in `answers`. An unknown GUID
  // gives 99, beyond the five blocks.
  static size_t Index(const GUID& guid) {
    for (size_t i = 0; i < vortcom_wmi::kBlockKinds.size(); ++i)
      if (vortcom_wmi::kBlockKinds[i].guid == guid) return i;
    return 99;
  }
};

TEST(WmiToolDecoding, MalformedBlocksAreReportedNotShown) {
  ScriptedSource source;
  // Block 0 is the port name: a little-endian byte count of 4, then "AB" in UTF-16, 2 + 4 = 6
  // bytes in all.
  source.answers[0] = {STATUS_SUCCESS, 6, {4, 0, 'A', 0, 'B', 0}};
  // The query succeeds but the block has 10 bytes instead of 64, so decoding has to reject it by
  // size.
  source.answers[1] = {STATUS_SUCCESS, 10, std::vector<uint8_t>(10, 1)};
  // The performance block at its proper size, so its zeros are real counts. Blocks 2 and 4 have no
  // answer and fail with the default status.
  source.answers[3] = {STATUS_SUCCESS, 24, std::vector<uint8_t>(24, 0)};
  const Outcome o = RunTool(source);
  EXPECT_EQ(o.exit, vortcom_wmi::kExitFailed);
  EXPECT_EQ(Cells(o.out, "", "Port"), std::vector<std::string>{"AB"});
  // The message takes the place of the value and is split at its spaces into five cells.
  EXPECT_EQ(Cells(o.out, kComm, "Read"),
            (std::vector<std::string>{"malformed:", "10", "bytes,", "expected", "64"}));
  EXPECT_EQ(Cells(o.out, kPerf, "Received"), std::vector<std::string>{"0"});
  EXPECT_NE(o.err.find("AB: Communication (MSSerial_CommInfo): malformed: 10 bytes, expected 64\n"),
            std::string::npos)
      << o.err;
}

TEST(WmiToolDecoding, AListingThatFailsIsExitOne) {
  ScriptedSource source;
  // X_0 is still listed, so the tool has to stop because of the status and not for lack of names.
  source.list_status = STATUS_DEVICE_NOT_CONNECTED;
  const Outcome o = RunTool(source);
  EXPECT_EQ(o.exit, vortcom_wmi::kExitFailed);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("vortcom-wmi: cannot list the management blocks: "), std::string::npos) << o.err;
}

// One input for DecodePortName. `name` is compared only when `ok` is true; a refusal has to leave
// an error text instead.
struct NameCase {
  std::vector<uint8_t> bytes;
  bool ok;
  std::string name;
};
class PortNameDecoding : public testing::TestWithParam<NameCase> {};

TEST_P(PortNameDecoding, LengthThenUtf16) {
  std::string name, error;
  EXPECT_EQ(vortcom_wmi::DecodePortName(GetParam().bytes, &name, &error), GetParam().ok) << error;
  if (GetParam().ok) {
    EXPECT_EQ(name, GetParam().name);
  } else {
    EXPECT_FALSE(error.empty());
  }
}

// The first two bytes count the name's bytes, not its characters: 8, 0 announces the four UTF-16
// units of COM3. A count of 0 is a valid empty name. In the third case E9 00 and AC 20 are U+00E9
// and U+20AC, which become two and three bytes of UTF-8. The last case is too short even for the
// count.
INSTANTIATE_TEST_SUITE_P(
    Bytes, PortNameDecoding,
    testing::Values(NameCase{{8, 0, 'C', 0, 'O', 0, 'M', 0, '3', 0}, true, "COM3"},
                    NameCase{{0, 0}, true, ""},
                    NameCase{{4, 0, 0xE9, 0, 0xAC, 0x20}, true, "\xC3\xA9\xE2\x82\xAC"},  // é€
                    NameCase{{2, 0, 'C', 0, 'O', 0}, false, ""},                          // trailing bytes
                    NameCase{{3, 0, 'C', 0, 'O'}, false, ""},                             // odd length
                    NameCase{{8, 0, 'C', 0}, false, ""},                                  // cut short
                    NameCase{{8}, false, ""}));

}  // namespace
