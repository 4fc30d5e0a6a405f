// The random seed for the kernel: RNG protocol, "RandomSeed" variable and
// an earlier seed table, combined into one record; bytes that are not handed
// over are zero when their memory is freed.
#include "uefi/random_seed.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/tests/byte_builders.h"
#include "uefi/tests/test_firmware.h"

namespace {

using Service = FirmwareService;

// NoRecord joins these texts and compares the result with the whole console output, so wording,
// line ends and order all matter.
const char* const no_seed_warning = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
const char* const allocation_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
// No newline at the end, unlike the two texts above; in NoRecord it stands last, after one of
// them.
const char* const retaining_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// An algorithm other than the raw one. When the test firmware offers nothing else, a raw request
// gets EFI_UNSUPPORTED, while a request without an algorithm still succeeds.
constexpr EFI_GUID other_algorithm =
    EFI_GUID_OF(0xa7af67cb, 0x603b, 0x4d42, 0xba, 0x21, 0x70, 0xbf, 0xb6, 0x29, 0x3f, 0x96);

// What the test firmware's GetRNG gives first: 0x01, 0x02, ...
std::vector<uint8_t> rng_bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Follows the firmware's running byte counter, so rng_bytes(32) is 0x01 to 0x20. It holds for
  // the first bytes a TestFirmware gives; a later request goes on where the counter stopped.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(1 + i);
  return bytes;
}

// A seed table as a boot loader leaves it: seed_size in the size field,
// then `bytes`, in a pool block of the firmware.
random_seed_record* add_earlier_table(TestFirmware& fw, uint32_t seed_size, const std::vector<uint8_t>& bytes) {
  // The block is sized by the bytes that exist, not by seed_size, so a test can build a table that
  // claims more than it has.
  auto* table = static_cast<random_seed_record*>(
      fw.make_pool(EfiACPIReclaimMemory, static_cast<uint32_t>(sizeof(random_seed_record) + bytes.size())));
  table->seed_size = seed_size;
  memcpy(table->seed, bytes.data(), bytes.size());
  // Goes straight into the table list without a service call, so a failure injected for the first
  // InstallConfigurationTable hits the new record and not this setup.
  fw.add_configuration_table(random_seed_table_guid, table);
  return table;
}

void add_seed_variable(TestFirmware& fw, const std::vector<uint8_t>& bytes) {
  // Stored without the SetVariable service, so variable_writes holds just the writes of the code
  // under test.
  fw.set_variable(u"RandomSeed", random_seed_table_guid,
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, bytes);
}

class RandomSeed : public ::testing::Test {
 protected:
  // The level is a global that one test lowers to 4; at 7 the warnings reach the console.
  void SetUp() override { stub_log_level = 7; }
};

// Cases in which a new record is installed.
TEST_F(RandomSeed, InstalledRecord) {
  struct Case {
    const char* name;
    bool rng;
    bool raw;                // the RNG protocol offers the raw algorithm
    uint32_t variable;       // bytes of "RandomSeed" (0: no variable)
    Service failing;         // fails once: get_variable (the read), set_variable or rng_get_rng
    uint32_t misreported;    // the read's reported size (0: the true one)
    // -2 is special too: the size field then holds 0xFFFFFFFF, far more than the bytes behind it.
    int earlier;             // seed size of an earlier table, -1 for none
    uint32_t earlier_bytes;  // bytes actually behind its size field
    // Expected
    bool rng_counted, variable_counted, earlier_taken;
    // 2 when the raw request is refused and a second one asks for the default algorithm.
    uint32_t rng_calls;
  };
  // The row "all three" traced: 32 RNG bytes, 16 from the variable and 100 from the earlier table
  // give a seed_size of 148 in a block of 152, size field included. The rows with 512 and 513
  // stand on both sides of the largest earlier seed that is taken over.
  const Case cases[] = {
      {"raw RNG", true, true, 0, Service::count, 0, -1, 0, true, false, false, 1},
      {"raw unsupported, default algorithm", true, false, 0, Service::count, 0, -1, 0, true, false, false, 2},
      {"variable only", false, true, 64, Service::count, 0, -1, 0, false, true, false, 0},
      {"RNG and variable", true, true, 64, Service::count, 0, -1, 0, true, true, false, 1},
      {"variable not deleted", true, true, 40, Service::set_variable, 0, -1, 0, true, false, false, 1},
      {"variable not read", true, true, 40, Service::get_variable, 0, -1, 0, true, false, false, 1},
      {"read claims more than set aside", true, true, 16, Service::count, 0x1000, -1, 0, true, false, false, 1},
      {"earlier table of 512", true, true, 0, Service::count, 0, 512, 512, true, false, true, 1},
      {"all three", true, true, 16, Service::count, 0, 100, 100, true, true, true, 1},
      {"earlier table of 513", true, true, 0, Service::count, 0, 513, 513, true, false, false, 1},
      {"earlier table of 0", true, true, 0, Service::count, 0, 0, 0, true, false, true, 1},
      {"earlier table claims 4 GiB - 1", true, true, 0, Service::count, 0, -2, 8, true, false, false, 1},
      {"RNG fails, variable and earlier table", true, true, 24, Service::rng_get_rng, 0, 8, 8, false, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh firmware per row restarts the call counters, the injected failures and the RNG byte
    // counter, on which the expected values depend.
    TestFirmware fw;
    // A pool block cannot be read after FreePool, so the firmware must keep a copy for the check
    // that the seed was cleared.
    fw.record_freed_pools = true;
    if (c.rng) fw.install_rng();
    if (!c.raw) fw.rng_algorithms = {other_algorithm};
    const std::vector<uint8_t> variable = pattern(c.variable, 0x80);
    if (c.variable != 0) add_seed_variable(fw, variable);
    // The 0 leaves the size query truthful; just the read that follows lies, reporting 0x1000
    // bytes for a variable of 16.
    if (c.misreported != 0) fw.misreport_variable_size(u"RandomSeed", random_seed_table_guid, 0, c.misreported);
    // Call 2, because the first GetVariable call is the size query.
    if (c.failing == Service::get_variable) fw.fail_call(Service::get_variable, 2, EFI_DEVICE_ERROR);
    if (c.failing == Service::set_variable) fw.fail_call(Service::set_variable, 1, EFI_WRITE_PROTECTED);
    if (c.failing == Service::rng_get_rng) fw.fail_call(Service::rng_get_rng, 1, EFI_DEVICE_ERROR);
    const uint32_t earlier_size = c.earlier == -2 ? 0xFFFFFFFF : static_cast<uint32_t>(c.earlier);
    const std::vector<uint8_t> earlier_seed = pattern(c.earlier_bytes, 0x40);
    random_seed_record* earlier = c.earlier != -1 ? add_earlier_table(fw, earlier_size, earlier_seed) : nullptr;

    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_messages(), "");

    auto* record = static_cast<random_seed_record*>(fw.configuration_table(random_seed_table_guid));
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record, earlier);
    EXPECT_EQ(fw.configuration_tables().size(), 1u);
    const PoolAllocation* pool = fw.pool_allocation(record);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->type, EfiACPIReclaimMemory);
    // The block is sized before the sources are read, so a source that fails later still counts
    // here. In the last row that is 4 + 32 + 24 + 8 = 68 bytes, although the seed ends up with 32.
    const uint32_t reserved = 4 + (c.rng ? 32 : 0) + c.variable + (c.earlier_taken ? c.earlier_bytes : 0);
    EXPECT_EQ(pool->size, reserved);

    // The order in the record is RNG, variable, earlier table. A source that gave nothing leaves
    // no gap: with a failed RNG the variable's bytes come first.
    std::vector<uint8_t> expected;
    if (c.rng_counted) expected = rng_bytes(32);
    if (c.variable_counted) expected = joined({expected, variable});
    if (c.earlier_taken) expected = joined({expected, earlier_seed});
    ASSERT_EQ(record->seed_size, expected.size());
    EXPECT_EQ(bytes_of(record->seed, expected.size()), expected);

    // A variable that was not handed over: its area is cleared, and it
    // stays.
    if (c.variable != 0 && !c.variable_counted) {
      // In the rows that get here the RNG gave its 32 bytes, so the variable's area starts at
      // offset 32, past seed_size but inside the block. New pool blocks are filled with 0xAF, so
      // zeros prove a deliberate clearing.
      EXPECT_EQ(bytes_of(record->seed + 32, c.variable), std::vector<uint8_t>(c.variable, 0));
    }
    if (c.variable != 0) {
      // The variable is gone exactly when its bytes were handed over.
      EXPECT_EQ(fw.has_variable(u"RandomSeed", random_seed_table_guid), !c.variable_counted);
      ASSERT_EQ(fw.variable_reads.size(), 2u);
      // The second read must offer the size that the query answered.
      EXPECT_EQ(fw.variable_reads[1].data_size, c.variable);
      EXPECT_FALSE(fw.variable_reads[1].wants_attributes);
    }

    // A taken-over table is freed with its seed cleared; any other stays as
    // it was.
    if (c.earlier_taken) {
      EXPECT_EQ(fw.pool_allocation(earlier), nullptr);
      ASSERT_EQ(fw.freed_pools.size(), 1u);
      EXPECT_EQ(fw.freed_pools[0].buffer, earlier);
      // The size field keeps its value; the seed bytes behind it are what must be zero.
      EXPECT_EQ(fw.freed_pools[0].bytes, joined({bytes_of(&earlier_size, 4), std::vector<uint8_t>(c.earlier_bytes, 0)}));
    } else {
      EXPECT_TRUE(fw.freed_pools.empty());
      if (earlier != nullptr) {
        ASSERT_NE(fw.pool_allocation(earlier), nullptr);
        EXPECT_EQ(earlier->seed_size, earlier_size);
        EXPECT_EQ(bytes_of(earlier->seed, c.earlier_bytes), earlier_seed);
      }
    }

    ASSERT_EQ(fw.rng_calls.size(), c.rng_calls);
    if (c.rng) {
      // The raw algorithm is asked for first, even in the row where it is not offered.
      EXPECT_FALSE(fw.rng_calls[0].default_algorithm);
      EXPECT_EQ(fw.rng_calls[0].algorithm, EFI_RNG_ALGORITHM_RAW);
      EXPECT_EQ(fw.rng_calls[0].length, 32u);
      if (c.rng_calls == 2) {
        EXPECT_TRUE(fw.rng_calls[1].default_algorithm);
      }
    }
  }
}

TEST_F(RandomSeed, DeletesTheVariableItRead) {
  TestFirmware fw;
  // No RNG is installed here, so the variable alone has to carry the record.
  add_seed_variable(fw, pattern(64, 1));
  EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
  // Deletion shows as one SetVariable call with neither attributes nor data.
  ASSERT_EQ(fw.variable_writes.size(), 1u);
  const VariableWrite& write = fw.variable_writes[0];
  EXPECT_EQ(write.name, u"RandomSeed");
  EXPECT_EQ(write.vendor, random_seed_table_guid);
  EXPECT_EQ(write.attributes, 0u);
  EXPECT_EQ(write.data_size, 0u);
  EXPECT_FALSE(fw.has_variable(u"RandomSeed", random_seed_table_guid));
  // The size query first, without buffer.
  ASSERT_EQ(fw.variable_reads.size(), 2u);
  EXPECT_EQ(fw.variable_reads[0].name, u"RandomSeed");
  EXPECT_EQ(fw.variable_reads[0].vendor, random_seed_table_guid);
  EXPECT_EQ(fw.variable_reads[0].data_size, 0u);
}

// Cases in which no new record stays: the status, the warnings, the earlier
// table untouched, and a dropped record zero when it was freed.
TEST_F(RandomSeed, NoRecord) {
  struct Case {
    const char* name;
    bool rng;
    std::vector<EFI_GUID> algorithms;
    Service failing;  // fails once (Service::count: none)
    uint32_t n;
    EFI_STATUS injected;
    uint32_t variable;    // bytes of "RandomSeed" (0: none)
    // Just the size query lies; the stored variable keeps its true bytes.
    uint32_t query_size;  // the size query's answer (0: the true one)
    int earlier;          // seed size of an earlier table (bytes behind it: at most 16), -1 for none
    EFI_STATUS status;
    std::string messages;
    uint32_t allocations;  // AllocatePool calls
    // Counts the size field too: 36 is 4 + 32 for a record with the RNG part alone.
    uint32_t dropped;      // bytes of the new record that was freed (0: none)
  };
  const std::vector<EFI_GUID> raw = {EFI_RNG_ALGORITHM_RAW};
  const std::string dropped = no_seed_warning;
  const std::string dropped_retained = dropped + retaining_warning;
  const std::string refused = allocation_warning;
  const std::string refused_retained = refused + retaining_warning;
  // The wrapping rows traced: 4 + 32 + 0xFFFFFFF0 is 0x100000014, and 4 + 0xFFFFFFFC is already
  // 0x100000000, both past 32 bits. With 0xFFFFFFFB the sum is 0xFFFFFFFF, which still fits, so
  // AllocatePool is called and refuses it.
  const Case cases[] = {
      {"neither source", false, raw, Service::count, 0, 0, 0, 0, -1, EFI_NOT_FOUND, "", 0, 0},
      {"neither source, earlier table", false, raw, Service::count, 0, 0, 0, 0, 8, EFI_NOT_FOUND, "", 0, 0},
      {"LocateProtocol fails", false, raw, Service::locate_protocol, 1, EFI_DEVICE_ERROR, 0, 0, -1, EFI_DEVICE_ERROR,
       "", 0, 0},
      {"RNG fails", true, raw, Service::rng_get_rng, 1, EFI_DEVICE_ERROR, 0, 0, -1, EFI_DEVICE_ERROR, dropped, 1, 36},
      {"no algorithm at all", true, {}, Service::count, 0, 0, 0, 0, -1, EFI_UNSUPPORTED, dropped, 1, 36},
      {"RNG and variable read fail, earlier table", true, raw, Service::get_variable, 2, EFI_DEVICE_ERROR, 20, 0, 8,
       EFI_DEVICE_ERROR, dropped_retained, 1, 4 + 32 + 20 + 8},
      {"variable alone, not deleted", false, raw, Service::set_variable, 1, EFI_WRITE_PROTECTED, 20, 0, -1,
       EFI_WRITE_PROTECTED, dropped, 1, 24},
      {"allocation fails", true, raw, Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, 20, 0, -1, EFI_OUT_OF_RESOURCES,
       refused, 1, 0},
      {"allocation fails, large earlier table", true, raw, Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, 0, 0, 600,
       EFI_OUT_OF_RESOURCES, refused_retained, 1, 0},
      {"installation fails, earlier table", true, raw, Service::install_configuration_table, 1, EFI_OUT_OF_RESOURCES, 0,
       0, 16, EFI_OUT_OF_RESOURCES, dropped_retained, 1, 4 + 32 + 16},
      // Sizes from the firmware whose sum wraps in 32 bits: refused without
      // an allocation.
      {"variable claims 4 GiB - 16, with RNG", true, raw, Service::count, 0, 0, 20, 0xFFFFFFF0, -1,
       EFI_OUT_OF_RESOURCES, refused, 0, 0},
      {"variable claims 4 GiB - 4, earlier table", false, raw, Service::count, 0, 0, 20, 0xFFFFFFFC, 16,
       EFI_OUT_OF_RESOURCES, refused_retained, 0, 0},
      // A sum that just fits is asked for; the firmware has no such block.
      {"variable claims 4 GiB - 5", false, raw, Service::count, 0, 0, 20, 0xFFFFFFFB, -1, EFI_OUT_OF_RESOURCES, refused,
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.record_freed_pools = true;
    if (c.rng) fw.install_rng();
    fw.rng_algorithms = c.algorithms;
    // The row that fails the variable's read needs the RNG to fail as well, or a record would be
    // installed. The two codes differ so that the row shows which one comes back:
    // EFI_DEVICE_ERROR, from the variable.
    if (c.rng && c.failing == Service::get_variable) fw.fail_call(Service::rng_get_rng, 1, EFI_NOT_READY);
    if (c.failing != Service::count) fw.fail_call(c.failing, c.n, c.injected);
    if (c.variable != 0) add_seed_variable(fw, pattern(c.variable, 0x80));
    if (c.query_size != 0) fw.misreport_variable_size(u"RandomSeed", random_seed_table_guid, c.query_size, 0);
    // A table that claims 600 gets 16 real bytes. For -1 the cast gives a huge number, but then no
    // table is built and the value is not used.
    const uint32_t earlier_bytes = c.earlier > 16 ? 16 : static_cast<uint32_t>(c.earlier);
    const std::vector<uint8_t> earlier_seed = pattern(c.earlier >= 0 ? earlier_bytes : 0, 0x40);
    random_seed_record* earlier =
        c.earlier >= 0 ? add_earlier_table(fw, static_cast<uint32_t>(c.earlier), earlier_seed) : nullptr;
    const size_t pools_before = fw.pool_allocations().size();

    EXPECT_EQ(install_random_seed_table(), c.status);
    EXPECT_EQ(fw.console_messages(), c.messages);
    EXPECT_EQ(fw.calls(Service::allocate_pool), c.allocations);
    // An unchanged count means that the new record was freed and the earlier table was not.
    EXPECT_EQ(fw.pool_allocations().size(), pools_before);
    // Without an earlier table both sides are null.
    EXPECT_EQ(fw.configuration_table(random_seed_table_guid), earlier);
    if (earlier != nullptr) {
      EXPECT_EQ(earlier->seed_size, static_cast<uint32_t>(c.earlier));
      EXPECT_EQ(bytes_of(earlier->seed, earlier_bytes), earlier_seed);
    }
    if (c.dropped != 0) {
      ASSERT_EQ(fw.freed_pools.size(), 1u);
      EXPECT_EQ(fw.freed_pools[0].type, EfiACPIReclaimMemory);
      // The dropped block must be zero throughout, its size field included.
      EXPECT_EQ(fw.freed_pools[0].bytes, std::vector<uint8_t>(c.dropped, 0));
    } else {
      EXPECT_TRUE(fw.freed_pools.empty());
    }
    // The variable goes only with a record that keeps its bytes.
    if (c.variable != 0) {
      EXPECT_TRUE(fw.has_variable(u"RandomSeed", random_seed_table_guid));
    }
    // No random bytes are drawn before there is a block to hold them.
    if (c.allocations == 0) {
      EXPECT_TRUE(fw.rng_calls.empty());
    }
  }
}

TEST_F(RandomSeed, WarningsHiddenByQuiet) {
  TestFirmware fw;
  fw.install_rng();
  fw.fail_next_call(Service::rng_get_rng, EFI_DEVICE_ERROR);
  add_earlier_table(fw, 4, pattern(4, 1));
  // At 7 this setup would print two warnings, the failed seed and the retained earlier one; at 4
  // neither may appear.
  stub_log_level = 4;
  EXPECT_EQ(install_random_seed_table(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_messages(), "");
  stub_log_level = 7;
}

TEST_F(RandomSeed, RngProtocolRead) {
  struct Case {
    const char* name;
    bool rng;
    Service failing;
    EFI_STATUS injected;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"reads", true, Service::count, 0, EFI_SUCCESS},
      {"no protocol", false, Service::count, 0, EFI_NOT_FOUND},
      {"LocateProtocol fails", true, Service::locate_protocol, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"GetRNG fails", true, Service::rng_get_rng, EFI_NOT_READY, EFI_NOT_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    if (c.rng) fw.install_rng();
    if (c.failing != Service::count) fw.fail_next_call(c.failing, c.injected);
    // Four bytes more than requested; they must still be zero afterwards, which shows that the
    // read stays within its 16.
    uint8_t buffer[20] = {};
    EXPECT_EQ(rng_protocol_read(16, buffer), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(bytes_of(buffer, 20), joined({rng_bytes(16), std::vector<uint8_t>(4, 0)}));
      ASSERT_EQ(fw.rng_calls.size(), 1u);
      // Unlike the record's first request, this read names no algorithm.
      EXPECT_TRUE(fw.rng_calls[0].default_algorithm);
      EXPECT_EQ(fw.rng_calls[0].length, 16u);
    }
    EXPECT_EQ(fw.console_messages(), "");
  }
}

}  // namespace
