// The vendor utility's commands on a port of a simulated chip, as a person or a script runs them:
// what they print, their exit status, and what reached the chip.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vortcom-util/commands.h"
#include "vortcom/port_fixture.h"

namespace {

using vortcom_test::PortTest;

// Fixture that runs utility commands in the test's own process, on the port the base fixture
// provides. A test first calls OpenPort, sets up options and passes them to Run, then checks the
// returned Outcome and, where the command should change hardware state, the simulated chip itself.
class UtilCommands : public PortTest {
 protected:
  struct Outcome {
    // Starts at -1 and is overwritten with what RunOnPort returns.
    int exit = -1;
    std::string out, err;
  };

  // Takes the options by value, so setting the command changes only this copy and a test can pass
  // one options object to several runs. Output and errors go to separate temporary files, which
  // Slurp reads back and closes after the command has returned.
  Outcome Run(const std::string& command, vortcom_util::Options options = {}) {
    options.command = command;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome o;
    o.exit = vortcom_util::RunOnPort(options, port_, out, err);
    o.out = Slurp(out);
    o.err = Slurp(err);
    return o;
  }

  static std::string Slurp(std::FILE* f) {
    std::string text;
    // The command leaves the stream position at the end of what it wrote; without the rewind the
    // loop would read nothing.
    std::rewind(f);
    // The int keeps a 0xFF byte distinct from EOF.
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
  }

  static vortcom_util::Options Json() {
    vortcom_util::Options o;
    o.json = true;
    return o;
  }

  // The process id keeps test processes running at the same time off each other's files; within
  // one process the same name gives the same path.
  std::string TempPath(const char* name) { return testing::TempDir() + "/" + name + std::to_string(getpid()); }
};

TEST_F(UtilCommands, InfoNamesGenerationDriverAndDevice) {
  vortcom_test::BootOptions boot;
  // Must be set before OpenPort, which takes the boot options.
  boot.chip.generation = 3;
  OpenPort(boot);
  const Outcome o = Run("info", Json());
  EXPECT_EQ(o.exit, vortcom_util::kExitOk) << o.err;
  EXPECT_NE(o.out.find("\"generation\":3"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"driver_version\":1"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"product_id\":\"0x7C01\""), std::string::npos) << o.out;
  const Outcome table = Run("descriptors");
  EXPECT_EQ(table.exit, vortcom_util::kExitOk) << table.err;
  EXPECT_NE(table.out.find("bulk IN"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("interrupt IN"), std::string::npos) << table.out;
}

TEST_F(UtilCommands, EepromProgramVerifiesAndDumpReadsItBack) {
  OpenPort();
  const std::string image_path = TempPath("image");
  const std::vector<uint8_t> image = {0x00, 0x11, 0xFF, 0x5A, 0xA5, 0x42, 0x07, 0x80, 0x01, 0x02,
                                      0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it. Binary mode keeps the bytes unchanged.
  std::ofstream(image_path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());

  vortcom_util::Options program = Json();
  program.file = image_path;
  program.start = 0x40;
  const Outcome p = Run("eeprom program", program);
  ASSERT_EQ(p.exit, vortcom_util::kExitOk) << p.err;
  EXPECT_NE(p.out.find("\"verified\":true"), std::string::npos) << p.out;
  for (size_t i = 0; i < image.size(); ++i) EXPECT_EQ(Chip().Eeprom()[0x40 + i], image[i]) << i;

  vortcom_util::Options dump = Json();
  dump.start = 0x40;
  dump.count = static_cast<unsigned>(image.size());
  const Outcome d = Run("eeprom dump", dump);
  ASSERT_EQ(d.exit, vortcom_util::kExitOk) << d.err;
  EXPECT_NE(d.out.find("\"hex\":\"0011ff5aa54207800102030405060708090a0b0c\""), std::string::npos) << d.out;

  vortcom_util::Options too_far;
  // 0xF8 is 248, and 248 + 16 = 264, so the range runs 8 bytes past the end of the 256-byte
  // EEPROM.
  too_far.start = 0xF8;
  too_far.count = 16;
  const Outcome past = Run("eeprom dump", too_far);
  EXPECT_EQ(past.exit, vortcom_util::kExitFailed);
  EXPECT_NE(past.err.find("256 bytes"), std::string::npos) << past.err;
  std::remove(image_path.c_str());
}

TEST_F(UtilCommands, PinsFollowTheChipsPins) {
  OpenPort();
  vortcom_util::Options out_pin;
  out_pin.pin = 1;
  out_pin.direction = "out";
  ASSERT_EQ(Run("pins direction", out_pin).exit, vortcom_util::kExitOk);
  // The same options object is reused, so pin 1 stays selected for the set command.
  out_pin.value = 1;
  ASSERT_EQ(Run("pins set", out_pin).exit, vortcom_util::kExitOk);
  EXPECT_TRUE(Chip().Gpio(1).output);
  EXPECT_TRUE(Chip().Gpio(1).level);

  Chip().SetGpioInput(0, true);  // pin 0 stays an input: it shows what is driven onto it
  const Outcome get = Run("pins get", Json());
  ASSERT_EQ(get.exit, vortcom_util::kExitOk) << get.err;
  EXPECT_NE(get.out.find("\"gp0\":1,\"gp1\":1"), std::string::npos) << get.out;
}

TEST_F(UtilCommands, RefusalsAreExplained) {
  OpenPort();  // generation 2: no CB registers
  const Outcome cb = Run("cb get");
  EXPECT_EQ(cb.exit, vortcom_util::kExitFailed);
  EXPECT_NE(cb.err.find("generation does not have it"), std::string::npos) << cb.err;

  vortcom_util::Options write;
  write.reg = 12;  // the configuration register of pins 2 and 3 holds what is written
  write.value = 0x0003;
  const Outcome unforced = Run("reg write", write);
  EXPECT_EQ(unforced.exit, vortcom_util::kExitFailed);
  EXPECT_NE(unforced.err.find("--force"), std::string::npos) << unforced.err;
  EXPECT_EQ(Chip().RegisterValue(12), std::optional<uint16_t>(0)) << "nothing may be written without --force";

  // Only the force flag differs from the refused run, so the flag alone accounts for the write
  // going through.
  write.force = true;
  ASSERT_EQ(Run("reg write", write).exit, vortcom_util::kExitOk);
  EXPECT_EQ(Chip().RegisterValue(12), std::optional<uint16_t>(3));
  vortcom_util::Options read = Json();
  read.reg = 12;
  read.count = 2;
  const Outcome r = Run("reg read", read);
  EXPECT_EQ(r.exit, vortcom_util::kExitOk) << r.err;
  // The register's value 0x0003 is printed low byte first, hence 0300 for the two bytes requested.
  EXPECT_NE(r.out.find("\"read_address\":\"0x8C8C\",\"hex\":\"0300\""), std::string::npos) << r.out;
}

}  // namespace
