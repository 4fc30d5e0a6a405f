// The test firmware itself: its allocators keep the memory map and the
// accounting true, its other services answer as UEFI says, and injected
// failures hit exactly the calls they name and change nothing.
#include "uefi/tests/test_firmware.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <string.h>

#include "uefi/entry.h"

namespace {

// Calls a TestFirmware through the UEFI function tables it publishes, as boot code would, then
// compares the answers with what the object recorded. The memory tests share a fixture whose map
// has two free ranges around a reserved one, and they check that allocations, frees, the map and
// the map key stay in step. The remaining tests build a fresh TestFirmware each and cover
// configuration tables, variables, the console, protocols, measurements and services that are not
// simulated. Several tests depend on call order, because failures are injected by call number and
// the logs are indexed in the order of the calls.
constexpr uint64_t wb = EFI_MEMORY_WB;

// The map a test reads back: each descriptor descriptor_size bytes apart.
std::vector<MapEntry> read_map(TestFirmware& fw, UINTN* key_out = nullptr) {
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptor_size = 0;
  UINT32 version = 0;
  EXPECT_EQ(fw.boot_services.GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(fw.boot_services.GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                                          &descriptor_size, &version),
            EFI_SUCCESS);
  std::vector<MapEntry> entries;
  // After the second call size is the number of bytes written, so the loop visits whole
  // descriptors only. The step is the reported size, not sizeof d, because the firmware may space
  // its records wider than the struct.
  for (UINTN at = 0; at + descriptor_size <= size; at += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    // The buffer holds plain bytes, so the record is copied out rather than read through a cast
    // pointer; padding after it is ignored.
    memcpy(&d, buffer.data() + at, sizeof d);
    entries.push_back({static_cast<EFI_MEMORY_TYPE>(d.Type), d.PhysicalStart, d.NumberOfPages, d.Attribute});
  }
  if (key_out != nullptr) *key_out = key;
  return entries;
}

class FirmwareMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three ranges touch: 0x100 pages from 0x80000000 end at 0x80100000, the reserved 0x10
    // pages end at 0x80110000, and the last 0x200 pages end at 0x80310000. The addresses expected
    // in the tests below follow from these bounds.
    fw.set_memory_map({
        {EfiConventionalMemory, 0x80000000, 0x100, wb},
        {EfiReservedMemoryType, 0x80100000, 0x10, wb},
        {EfiConventionalMemory, 0x80110000, 0x200, wb},
    });
  }
  TestFirmware fw;
};

TEST_F(FirmwareMemory, ThePointerAndTheTablesAreTheFirmwares) {
  // The fixture never assigns this global itself; code under test reaches the firmware through it
  // without being handed fw.
  EXPECT_EQ(system_table, &fw.table);
  EXPECT_EQ(system_table->BootServices, &fw.boot_services);
  EXPECT_EQ(system_table->RuntimeServices, &fw.runtime_services);
  EXPECT_EQ(system_table->ConOut, &fw.con_out);
}

TEST_F(FirmwareMemory, MapIsReadBackStepByTheReportedSize) {
  // A stride wider than the record catches callers that step by sizeof. Three descriptors then
  // need 3 * 56 = 168 bytes, and the second starts at offset 56.
  fw.descriptor_size = 56;
  UINTN size = 0;
  UINTN descriptor_size = 0;
  UINT32 version = 0;
  ASSERT_EQ(fw.boot_services.GetMemoryMap(&size, nullptr, nullptr, &descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u * 56);
  EXPECT_EQ(descriptor_size, 56u);
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);

  std::vector<uint8_t> buffer(size);
  UINTN key = 0;
  ASSERT_EQ(fw.boot_services.GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                                          &descriptor_size, &version),
            EFI_SUCCESS);
  EXPECT_EQ(key, fw.map_key());
  EFI_MEMORY_DESCRIPTOR second;
  memcpy(&second, buffer.data() + 56, sizeof second);
  EXPECT_EQ(second.Type, EfiReservedMemoryType);
  EXPECT_EQ(second.PhysicalStart, 0x80100000u);
  EXPECT_EQ(second.NumberOfPages, 0x10u);
  // Byte 40 lies past the first record but inside its 56-byte slot. The 0xEE filler there means
  // that a reader using the wrong step gets junk instead of a plausible descriptor.
  EXPECT_EQ(buffer[40], 0xEE) << "the bytes past the record are not the next descriptor";
}

TEST_F(FirmwareMemory, PagesComeOnlyFromFreeConventionalMemory) {
  // This is the last page of the first range, so two pages would run to 0x80101000, one page past
  // the range's end at 0x80100000.
  EFI_PHYSICAL_ADDRESS at = 0x800FF000;
  // Crosses into the reserved range.
  EXPECT_EQ(fw.boot_services.AllocatePages(AllocateAddress, EfiLoaderData, 2, &at), EFI_NOT_FOUND);
  at = 0x80001000;
  ASSERT_EQ(fw.boot_services.AllocatePages(AllocateAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
  EXPECT_EQ(at, 0x80001000u);
  // The pages are real memory.
  memset(reinterpret_cast<void*>(0x80001000), 0x5A, 2 * EFI_PAGE_SIZE);
  // The first allocation covers 0x80001000 up to 0x80003000, so this address is its second page.
  at = 0x80002000;
  EXPECT_EQ(fw.boot_services.AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND)
      << "overlaps the first allocation";

  // Highest fit with its last byte at most the limit: the top of the first range.
  at = 0x800FFFFF;
  // The limit is inclusive: 0x10 pages from 0x800F0000 end exactly at 0x800FFFFF. A limit taken as
  // exclusive would give a lower address.
  ASSERT_EQ(fw.boot_services.AllocatePages(AllocateMaxAddress, EfiBootServicesData, 0x10, &at), EFI_SUCCESS);
  EXPECT_EQ(at, 0x800F0000u);
  // Only the page at 0x80000000 ends at or below this limit, and two are asked for. A search that
  // finds no room answers EFI_OUT_OF_RESOURCES, while a fixed address that is not free answers
  // EFI_NOT_FOUND.
  at = 0x80000FFF;
  EXPECT_EQ(fw.boot_services.AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &at), EFI_OUT_OF_RESOURCES);
  at = 0;
  ASSERT_EQ(fw.boot_services.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at), EFI_SUCCESS);
  // With no limit the highest free page is taken: 0x80310000 - 0x1000 = 0x8030F000.
  EXPECT_EQ(at, 0x8030F000u);

  // The three refused requests leave no record here.
  EXPECT_EQ(fw.page_allocations(), (std::vector<PageAllocation>{{0x80001000, 2, EfiLoaderData},
                                                                 {0x800F0000, 0x10, EfiBootServicesData},
                                                                 {0x8030F000, 1, EfiLoaderData}}));
  // Allocations split the free ranges without losing a page: 1 + 2 + 0xED + 0x10 = 0x100 for the
  // first and 0x1FF + 1 = 0x200 for the last. The pieces keep the attributes of the range they
  // were cut from.
  EXPECT_EQ(read_map(fw), (std::vector<MapEntry>{
                              {EfiConventionalMemory, 0x80000000, 1, wb},
                              {EfiLoaderData, 0x80001000, 2, wb},
                              {EfiConventionalMemory, 0x80003000, 0xED, wb},
                              {EfiBootServicesData, 0x800F0000, 0x10, wb},
                              {EfiReservedMemoryType, 0x80100000, 0x10, wb},
                              {EfiConventionalMemory, 0x80110000, 0x1FF, wb},
                              {EfiLoaderData, 0x8030F000, 1, wb},
                          }));
}

TEST_F(FirmwareMemory, PartialFreesTrimTheAllocationAndTheMapJoinsAgain) {
  EFI_PHYSICAL_ADDRESS at = 0x80010000;
  ASSERT_EQ(fw.boot_services.AllocatePages(AllocateAddress, EfiLoaderData, 0x20, &at), EFI_SUCCESS);
  // The key stands for one state of the map, and UEFI lets ExitBootServices succeed only with the
  // current one. A free must therefore change it, just as an allocation does.
  UINTN key = fw.map_key();
  EXPECT_EQ(fw.boot_services.FreePages(0x80010000, 2), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  EXPECT_EQ(fw.boot_services.FreePages(0x8002F000, 1), EFI_SUCCESS);
  // Two pages went from the front and one from the back: the start moves up to 0x80012000, and
  // 0x20 - 2 - 1 = 0x1D pages remain in one record.
  EXPECT_EQ(fw.page_allocations(), (std::vector<PageAllocation>{{0x80012000, 0x1D, EfiLoaderData}}));
  EXPECT_EQ(fw.boot_services.FreePages(0x80012000, 0x1D), EFI_SUCCESS);
  EXPECT_TRUE(fw.page_allocations().empty());
  // Freed pages merge with their free neighbours, so the map is again the three entries from SetUp
  // rather than a row of fragments.
  EXPECT_EQ(read_map(fw), (std::vector<MapEntry>{
                              {EfiConventionalMemory, 0x80000000, 0x100, wb},
                              {EfiReservedMemoryType, 0x80100000, 0x10, wb},
                              {EfiConventionalMemory, 0x80110000, 0x200, wb},
                          }));

  // Pages that no allocation holds are a fault of the caller.
  EFI_STATUS status = EFI_SUCCESS;
  // The macro passes only if the statement raises exactly one non-fatal failure containing this
  // text. The service both reports the misuse and returns an error, so the status is captured
  // inside the statement and checked afterwards.
  EXPECT_NONFATAL_FAILURE(status = fw.boot_services.FreePages(0x80010000, 1), "no live AllocatePages");
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

TEST_F(FirmwareMemory, MapGrowsBetweenTheSizeQueryAndTheRead) {
  // Models a map that changes between the two calls of the UEFI protocol. The first query still
  // reports 3 entries, and the two extra ones appear after it. The growth happens once: read_map
  // makes its own size query, sees 5 entries and can read them all.
  fw.grow_map_after_size_query(2);
  UINTN size = 0;
  UINTN descriptor_size = 0;
  UINT32 version = 0;
  ASSERT_EQ(fw.boot_services.GetMemoryMap(&size, nullptr, nullptr, &descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3 * fw.descriptor_size);
  EXPECT_EQ(read_map(fw).size(), 5u);
}

TEST_F(FirmwareMemory, PoolIsTrackedWithTypeAndSize) {
  void* a = nullptr;
  void* b = nullptr;
  UINTN key = fw.map_key();
  ASSERT_EQ(fw.boot_services.AllocatePool(EfiLoaderData, 24, &a), EFI_SUCCESS);
  ASSERT_EQ(fw.boot_services.AllocatePool(EfiACPIReclaimMemory, 7, &b), EFI_SUCCESS);
  // Pool allocations count as map changes too, so a key fetched before them is stale.
  EXPECT_NE(fw.map_key(), key);
  // Index 23 is the last of the 24 bytes, so the filler reaches the end of the block and code that
  // relies on zeroed memory shows up.
  EXPECT_EQ(static_cast<uint8_t*>(a)[23], 0xAF) << "pool memory is not cleared";
  // Free memory is not a valid type to allocate as. The refused call must leave a alone, because
  // the next line frees the block it still points to.
  EXPECT_EQ(fw.boot_services.AllocatePool(EfiConventionalMemory, 8, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.boot_services.FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(fw.pool_allocations(), (std::vector<PoolAllocation>{{b, 7, EfiACPIReclaimMemory}}));
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_NONFATAL_FAILURE(status = fw.boot_services.FreePool(a), "no live pool allocation");
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
}

TEST_F(FirmwareMemory, InjectedFailuresHitTheNamedCallsAndChangeNothing) {
  // Calls are numbered from 1 separately for each service. Here the second AllocatePool alone
  // fails, while AllocatePages fails from its second call onwards.
  fw.fail_call(FirmwareService::allocate_pool, 2, EFI_OUT_OF_RESOURCES);
  fw.fail_calls_from(FirmwareService::allocate_pages, 2, EFI_DEVICE_ERROR);
  void* a = nullptr;
  // A recognisable value, so that a write by the refused call would show.
  void* b = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(fw.boot_services.AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(fw.boot_services.AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(b, reinterpret_cast<void*>(0x1234)) << "an injected failure writes no output";
  EXPECT_EQ(fw.boot_services.AllocatePool(EfiLoaderData, 8, &b), EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS at = 0x80000000;
  EXPECT_EQ(fw.boot_services.AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_SUCCESS);
  // Taken after the last successful allocation, so the later comparison covers the three refused
  // page calls and the refused free.
  UINTN key = fw.map_key();
  for (int i = 0; i < 3; ++i) {
    at = 0x80004000;
    EXPECT_EQ(fw.boot_services.AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_DEVICE_ERROR);
  }
  fw.fail_next_call(FirmwareService::free_pool, EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.boot_services.FreePool(a), EFI_INVALID_PARAMETER);

  EXPECT_EQ(fw.map_key(), key);
  EXPECT_EQ(fw.page_allocations(), (std::vector<PageAllocation>{{0x80000000, 1, EfiLoaderData}}));
  // Both blocks are live: a, because its free was refused, and b from the third call.
  EXPECT_EQ(fw.pool_allocations().size(), 2u);
  // Refused calls are counted as well: three pool calls with one refused, and four page calls with
  // three refused.
  EXPECT_EQ(fw.calls(FirmwareService::allocate_pool), 3u);
  EXPECT_EQ(fw.calls(FirmwareService::allocate_pages), 4u);
  // The log keeps call order across services; the filter drops the page calls made between the
  // pool calls and the free.
  EXPECT_EQ(fw.calls_among({FirmwareService::allocate_pool, FirmwareService::free_pool}),
            (std::vector<FirmwareService>{FirmwareService::allocate_pool, FirmwareService::allocate_pool,
                                          FirmwareService::allocate_pool, FirmwareService::free_pool}));
}

TEST(Firmware, ConfigurationTablesAreAddedReplacedAndRemoved) {
  TestFirmware fw;
  EFI_GUID a = EFI_DTB_TABLE_GUID;
  EFI_GUID b = EFI_RT_PROPERTIES_TABLE_GUID;
  int x = 0;
  int y = 0;
  // A null table means removal, so with nothing installed under the GUID there is nothing to
  // remove.
  EXPECT_EQ(fw.boot_services.InstallConfigurationTable(&a, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.boot_services.InstallConfigurationTable(&a, &x), EFI_SUCCESS);
  EXPECT_EQ(fw.boot_services.InstallConfigurationTable(&b, &y), EFI_SUCCESS);
  // Installing under a GUID already present replaces the pointer in place: the count stays at 2
  // and a keeps index 0.
  EXPECT_EQ(fw.boot_services.InstallConfigurationTable(&a, &y), EFI_SUCCESS);
  ASSERT_EQ(fw.table.NumberOfTableEntries, 2u);
  EXPECT_EQ(fw.table.ConfigurationTable[0].VendorGuid, a);
  EXPECT_EQ(fw.table.ConfigurationTable[0].VendorTable, &y);
  EXPECT_EQ(fw.boot_services.InstallConfigurationTable(&a, nullptr), EFI_SUCCESS);
  ASSERT_EQ(fw.table.NumberOfTableEntries, 1u);
  // Removal closes the gap, moving b from index 1 to index 0.
  EXPECT_EQ(fw.table.ConfigurationTable[0].VendorGuid, b);
  EXPECT_EQ(fw.configuration_table(a), nullptr);
}

TEST(Firmware, VariablesAnswerWithSizesAndAttributes) {
  TestFirmware fw;
  EFI_GUID vendor = EFI_GLOBAL_VARIABLE;
  fw.set_variable(u"Two", vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, {7, 8});
  uint8_t data[2] = {};
  // One byte short of the value, to force the refusal. That call writes the needed size, 2, back
  // into size, and the repeated call below relies on it.
  UINTN size = 1;
  UINT32 attributes = 0;
  CHAR16 name[] = u"Two";
  EXPECT_EQ(fw.runtime_services.GetVariable(name, &vendor, &attributes, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(fw.runtime_services.GetVariable(name, &vendor, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(data[1], 8);
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // A prefix of a stored name must not match; names are compared whole.
  CHAR16 other[] = u"Tw";
  EXPECT_EQ(fw.runtime_services.GetVariable(other, &vendor, nullptr, &size, data), EFI_NOT_FOUND);
  ASSERT_EQ(fw.variable_reads.size(), 3u);
  EXPECT_EQ(fw.variable_reads[2].name, u"Tw");
  EXPECT_FALSE(fw.variable_reads[2].wants_attributes);
  // The log holds the size the caller passed in, 1, not the 2 written back. Failed reads are
  // logged too, which is why there are three.
  EXPECT_EQ(fw.variable_reads[0].data_size, 1u);
}

TEST(Firmware, ConsoleKeepsEachCallApart) {
  TestFirmware fw;
  CHAR16 first[] = u"ab\r\n";
  // An accented letter, a surrogate pair, a lone high surrogate and the terminator. In UTF-8 they
  // become C3 A9, then the single four-byte character F0 9F 98 80, then the replacement character
  // EF BF BD for the unpaired half.
  CHAR16 second[] = {0x00E9, 0xD83D, 0xDE00, 0xD800, 0};
  fw.con_out.OutputString(&fw.con_out, first);
  fw.con_out.OutputString(&fw.con_out, second);
  EXPECT_EQ(fw.console_writes, (std::vector<std::u16string>{u"ab\r\n", second}));
  EXPECT_EQ(fw.console_text(), "ab\r\n\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
  // Unlike console_text, this form drops the carriage return, so expected messages can be written
  // with a plain newline.
  EXPECT_EQ(fw.console_messages(), "ab\n\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Firmware, ProtocolsAreFoundByHandleAndByGuid) {
  TestFirmware fw;
  void* interface = nullptr;
  EFI_GUID loaded = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  fw.set_load_options(u"quiet");
  ASSERT_EQ(fw.boot_services.HandleProtocol(fw.image_handle, &loaded, &interface), EFI_SUCCESS);
  auto* image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  // Five UTF-16 units of two bytes each; the terminator is not counted.
  EXPECT_EQ(image->LoadOptionsSize, 10u);
  EXPECT_EQ(memcmp(image->LoadOptions, u"quiet", 10), 0);

  EFI_GUID pci = EFI_PCI_IO_PROTOCOL_GUID;
  EXPECT_EQ(fw.boot_services.LocateProtocol(&pci, nullptr, &interface), EFI_NOT_FOUND);
  // The pointer still held the loaded image interface, so this shows that a failed lookup clears
  // it.
  EXPECT_EQ(interface, nullptr);
  int device = 0;
  EFI_HANDLE h1 = fw.create_handle();
  EFI_HANDLE h2 = fw.create_handle();
  fw.install_protocol(h1, pci, &device);
  fw.install_protocol(h2, pci, &device);
  // Room for one handle where two are needed. The expected 8 bytes imply 4-byte handles, so these
  // numbers hold for a 32-bit build.
  UINTN size = 4;
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(fw.boot_services.LocateHandle(ByProtocol, &pci, nullptr, &size, handles), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(fw.boot_services.LocateHandle(ByProtocol, &pci, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  // The handle exists but does not carry this protocol, which is a different answer from the
  // EFI_NOT_FOUND of a search without a match.
  EXPECT_EQ(fw.boot_services.HandleProtocol(h1, &loaded, &interface), EFI_UNSUPPORTED);
}

TEST(Firmware, MeasurementsAndMemoryAttributesAreRecorded) {
  TestFirmware fw;
  fw.install_cc_measurement();
  fw.install_memory_attribute_protocol();
  EFI_GUID cc = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
  void* interface = nullptr;
  ASSERT_EQ(fw.boot_services.LocateProtocol(&cc, nullptr, &interface), EFI_SUCCESS);
  auto* protocol = static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(interface);
  UINT32 mr = 0;
  EXPECT_EQ(protocol->MapPcrToMrIndex(protocol, 9, &mr), EFI_SUCCESS);
  EXPECT_EQ(mr, 3u);
  // Overrides the answer for register 9 only after the default, 3, has been seen; the protocol
  // pointer obtained earlier stays usable.
  fw.set_cc_mr_index(9, 12);
  EXPECT_EQ(protocol->MapPcrToMrIndex(protocol, 9, &mr), EFI_SUCCESS);
  EXPECT_EQ(mr, 12u);

  uint8_t event[20] = {20, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xAB, 0xCD};
  fw.fail_next_call(FirmwareService::cc_hash_log_extend_event, EFI_DEVICE_ERROR);
  EXPECT_EQ(protocol->HashLogExtendEvent(protocol, 0, 0x1000, 30, reinterpret_cast<EFI_CC_EVENT*>(event)),
            EFI_DEVICE_ERROR);
  ASSERT_EQ(fw.measurements.size(), 1u) << "a refused call is still recorded";
  EXPECT_EQ(fw.measurements[0].data_address, 0x1000u);
  EXPECT_EQ(fw.measurements[0].data_length, 30u);
  // The call passes a length for the data but none for the event, so the recorder has to learn the
  // 20 bytes from the event itself and keep a copy.
  EXPECT_EQ(fw.measurements[0].event, std::vector<uint8_t>(event, event + 20));

  fw.memory_attributes = EFI_MEMORY_XP;
  EFI_MEMORY_ATTRIBUTE_PROTOCOL& attributes = fw.memory_attribute;
  UINT64 got = 0;
  EXPECT_EQ(attributes.GetMemoryAttributes(&attributes, 0x80000000, 0x2000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, EFI_MEMORY_XP);
  fw.fail_next_call(FirmwareService::set_memory_attributes, EFI_UNSUPPORTED);
  EXPECT_EQ(attributes.SetMemoryAttributes(&attributes, 0x80000000, 0x1000, EFI_MEMORY_RO), EFI_UNSUPPORTED);
  // The query and the refused change are both logged, so the change is at index 1.
  ASSERT_EQ(fw.memory_attribute_calls.size(), 2u);
  EXPECT_EQ(fw.memory_attribute_calls[1].attributes, EFI_MEMORY_RO);
}

TEST(Firmware, ServicesNotSimulatedFailTheTest) {
  TestFirmware fw;
  EFI_STATUS status = EFI_SUCCESS;
  uint8_t data[4] = {1, 2, 3, 4};
  UINT32 crc = 0;
  // A service without a simulation fails the running test by name instead of returning an error
  // that the code under test might quietly tolerate.
  EXPECT_NONFATAL_FAILURE(status = fw.boot_services.CalculateCrc32(data, sizeof data, &crc),
                          "does not simulate CalculateCrc32");
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  // An injected status replaces the complaint, even when it is EFI_SUCCESS, so a test can opt in
  // to such a call. Both calls are counted.
  fw.fail_next_call(FirmwareService::calculate_crc32, EFI_SUCCESS);
  EXPECT_EQ(fw.boot_services.CalculateCrc32(data, sizeof data, &crc), EFI_SUCCESS);
  EXPECT_EQ(fw.calls(FirmwareService::calculate_crc32), 2u);
}

}  // namespace
