// The TPM event log record, against the test firmware's TCG2 and CC
// protocols. Logs and final-events tables sit in guarded copies: they end
// where an inaccessible page begins, so a read past their end faults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/event_log.h"
#include "uefi/tests/byte_builders.h"
#include "uefi/tests/event_log_builders.h"
#include "uefi/tests/test_firmware.h"

namespace {

using Service = FirmwareService;

// Two situations expect this text: the pool allocation being refused, and log or final-event sizes
// that cannot be held. A refused table installation is expected to stay silent, so this is not a
// general failure message. The comparison is with the whole console output, so the prefix and the
// line feed count too.
const char* const unusable_message = "EFI stub: ERROR: Unable to allocate memory for event log\n";

// The cast goes through uintptr_t, so a pointer is widened without sign extension. An address at
// or above 0x80000000 on a 32-bit build would otherwise risk gaining set upper bits, and the tests
// treat set upper bits as a log that lies above 4 GiB.
uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class EventLog : public ::testing::Test {
 protected:
  // The level is a global that other tests change as well. Setting it before each test keeps the
  // exact comparisons of console output, including the many that expect an empty string, from
  // depending on which test ran earlier.
  void SetUp() override { stub_log_level = 7; }
};

// The one record installed: its allocation and contents.
void expect_record(const TestFirmware& fw, uint8_t version, const Bytes& log, uint32_t final_events_bytes) {
  // The checks run from presence to size to contents, and the early ones are assertions, because
  // the later ones read through the pointer up to the allocation's end. An assertion that fails in
  // here leaves this helper but not the calling test, whose own expectations still run.
  const uint8_t* record = static_cast<const uint8_t*>(fw.configuration_table(event_log_table_guid));
  ASSERT_NE(record, nullptr);
  // One live allocation means that nothing used on the way to the record was left behind in the
  // pool.
  ASSERT_EQ(fw.pool_allocations().size(), 1u);
  const PoolAllocation* allocation = fw.pool_allocation(record);
  ASSERT_NE(allocation, nullptr);
  EXPECT_EQ(allocation->type, EfiACPIReclaimMemory);
  // The log starts at byte 9, behind two 32-bit fields and the version byte, yet the allocation is
  // 12 bytes longer than the log. For a log of 471 bytes that gives 483 bytes: 9 of header, 471 of
  // log and 3 of tail.
  ASSERT_EQ(allocation->size, log.size() + 12);
  const event_log_record* r = reinterpret_cast<const event_log_record*>(record);
  EXPECT_EQ(r->log_size, log.size());
  EXPECT_EQ(r->final_events_bytes, final_events_bytes);
  EXPECT_EQ(r->version, version);
  EXPECT_EQ(Bytes(record + 9, record + 9 + log.size()), log);
  // The allocation was zeroed: three zero bytes follow the log.
  EXPECT_EQ(Bytes(record + 9 + log.size(), record + 12 + log.size()), Bytes(3, 0));
}

// ---- where the log comes from ------------------------------------------------------

TEST_F(EventLog, SourcesFormatsAndFinalEventsTables) {
  // These are the ways in which the TCG2 protocol answers for format 2. An error status and a
  // successful answer with location 0 must both lead to a second request, for format 1. In every
  // case here that second request has a TPM 1.2 log waiting, if the protocol is installed.
  enum Tcg2Agile { agile_log_given, agile_fails, agile_at_zero };
  struct Case {
    const char* name;
    bool tcg2, cc;
    Tcg2Agile agile;
    bool tcg2_lookup_fails;
    uint8_t version;
    const char* log;  // "tcg2", "tpm12" or "cc"
    uint32_t final_events_bytes;
    // The requested format numbers are compared in order. {2, 1} is a refused crypto-agile request
    // followed by the TPM 1.2 one, and an empty list proves that the protocol was never asked. CC
    // is asked for format 2 alone.
    std::vector<uint32_t> tcg2_requests, cc_requests;
  };
  // The TCG2 final-events table holds two events, the CC one a single event
  // (so which table was read shows).
  const uint32_t tcg2_final = agile_size(log_algorithms, 5) + agile_size(log_algorithms, 6);
  // With the three default algorithms an event takes 122 bytes beside its data: 16 of fixed fields
  // and 34 + 22 + 50 of digests with their ids. The TCG2 table therefore counts 127 + 128 = 255
  // bytes and the CC table 162.
  const uint32_t cc_final = agile_size(log_algorithms, 40);
  // A TCG2 protocol that is found settles the source: even when it can give only the TPM 1.2 log,
  // CC is not asked. CC gets its turn when the lookup of TCG2 yields nothing, be it absent or
  // failing. A version 1 record counts 0 final-event bytes although both tables are present in
  // every case.
  const Case cases[] = {
      {"tcg2 crypto-agile", true, false, agile_log_given, false, 2, "tcg2", tcg2_final, {2}, {}},
      {"tcg2 crypto-agile fails", true, false, agile_fails, false, 1, "tpm12", 0, {2, 1}, {}},
      {"tcg2 crypto-agile at 0", true, false, agile_at_zero, false, 1, "tpm12", 0, {2, 1}, {}},
      {"cc only", false, true, agile_log_given, false, 2, "cc", cc_final, {}, {2}},
      {"both", true, true, agile_log_given, false, 2, "tcg2", tcg2_final, {2}, {}},
      {"both, tpm 1.2", true, true, agile_fails, false, 1, "tpm12", 0, {2, 1}, {}},
      {"tcg2 lookup fails", true, true, agile_log_given, true, 2, "cc", cc_final, {}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    // The three logs differ in length (471, 449 and 136 bytes), so a record made from the wrong
    // one already fails at the size of its allocation.
    const Log tcg2_log = agile_log();
    const Log cc_log = agile_log(agile_event(2, log_algorithms, 1));
    const Log old_log = tpm12_log();
    uint8_t* tcg2_final_table = fw.guarded_copy(final_events_table(
        2, joined({agile_event(1, log_algorithms, 5), agile_event(1, log_algorithms, 6)})));
    uint8_t* cc_final_table = fw.guarded_copy(final_events_table(1, agile_event(1, log_algorithms, 40)));
    // Both tables are installed whatever protocols the case has. Picking a table because it
    // exists, and not because its protocol supplied the log, would give the wrong byte count.
    fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg2_final_table);
    fw.add_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, cc_final_table);
    if (c.tcg2) {
      fw.install_tcg2();
      uint8_t* at = fw.guarded_copy(tcg2_log.bytes);
      EventLogAnswer answer{EFI_SUCCESS, address_of(at), address_of(at) + tcg2_log.last_offset, 1};
      if (c.agile == agile_fails) answer.status = EFI_UNSUPPORTED;
      if (c.agile == agile_at_zero) answer.location = 0;
      fw.set_tcg2_event_log(2, answer);
      uint8_t* old = fw.guarded_copy(old_log.bytes);
      fw.set_tcg2_event_log(1, {EFI_SUCCESS, address_of(old), address_of(old) + old_log.last_offset, 0});
    }
    if (c.cc) {
      fw.install_cc_measurement();
      uint8_t* at = fw.guarded_copy(cc_log.bytes);
      fw.set_cc_event_log(2, {EFI_SUCCESS, address_of(at), address_of(at) + cc_log.last_offset, 0});
    }
    // The first lookup has to be the one for TCG2, since the case expects no TCG2 request and a
    // log taken from CC even though both protocols are installed.
    if (c.tcg2_lookup_fails) fw.fail_call(Service::locate_protocol, 1, EFI_DEVICE_ERROR);

    collect_tpm_event_log();

    const std::string which = c.log;
    expect_record(fw, c.version, which == "tcg2" ? tcg2_log.bytes : which == "cc" ? cc_log.bytes : old_log.bytes,
                  c.final_events_bytes);
    EXPECT_EQ(fw.tcg2_event_log_requests, c.tcg2_requests);
    EXPECT_EQ(fw.cc_event_log_requests, c.cc_requests);
    EXPECT_EQ(fw.console_messages(), "");
  }
}

TEST_F(EventLog, NoLogNothingInstalledSilently) {
  struct Case {
    const char* name;
    bool tcg2;
    EventLogAnswer tcg2_agile, tcg2_old;  // status EFI_ABORTED: nothing set for the format
    bool cc;
    EventLogAnswer cc_agile;
    std::vector<uint32_t> tcg2_requests, cc_requests;
  };
  // EFI_ABORTED is a marker of this table, not an answer handed to the firmware: the loop below
  // skips the setup call for it. That separates a format that was never set up from one set up to
  // fail.
  const EventLogAnswer unset{EFI_ABORTED, 0, 0, 0};
  const EventLogAnswer at_zero{EFI_SUCCESS, 0, 0x1000, 0};
  // The location is not 0 on purpose. Code that looked at the location and ignored the status
  // would take 0x1000 for a log, whereas at_zero covers the opposite mistake of trusting the
  // status alone.
  const EventLogAnswer failing{EFI_DEVICE_ERROR, 0x1000, 0x1000, 0};
  const Case cases[] = {
      {"no protocol", false, unset, unset, false, unset, {}, {}},
      {"tcg2, neither format", true, unset, unset, false, unset, {2, 1}, {}},
      {"tcg2, both formats fail", true, failing, failing, false, unset, {2, 1}, {}},
      {"tcg2, both formats at 0", true, at_zero, at_zero, false, unset, {2, 1}, {}},
      {"tcg2 fails, cc ignored", true, failing, failing, true, at_zero, {2, 1}, {}},
      {"cc fails", false, unset, unset, true, failing, {}, {2}},
      {"cc at 0", false, unset, unset, true, at_zero, {}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    // A sound log for the format that is not asked for.
    const Log log = agile_log();
    uint8_t* at = fw.guarded_copy(log.bytes);
    if (c.tcg2) {
      fw.install_tcg2();
      if (c.tcg2_agile.status != EFI_ABORTED) fw.set_tcg2_event_log(2, c.tcg2_agile);
      if (c.tcg2_old.status != EFI_ABORTED) fw.set_tcg2_event_log(1, c.tcg2_old);
    }
    if (c.cc) {
      fw.install_cc_measurement();
      if (c.cc_agile.status != EFI_ABORTED) fw.set_cc_event_log(2, c.cc_agile);
      // CC could deliver a usable log in format 1, but no case may request it. Falling back to
      // that format as for TCG2 would show both as a second request and as an installed record.
      fw.set_cc_event_log(1, {EFI_SUCCESS, address_of(at), address_of(at) + log.last_offset, 0});
    }

    collect_tpm_event_log();

    EXPECT_EQ(fw.configuration_table(event_log_table_guid), nullptr);
    // The call count is stricter than the empty allocation list after it: a buffer taken and given
    // back would pass the list but not the count. Without a log the code must not reach the
    // allocation at all.
    EXPECT_EQ(fw.calls(Service::allocate_pool), 0u);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_messages(), "");
    EXPECT_EQ(fw.tcg2_event_log_requests, c.tcg2_requests);
    EXPECT_EQ(fw.cc_event_log_requests, c.cc_requests);
  }
}

// Injected GetEventLog failures on either protocol: nothing, silently.
TEST_F(EventLog, GetEventLogFailuresInstallNothing) {
  for (bool cc : {false, true}) {
    SCOPED_TRACE(cc ? "cc" : "tcg2");
    TestFirmware fw;
    const Log log = agile_log();
    uint8_t* at = fw.guarded_copy(log.bytes);
    const EventLogAnswer answer{EFI_SUCCESS, address_of(at), address_of(at) + log.last_offset, 0};
    if (cc) {
      fw.install_cc_measurement();
      fw.set_cc_event_log(2, answer);
      // One injected failure is enough for CC, which is asked once. TCG2 is asked a second time
      // after a failure, so its failures start at call 1 and continue. Failing just the first call
      // would let the format 1 request succeed with the answer that is set for it.
      fw.fail_next_call(Service::cc_get_event_log, EFI_DEVICE_ERROR);
    } else {
      fw.install_tcg2();
      fw.set_tcg2_event_log(2, answer);
      fw.set_tcg2_event_log(1, answer);
      fw.fail_calls_from(Service::tcg2_get_event_log, 1, EFI_DEVICE_ERROR);
    }
    collect_tpm_event_log();
    EXPECT_EQ(fw.configuration_table(event_log_table_guid), nullptr);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_messages(), "");
    const std::vector<uint32_t> tcg2_requests = cc ? std::vector<uint32_t>{} : std::vector<uint32_t>{2, 1};
    const std::vector<uint32_t> cc_requests = cc ? std::vector<uint32_t>{2} : std::vector<uint32_t>{};
    EXPECT_EQ(fw.tcg2_event_log_requests, tcg2_requests);
    EXPECT_EQ(fw.cc_event_log_requests, cc_requests);
  }
}

TEST_F(EventLog, AllocationAndInstallationFailures) {
  struct Case {
    const char* name;
    Service service;
    const char* message;
    uint32_t frees;
  };
  // The two failures differ in what they leave to undo. A refused allocation prints the message
  // and has nothing to free. A refused installation comes when the record already exists, so it
  // must be freed once, and nothing is printed.
  const Case cases[] = {
      {"allocation", Service::allocate_pool, unusable_message, 0},
      {"installation", Service::install_configuration_table, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.install_tcg2();
    const Log log = agile_log();
    uint8_t* at = fw.guarded_copy(log.bytes);
    fw.set_tcg2_event_log(2, {EFI_SUCCESS, address_of(at), address_of(at) + log.last_offset, 0});
    fw.fail_next_call(c.service, EFI_OUT_OF_RESOURCES);
    collect_tpm_event_log();
    EXPECT_EQ(fw.configuration_table(event_log_table_guid), nullptr);
    EXPECT_TRUE(fw.pool_allocations().empty());
    // The refused attempt counts as a call too, so 1 in both cases also says that a failed
    // allocation is not tried again.
    EXPECT_EQ(fw.calls(Service::allocate_pool), 1u);
    EXPECT_EQ(fw.calls(Service::free_pool), c.frees);
    EXPECT_EQ(fw.console_messages(), c.message);
  }
}

// ---- how much of the log is copied --------------------------------------------------

TEST_F(EventLog, LogRunsToTheEndOfTheLastEntry) {
  const Bytes spec_only = spec_id_event(log_algorithms);
  struct Case {
    const char* name;
    uint32_t version;
    Log log;
    bool no_last_entry;
    uint32_t copied;  // bytes of the log in the record
  };
  // The events before the last one take 73 + 131 + 122 = 326 bytes with the default algorithms. A
  // last entry that cannot be sized leaves 326 bytes in the record, while the full log has 326 +
  // 145 = 471.
  const Log full = agile_log();
  const Log unlisted = agile_log(agile_event(13, {sha256, sm3, sha384}, 23));
  const Log untyped_empty = agile_log(agile_event(0, log_algorithms, 0));
  const Log untyped = agile_log(agile_event(0, log_algorithms, 4));
  const Log reordered = agile_log(agile_event(13, {sha384, sha256, sha1}, 2));
  const Log short_count = agile_log(agile_event(13, {sha256, sha1}, 2));
  const Log old = tpm12_log();
  // A last entry at offset 0 is treated differently by format. In TPM 1.2 it is an ordinary event
  // and is copied, here 32 + 70 = 102 bytes. In a crypto-agile log that place holds the Spec ID
  // event, which is left out, so 0 bytes are copied.
  const Log old_single{pcr_event(0, 8, 70), 0};
  // A Spec ID event whose algorithm list would run past the log before the
  // last entry: the last entry cannot be sized.
  Log oversized_list = agile_log();
  // Bytes 56 to 59 hold the algorithm count, least significant byte first, so 3 becomes 0x1000. At
  // 4 bytes an algorithm the list would end at 60 + 16384 = 16444, far behind the last entry at
  // 326.
  oversized_list.bytes[56] = 0x00;
  oversized_list.bytes[57] = 0x10;  // 4096 algorithms
  const Case cases[] = {
      {"crypto-agile", 2, full, false, static_cast<uint32_t>(full.bytes.size())},
      {"last entry at 0", 2, full, true, 0},
      {"unlisted algorithm", 2, unlisted, false, unlisted.last_offset},
      {"type and size 0", 2, untyped_empty, false, untyped_empty.last_offset},
      {"type 0 with data", 2, untyped, false, static_cast<uint32_t>(untyped.bytes.size())},
      {"digests in another order", 2, reordered, false, static_cast<uint32_t>(reordered.bytes.size())},
      {"fewer digests than algorithms", 2, short_count, false, short_count.last_offset},
      {"Spec ID event alone", 2, {spec_only, 0}, false, 0},
      {"algorithm list past the log", 2, oversized_list, false, oversized_list.last_offset},
      {"tpm 1.2", 1, old, false, static_cast<uint32_t>(old.bytes.size())},
      {"tpm 1.2 single entry", 1, old_single, false, 32 + 70},
      {"tpm 1.2 last entry at 0", 1, old, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    uint8_t* at = fw.guarded_copy(c.log.bytes);
    // A last-entry address of 0 stands for a log without entries and must not enter a subtraction
    // with the log's address. The null final-events table goes with the expected count of 0 below.
    install_event_log_table(c.version, address_of(at), c.no_last_entry ? 0 : address_of(at) + c.log.last_offset,
                            nullptr);
    const uint8_t* record = static_cast<const uint8_t*>(fw.configuration_table(event_log_table_guid));
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(fw.pool_allocations().size(), 1u);
    ASSERT_EQ(fw.pool_allocations()[0].size, c.copied + 12);
    const event_log_record* r = reinterpret_cast<const event_log_record*>(record);
    EXPECT_EQ(r->log_size, c.copied);
    EXPECT_EQ(r->final_events_bytes, 0u);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(Bytes(record + 9, record + 9 + c.copied), Bytes(c.log.bytes.begin(), c.log.bytes.begin() + c.copied));
    EXPECT_EQ(Bytes(record + 9 + c.copied, record + 12 + c.copied), Bytes(3, 0));
    EXPECT_EQ(fw.console_messages(), "");
  }
}

// The location is tested for 0 in all 64 bits; with no last entry nothing
// of the log is read.
TEST_F(EventLog, LocationAbove4GiBWithoutEntries) {
  TestFirmware fw;
  fw.install_tcg2();
  // The low 32 bits of this location are 0, so a test on a truncated address would take it for no
  // log. A record is still expected, with an empty log. The final event in the table counts
  // nothing, as no Spec ID event was read to size it.
  fw.set_tcg2_event_log(2, {EFI_SUCCESS, 0x100000000ull, 0, 0});
  fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                             fw.guarded_copy(final_events_table(1, agile_event(1, log_algorithms, 3))));
  collect_tpm_event_log();
  expect_record(fw, 2, {}, 0);
  EXPECT_EQ(fw.console_messages(), "");
}

// Any byte of the signature off: nothing crypto-agile can be sized, so the
// last entry is left out and the final events count nothing.
TEST_F(EventLog, SignatureMismatchLeavesOutTheLastEntry) {
  for (uint32_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    TestFirmware fw;
    Log log = agile_log();
    // The signature is bytes 32 to 47 of the Spec ID event, right behind its 32-byte header, and
    // includes the closing NUL. Flipping this bit turns a letter into its other case and the NUL
    // into a space, so a comparison that ignores case or stops before the NUL would be noticed.
    log.bytes[32 + i] ^= 0x20;
    uint8_t* at = fw.guarded_copy(log.bytes);
    uint8_t* table = fw.guarded_copy(final_events_table(1, agile_event(1, log_algorithms, 3)));
    install_event_log_table(2, address_of(at), address_of(at) + log.last_offset, table);
    const event_log_record* r = static_cast<const event_log_record*>(fw.configuration_table(event_log_table_guid));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->log_size, log.last_offset);
    EXPECT_EQ(r->final_events_bytes, 0u);
  }
}

// ---- final-events bytes ---------------------------------------------------------------

TEST_F(EventLog, FinalEventsBytes) {
  const std::vector<Algorithm> only_sha1 = {sha1};
  // Events of 60, 80 and 70 bytes (38 bytes beside the data).
  const Bytes e60 = agile_event(1, only_sha1, 22);
  const Bytes e80 = agile_event(1, only_sha1, 42);
  const Bytes e70 = agile_event(1, only_sha1, 32);
  ASSERT_EQ(e60.size(), 60u);
  ASSERT_EQ(e80.size(), 80u);
  ASSERT_EQ(e70.size(), 70u);
  // Its size is 80 bytes like that of e80, as 16 + 34 + 30 = 80, so the algorithm is what tells
  // them apart. The log in this test is built with SHA-1 alone, which makes SHA-256 an unlisted
  // one.
  const Bytes bad80 = agile_event(1, {sha256}, 30);  // an algorithm the Spec ID event does not list
  const Bytes untyped_empty = agile_event(0, only_sha1, 0);
  struct Case {
    const char* name;
    uint64_t count;
    Bytes events;
    uint32_t bytes;
  };
  // Counting stops at the first event that cannot be sized, and the bytes before it remain: 60
  // when the second of three is bad. The count uses its low 32 bits as a signed number, so 2^32 +
  // 3 works as 3 and 0xFFFFFFFF as no events. The 64 zero bytes of the last case give the fourth
  // event readable memory, where type and size 0 end the count.
  const Case cases[] = {
      {"three events", 3, joined({e60, e80, e70}), 210},
      {"second malformed", 3, joined({e60, bad80, e70}), 60},
      {"first malformed", 3, joined({bad80, e60, e70}), 0},
      {"second of type and size 0", 3, joined({e60, untyped_empty, e70}), 60},
      {"two of three", 2, joined({e60, e80, e70}), 140},
      {"count 0", 0, joined({e60, e80, e70}), 0},
      {"count 2^32", 0x100000000ull, joined({e60, e80, e70}), 0},
      {"count 2^32 + 3", 0x100000003ull, joined({e60, e80, e70}), 210},
      {"negative count", 0xFFFFFFFFull, joined({e60, e80, e70}), 0},
      {"count past the events, zero beyond", 5, joined({e60, e80, e70, Bytes(64, 0)}), 210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    const Log log = agile_log(agile_event(1, only_sha1, 4), only_sha1);
    uint8_t* at = fw.guarded_copy(log.bytes);
    uint8_t* table = fw.guarded_copy(final_events_table(c.count, c.events));
    install_event_log_table(2, address_of(at), address_of(at) + log.last_offset, table);
    const event_log_record* r = static_cast<const event_log_record*>(fw.configuration_table(event_log_table_guid));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->log_size, log.bytes.size());
    EXPECT_EQ(r->final_events_bytes, c.bytes);
    EXPECT_EQ(fw.pool_allocations().size(), 1u);
    EXPECT_EQ(fw.console_messages(), "");
  }
}

// A log of the Spec ID event alone: it is left out of the copy but still sizes
// the final events, as far as its own event size reaches.
TEST_F(EventLog, FinalEventsSizedByASpecIdEventAlone) {
  const std::vector<Algorithm> only_sha1 = {sha1};
  const Bytes e60 = agile_event(1, only_sha1, 22);
  // A Spec ID event claiming more algorithms than its event size holds, and
  // a final event with as many digests.
  Bytes overlong = spec_id_event(only_sha1, 4096);
  Bytes many_digests = e60;
  // Bytes 8 to 11 are the digest count, changed here from 1 to 0x1000. With both counts equal, a
  // plain comparison of counts cannot refuse the event, and the refusal must come from the room
  // for the algorithm list.
  many_digests[8] = 0x00;
  many_digests[9] = 0x10;
  struct Case {
    const char* name;
    Bytes spec;
    Bytes events;
    uint32_t bytes;
  };
  const Case cases[] = {
      {"sound", spec_id_event(only_sha1), joined({e60, e60}), 120},
      {"algorithm list past its own size", overlong, joined({many_digests, e60}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    uint8_t* at = fw.guarded_copy(c.spec);
    uint8_t* table = fw.guarded_copy(final_events_table(2, c.events));
    install_event_log_table(2, address_of(at), address_of(at), table);
    const event_log_record* r = static_cast<const event_log_record*>(fw.configuration_table(event_log_table_guid));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->log_size, 0u);
    EXPECT_EQ(r->final_events_bytes, c.bytes);
    EXPECT_EQ(fw.console_messages(), "");
  }
}

// ---- logs that cannot be held ---------------------------------------------------------

// Sizes that wrap or run past the address space or the record: the step
// fails with its message and nothing stays allocated or installed; nothing
// is read past the log (the guard page would fault) or at the top of memory.
TEST_F(EventLog, HostileLogsFailTheStep) {
  struct Call {
    uint32_t version;
    uint64_t location;
    uint64_t last_entry;
    const void* final_events;
  };
  struct Case {
    const char* name;
    // A case is a function because its addresses exist only once the logs have been copied into
    // the test firmware of that run.
    std::function<Call(TestFirmware&)> make;
    uint32_t allocations;
  };
  auto placed = [](TestFirmware& fw, const Log& log, uint32_t version, const void* table = nullptr) {
    uint8_t* at = fw.guarded_copy(log.bytes);
    return Call{version, address_of(at), address_of(at) + log.last_offset, table};
  };
  // A TPM 1.2 log whose last entry claims `size` bytes of data.
  auto old_claiming = [](uint32_t size) {
    Log log = tpm12_log();
    Bytes& b = log.bytes;
    // The data size is at byte 28 of a TPM 1.2 event, behind the PCR, the type and the 20-byte
    // digest. Only this field changes, so the copy stays short while the claim is huge.
    for (int i = 0; i < 4; ++i) b[log.last_offset + 28 + i] = static_cast<uint8_t>(size >> (8 * i));
    return log;
  };
  const uint32_t old_before_last = tpm12_log().last_offset;
  // An allocation count of 0 means that the log's size was refused first. The cases with 1 have a
  // sound log, so the record is allocated before the final events are sized and has to be freed
  // again. The two TPM 1.2 record cases give log sizes of 0xFFFFFFF8 and 0xFFFFFFF4, and adding 12
  // in 32 bits would leave 4 and 0.
  const Case cases[] = {
      {"last entry before the log",
       [&](TestFirmware& fw) {
         Call c = placed(fw, agile_log(), 2);
         c.last_entry = c.location - 12;
         return c;
       },
       0},
      {"log above 4 GiB",
       [&](TestFirmware& fw) {
         Call c = placed(fw, agile_log(), 2);
         // Both addresses move by 2^32, so their difference is still the right offset and the low
         // halves still point to a sound log. Only a check of the upper halves can refuse it.
         c.location += 0x100000000ull;
         c.last_entry += 0x100000000ull;
         return c;
       },
       0},
      {"tpm 1.2 entry size wraps", [&](TestFirmware& fw) { return placed(fw, old_claiming(0xFFFFFFF0u), 1); }, 0},
      {"tpm 1.2 record size wraps",
       [&](TestFirmware& fw) { return placed(fw, old_claiming(0xFFFFFFF8u - 32 - old_before_last), 1); }, 0},
      {"tpm 1.2 log just too large for a record",
       [&](TestFirmware& fw) { return placed(fw, old_claiming(0xFFFFFFF4u - 32 - old_before_last), 1); }, 0},
      {"tpm 1.2 last entry at the top of memory",
       [&](TestFirmware&) { return Call{1, 0xFFFFFFB0ull, 0xFFFFFFF0ull, nullptr}; }, 0},
      {"crypto-agile entry runs past 4 GiB",
       [&](TestFirmware& fw) { return placed(fw, agile_log(agile_event_claiming(13, log_algorithms, 0xFFFFFFF0u)), 2); },
       0},
      {"crypto-agile record size wraps",
       [&](TestFirmware& fw) {
         const Log probe = agile_log();
         const uint32_t fixed = agile_size(log_algorithms, 0);
         // The last entry starts at 326 and takes 122 bytes beside its data, so this claim makes
         // the log 0xFFFFFFF8 bytes long. That still fits in 32 bits, but adding the record's 12
         // bytes does not.
         return placed(fw, agile_log(agile_event_claiming(13, log_algorithms, 0xFFFFFFF8u - probe.last_offset - fixed)), 2);
       },
       0},
      {"final event runs past 4 GiB",
       [&](TestFirmware& fw) {
         const Bytes events = joined({agile_event(1, log_algorithms, 3), agile_event_claiming(1, log_algorithms, 0xFFFFFFF0u)});
         return placed(fw, agile_log(), 2, fw.guarded_copy(final_events_table(2, events)));
       },
       1},
      {"final-events table at the top of memory",
       [&](TestFirmware& fw) { return placed(fw, agile_log(), 2, reinterpret_cast<const void*>(0xFFFFFFF8u)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    const Call call = c.make(fw);
    install_event_log_table(call.version, call.location, call.last_entry, call.final_events);
    EXPECT_EQ(fw.configuration_table(event_log_table_guid), nullptr);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.calls(Service::allocate_pool), c.allocations);
    EXPECT_EQ(fw.calls(Service::free_pool), c.allocations);
    EXPECT_EQ(fw.calls(Service::install_configuration_table), 0u);
    EXPECT_EQ(fw.console_messages(), unusable_message);
  }
}

// ---- one crypto-agile event ------------------------------------------------------------

TEST(CryptoAgileEventSize, SizeOrZero) {
  const std::vector<Algorithm> algorithms = {sha1, sha256, sha384, sm3};
  struct Case {
    std::string name;
    Bytes spec;
    Bytes event;
    uint64_t size;
  };
  const Bytes spec = spec_id_event(algorithms);
  // The offsets used below fall on single fields of the Spec ID event: 0 is the PCR, 4 the type (3
  // in a valid event), 27 the last byte of the digest and 32 onward the signature. Each changed
  // copy differs from the valid event in one byte.
  auto with = [&](uint32_t offset, uint8_t value) {
    Bytes s = spec;
    s[offset] = value;
    return s;
  };
  // The digests may come in another order, but their number must equal the number of listed
  // algorithms. A count of 0 is refused even when both sides agree on it. With a repeated id the
  // first entry decides: two SHA-1 digests of 20 bytes and 2 bytes of data give 16 + 44 + 2 = 62,
  // not the 48 of the second entry.
  std::vector<Case> cases = {
      {"four algorithms", spec, agile_event(5, algorithms, 11), agile_size(algorithms, 11)},
      {"another order", spec, agile_event(5, {sm3, sha1, sha384, sha256}, 0), agile_size(algorithms, 0)},
      {"type 0 with data", spec, agile_event(0, algorithms, 1), agile_size(algorithms, 1)},
      {"size 0 with a type", spec, agile_event(3, algorithms, 0), agile_size(algorithms, 0)},
      {"type and size 0", spec, agile_event(0, algorithms, 0), 0},
      {"unlisted algorithm", spec, agile_event(5, {sha1, sha256, sha384, {0x000d, 64}}, 3), 0},
      {"fewer digests", spec, agile_event(5, {sha1, sha256, sha384}, 3), 0},
      {"more digests", spec, agile_event(5, {sha1, sha256, sha384, sm3, sha1}, 3), 0},
      {"spec PCR 1", with(0, 1), agile_event(5, algorithms, 3), 0},
      {"spec type 4", with(4, 4), agile_event(5, algorithms, 3), 0},
      {"spec digest not zero", with(27, 1), agile_event(5, algorithms, 3), 0},
      {"spec without algorithms", spec_id_event({}), agile_event(5, {}, 3), 0},
      // The first entry with an id gives the digest size.
      {"repeated id", spec_id_event({sha1, {sha1.id, 48}}), agile_event(5, {sha1, sha1}, 2),
       agile_size({sha1, sha1}, 2)},
  };
  for (uint32_t i = 0; i < 16; ++i) {
    cases.push_back({"signature byte " + std::to_string(i), with(32 + i, spec[32 + i] + 1),
                     agile_event(5, algorithms, 3), 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    uint8_t* event = fw.guarded_copy(c.event);
    uint8_t* s = fw.guarded_copy(c.spec);
    EXPECT_EQ(crypto_agile_event_size(event, s, static_cast<uint32_t>(c.event.size()),
                                      static_cast<uint32_t>(c.spec.size())),
              c.size);
  }
}

// An event cut short anywhere: the size comes out above the room (so the
// caller sees it run past), and nothing past the room is read.
TEST(CryptoAgileEventSize, EventCutShortRunsPast) {
  const std::vector<Algorithm> algorithms = {sha1, sha256};
  const Bytes spec = spec_id_event(algorithms);
  const Bytes event = agile_event(5, algorithms, 6);
  TestFirmware fw;
  uint8_t* s = fw.guarded_copy(spec);
  for (uint32_t room = 0; room < event.size(); ++room) {
    SCOPED_TRACE(room);
    uint8_t* cut = fw.guarded_copy(Bytes(event.begin(), event.begin() + room));
    // The whole event takes 16 + 22 + 34 + 6 = 78 bytes, and each shorter room must give more than
    // itself. A result of 0 would fail here: it means an event that cannot be sized, not one that
    // was cut.
    EXPECT_GT(crypto_agile_event_size(cut, s, room, static_cast<uint32_t>(spec.size())), room);
  }
  uint8_t* whole = fw.guarded_copy(event);
  EXPECT_EQ(crypto_agile_event_size(whole, s, static_cast<uint32_t>(event.size()),
                                    static_cast<uint32_t>(spec.size())),
            event.size());
}

// A Spec ID event whose algorithm list does not lie within its room cannot
// size anything; nothing past that room is read.
TEST(CryptoAgileEventSize, SpecIdEventCutShort) {
  const std::vector<Algorithm> algorithms = {sha1, sha256, sha384};
  const Bytes spec = spec_id_event(algorithms);
  const Bytes event = agile_event(5, algorithms, 6);
  // The list of three algorithms ends at byte 72 and the event at 73. A room of 72 is enough,
  // since the vendor information byte behind the list is not needed for sizing, which is why the
  // loop includes list_end itself.
  const uint32_t list_end = 60 + 4 * 3;
  TestFirmware fw;
  uint8_t* e = fw.guarded_copy(event);
  for (uint32_t room = 0; room <= list_end; ++room) {
    SCOPED_TRACE(room);
    uint8_t* cut = fw.guarded_copy(Bytes(spec.begin(), spec.begin() + room));
    EXPECT_EQ(crypto_agile_event_size(e, cut, static_cast<uint32_t>(event.size()), room),
              room < list_end ? 0u : event.size());
  }
  // A count that the room cannot hold, with the event agreeing.
  Bytes huge = spec_id_event(algorithms, 0x40000000);
  Bytes claiming = event;
  // Bytes 9 and 10 of the digest count are 0 already, so these two writes turn 3 into 0x40000000,
  // the count that the Spec ID event claims.
  claiming[8] = 0x00;
  claiming[11] = 0x40;
  uint8_t* h = fw.guarded_copy(huge);
  uint8_t* c = fw.guarded_copy(claiming);
  EXPECT_EQ(crypto_agile_event_size(c, h, static_cast<uint32_t>(claiming.size()), static_cast<uint32_t>(huge.size())),
            0u);
}

}  // namespace
