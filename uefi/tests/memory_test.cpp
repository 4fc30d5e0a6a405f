// Memory-map snapshot, page allocation and configuration-table lookup,
// against the test firmware.
#include <gtest/gtest.h>

#include <vector>

#include "uefi/memory.h"
#include "uefi/tests/test_firmware.h"

namespace {

using Service = FirmwareService;

// Stands for "not written" in out values.
memory_map_snapshot* const untouched_snapshot = reinterpret_cast<memory_map_snapshot*>(0x5a5a5a58);
constexpr uint32_t untouched_address = 0x5a5a5a5a;

// The ranges adjoin one another: 0x4000 pages from 0x80000000 end at 0x84000000, 0x10 more at
// 0x84010000, and the last 0x3ff0 at 0x88000000.
const std::vector<MapEntry> three_ranges = {
    {EfiConventionalMemory, 0x80000000, 0x4000, EFI_MEMORY_WB},
    {EfiBootServicesData, 0x84000000, 0x10, EFI_MEMORY_WB},
    {EfiConventionalMemory, 0x84010000, 0x3ff0, EFI_MEMORY_WB},
};

// The descriptors of a snapshot, stepped by its descriptor size.
std::vector<MapEntry> entries_of(const memory_map_snapshot& snapshot) {
  std::vector<MapEntry> entries;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(snapshot.descriptors);
  // The firmware's descriptor size may exceed the structure's, so the offset advances in bytes and
  // not by array index. A descriptor that would run past map_size is left out. The descriptor size
  // must not be 0, or the loop would not advance.
  for (UINTN offset = 0; offset + snapshot.descriptor_size <= snapshot.map_size;
       offset += snapshot.descriptor_size) {
    const EFI_MEMORY_DESCRIPTOR* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(bytes + offset);
    entries.push_back({static_cast<EFI_MEMORY_TYPE>(d->Type), d->PhysicalStart, d->NumberOfPages, d->Attribute});
  }
  return entries;
}

// ---- snapshot_memory_map ------------------------------------------------------------

TEST(SnapshotMemoryMap, PrivateCopyWithRoomForThirtyTwoMoreDescriptors) {
  TestFirmware fw;
  fw.set_memory_map(three_ranges);
  // A size larger than the structure itself, so code that steps by sizeof would read wrong entries
  // from the second one on.
  fw.descriptor_size = 56;
  fw.back_page_allocations = false;

  memory_map_snapshot* snapshot = untouched_snapshot;
  ASSERT_EQ(snapshot_memory_map(&snapshot, false), EFI_SUCCESS);
  ASSERT_NE(snapshot, untouched_snapshot);

  // Room for 35 descriptors of 56 bytes is 1960 bytes, of which the map fills 168. The pool buffer
  // checked below adds the 24 bytes in front of the descriptors, 1984 in all.
  EXPECT_EQ(snapshot->buffer_size, (3u + 32u) * 56u);
  EXPECT_EQ(snapshot->map_size, 3u * 56u);
  EXPECT_EQ(snapshot->descriptor_size, 56u);
  EXPECT_EQ(snapshot->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(snapshot->map_key, fw.map_key());
  EXPECT_EQ(entries_of(*snapshot), three_ranges);
  ASSERT_EQ(fw.pool_allocations().size(), 1u);
  EXPECT_EQ(fw.pool_allocations()[0], (PoolAllocation{snapshot, 24 + snapshot->buffer_size, EfiLoaderData}));
  // Without the install flag the copy stays private: the table is absent and the service that
  // would install it is not called.
  EXPECT_EQ(fw.configuration_table(boot_memory_map_table_guid), nullptr);
  EXPECT_EQ(fw.calls(Service::install_configuration_table), 0u);
}

TEST(SnapshotMemoryMap, MapThatGrowsAfterTheSizeQuery) {
  struct Case {
    uint32_t grown_by;
    EFI_STATUS status;
  };
  // The buffer is sized for the 3 descriptors of the query plus 32. Growth by 32 fills all 35
  // slots; growth by 33 needs 36, and the firmware's EFI_BUFFER_TOO_SMALL is passed on rather than
  // answered with a larger buffer.
  const Case cases[] = {{1, EFI_SUCCESS}, {32, EFI_SUCCESS}, {33, EFI_BUFFER_TOO_SMALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grown_by);
    TestFirmware fw;
    fw.set_memory_map(three_ranges);
    fw.grow_map_after_size_query(c.grown_by);

    memory_map_snapshot* snapshot = untouched_snapshot;
    ASSERT_EQ(snapshot_memory_map(&snapshot, false), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(snapshot->map_size, (3 + c.grown_by) * fw.descriptor_size);
      EXPECT_EQ(snapshot->buffer_size, 35 * fw.descriptor_size);
      EXPECT_EQ(entries_of(*snapshot), fw.memory_map());
      EXPECT_EQ(fw.pool_allocations().size(), 1u);
    } else {
      // The out pointer is written on success alone, so after a failure the caller still holds its
      // old value and not the address of a freed buffer.
      EXPECT_EQ(snapshot, untouched_snapshot);
      EXPECT_TRUE(fw.pool_allocations().empty());
    }
    EXPECT_TRUE(fw.page_allocations().empty());
  }
}

TEST(SnapshotMemoryMap, InstalledSnapshotIsInstalledBeforeTheMapIsRead) {
  TestFirmware fw;
  memory_map_snapshot* snapshot = untouched_snapshot;
  ASSERT_EQ(snapshot_memory_map(&snapshot, true), EFI_SUCCESS);

  // The exact order matters: size query, allocation, installation, then the read. FreePool is in
  // the filter so that a stray release would show up.
  EXPECT_EQ(fw.calls_among({Service::get_memory_map, Service::allocate_pool, Service::install_configuration_table,
                            Service::free_pool}),
            (std::vector<Service>{Service::get_memory_map, Service::allocate_pool,
                                  Service::install_configuration_table, Service::get_memory_map}));
  // The key changes with the installation: the snapshot holds the map after it.
  EXPECT_EQ(snapshot->map_key, fw.map_key());
  EXPECT_EQ(fw.configuration_table(boot_memory_map_table_guid), snapshot);
  ASSERT_EQ(fw.pool_allocations().size(), 1u);
  // An installed snapshot takes ACPI reclaim memory instead of loader data, because it has to
  // remain intact for the operating system after boot services end.
  EXPECT_EQ(fw.pool_allocations()[0],
            (PoolAllocation{snapshot, 24 + snapshot->buffer_size, EfiACPIReclaimMemory}));
}

TEST(SnapshotMemoryMap, FailuresLeaveNothingAllocatedOrInstalled) {
  struct Case {
    const char* name;
    bool install;
    Service service;
    uint32_t call;
    EFI_STATUS injected;
    EFI_STATUS status;
  };
  // The first GetMemoryMap call is the size query and has to answer EFI_BUFFER_TOO_SMALL. Success
  // or another error there becomes EFI_LOAD_ERROR, whereas a failure of the second call, the real
  // read, is returned as it is.
  const Case cases[] = {
      {"size query answers success", false, Service::get_memory_map, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
      {"size query fails", true, Service::get_memory_map, 1, EFI_INVALID_PARAMETER, EFI_LOAD_ERROR},
      {"pool refused", false, Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"pool refused, install", true, Service::allocate_pool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"installation refused", true, Service::install_configuration_table, 1, EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES},
      {"read fails", false, Service::get_memory_map, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"read fails, install", true, Service::get_memory_map, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.fail_call(c.service, c.call, c.injected);

    memory_map_snapshot* snapshot = untouched_snapshot;
    EXPECT_EQ(snapshot_memory_map(&snapshot, c.install), c.status);
    EXPECT_EQ(snapshot, untouched_snapshot);
    // These checks hold for every stage of failure, with and without installation, so a caller has
    // nothing to clean up after an error.
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_EQ(fw.configuration_table(boot_memory_map_table_guid), nullptr);
    EXPECT_EQ(fw.console_text(), "");
  }
}

// The second InstallConfigurationTable call takes the entry out again. It has to come before
// FreePool; in the other order the firmware's table would for a moment point to freed memory.
TEST(SnapshotMemoryMap, ReadFailureRemovesTheInstalledTableBeforeFreeing) {
  TestFirmware fw;
  fw.fail_call(Service::get_memory_map, 2, EFI_DEVICE_ERROR);
  memory_map_snapshot* snapshot = untouched_snapshot;
  EXPECT_EQ(snapshot_memory_map(&snapshot, true), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.calls_among({Service::get_memory_map, Service::allocate_pool, Service::install_configuration_table,
                            Service::free_pool}),
            (std::vector<Service>{Service::get_memory_map, Service::allocate_pool,
                                  Service::install_configuration_table, Service::get_memory_map,
                                  Service::install_configuration_table, Service::free_pool}));
  EXPECT_TRUE(fw.configuration_tables().empty());
}

// ---- allocate_pages_below and release_pages ------------------------------------------

TEST(AllocatePagesBelow, WholePagesEndingAtOrBelowTheLimit) {
  struct Case {
    const char* name;
    uint32_t size;
    uint32_t highest;
    uint32_t address;
    uint64_t pages;
  };
  // Two ranges, one above 4 GiB; AllocateMaxAddress takes the highest pages.
  const std::vector<MapEntry> map = {
      {EfiConventionalMemory, 0x20000000, 0x10000, EFI_MEMORY_WB},
      {EfiConventionalMemory, 0x100000000ull, 0x10000, EFI_MEMORY_WB},
  };
  // The limit is the highest address the last byte may have. The lower range ends at 0x30000000,
  // so 2 MiB start at 0x2FE00000. With limit 0x20400FFE the page at 0x20400000 would end one byte
  // too high, at 0x20400FFF, so the page below it is taken; raising the limit by one admits it.
  // 5000 bytes round up to 2 pages, and one byte still takes a whole page.
  const Case cases[] = {
      {"2 MiB below 4 GiB", 0x200000, 0xFFFFFFFF, 0x2FE00000, 512},
      {"5000 bytes, last byte at most 0x203FFFFF", 5000, 0x20400000, 0x203FE000, 2},
      {"limit inside a page", 0x1000, 0x20400FFE, 0x203FF000, 1},
      {"limit at a page's last byte", 0x1000, 0x20400FFF, 0x20400000, 1},
      {"one byte", 1, 0x20400FFF, 0x20400000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.set_memory_map(map);
    // The test compares addresses and does not read or write the pages, so they need no real
    // memory behind them.
    fw.back_page_allocations = false;

    uint32_t address = untouched_address;
    ASSERT_EQ(allocate_pages_below(c.size, &address, c.highest), EFI_SUCCESS);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(fw.page_allocations(), (std::vector<PageAllocation>{{c.address, c.pages, EfiLoaderData}}));
  }
}

TEST(AllocatePagesBelow, RefusalReturnsTheFirmwareStatus) {
  struct Case {
    const char* name;
    uint32_t size;
    bool injected;
    EFI_STATUS status;
  };
  // 2 MiB need 512 pages and the map below offers 0x100, which is 256, so the refusal in the first
  // case comes from the firmware's own search.
  const Case cases[] = {
      {"no room below the limit", 0x200000, false, EFI_OUT_OF_RESOURCES},
      {"injected failure", 0x1000, true, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    fw.set_memory_map({{EfiConventionalMemory, 0x20000000, 0x100, EFI_MEMORY_WB}});
    fw.back_page_allocations = false;
    if (c.injected) {
      fw.fail_next_call(Service::allocate_pages, c.status);
    }
    uint32_t address = untouched_address;
    EXPECT_EQ(allocate_pages_below(c.size, &address, 0xFFFFFFFF), c.status);
    // A refused allocation leaves the out value as it was, so callers must go by the status and
    // not test the address.
    EXPECT_EQ(address, untouched_address);
    EXPECT_TRUE(fw.page_allocations().empty());
  }
}

TEST(ReleasePages, FreesTheWholePagesOfTheSize) {
  TestFirmware fw;
  fw.back_page_allocations = false;
  uint32_t address = 0;
  // Three pages, so that a partial release leaves something to check.
  ASSERT_EQ(allocate_pages_below(0x3000, &address, 0xFFFFFFFF), EFI_SUCCESS);

  // A size of 0 means that there is nothing to release, and FreePages must not be called at all.
  release_pages(0, address);
  EXPECT_EQ(fw.calls(Service::free_pages), 0u);
  EXPECT_EQ(fw.page_allocations().size(), 1u);

  // 4097 bytes round up to 2 pages, which leaves the third, at offset 0x2000, allocated. The size
  // given must therefore cover the pages that were allocated, or the remainder stays behind.
  release_pages(4097, address);
  EXPECT_EQ(fw.calls(Service::free_pages), 1u);
  EXPECT_EQ(fw.page_allocations(),
            (std::vector<PageAllocation>{{address + 0x2000ull, 1, EfiLoaderData}}));

  // A refused free is dropped.
  fw.fail_next_call(Service::free_pages, EFI_NOT_FOUND);
  // The function returns no status, so a caller cannot learn of the refusal; the page simply stays
  // allocated.
  release_pages(0x1000, address + 0x2000);
  EXPECT_EQ(fw.page_allocations().size(), 1u);
}

// ---- find_configuration_table --------------------------------------------------------

TEST(FindConfigurationTable, FirstEntryUnderTheGuidOrNull) {
  TestFirmware fw;
  // An empty table list is a valid state and gives null.
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);

  int first = 0;
  int second = 0;
  int other = 0;
  fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &other);
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, &first);
  // The same GUID is entered twice: the search has to stop at the first match and not let a later
  // entry replace it.
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, &second);
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), &first);
  EXPECT_EQ(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID), &other);
  // One byte apart from a present GUID.
  EFI_GUID near = EFI_DTB_TABLE_GUID;
  // The change is in the last of the GUID's 16 bytes, so a comparison that covers fewer of them
  // would report a match.
  near.Data4[7] ^= 1;
  EXPECT_EQ(find_configuration_table(near), nullptr);
}

// ---- install_table_record -----------------------------------------------------------

TEST(InstallTableRecord, InstalledAsItIsOrZeroedAndFreed) {
  const EFI_STATUS answers[] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES};
  for (EFI_STATUS answer : answers) {
    SCOPED_TRACE(answer);
    TestFirmware fw;
    // Keeps the contents of a buffer at the moment it is freed, since the record itself must not
    // be read afterwards.
    fw.record_freed_pools = true;
    auto* record = static_cast<uint8_t*>(fw.make_pool(EfiACPIReclaimMemory, 12));
    // Fills the record with 0xA0 to 0xAB, none of them zero, so that clearing any byte can be
    // detected.
    for (uint8_t i = 0; i < 12; ++i) record[i] = static_cast<uint8_t>(0xA0 + i);
    if (answer != EFI_SUCCESS) fw.fail_next_call(Service::install_configuration_table, answer);

    // The call takes over the record. On success the firmware's table refers to it and it stays
    // allocated; on failure it is already freed, so the caller must not touch or free it again.
    EXPECT_EQ(install_table_record(EFI_DTB_TABLE_GUID, record, 12), answer);
    if (answer == EFI_SUCCESS) {
      EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), record);
      EXPECT_NE(fw.pool_allocation(record), nullptr);
      EXPECT_EQ(record[11], 0xABu);
      EXPECT_TRUE(fw.freed_pools.empty());
    } else {
      EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), nullptr);
      EXPECT_TRUE(fw.pool_allocations().empty());
      ASSERT_EQ(fw.freed_pools.size(), 1u);
      EXPECT_EQ(fw.freed_pools[0].buffer, record);
      // All 12 bytes must be zero before FreePool is called, so that no record contents remain in
      // memory handed back to the firmware.
      EXPECT_EQ(fw.freed_pools[0].bytes, std::vector<uint8_t>(12, 0));
    }
  }
}

// ---- handle_protocol_interface ------------------------------------------------------

TEST(HandleProtocolInterface, ANullInterfaceCountsAsAbsent) {
  struct Case {
    const char* what;
    bool installed;
    uintptr_t interface;  // installed under the GUID
    EFI_STATUS status;
  };
  // In the second case the protocol is on the handle but its interface is null. The result is the
  // same EFI_UNSUPPORTED as for a missing protocol, so a caller that sees EFI_SUCCESS may use the
  // pointer without testing it for null. The value 0x1234 is compared and not dereferenced.
  const Case cases[] = {
      {"not installed", false, 0, EFI_UNSUPPORTED},
      {"installed without an interface", true, 0, EFI_UNSUPPORTED},
      {"installed", true, 0x1234, EFI_SUCCESS},
  };
  void* const untouched_interface = reinterpret_cast<void*>(0x5a5a5a5a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFirmware fw;
    const EFI_HANDLE handle = fw.create_handle();
    if (c.installed) fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void*>(c.interface));
    void* interface = untouched_interface;
    EXPECT_EQ(handle_protocol_interface(handle, EFI_PCI_IO_PROTOCOL_GUID, &interface), c.status);
    // On both unsupported cases the out pointer keeps its old value; in particular the null
    // interface is not copied into it.
    EXPECT_EQ(interface, c.status == EFI_SUCCESS ? reinterpret_cast<void*>(c.interface) : untouched_interface);
    EXPECT_EQ(fw.calls(Service::handle_protocol), 1u);
  }
}

}  // namespace
