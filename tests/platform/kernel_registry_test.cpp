// The registry tree and the driver's registry operations.
#include <gtest/gtest.h>

#include "core/object.h"
#include "kernel/wdf.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "kernel/registry_key.h"
#include "platform/system.h"

namespace platform {
namespace {

// Checks the registry tree both directly and through the Rtl, Zw and WDF calls that work on it.
// Tests prepare or inspect values with reg(), the tree of the fixture's System, and make the
// kernel call in between, so both views have to agree. A new System is built for each test, so no
// keys carry over from one to the next.
const std::u16string kService = std::u16string(kRegistryServices) + u"\\vortcom";

class RegistryTest : public ::testing::Test {
 protected:
  Registry& reg() { return system_.registry(); }
  System system_;
};

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeysNest) {
  reg().SetString(kService, u"ExtBaudrate", u"250000,1");
  // Both the key path and the value name differ in case from the ones written above.
  EXPECT_EQ(
      reg().GetString(u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\VORTCOM", u"extbaudrate"),
      u"250000,1");
  EXPECT_TRUE(reg().KeyExists(kRegistryServices));
  // Setting a value creates the missing Parameters key on the way, which the next line relies on.
  reg().SetDword(kService + u"\\Parameters", u"X", 5);
  EXPECT_EQ(reg().SubKeys(kService), (std::vector<std::u16string>{u"Parameters"}));
  // Deleting a key takes its subkeys with it.
  EXPECT_TRUE(reg().DeleteKey(kService));
  EXPECT_FALSE(reg().KeyExists(kService + u"\\Parameters"));
  EXPECT_EQ(reg().SetValue(u"no\\root", u"v", RegistryValue::Dword(1)), STATUS_OBJECT_NAME_INVALID);
  // The key was deleted above, so this write has to create it again.
  reg().SetMultiString(kService, u"M", {u"a", u"bc"});
  EXPECT_EQ(reg().GetValue(kService, u"M")->AsMultiString(), (std::vector<std::u16string>{u"a", u"bc"}));
}

// The driver's query: absolute path, optional, one DIRECT entry into a UNICODE_STRING with an empty
// REG_SZ default.
struct StringQuery {
  NTSTATUS status;
  std::u16string text;
  bool allocated;
};
// Runs the query and returns a copy of the outcome. The buffer itself stays in us, and the caller
// must release it with RtlFreeUnicodeString. us has to come in with a null Buffer: a direct query
// then allocates one, and a Buffer that is still null afterwards means that no string was
// delivered.
StringQuery QueryExtBaudrate(const std::u16string& path, UNICODE_STRING* us) {
  static WCHAR empty[] = u"";
  // The second entry stays zeroed, because an entry without a routine and a name ends the table.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = const_cast<PWSTR>(u"ExtBaudrate");
  table[0].EntryContext = us;
  table[0].DefaultType = REG_SZ;
  table[0].DefaultData = empty;
  // For a REG_SZ default, length 0 lets the call work out the length from the terminated string.
  table[0].DefaultLength = 0;
  NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path.c_str(), table,
                                           nullptr, nullptr);
  StringQuery r{status, us->Buffer ? std::u16string(us->Buffer, us->Length / 2) : u"", us->Buffer != nullptr};
  return r;
}

TEST_F(RegistryTest, QueryTableCases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough: the lambdas capture nothing, since kService has
    // namespace scope and the registry is passed in.
    void (*setup)(Registry&);
    NTSTATUS status;
    std::u16string text;
  };
  // Neither missing case is an error: both succeed with the empty default. A stored value of the
  // wrong type is not replaced by the default but fails the query.
  const Case cases[] = {
      {"value present", [](Registry& r) { r.SetString(kService, u"ExtBaudrate", u"250000,-2147483648"); },
       STATUS_SUCCESS, u"250000,-2147483648"},
      {"value missing: default", [](Registry& r) { r.CreateKey(kService); }, STATUS_SUCCESS, u""},
      {"key missing, optional: default", [](Registry&) {}, STATUS_SUCCESS, u""},
      {"wrong type: refused", [](Registry& r) { r.SetDword(kService, u"ExtBaudrate", 7); },
       static_cast<NTSTATUS>(0xC0000024L), u""},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left. The result is not checked, because in the first case
    // there is nothing to delete.
    reg().DeleteKey(kService);
    c.setup(reg());
    UNICODE_STRING us{0, 0, nullptr};
    StringQuery r = QueryExtBaudrate(kService, &us);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    // An empty default can still own a buffer, so the release depends on the pointer and not on
    // the text or status.
    if (us.Buffer != nullptr) {
      EXPECT_TRUE(system_.pool().IsAllocated(us.Buffer)) << c.name;
      RtlFreeUnicodeString(&us);
    }
  }
  EXPECT_EQ(system_.pool().OutstandingCount(), 0u);
}

TEST_F(RegistryTest, QueryDirectDwordRequiredAndMissingKey) {
  reg().SetDword(kService, u"RxFIFO", 14);
  // Neither 0 nor 99 is an expected result, so both variables must have been written by the query:
  // 14 from the stored value, 16 from the default.
  ULONG rx = 0, tx = 99;
  ULONG default_tx = 16;
  RTL_QUERY_REGISTRY_TABLE table[3] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = const_cast<PWSTR>(u"RxFIFO");
  table[0].EntryContext = &rx;
  table[0].DefaultType = REG_DWORD;
  table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[1].Name = const_cast<PWSTR>(u"TxFIFO");
  table[1].EntryContext = &tx;
  table[1].DefaultType = REG_DWORD;
  table[1].DefaultData = &default_tx;
  table[1].DefaultLength = sizeof(ULONG);
  // RTL_REGISTRY_SERVICES makes the path relative to the services key, so "vortcom" is the key
  // that kService names in full.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"vortcom", table, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(rx, 14u);
  EXPECT_EQ(tx, 16u);
  // With REQUIRED set and REG_NONE as default type, nothing can stand in for the missing TxFIFO
  // and the call fails.
  table[1].Flags |= RTL_QUERY_REGISTRY_REQUIRED;
  table[1].DefaultType = REG_NONE;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"vortcom", table, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"absent", table, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, DeviceMapWriteAndDelete) {
  WCHAR data[] = u"COM3";
  // The backslashes belong to the value name and do not separate keys: the whole device name is
  // one value under SERIALCOMM.
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\QuillarkSerial0", REG_SZ,
                                  data, sizeof(data)),
            STATUS_SUCCESS);
  const std::u16string key = std::u16string(kRegistryDeviceMap) + u"\\SERIALCOMM";
  EXPECT_EQ(reg().GetString(key, u"\\Device\\QuillarkSerial0"), u"COM3");
  // The stored data includes the terminator: (4 + 1) characters x 2 bytes = 10. GetString leaves
  // it out.
  EXPECT_EQ(reg().GetValue(key, u"\\Device\\QuillarkSerial0")->data.size(), 10u);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\QuillarkSerial0"),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\QuillarkSerial0"),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, ZwOpenKeyAndClose) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, nullptr, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  // Preset to a non-null value so that the check below shows the failed open clearing it.
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(ZwOpenKey(&h, KEY_ALL_ACCESS, &oa), STATUS_OBJECT_NAME_INVALID);  // no name
  EXPECT_EQ(h, nullptr);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kRegistryServices);
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
  // oa holds a pointer to name, so changing name redirects the next open without initializing oa
  // again.
  RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Nowhere");
  EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, KeyObjectsQueryAndAssign) {
  const std::u16string hw =
      std::u16string(kRegistryMachine) + u"\\System\\CurrentControlSet\\Enum\\USB\\1\\Device Parameters";
  reg().SetString(hw, u"PortName", u"COM7");
  reg().SetDword(hw, u"RxFIFO", 16);
  WDFKEY key = nullptr;
  // STANDARD_RIGHTS_ALL contains no right to set values: the queries below work on this handle,
  // but the assignment is denied.
  ASSERT_EQ(OpenRegistryKeyObject(hw, STANDARD_RIGHTS_ALL, nullptr, nullptr, false, &key), STATUS_SUCCESS);
  UNICODE_STRING rx_name, port_name, missing;
  RtlInitUnicodeString(&rx_name, u"RxFIFO");
  RtlInitUnicodeString(&port_name, u"PortName");
  // Serves twice: as the name of a value that does not exist yet, and later as the text assigned
  // to PortName.
  RtlInitUnicodeString(&missing, u"ClockRate");
  ULONG v = 0;
  EXPECT_EQ(WdfRegistryQueryULong(key, &rx_name, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 16u);
  EXPECT_EQ(WdfRegistryQueryULong(key, &missing, &v), STATUS_OBJECT_NAME_NOT_FOUND);
  WCHAR buffer[128];
  UNICODE_STRING port{0, sizeof(buffer), buffer};
  USHORT bytes = 0;
  EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &port_name, &bytes, &port), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(port.Buffer, port.Length / 2), u"COM7");
  // The byte count includes the terminator, port.Length does not: 10 against 8.
  EXPECT_EQ(bytes, 10);
  WCHAR tiny[2];
  UNICODE_STRING small{0, sizeof(tiny), tiny};
  // Two characters cannot hold "COM7". The call still reports the 10 bytes needed, so a caller can
  // size a second attempt.
  EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &port_name, &bytes, &small), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(bytes, 10);
  EXPECT_EQ(WdfRegistryAssignULong(key, &missing, 1), STATUS_ACCESS_DENIED);
  WdfRegistryClose(key);

  ASSERT_EQ(OpenRegistryKeyObject(hw, KEY_ALL_ACCESS, nullptr, nullptr, false, &key), STATUS_SUCCESS);
  EXPECT_EQ(WdfRegistryAssignULong(key, &missing, 48000000), STATUS_SUCCESS);
  EXPECT_EQ(reg().GetDword(hw, u"clockrate"), 48000000u);
  // The last argument is the new text, so PortName now reads "ClockRate".
  EXPECT_EQ(WdfRegistryAssignUnicodeString(key, &port_name, &missing), STATUS_SUCCESS);
  EXPECT_EQ(reg().GetString(hw, u"PortName"), u"ClockRate");
  WdfRegistryClose(key);
  // Opening does not create a missing key.
  EXPECT_EQ(OpenRegistryKeyObject(hw + u"\\absent", KEY_READ, nullptr, nullptr, false, &key),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace platform
