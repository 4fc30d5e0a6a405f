// The secure-boot state from "SecureBoot", "SetupMode" and "MokSBStateRT":
// the decision table row by row, which variables each row reads and how, and
// what it logs.
#include "uefi/secure_boot.h"

#include <ctype.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/tests/test_firmware.h"

namespace {

// Written out here rather than taken from the stub's headers.
constexpr EFI_GUID global_vendor =
    EFI_GUID_OF(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
// The vendor of "MokSBStateRT"; the other two variables are stored under global_vendor.
constexpr EFI_GUID shim_vendor =
    EFI_GUID_OF(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

// The attributes decide about the shim state: with these a value of 1 turns secure boot off, with
// stored_attributes the same value is ignored.
constexpr uint32_t volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t stored_attributes = volatile_attributes | EFI_VARIABLE_NON_VOLATILE;

const char* const error_message = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
const char* const enabled_message = "EFI stub: UEFI Secure Boot is enabled.\n";

// A variable as the firmware holds it: absent, or its bytes and attributes,
// or readable only with a failure.
struct Value {
  bool present = false;
  std::vector<uint8_t> data;
  // The default suits most rows; one row overrides it to make the shim state non-volatile.
  uint32_t attributes = volatile_attributes;
  EFI_STATUS injected = EFI_SUCCESS;  // a failure of its read
};

// A default Value has present false, so store() leaves the variable out and its read gives
// EFI_NOT_FOUND.
Value absent() { return {}; }
Value byte(uint8_t b, uint32_t attributes = volatile_attributes) { return {true, {b}, attributes}; }
Value bytes(std::vector<uint8_t> data) { return {true, data, volatile_attributes}; }
// Must count as present, since store() skips absent values before it looks at the injected status.
Value refused(EFI_STATUS status) { return {true, {1}, volatile_attributes, status}; }

struct DecisionCase {
  const char* what;
  Value secure_boot;
  Value setup_mode;
  Value mok_state;
  secure_boot_state result;
  // The reads stop as soon as the answer is fixed, so this number also pins down where the
  // decision fell.
  uint32_t reads;  // 1: "SecureBoot" only; 2: and "SetupMode"; 3: and "MokSBStateRT"
  const char* message;
};

// Each row stops at the first rule that settles it. A missing "SecureBoot" means disabled, an
// unreadable one unknown. After a non-zero value, "SetupMode" or the shim state can still turn the
// result to disabled, but only with a readable single byte of 1; failures there leave it enabled.
const DecisionCase decision_cases[] = {
    {"no SecureBoot variable", absent(), byte(1), byte(1), secure_boot_disabled, 1, ""},
    {"SecureBoot unreadable", refused(EFI_DEVICE_ERROR), byte(0), absent(), secure_boot_unknown, 1,
     error_message},
    {"SecureBoot of two bytes", bytes({1, 0}), byte(0), absent(), secure_boot_unknown, 1, error_message},
    {"SecureBoot 0", byte(0), byte(1), byte(1), secure_boot_disabled, 2, ""},
    {"SecureBoot 0 without SetupMode", byte(0), absent(), absent(), secure_boot_disabled, 2, ""},
    {"setup mode", byte(1), byte(1), absent(), secure_boot_disabled, 2, ""},
    {"shim turned validation off", byte(1), byte(0), byte(1), secure_boot_disabled, 3, ""},
    {"shim state stored non-volatile", byte(1), byte(0), byte(1, stored_attributes), secure_boot_enabled, 3,
     enabled_message},
    {"any non-zero SecureBoot, nothing else", byte(2), absent(), absent(), secure_boot_enabled, 3,
     enabled_message},
    {"SetupMode other than 1", byte(1), byte(2), absent(), secure_boot_enabled, 3, enabled_message},
    {"SetupMode unreadable", byte(1), refused(EFI_DEVICE_ERROR), absent(), secure_boot_enabled, 3,
     enabled_message},
    {"SetupMode of two bytes", byte(1), bytes({1, 1}), absent(), secure_boot_enabled, 3, enabled_message},
    {"shim state other than 1", byte(1), byte(0), byte(2), secure_boot_enabled, 3, enabled_message},
    {"shim state of two bytes", byte(1), byte(0), bytes({1, 0}), secure_boot_enabled, 3, enabled_message},
    {"shim state unreadable", byte(1), byte(0), refused(EFI_DEVICE_ERROR), secure_boot_enabled, 3,
     enabled_message},
};

class SecureBootState : public ::testing::Test {
 protected:
  // Puts the global level back after a test that lowered it, so that later tests see the messages
  // again.
  void TearDown() override { stub_log_level = 7; }

  // Stores the variables; a refused read becomes an injected failure of its
  // GetVariable call (the reads come in this order).
  void store(const Value& secure_boot, const Value& setup_mode, const Value& mok_state) {
    const Value* values[] = {&secure_boot, &setup_mode, &mok_state};
    const char16_t* names[] = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
    const EFI_GUID* vendors[] = {&global_vendor, &global_vendor, &shim_vendor};
    for (uint32_t i = 0; i < 3; ++i) {
      if (!values[i]->present) continue;
      fw.set_variable(names[i], *vendors[i], values[i]->attributes, values[i]->data);
      // The failure is tied to the call number, not to the name: "SetupMode" is i = 1 and so call
      // 2. That works because the reads before it are made in this order.
      if (values[i]->injected != EFI_SUCCESS) fw.fail_call(FirmwareService::get_variable, i + 1, values[i]->injected);
    }
  }

  // googletest builds a new fixture object for each test, so each row starts with an empty
  // firmware.
  TestFirmware fw;
};

class SecureBootDecision : public SecureBootState, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(SecureBootDecision, ResultReadsAndMessage) {
  const DecisionCase& c = GetParam();
  store(c.secure_boot, c.setup_mode, c.mok_state);

  EXPECT_EQ(query_secure_boot_state(), c.result);
  EXPECT_EQ(fw.console_messages(), c.message);

  // Each read asks for one byte, in this order; only the shim state with its
  // attributes.
  struct Read {
    const char16_t* name;
    const EFI_GUID* vendor;
    bool wants_attributes;
  };
  const Read expected[] = {{u"SecureBoot", &global_vendor, false},
                           {u"SetupMode", &global_vendor, false},
                           {u"MokSBStateRT", &shim_vendor, true}};
  // Fatal on a mismatch, because the loop below indexes variable_reads up to c.reads.
  ASSERT_EQ(fw.variable_reads.size(), c.reads);
  for (uint32_t i = 0; i < c.reads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fw.variable_reads[i].name, expected[i].name);
    EXPECT_EQ(fw.variable_reads[i].vendor, *expected[i].vendor);
    EXPECT_EQ(fw.variable_reads[i].wants_attributes, expected[i].wants_attributes);
    // With room for one byte, a variable of two bytes answers EFI_BUFFER_TOO_SMALL; that is how
    // the two-byte rows become failed reads.
    EXPECT_EQ(fw.variable_reads[i].data_size, 1u);
  }
}

// The generated test names may hold just letters, digits and underscores, so spaces and signs are
// dropped: "SecureBoot 0" becomes "SecureBoot0". Two rows whose texts differ in nothing else would
// collide.
INSTANTIATE_TEST_SUITE_P(Rows, SecureBootDecision, ::testing::ValuesIn(decision_cases),
                         [](const ::testing::TestParamInfo<DecisionCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != 0; ++p) {
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// "quiet" hides the information line; the error still shows.
TEST_F(SecureBootState, QuietHidesOnlyTheInformation) {
  stub_log_level = 4;
  store(byte(1), byte(0), absent());
  EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
  EXPECT_EQ(fw.console_messages(), "");

  // Replaces the stored byte by two, which makes the read fail. The console was empty up to here,
  // so the second comparison sees the error line alone.
  fw.set_variable(u"SecureBoot", global_vendor, volatile_attributes, {1, 1});
  EXPECT_EQ(query_secure_boot_state(), secure_boot_unknown);
  EXPECT_EQ(fw.console_messages(), error_message);
}

}  // namespace
