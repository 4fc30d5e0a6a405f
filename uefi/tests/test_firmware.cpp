// The host tests' UEFI firmware (see test_firmware.h).
#include "uefi/tests/test_firmware.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "uefi/entry.h"

#ifndef MAP_FIXED_NOREPLACE
// For C library headers that lack the flag. A kernel that does not know it takes the address as a
// mere hint, which is why back() compares the address it gets with the one it wanted.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

constexpr uint64_t page_size = EFI_PAGE_SIZE;
// Upper bound for AllocateAnyPages and for backing: pages that reach beyond it exist in the
// simulated map but have no host memory.
constexpr uint64_t four_gib = 0x100000000ull;

// The service table holds plain function pointers without a context argument, so the services find
// their instance through this pointer. The constructor sets it and the destructor clears it.
TestFirmware* active_firmware = nullptr;

// Indexed by the value of FirmwareService, so the order must be that of the enum.
const char* const service_names[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage",
    "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx", "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount",
    "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo", "ConOut.Reset",
    "ConOut.OutputString", "ConOut.TestString", "ConOut.QueryMode", "ConOut.SetMode", "ConOut.SetAttribute",
    "ConOut.ClearScreen", "ConOut.SetCursorPosition", "ConOut.EnableCursor", "ConIn.Reset",
    "ConIn.ReadKeyStroke", "TCG2.GetCapability", "TCG2.GetEventLog", "TCG2.HashLogExtendEvent",
    "TCG2.SubmitCommand", "TCG2.GetActivePcrBanks", "TCG2.SetActivePcrBanks",
    "TCG2.GetResultOfSetActivePcrBanks", "CC.GetCapability", "CC.GetEventLog", "CC.HashLogExtendEvent",
    "CC.MapPcrToMrIndex", "GetMemoryAttributes", "SetMemoryAttributes", "ClearMemoryAttributes",
    "DevicePathFromText.ConvertTextToDeviceNode", "DevicePathFromText.ConvertTextToDevicePath",
    "SimpleFileSystem.OpenVolume", "File.Open", "File.Close", "File.Delete", "File.Read", "File.Write",
    "File.GetPosition", "File.SetPosition", "File.GetInfo", "File.SetInfo", "File.Flush",
    "LoadFile2.LoadFile", "RNG.GetInfo", "RNG.GetRNG",
    "GOP.QueryMode", "GOP.SetMode", "GOP.Blt",
    "PciIo.GetLocation", "PciIo.Pci.Read", "PciIo.Pci.Write",
};
// Catches a missing or surplus name at compile time, but not two names in the wrong order.
static_assert(sizeof(service_names) / sizeof(service_names[0]) == static_cast<size_t>(FirmwareService::count));

// A page allocation with whether host memory backs it.
struct LivePages {
  uint64_t address;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
  bool backed;
};

// An injected failure. n counts the calls of that service from 1; with onwards set, call n and
// those after it fail too.
struct Fault {
  FirmwareService service;
  uint32_t n;
  bool onwards;
  EFI_STATUS status;
};

struct Variable {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
  std::vector<uint8_t> data;
  // Sizes that GetVariable reports instead of the data's (0: the data's).
  uint32_t query_size = 0;
  // Reported after a successful copy; the number of bytes copied still follows the real data.
  uint32_t read_size = 0;
};

// Decides which memory types AllocatePages and AllocatePool accept. Values from 16 up to
// 0x6FFFFFFF are refused, as are three types below 16 that describe memory which cannot be asked
// for.
bool valid_allocation_type(uint32_t type) {
  // The OS- and OEM-defined ranges are valid too.
  if (type >= 0x70000000u) return true;
  return type < 16 && type != EfiConventionalMemory && type != EfiPersistentMemory &&
         type != EfiUnacceptedMemoryType;
}

// Copies a zero-terminated text. Null gives an empty string, so the recording wrappers can call it
// before the arguments are checked. The limit of 65536 units ends the loop on a text that lacks
// its terminator.
std::u16string read_units(const CHAR16* text) {
  std::u16string units;
  if (text == nullptr) return units;
  for (size_t i = 0; text[i] != 0 && i < 65536; ++i) units += text[i];
  return units;
}

// The first address after the entry, so ranges are half-open: one page at 0x1000 ends at 0x2000.
uint64_t entry_end(const MapEntry& entry) { return entry.start + entry.pages * page_size; }

// A simulated volume: its protocol instance, handle and files.
struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
  EFI_HANDLE handle;
  // A deque, because FileHandle and the result of add_file point into it and adding at the end
  // must not move the files already there.
  std::deque<TestFile> files;
};

// A handle that OpenVolume (file null: the root directory) or Open gave.
struct FileHandle {
  // Callers hold the address of this member; open_handle finds the record by comparing addresses.
  EFI_FILE_PROTOCOL protocol;
  Volume* volume;
  TestFile* file;
  uint64_t position;
  // Closing clears the flag and keeps the record, so a later call through the stale pointer is
  // recognised and fails the test.
  bool open;
};

// One answer of ConvertTextToDevicePath: a text that matches exactly, and the path bytes handed
// out for it.
struct PathText {
  std::u16string text;
  std::vector<uint8_t> path;
};

// Bytes of a device path before its end node (a node shorter than its
// header ends it too).
size_t device_path_length(const uint8_t* path) {
  size_t offset = 0;
  while (path[offset] != END_DEVICE_PATH_TYPE) {
    // A node's length is little-endian in its bytes 2 and 3 and includes the header: 0x0C, 0x00
    // means 12 bytes.
    size_t length = path[offset + 2] | static_cast<size_t>(path[offset + 3]) << 8;
    // Without this a length of 0 would keep the loop on the same node for ever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    offset += length;
  }
  return offset;
}

// Whether the first `length` bytes of `path` are whole nodes equal to those
// of `prefix`; reads no node of `path` beyond them.
bool device_path_starts_with(const uint8_t* path, const uint8_t* prefix, size_t length) {
  // The comparison goes node by node, so a prefix that ends inside a node of the path does not
  // match. A length of 0 matches whatever path is given.
  size_t offset = 0;
  while (offset < length) {
    const uint8_t* node = path + offset;
    size_t node_length = node[2] | static_cast<size_t>(node[3]) << 8;
    // The length is checked against what remains of the prefix before memcmp runs, so the
    // comparison reads past neither of the two.
    if (node[0] == END_DEVICE_PATH_TYPE || node_length < sizeof(EFI_DEVICE_PATH_PROTOCOL) ||
        node_length > length - offset || memcmp(node, prefix + offset, node_length) != 0) {
      return false;
    }
    offset += node_length;
  }
  return true;
}

}  // namespace

// The part of the firmware that tests reach through methods alone. The services and the
// TestFirmware methods work on the same object, so what a test sets up is what the next service
// call sees.
struct TestFirmware::State {
  // The deques here hold objects whose addresses have been handed out as protocol or event
  // pointers; appending to a deque leaves existing elements in place, where a vector could move
  // them.
  std::deque<Volume> volumes;
  std::deque<FileHandle> file_handles;
  // Device paths installed as protocol interfaces; the interface points into the bytes of one of
  // these vectors.
  std::deque<std::vector<uint8_t>> device_paths;
  std::vector<PathText> path_texts;
  // The memory map; origin[i] names the configured (or grown) range that
  // map[i] was split from: pieces join again only with pieces of the same.
  std::vector<MapEntry> map;
  // Runs parallel to map: an insertion or removal in one needs the same in the other.
  std::vector<uint32_t> origin;
  // Counts up through the whole life of the instance, so an origin number is not given out twice.
  uint32_t next_origin = 0;
  // ExitBootServices accepts just the current value. Page, pool and table changes raise it, so a
  // key from an earlier GetMemoryMap becomes stale.
  UINTN map_key = 0x100;
  // Descriptors to add after the next size query, 0 when no growth is waiting.
  uint32_t pending_growth = 0;
  EFI_MEMORY_TYPE growth_type = EfiBootServicesData;
  uint64_t growth_attribute = EFI_MEMORY_WB;
  // Set by ExitBootServices; from then on a call outside the runtime services fails the test.
  bool boot_services_ended = false;
  // Set by a successful SetVirtualAddressMap, which makes a second one fail.
  bool virtual_mode = false;
  std::vector<LivePages> pages;
  std::vector<PoolAllocation> pools;
  // The system table points straight into this vector, so publish_tables must run after each
  // change in its length.
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  std::vector<Variable> variables;
  std::deque<EFI_INPUT_KEY> keys;
  // A handle is the address of one of these numbers. The separate heap objects keep it valid and
  // unique while the vector grows.
  std::vector<std::unique_ptr<uint32_t>> handles;
  std::vector<InstalledProtocol> protocols;
  std::vector<uint8_t> load_options;
  // Answers that a test set for MapPcrToMrIndex; they go before the built-in mapping.
  std::map<uint32_t, uint32_t> mr_overrides;
  // Calls per service since construction, including those that were made to fail.
  uint32_t counts[static_cast<size_t>(FirmwareService::count)] = {};
  // Searched in order of insertion, so of two failures that fit the same call the earlier one
  // gives the status.
  std::vector<Fault> faults;
  std::u16string vendor = u"Tavik test firmware";
  EFI_TPL tpl = TPL_APPLICATION;
  // Graphics outputs and events (see "graphics output, events"). An event
  // that CreateEvent made is the address of its record; the key event is
  // the address of key_event.
  std::vector<std::unique_ptr<GraphicsOutput>> outputs;
  std::deque<EventRecord> events;
  // Indexes for the next WaitForEvent calls, used up from the front before keys and timers are
  // looked at.
  std::deque<UINTN> wait_answers;
  uint32_t key_event = 0x4b455920;
  // Event logs and PCI functions (see "event logs of the measurement
  // protocols, PCI I/O"); guarded holds the mappings of guarded copies.
  std::map<uint32_t, EventLogAnswer> tcg2_logs;
  std::map<uint32_t, EventLogAnswer> cc_logs;
  // Start and full length of each mapping, guard page included, for munmap in the destructor.
  std::vector<std::pair<void*, size_t>> guarded;
  std::deque<PciFunction> pci_functions;
};

// The services, forwarding to the active instance.
struct FirmwareCalls {
  static TestFirmware& fw() { return TestFirmware::active(); }
  // The state is reached through the active instance, so a service called without a TestFirmware
  // ends in active().
  static TestFirmware::State& st() { return *fw().state_; }

  // Counts and logs the call; true with the status when a failure is injected.
  static bool injected(FirmwareService service, EFI_STATUS* status) {
    TestFirmware& f = fw();
    // Counted before the faults are looked up, so n is the number of the current call and the
    // first call is 1.
    uint32_t n = ++st().counts[static_cast<size_t>(service)];
    f.call_log.push_back(service);
    // Relies on the enum keeping the runtime services in one block from get_time to
    // query_variable_info; a service placed outside it counts as a boot service here.
    if (st().boot_services_ended && !(service >= FirmwareService::get_time &&
                                      service <= FirmwareService::query_variable_info)) {
      ADD_FAILURE() << firmware_service_name(service) << " called after ExitBootServices";
    }
    for (const Fault& fault : st().faults) {
      // A fault for call 2 hits call 2 alone; with onwards it hits calls 2, 3 and so on.
      if (fault.service == service && (fault.n == n || (fault.onwards && n >= fault.n))) {
        *status = fault.status;
        return true;
      }
    }
    return false;
  }

  // Fails the test when such a service is called, unless the test injected a failure for it. A
  // test can therefore still cover the error path of a service that has no simulation.
  static EFI_STATUS unsimulated(FirmwareService service) {
    EFI_STATUS status;
    if (injected(service, &status)) return status;
    ADD_FAILURE() << "the test firmware does not simulate " << firmware_service_name(service);
    return EFI_UNSUPPORTED;
  }

  // To be called after a change that a caller's copy of the memory map would not show.
  static void changed() { ++st().map_key; }

  // ---- memory map ----------------------------------------------------------------

  // The index of the descriptor that holds the byte at `address`, or -1.
  static int descriptor_at(uint64_t address) {
    const auto& map = st().map;
    for (size_t i = 0; i < map.size(); ++i) {
      // Entries without pages hold no byte and are passed over.
      if (map[i].pages != 0 && map[i].start <= address && address < entry_end(map[i])) return static_cast<int>(i);
    }
    return -1;
  }

  // Whether every page of [start, end) lies in descriptors of the type.
  static bool range_is(uint64_t start, uint64_t end, EFI_MEMORY_TYPE type) {
    // Steps from descriptor to descriptor, not from page to page. A hole gives index -1 and a
    // wrong type ends the walk; both mean false. A range may span several neighbouring
    // descriptors.
    for (uint64_t at = start; at < end;) {
      int i = descriptor_at(at);
      if (i < 0 || st().map[i].type != type) return false;
      at = entry_end(st().map[i]);
    }
    return true;
  }

  // Gives [start, end) the type, splitting the descriptors it covers part of,
  // then joins neighbouring pieces of one origin with equal type and attribute.
  static void retype(uint64_t start, uint64_t end, EFI_MEMORY_TYPE type) {
    auto& map = st().map;
    auto& origin = st().origin;
    // Works in two passes: first the pieces go into new lists, split where the range cuts an
    // entry, then they are put back with neighbours joined. With the default map, giving the page
    // at 0x87FFF000 a new type leaves 0x7FFF free pages and one piece of a single page behind
    // them.
    std::vector<MapEntry> new_map;
    std::vector<uint32_t> new_origin;
    for (size_t i = 0; i < map.size(); ++i) {
      const MapEntry e = map[i];
      uint64_t e_end = entry_end(e);
      // No overlap: the entry is kept as it is. The ends are exclusive, so an entry that merely
      // touches the range belongs here.
      if (e_end <= start || e.start >= end) {
        new_map.push_back(e);
        new_origin.push_back(origin[i]);
        continue;
      }
      // The overlap of entry and range. What remains before and after it keeps the old type; the
      // attribute stays the same for all the pieces.
      uint64_t mid_start = e.start > start ? e.start : start;
      uint64_t mid_end = e_end < end ? e_end : end;
      if (e.start < mid_start) {
        new_map.push_back({e.type, e.start, (mid_start - e.start) / page_size, e.attribute});
        new_origin.push_back(origin[i]);
      }
      new_map.push_back({type, mid_start, (mid_end - mid_start) / page_size, e.attribute});
      new_origin.push_back(origin[i]);
      if (mid_end < e_end) {
        new_map.push_back({e.type, mid_end, (e_end - mid_end) / page_size, e.attribute});
        new_origin.push_back(origin[i]);
      }
    }
    map.clear();
    origin.clear();
    for (size_t i = 0; i < new_map.size(); ++i) {
      // Freeing what was allocated thus gives back the configured entry, while two entries that
      // the test configured side by side stay apart, because their origins differ.
      if (!map.empty() && origin.back() == new_origin[i] && map.back().type == new_map[i].type &&
          map.back().attribute == new_map[i].attribute && entry_end(map.back()) == new_map[i].start) {
        map.back().pages += new_map[i].pages;
        continue;
      }
      map.push_back(new_map[i]);
      origin.push_back(new_origin[i]);
    }
  }

  // Makes the map larger than the size just reported. The entries start one page above the highest
  // end and leave a page free between them: above 0x88000000 they lie at 0x88001000, 0x88003000
  // and so on.
  static void grow_map() {
    auto& s = st();
    uint64_t top = 0;
    for (const MapEntry& e : s.map) top = entry_end(e) > top ? entry_end(e) : top;
    for (uint32_t i = 0; i < s.pending_growth; ++i) {
      s.map.push_back({s.growth_type, top + page_size + i * 2 * page_size, 1, s.growth_attribute});
      // An origin of its own for each entry, so retype will not join it with others.
      s.origin.push_back(s.next_origin++);
    }
    // The growth happens once; the next size query finds nothing pending.
    s.pending_growth = 0;
    changed();
  }

  // Maps host memory at the very address that the simulated firmware gives out, so the code under
  // test can use the physical address as a pointer. The result goes into allocation.backed, which
  // decides later whether there is something to unmap.
  static void back(LivePages& allocation) {
    TestFirmware& f = fw();
    allocation.backed = false;
    uint64_t end = allocation.address + allocation.pages * page_size;
    // Such an allocation still succeeds; the code under test must then not touch its memory.
    if (!f.back_page_allocations || end > four_gib) return;
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(allocation.address));
    size_t length = static_cast<size_t>(allocation.pages * page_size);
    // NORESERVE keeps large allocations cheap, as pages cost memory when they are touched.
    // NOREPLACE refuses a range that the test process already uses instead of overwriting it.
    void* got = mmap(want, length, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) {
      allocation.backed = true;
      return;
    }
    // A mapping at another address comes from a kernel that ignored the flag; it is of no use here
    // and is given back.
    if (got != MAP_FAILED) munmap(got, length);
    ADD_FAILURE() << "the test firmware cannot back pages 0x" << std::hex << allocation.address << "-0x" << end
                  << " with host memory (the host uses them); choose another range or clear "
                     "back_page_allocations";
  }

  // Takes a part of a mapping as well, which a partial FreePages needs.
  static void unback(uint64_t address, uint64_t pages) {
    munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), static_cast<size_t>(pages * page_size));
  }

  // The highest start of `pages` free pages whose last byte is at most `limit`.
  static bool find_top_down(uint64_t pages, uint64_t limit, uint64_t* found) {
    uint64_t size = pages * page_size;
    // The limit names the last usable byte, so the exclusive end is limit + 1, rounded down to a
    // page: 0xFFFFFFFF gives 0x100000000, and 0x87FFF800 gives 0x87FFF000. Close to UINT64_MAX the
    // addition would wrap to 0, hence the separate branch.
    uint64_t limit_end = limit >= UINT64_MAX - page_size ? (UINT64_MAX & ~(page_size - 1)) : ((limit + 1) & ~(page_size - 1));
    bool any = false;
    for (const MapEntry& e : st().map) {
      if (e.type != EfiConventionalMemory) continue;
      uint64_t top = entry_end(e) < limit_end ? entry_end(e) : limit_end;
      // The first test must come first: with the limit below the entry, the unsigned subtraction
      // would wrap and seem to leave plenty of room.
      if (top <= e.start || top - e.start < size) continue;
      uint64_t start = top - size;
      // The map need not be sorted, so the search looks at all entries and keeps the highest
      // start.
      if (!any || start > *found) *found = start;
      any = true;
    }
    return any;
  }

  // Picks the range, changes the map, backs the pages and records them, in that order. The
  // refusals come before the first change, so a failed call leaves the map and its key alone.
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS* memory) {
    EFI_STATUS status;
    if (injected(FirmwareService::allocate_pages, &status)) return status;
    if (memory == nullptr || pages == 0 || !valid_allocation_type(memory_type)) return EFI_INVALID_PARAMETER;
    uint64_t start = 0;
    uint64_t size = static_cast<uint64_t>(pages) * page_size;
    switch (type) {
      case AllocateAnyPages:
        if (!find_top_down(pages, four_gib - 1, &start)) return EFI_OUT_OF_RESOURCES;
        break;
      case AllocateMaxAddress:
        // Here *memory is an input, the highest address that the last byte may have; on success it
        // is overwritten with the start.
        if (!find_top_down(pages, *memory, &start)) return EFI_OUT_OF_RESOURCES;
        break;
      case AllocateAddress:
        start = *memory;
        // The second condition catches a range that wraps past the end of the address space, which
        // range_is would take for an empty one and accept.
        if ((start & (page_size - 1)) != 0 || start + size < start) return EFI_NOT_FOUND;
        if (!range_is(start, start + size, EfiConventionalMemory)) return EFI_NOT_FOUND;
        break;
      default:
        return EFI_INVALID_PARAMETER;
    }
    retype(start, start + size, memory_type);
    LivePages allocation{start, pages, memory_type, false};
    // Runs before the record is stored, because it fills in the backed flag of this copy.
    back(allocation);
    st().pages.push_back(allocation);
    changed();
    *memory = start;
    return EFI_SUCCESS;
  }

  // Gives back a whole allocation or a part of one. The range must lie within a single allocation;
  // what is not freed stays live.
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    EFI_STATUS status;
    if (injected(FirmwareService::free_pages, &status)) return status;
    uint64_t end = memory + static_cast<uint64_t>(pages) * page_size;
    auto& live = st().pages;
    size_t i = 0;
    while (i < live.size() &&
           !(live[i].address <= memory && end <= live[i].address + live[i].pages * page_size)) {
      ++i;
    }
    if ((memory & (page_size - 1)) != 0 || pages == 0 || i == live.size()) {
      // An error status alone could go unnoticed in the code under test, so a wrong free also
      // fails the test.
      ADD_FAILURE() << "FreePages(0x" << std::hex << memory << ", " << std::dec << pages
                    << ") frees pages that no live AllocatePages holds";
      return (memory & (page_size - 1)) != 0 || pages == 0 ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
    }
    // A copy, since the erase below invalidates the element.
    LivePages whole = live[i];
    live.erase(live.begin() + i);
    uint64_t whole_end = whole.address + whole.pages * page_size;
    // The rest before and after the freed range become allocations of their own. Freeing the page
    // at 0x80001000 out of four at 0x80000000 leaves one page at 0x80000000 and two at 0x80002000.
    if (whole.address < memory) live.push_back({whole.address, (memory - whole.address) / page_size, whole.type, whole.backed});
    if (end < whole_end) live.push_back({end, (whole_end - end) / page_size, whole.type, whole.backed});
    // Just the freed pages are unmapped, so a later access to them crashes while the remaining
    // parts stay usable.
    if (whole.backed) unback(memory, pages);
    retype(memory, end, EfiConventionalMemory);
    changed();
    return EFI_SUCCESS;
  }

  // The usual protocol of two calls: a buffer that is too small gets the needed size and
  // EFI_BUFFER_TOO_SMALL, a large enough one gets the descriptors and the key for
  // ExitBootServices.
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                        UINTN* descriptor_size, UINT32* descriptor_version) {
    EFI_STATUS status;
    if (injected(FirmwareService::get_memory_map, &status)) return status;
    TestFirmware& f = fw();
    if (map_size == nullptr) return EFI_INVALID_PARAMETER;
    // A test may make descriptors larger than the structure, but not smaller, or the copy below
    // would overrun its slot.
    EXPECT_GE(f.descriptor_size, sizeof(EFI_MEMORY_DESCRIPTOR));
    const auto& entries = st().map;
    UINTN need = static_cast<UINTN>(entries.size() * f.descriptor_size);
    // Written even when the buffer is too small, so a caller can add room for some further
    // descriptors before it tries again.
    if (descriptor_size != nullptr) *descriptor_size = f.descriptor_size;
    if (descriptor_version != nullptr) *descriptor_version = f.descriptor_version;
    if (*map_size < need) {
      *map_size = need;
      // After the size has been reported, so a caller that allocates exactly that many bytes fails
      // once more on its next call.
      if (st().pending_growth != 0) grow_map();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr) return EFI_INVALID_PARAMETER;
    uint8_t* out = reinterpret_cast<uint8_t*>(map);
    for (size_t i = 0; i < entries.size(); ++i) {
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = entries[i].type;
      d.PhysicalStart = entries[i].start;
      d.VirtualStart = 0;
      d.NumberOfPages = entries[i].pages;
      d.Attribute = entries[i].attribute;
      uint8_t* at = out + i * f.descriptor_size;
      // Fills the slot before the structure is copied in. When the descriptor size is larger than
      // the structure, code that steps by sizeof instead of the reported size reads 0xEE bytes
      // rather than plausible zeros.
      memset(at, 0xEE, f.descriptor_size);
      memcpy(at, &d, sizeof d);
    }
    *map_size = need;
    if (map_key != nullptr) *map_key = st().map_key;
    return EFI_SUCCESS;
  }

  // ---- pool ------------------------------------------------------------------------

  static void* new_pool(TestFirmware::State& s, EFI_MEMORY_TYPE type, uint32_t size) {
    // At least one byte, so an allocation of size 0 also gets an address of its own.
    void* buffer = malloc(size != 0 ? size : 1);
    // A visible pattern, so code that relies on zeroed pool memory is found out.
    memset(buffer, 0xAF, size);
    s.pools.push_back({buffer, size, type});
    // Raised on the state that was passed in and not through changed(), as make_pool calls this
    // with its own instance.
    ++s.map_key;
    return buffer;
  }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    EFI_STATUS status;
    if (injected(FirmwareService::allocate_pool, &status)) return status;
    if (buffer == nullptr || !valid_allocation_type(type)) return EFI_INVALID_PARAMETER;
    // Sizes above 256 MiB are refused without asking the host. The random-seed test with a claimed
    // size just under 4 GiB gets its EFI_OUT_OF_RESOURCES here.
    if (size > 0x10000000u) return EFI_OUT_OF_RESOURCES;
    *buffer = new_pool(st(), type, static_cast<uint32_t>(size));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePool(VOID* buffer) {
    EFI_STATUS status;
    if (injected(FirmwareService::free_pool, &status)) return status;
    auto& pools = st().pools;
    for (size_t i = 0; i < pools.size(); ++i) {
      if (pools[i].buffer == buffer) {
        // The copy has to be made before free(), after which the bytes may not be read.
        if (fw().record_freed_pools) {
          const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
          fw().freed_pools.push_back({buffer, pools[i].type, std::vector<uint8_t>(bytes, bytes + pools[i].size)});
        }
        free(buffer);
        pools.erase(pools.begin() + i);
        changed();
        return EFI_SUCCESS;
      }
    }
    // Reached by a double free and by a pointer that did not come from the pool.
    ADD_FAILURE() << "FreePool(" << buffer << ") frees no live pool allocation";
    return EFI_INVALID_PARAMETER;
  }

  // ---- configuration tables --------------------------------------------------------

  static void publish_tables(TestFirmware& f) {
    // Count and pointer are set together. The pointer is taken anew because the vector may have
    // moved its storage while growing; an empty list shows as null.
    f.table.NumberOfTableEntries = static_cast<UINTN>(f.state_->tables.size());
    f.table.ConfigurationTable = f.state_->tables.empty() ? nullptr : f.state_->tables.data();
  }

  // One call with three effects, chosen by the GUID and the pointer: a known GUID gets its pointer
  // replaced, or its entry removed when the pointer is null; an unknown GUID gets a new entry.
  static EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* guid, VOID* vendor_table) {
    EFI_STATUS status;
    if (injected(FirmwareService::install_configuration_table, &status)) return status;
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    auto& tables = st().tables;
    for (size_t i = 0; i < tables.size(); ++i) {
      if (tables[i].VendorGuid == *guid) {
        if (vendor_table != nullptr) {
          // The old table's memory is not freed here; that stays with whoever replaces it.
          tables[i].VendorTable = vendor_table;
        } else {
          tables.erase(tables.begin() + i);
        }
        publish_tables(fw());
        changed();
        return EFI_SUCCESS;
      }
    }
    // There is nothing to remove under this GUID.
    if (vendor_table == nullptr) return EFI_NOT_FOUND;
    tables.push_back({*guid, vendor_table});
    publish_tables(fw());
    changed();
    return EFI_SUCCESS;
  }

  // ---- handles and protocols -------------------------------------------------------

  static const InstalledProtocol* find_protocol(EFI_HANDLE handle, const EFI_GUID& guid) {
    for (const InstalledProtocol& p : st().protocols) {
      if (p.handle == handle && p.guid == guid) return &p;
    }
    return nullptr;
  }

  // Handles in the order of their first protocol, all or those with the GUID.
  static std::vector<EFI_HANDLE> handles_with(const EFI_GUID* guid) {
    std::vector<EFI_HANDLE> handles;
    for (const InstalledProtocol& p : st().protocols) {
      if (guid != nullptr && !(p.guid == *guid)) continue;
      bool seen = false;
      // A handle with several protocols must show up once, at the place of its first one.
      for (EFI_HANDLE h : handles) seen = seen || h == p.handle;
      if (!seen) handles.push_back(p.handle);
    }
    return handles;
  }

  // Answers with the interface pointer as it was installed, which may be null for a protocol that
  // serves as a mere tag.
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID* guid, VOID** interface) {
    EFI_STATUS status;
    if (injected(FirmwareService::handle_protocol, &status)) return status;
    if (handle == nullptr || guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    const InstalledProtocol* p = find_protocol(handle, *guid);
    if (p == nullptr) return EFI_UNSUPPORTED;
    *interface = p->interface;
    return EFI_SUCCESS;
  }

  // The two unnamed handles, agent and controller, are not used: no record of open protocols is
  // kept, so exclusive opens do not conflict.
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, EFI_GUID* guid, VOID** interface, EFI_HANDLE,
                                        EFI_HANDLE, UINT32 attributes) {
    EFI_STATUS status;
    if (injected(FirmwareService::open_protocol, &status)) return status;
    // A caller that merely tests for the protocol may pass a null interface, and nothing is
    // written to it then.
    bool test_only = attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    if (handle == nullptr || guid == nullptr || (!test_only && interface == nullptr)) return EFI_INVALID_PARAMETER;
    const InstalledProtocol* p = find_protocol(handle, *guid);
    if (p == nullptr) {
      if (!test_only) *interface = nullptr;
      return EFI_UNSUPPORTED;
    }
    if (!test_only) *interface = p->interface;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, EFI_GUID* guid, EFI_HANDLE, EFI_HANDLE) {
    EFI_STATUS status;
    if (injected(FirmwareService::close_protocol, &status)) return status;
    if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    // Checks that the protocol exists, not that it was opened before.
    return find_protocol(handle, *guid) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* guid, VOID*, VOID** interface) {
    EFI_STATUS status;
    if (injected(FirmwareService::locate_protocol, &status)) return status;
    if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    // Of several instances the one installed first wins.
    for (const InstalledProtocol& p : st().protocols) {
      if (p.guid == *guid) {
        *interface = p.interface;
        return EFI_SUCCESS;
      }
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }

  // Shared by LocateHandle and LocateHandleBuffer. An empty result counts as EFI_NOT_FOUND, so
  // both callers go on with at least one handle.
  static EFI_STATUS select_handles(EFI_LOCATE_SEARCH_TYPE search, EFI_GUID* guid, std::vector<EFI_HANDLE>* found) {
    if (search == AllHandles) {
      *found = handles_with(nullptr);
    } else if (search == ByProtocol) {
      if (guid == nullptr) return EFI_INVALID_PARAMETER;
      *found = handles_with(guid);
    } else {
      ADD_FAILURE() << "the test firmware does not simulate LocateHandle with ByRegisterNotify";
      return EFI_UNSUPPORTED;
    }
    return found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE search, EFI_GUID* guid, VOID*, UINTN* buffer_size,
                                        EFI_HANDLE* buffer) {
    EFI_STATUS status;
    if (injected(FirmwareService::locate_handle, &status)) return status;
    if (buffer_size == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    status = select_handles(search, guid, &found);
    if (status != EFI_SUCCESS) return status;
    UINTN need = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
    // The caller may start with size 0 and a null buffer; the buffer is checked after the size for
    // that reason.
    if (*buffer_size < need) {
      *buffer_size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    memcpy(buffer, found.data(), need);
    *buffer_size = need;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, EFI_GUID* guid, VOID*,
                                              UINTN* count, EFI_HANDLE** buffer) {
    EFI_STATUS status;
    if (injected(FirmwareService::locate_handle_buffer, &status)) return status;
    if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    status = select_handles(search, guid, &found);
    if (status != EFI_SUCCESS) return status;
    uint32_t size = static_cast<uint32_t>(found.size() * sizeof(EFI_HANDLE));
    // A live pool block that the caller has to free. It shows in pool_allocations and raises the
    // map key.
    void* copy = new_pool(st(), EfiBootServicesData, size);
    memcpy(copy, found.data(), size);
    *buffer = static_cast<EFI_HANDLE*>(copy);
    *count = static_cast<UINTN>(found.size());
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* guid, EFI_INTERFACE_TYPE type,
                                                    VOID* interface) {
    EFI_STATUS status;
    if (injected(FirmwareService::install_protocol_interface, &status)) return status;
    if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    // A handle can carry a GUID once. Tests that want to replace an interface use
    // TestFirmware::install_protocol, which overwrites it.
    if (*handle != nullptr && find_protocol(*handle, *guid) != nullptr) return EFI_INVALID_PARAMETER;
    // A null handle asks for a new one, which the caller gets back through the pointer.
    if (*handle == nullptr) *handle = fw().create_handle();
    st().protocols.push_back({*handle, *guid, interface});
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* guid, VOID* interface) {
    EFI_STATUS status;
    if (injected(FirmwareService::uninstall_protocol_interface, &status)) return status;
    if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    auto& protocols = st().protocols;
    for (size_t i = 0; i < protocols.size(); ++i) {
      // The interface must match as well, unlike in TestFirmware::uninstall_protocol, where handle
      // and GUID are enough.
      if (protocols[i].handle == handle && protocols[i].guid == *guid && protocols[i].interface == interface) {
        protocols.erase(protocols.begin() + i);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  // ---- variables -------------------------------------------------------------------

  static EFI_STATUS EFIAPI GetVariable(CHAR16* name, EFI_GUID* vendor, UINT32* attributes, UINTN* data_size,
                                       VOID* data) {
    TestFirmware& f = fw();
    // Taken now because get_variable overwrites *data_size with its answer; the record must show
    // how much room the caller offered.
    f.variable_reads.push_back({read_units(name), vendor != nullptr ? *vendor : EFI_GUID{},
                                attributes != nullptr, data_size != nullptr ? static_cast<uint32_t>(*data_size) : 0u,
                                EFI_SUCCESS});
    EFI_STATUS status = get_variable(name, vendor, attributes, data_size, data);
    // The record is taken before the call and completed by its answer (also
    // an injected one).
    f.variable_reads.back().status = status;
    return status;
  }

  // The answer itself. A variable given false sizes by misreport_variable_size separates two
  // numbers here: what a too small buffer is told, and what a successful read reports.
  static EFI_STATUS get_variable(CHAR16* name, EFI_GUID* vendor, UINT32* attributes, UINTN* data_size, VOID* data) {
    EFI_STATUS status;
    if (injected(FirmwareService::get_variable, &status)) return status;
    if (name == nullptr || vendor == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
    std::u16string wanted = read_units(name);
    for (const Variable& v : st().variables) {
      if (v.name != wanted || !(v.vendor == *vendor)) continue;
      UINTN size = static_cast<UINTN>(v.data.size());
      UINTN query = v.query_size != 0 ? v.query_size : size;
      // Written before the size check, so a size query delivers the attributes too.
      if (attributes != nullptr) *attributes = v.attributes;
      // A buffer of 0 bytes lands here for a variable with data, and that is the size query.
      if (*data_size < query) {
        *data_size = query;
        return EFI_BUFFER_TOO_SMALL;
      }
      // Bounded by the real data and by the caller's buffer, whatever sizes are reported. A
      // 16-byte variable misreported as 0x1000 still has just 16 bytes copied.
      UINTN copied = size < *data_size ? size : *data_size;
      if (data == nullptr && copied != 0) return EFI_INVALID_PARAMETER;
      if (copied != 0) memcpy(data, v.data.data(), copied);
      *data_size = v.read_size != 0 ? v.read_size : size;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  // ---- console ---------------------------------------------------------------------

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
    EFI_STATUS status;
    if (injected(FirmwareService::con_out_output_string, &status)) return status;
    EXPECT_EQ(self, &fw().con_out) << "OutputString called with another protocol instance";
    if (text == nullptr) return EFI_INVALID_PARAMETER;
    std::u16string units = read_units(text);
    // Kept twice: console_units is the running text, console_writes keeps the calls apart.
    fw().console_units += units;
    fw().console_writes.push_back(units);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) {
    EFI_STATUS status;
    if (injected(FirmwareService::con_in_reset, &status)) return status;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
    EFI_STATUS status;
    if (injected(FirmwareService::con_in_read_key_stroke, &status)) return status;
    if (key == nullptr) return EFI_INVALID_PARAMETER;
    // EFI_NOT_READY means that no key is waiting. Keys come out in the order in which push_key put
    // them in.
    if (st().keys.empty()) return EFI_NOT_READY;
    *key = st().keys.front();
    st().keys.pop_front();
    return EFI_SUCCESS;
  }

  // ---- measurement -----------------------------------------------------------------

  // Records the call, then checks the event header as firmware does.
  static EFI_STATUS hash_log_extend(FirmwareService service, uint64_t flags, uint64_t data, uint64_t length,
                                    const void* event) {
    MeasurementCall call{service, flags, data, length, {}};
    uint32_t size = 0;
    if (event != nullptr) {
      // The first four bytes give the size of the whole event, themselves included. They are
      // copied out because a void pointer promises no alignment.
      memcpy(&size, event, sizeof size);
      const uint8_t* bytes = static_cast<const uint8_t*>(event);
      // A wild size is cut to 64 KiB in the record.
      call.event.assign(bytes, bytes + (size < 0x10000 ? size : 0x10000));
    }
    // Stored before the injected failure is looked up, so a measurement that was refused still
    // shows what was attempted.
    fw().measurements.push_back(call);
    EFI_STATUS status;
    if (injected(service, &status)) return status;
    // A null event left size at 0; an event too short for its size field and header is refused
    // before the header is read.
    if (event == nullptr || size < sizeof(EFI_TCG2_EVENT_HEADER) + sizeof(UINT32)) return EFI_INVALID_PARAMETER;
    EFI_TCG2_EVENT_HEADER header;
    memcpy(&header, static_cast<const uint8_t*>(event) + sizeof(UINT32), sizeof header);
    if (header.HeaderSize != sizeof header || header.HeaderVersion != EFI_TCG2_EVENT_HEADER_VERSION) {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Tcg2HashLogExtendEvent(EFI_TCG2_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                                  UINT64 length, EFI_TCG2_EVENT* event) {
    EXPECT_EQ(self, &fw().tcg2) << "HashLogExtendEvent called with another protocol instance";
    return hash_log_extend(FirmwareService::tcg2_hash_log_extend_event, flags, data, length, event);
  }

  static EFI_STATUS EFIAPI CcHashLogExtendEvent(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT64 flags,
                                                EFI_PHYSICAL_ADDRESS data, UINT64 length, EFI_CC_EVENT* event) {
    EXPECT_EQ(self, &fw().cc_measurement) << "HashLogExtendEvent called with another protocol instance";
    return hash_log_extend(FirmwareService::cc_hash_log_extend_event, flags, data, length, event);
  }

  static EFI_STATUS EFIAPI MapPcrToMrIndex(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT32 pcr, UINT32* mr_index) {
    // Noted before a failure can be injected, so each request shows up here.
    fw().cc_map_requests.push_back(pcr);
    EFI_STATUS status;
    if (injected(FirmwareService::cc_map_pcr_to_mr_index, &status)) return status;
    EXPECT_EQ(self, &fw().cc_measurement) << "MapPcrToMrIndex called with another protocol instance";
    if (mr_index == nullptr) return EFI_INVALID_PARAMETER;
    // The order of the tests matters: a test's own mapping comes first, then 0, then 1 and 7, so
    // the later "pcr <= 6" covers just 2 to 6 and "pcr <= 15" covers 8 to 15.
    auto over = st().mr_overrides.find(pcr);
    if (over != st().mr_overrides.end()) {
      *mr_index = over->second;
    } else if (pcr == 0) {
      *mr_index = 0;
    } else if (pcr == 1 || pcr == 7) {
      *mr_index = 1;
    } else if (pcr <= 6) {
      *mr_index = 2;
    } else if (pcr <= 15) {
      *mr_index = 3;
    } else {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }

  // ---- memory attributes -----------------------------------------------------------

  static EFI_STATUS EFIAPI GetMemoryAttributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base,
                                               UINT64 length, UINT64* attributes) {
    // Like the two services below, recorded first and then checked. The answer is one value for
    // whatever range is asked about, set by the test.
    fw().memory_attribute_calls.push_back({FirmwareService::get_memory_attributes, base, length, 0});
    EFI_STATUS status;
    if (injected(FirmwareService::get_memory_attributes, &status)) return status;
    if (attributes == nullptr || length == 0) return EFI_INVALID_PARAMETER;
    *attributes = fw().memory_attributes;
    return EFI_SUCCESS;
  }

  // Checks its arguments and changes nothing: a later GetMemoryAttributes still gives the test's
  // value. What was requested is read from memory_attribute_calls.
  static EFI_STATUS EFIAPI SetMemoryAttributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base,
                                               UINT64 length, UINT64 attributes) {
    fw().memory_attribute_calls.push_back({FirmwareService::set_memory_attributes, base, length, attributes});
    EFI_STATUS status;
    if (injected(FirmwareService::set_memory_attributes, &status)) return status;
    return length == 0 || attributes == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ClearMemoryAttributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base,
                                                 UINT64 length, UINT64 attributes) {
    fw().memory_attribute_calls.push_back({FirmwareService::clear_memory_attributes, base, length, attributes});
    EFI_STATUS status;
    if (injected(FirmwareService::clear_memory_attributes, &status)) return status;
    return length == 0 || attributes == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  // ---- leaving boot services -------------------------------------------------------

  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image, UINTN map_key) {
    EFI_STATUS status;
    if (injected(FirmwareService::exit_boot_services, &status)) return status;
    // An allocation, a free or a table change after GetMemoryMap makes the key stale. The caller
    // must then fetch the map again and retry, which remains possible because nothing was ended.
    if (image != fw().image_handle || map_key != st().map_key) return EFI_INVALID_PARAMETER;
    st().boot_services_ended = true;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                                EFI_MEMORY_DESCRIPTOR* map) {
    VirtualMapCall call{static_cast<uint32_t>(map_size), static_cast<uint32_t>(descriptor_size), version, {},
                        EFI_SUCCESS};
    // Guards the loop below, which with a descriptor size of 0 would not advance, and the copy,
    // which needs a whole structure in each slot.
    if (map != nullptr && descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
      // Steps by the caller's descriptor size and takes whole descriptors only; a remainder at the
      // end is left out of the record.
      for (UINTN at = 0; at + descriptor_size <= map_size; at += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, reinterpret_cast<const uint8_t*>(map) + at, sizeof d);
        call.entries.push_back(
            {static_cast<EFI_MEMORY_TYPE>(d.Type), d.PhysicalStart, d.VirtualStart, d.NumberOfPages, d.Attribute});
      }
    }
    fw().virtual_map_calls.push_back(call);
    // The record is taken before the call and completed by its answer.
    EFI_STATUS status = set_virtual_address_map(map_size, descriptor_size, version, map);
    fw().virtual_map_calls.back().status = status;
    return status;
  }

  static EFI_STATUS set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                            EFI_MEMORY_DESCRIPTOR* map) {
    EFI_STATUS status;
    if (injected(FirmwareService::set_virtual_address_map, &status)) return status;
    TestFirmware& f = fw();
    // Allowed once, and not before ExitBootServices has succeeded.
    if (!st().boot_services_ended || st().virtual_mode) return EFI_UNSUPPORTED;
    if (map == nullptr || descriptor_size != f.descriptor_size || version != f.descriptor_version ||
        map_size % descriptor_size != 0) {
      return EFI_INVALID_PARAMETER;
    }
    // Uses the entries that the wrapper has just recorded, so the record must be pushed before
    // this is called.
    const std::vector<VirtualMapEntry>& given = f.virtual_map_calls.back().entries;
    for (const MapEntry& e : st().map) {
      if ((e.attribute & EFI_MEMORY_RUNTIME) == 0) continue;
      bool found = false;
      // Each range with the runtime attribute must be passed with the same start and page count; a
      // split or joined range does not count and gives EFI_NO_MAPPING.
      for (const VirtualMapEntry& v : given) found = found || (v.physical_start == e.start && v.pages == e.pages);
      if (!found) return EFI_NO_MAPPING;
    }
    st().virtual_mode = true;
    return EFI_SUCCESS;
  }

  // ---- device paths, volumes and files ---------------------------------------------

  static EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device) {
    EFI_STATUS status;
    if (injected(FirmwareService::locate_device_path, &status)) return status;
    if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
    const uint8_t* given = reinterpret_cast<const uint8_t*>(*path);
    EFI_HANDLE found = nullptr;
    size_t matched = 0;
    for (EFI_HANDLE handle : handles_with(guid)) {
      const InstalledProtocol* own = find_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
      // A handle without a device path cannot be compared and is skipped.
      if (own == nullptr) continue;
      const uint8_t* prefix = static_cast<const uint8_t*>(own->interface);
      size_t length = device_path_length(prefix);
      // The null test lets an empty prefix of length 0 be the first match. After that a strictly
      // longer one is needed, so of two equal ones the earlier handle stays.
      if ((found == nullptr || length > matched) && device_path_starts_with(given, prefix, length)) {
        found = handle;
        matched = length;
      }
    }
    // Neither *path nor *device has been touched when nothing matches.
    if (found == nullptr) return EFI_NOT_FOUND;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(given + matched));
    *device = found;
    return EFI_SUCCESS;
  }

  static EFI_DEVICE_PATH_PROTOCOL* EFIAPI ConvertTextToDevicePath(const CHAR16* text) {
    fw().converted_texts.push_back(read_units(text));
    EFI_STATUS ignored;
    // The service returns a pointer and no status, so whatever status a test injects becomes null.
    if (injected(FirmwareService::convert_text_to_device_path, &ignored)) return nullptr;
    for (const PathText& p : st().path_texts) {
      if (text != nullptr && p.text == read_units(text)) {
        // The caller gets a pool copy and must free it; the registered text can be converted
        // again.
        void* copy = new_pool(st(), EfiBootServicesData, static_cast<uint32_t>(p.path.size()));
        memcpy(copy, p.path.data(), p.path.size());
        return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
      }
    }
    return nullptr;
  }

  static EFI_DEVICE_PATH_PROTOCOL* EFIAPI ConvertTextToDeviceNode(const CHAR16*) {
    unsimulated(FirmwareService::convert_text_to_device_node);
    return nullptr;
  }

  // Makes a new record for each open, so two opens of one file have separate positions.
  static FileHandle* new_file_handle(Volume* volume, TestFile* file) {
    // The functions are listed in the order of the protocol structure's members.
    EFI_FILE_PROTOCOL protocol{0x00010000,      FileOpen,        FileClose,   FileDelete,  FileRead, FileWrite,
                               FileGetPosition, FileSetPosition, FileGetInfo, FileSetInfo, FileFlush};
    st().file_handles.push_back({protocol, volume, file, 0, true});
    return &st().file_handles.back();
  }

  // The open handle of the protocol instance; null (after failing the test)
  // for any other.
  static FileHandle* open_handle(EFI_FILE_PROTOCOL* self) {
    for (FileHandle& h : st().file_handles) {
      if (&h.protocol == self) {
        // A closed record ends the search and falls through to the failure below.
        if (!h.open) break;
        return &h;
      }
    }
    ADD_FAILURE() << "a file protocol call on a handle that is not open";
    return nullptr;
  }

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
    EFI_STATUS status;
    if (injected(FirmwareService::open_volume, &status)) return status;
    if (root == nullptr) return EFI_INVALID_PARAMETER;
    for (Volume& v : st().volumes) {
      if (&v.protocol == self) {
        *root = &new_file_handle(&v, nullptr)->protocol;
        return EFI_SUCCESS;
      }
    }
    ADD_FAILURE() << "OpenVolume called with another protocol instance";
    return EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, CHAR16* name,
                                    UINT64 mode, UINT64 attributes) {
    TestFirmware& f = fw();
    // Recorded before the call and completed afterwards, so failed opens appear with their status.
    // Mode and attributes are kept for the tests but do not affect the result.
    f.file_opens.push_back({read_units(name), mode, attributes, EFI_SUCCESS});
    EFI_STATUS status = file_open(self, new_handle, name);
    f.file_opens.back().status = status;
    return status;
  }

  static EFI_STATUS file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, CHAR16* name) {
    EFI_STATUS status;
    if (injected(FirmwareService::file_open, &status)) return status;
    FileHandle* at = open_handle(self);
    if (at == nullptr || new_handle == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
    for (TestFile& file : at->volume->files) {
      // Compares the full name with the one given to add_file: no directory is resolved, and
      // letter case and a leading backslash count.
      if (file.name == read_units(name)) {
        *new_handle = &new_file_handle(at->volume, &file)->protocol;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL* self) {
    EFI_STATUS status;
    if (injected(FirmwareService::file_close, &status)) return status;
    FileHandle* at = open_handle(self);
    if (at == nullptr) return EFI_INVALID_PARAMETER;
    // The record stays, which lets open_file_handles count what was left open.
    at->open = false;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
    EFI_STATUS status;
    if (injected(FirmwareService::file_read, &status)) return status;
    FileHandle* at = open_handle(self);
    if (at == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    if (at->file == nullptr) {
      ADD_FAILURE() << "the test firmware does not simulate reading a directory";
      return EFI_UNSUPPORTED;
    }
    const std::vector<uint8_t>& contents = at->file->contents;
    // A position at or past the end leaves 0 bytes, and such a read succeeds with size 0, which is
    // how a caller sees the end of the file.
    uint64_t available = at->position < contents.size() ? contents.size() - at->position : 0;
    uint64_t count = *size < available ? *size : available;
    // A test can set a limit to force short reads. With 10 bytes of content, position 8 and a
    // request for 4, two bytes come back, or one with a limit of 1.
    if (fw().read_limit != 0 && count > fw().read_limit) count = fw().read_limit;
    if (count != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (count != 0) memcpy(buffer, contents.data() + at->position, static_cast<size_t>(count));
    at->position += count;
    *size = static_cast<UINTN>(count);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL* self, UINT64* position) {
    EFI_STATUS status;
    if (injected(FirmwareService::file_get_position, &status)) return status;
    FileHandle* at = open_handle(self);
    if (at == nullptr || position == nullptr) return EFI_INVALID_PARAMETER;
    *position = at->position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL* self, UINT64 position) {
    EFI_STATUS status;
    if (injected(FirmwareService::file_set_position, &status)) return status;
    // The position is not compared with the length of the contents; a read there finds nothing
    // available. The special end position uses file_size, which is a field apart from the
    // contents.
    FileHandle* at = open_handle(self);
    if (at == nullptr) return EFI_INVALID_PARAMETER;
    // All ones: the end of the file.
    at->position = position == UINT64_MAX && at->file != nullptr ? at->file->file_size : position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN* size, VOID* buffer) {
    EFI_STATUS status;
    if (injected(FirmwareService::file_get_info, &status)) return status;
    FileHandle* at = open_handle(self);
    if (at == nullptr || type == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    if (!(*type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
    std::u16string name = at->file != nullptr ? at->file->info_name : u"";
    // The fixed part up to FileName, then the name with its terminator: a name of 3 units adds 8
    // bytes.
    UINTN need = static_cast<UINTN>(offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * sizeof(CHAR16));
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    EFI_FILE_INFO info{};
    info.Size = need;
    info.FileSize = at->file != nullptr ? at->file->file_size : 0;
    // Rounded up to whole pages: 1 byte gives 4096, and 0 stays 0.
    info.PhysicalSize = (info.FileSize + page_size - 1) & ~(page_size - 1);
    info.Attribute = at->file != nullptr ? EFI_FILE_ARCHIVE : EFI_FILE_DIRECTORY;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // The structure is copied up to FileName and the name separately, because its length varies
    // and the buffer ends right behind it.
    memcpy(out, &info, offsetof(EFI_FILE_INFO, FileName));
    memcpy(out + offsetof(EFI_FILE_INFO, FileName), name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    *size = need;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL*) { return unsimulated(FirmwareService::file_delete); }
  static EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL*, UINTN*, VOID*) {
    return unsimulated(FirmwareService::file_write);
  }
  static EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL*, EFI_GUID*, UINTN, VOID*) {
    return unsimulated(FirmwareService::file_set_info);
  }
  static EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL*) { return unsimulated(FirmwareService::file_flush); }

  // ---- RAM-disk device, RNG protocol, variable writes ------------------------------

  static EFI_STATUS EFIAPI LoadFile2LoadFile(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path,
                                             BOOLEAN boot_policy, UINTN* buffer_size, VOID* buffer) {
    TestFirmware& f = fw();
    // The wrapper notes the path, the policy and the offered size before load_file overwrites the
    // size.
    f.load_file_calls.push_back({path, boot_policy, buffer_size != nullptr ? static_cast<uint32_t>(*buffer_size) : 0u,
                                 reinterpret_cast<uintptr_t>(buffer), EFI_SUCCESS});
    EFI_STATUS status = load_file(self, buffer_size, buffer);
    f.load_file_calls.back().status = status;
    return status;
  }

  // Works like get_variable, with separate sizes for the query and the finished load that a test
  // can falsify.
  static EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL* self, UINTN* buffer_size, VOID* buffer) {
    EFI_STATUS status;
    if (injected(FirmwareService::load_file2_load_file, &status)) return status;
    TestFirmware& f = fw();
    EXPECT_EQ(self, &f.load_file2) << "LoadFile called with another protocol instance";
    if (buffer_size == nullptr) return EFI_INVALID_PARAMETER;
    const std::vector<uint8_t>& contents = f.load_file2_contents;
    UINTN size = static_cast<UINTN>(contents.size());
    UINTN query = f.load_file2_query_size != 0 ? f.load_file2_query_size : size;
    // A null buffer counts as a size query even when the given size would be enough.
    if (buffer == nullptr || *buffer_size < query) {
      *buffer_size = query;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Copies no more than exists and no more than fits, also when the reported sizes are false.
    UINTN copied = size < *buffer_size ? size : *buffer_size;
    if (copied != 0) memcpy(buffer, contents.data(), copied);
    *buffer_size = f.load_file2_loaded_size != 0 ? f.load_file2_loaded_size : size;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI RngGetInfo(EFI_RNG_PROTOCOL* self, UINTN* list_size, EFI_RNG_ALGORITHM* list) {
    EFI_STATUS status;
    if (injected(FirmwareService::rng_get_info, &status)) return status;
    TestFirmware& f = fw();
    EXPECT_EQ(self, &f.rng) << "GetInfo called with another protocol instance";
    if (list_size == nullptr) return EFI_INVALID_PARAMETER;
    // The list has 16 bytes per algorithm. With no algorithm the size is 0 and a null list is
    // accepted.
    UINTN need = static_cast<UINTN>(f.rng_algorithms.size() * sizeof(EFI_GUID));
    if (*list_size < need) {
      *list_size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (list == nullptr && need != 0) return EFI_INVALID_PARAMETER;
    if (need != 0) memcpy(list, f.rng_algorithms.data(), need);
    *list_size = need;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI RngGetRng(EFI_RNG_PROTOCOL* self, EFI_RNG_ALGORITHM* algorithm, UINTN length,
                                     UINT8* value) {
    TestFirmware& f = fw();
    // A null algorithm is the request for the default one; the flag tells it apart from a request
    // with an all-zero GUID.
    f.rng_calls.push_back({algorithm == nullptr, algorithm != nullptr ? *algorithm : EFI_GUID{},
                           static_cast<uint32_t>(length), EFI_SUCCESS});
    EFI_STATUS status = get_rng(self, algorithm, length, value);
    f.rng_calls.back().status = status;
    return status;
  }

  static EFI_STATUS get_rng(EFI_RNG_PROTOCOL* self, EFI_RNG_ALGORITHM* algorithm, UINTN length, UINT8* value) {
    EFI_STATUS status;
    if (injected(FirmwareService::rng_get_rng, &status)) return status;
    TestFirmware& f = fw();
    EXPECT_EQ(self, &f.rng) << "GetRNG called with another protocol instance";
    if (value == nullptr || length == 0) return EFI_INVALID_PARAMETER;
    // The default works as long as some algorithm is offered; a named one must be in the list.
    // With an empty list both give EFI_UNSUPPORTED.
    bool known = algorithm == nullptr && !f.rng_algorithms.empty();
    for (const EFI_GUID& a : f.rng_algorithms) known = known || (algorithm != nullptr && a == *algorithm);
    if (!known) return EFI_UNSUPPORTED;
    // The counter belongs to the instance and runs on over calls, so two requests get different
    // bytes. It is advanced by successful requests alone.
    for (UINTN i = 0; i < length; ++i) value[i] = f.rng_next_byte++;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetVariable(CHAR16* name, EFI_GUID* vendor, UINT32 attributes, UINTN data_size,
                                       VOID* data) {
    TestFirmware& f = fw();
    // Records deletions too: they show with size 0 or attributes 0.
    f.variable_writes.push_back({read_units(name), vendor != nullptr ? *vendor : EFI_GUID{}, attributes,
                                 static_cast<uint32_t>(data_size), EFI_SUCCESS});
    EFI_STATUS status = set_variable(name, vendor, attributes, data_size, data);
    f.variable_writes.back().status = status;
    return status;
  }

  static EFI_STATUS set_variable(CHAR16* name, EFI_GUID* vendor, UINT32 attributes, UINTN data_size, VOID* data) {
    EFI_STATUS status;
    if (injected(FirmwareService::set_variable, &status)) return status;
    if (name == nullptr || name[0] == 0 || vendor == nullptr) return EFI_INVALID_PARAMETER;
    std::u16string wanted = read_units(name);
    auto& vars = st().variables;
    // Either a size of 0 or attributes of 0 deletes the variable, whatever the other argument
    // says. An unknown variable gives EFI_NOT_FOUND.
    if (data_size == 0 || attributes == 0) {
      for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].name == wanted && vars[i].vendor == *vendor) {
          vars.erase(vars.begin() + i);
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Replaces the whole entry, so sizes set with misreport_variable_size are lost with the old
    // one.
    fw().set_variable(wanted, *vendor, attributes, std::vector<uint8_t>(bytes, bytes + data_size));
    return EFI_SUCCESS;
  }

  // ---- small services --------------------------------------------------------------

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL tpl) {
    EFI_STATUS ignored;
    // The service has no status to return, so an injected failure has no effect; the call is
    // counted and logged all the same. RestoreTPL, CopyMem and SetMem do likewise.
    injected(FirmwareService::raise_tpl, &ignored);
    EFI_TPL old = st().tpl;
    // The level is stored and given back, but no other service here depends on it.
    st().tpl = tpl;
    return old;
  }

  static VOID EFIAPI RestoreTPL(EFI_TPL tpl) {
    EFI_STATUS ignored;
    injected(FirmwareService::restore_tpl, &ignored);
    st().tpl = tpl;
  }

  static VOID EFIAPI CopyMem(VOID* to, VOID* from, UINTN length) {
    EFI_STATUS ignored;
    injected(FirmwareService::copy_mem, &ignored);
    // memmove, so overlapping areas are copied correctly.
    memmove(to, from, length);
  }

  static VOID EFIAPI SetMem(VOID* buffer, UINTN size, UINT8 value) {
    EFI_STATUS ignored;
    injected(FirmwareService::set_mem, &ignored);
    memset(buffer, value, size);
  }

  // ---- graphics output, events -----------------------------------------------------

  static GraphicsOutput* output_of(EFI_GRAPHICS_OUTPUT_PROTOCOL* self) {
    for (const auto& output : st().outputs) {
      // Identifies the output by the address of its protocol member, without reading through the
      // pointer.
      if (&output->protocol == self) return output.get();
    }
    return nullptr;
  }

  // Makes a known mode the output's current one, as SetMode does.
  static void show_mode(GraphicsOutput& output, uint32_t number) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = output.modes[number];
    output.mode.Mode = number;
    output.mode.Info = &output.modes[number];
    output.mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    // Four bytes per pixel, by scan line and not by visible width: 1024 per line and 768 lines
    // give 3145728. The factor 4ull makes the product 64 bits wide before it is cast.
    output.mode.FrameBufferSize = static_cast<UINTN>(info.PixelsPerScanLine * 4ull * info.VerticalResolution);
  }

  static EFI_STATUS EFIAPI GopQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size_of_info,
                                        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    GraphicsOutput* output = output_of(self);
    // Noted first, so queries that are refused or made to fail are visible to the test as well.
    if (output != nullptr) output->queried.push_back(number);
    EFI_STATUS status;
    if (injected(FirmwareService::gop_query_mode, &status)) return status;
    if (output == nullptr) {
      ADD_FAILURE() << "QueryMode called with an unknown protocol instance";
      return EFI_INVALID_PARAMETER;
    }
    if (size_of_info == nullptr || info == nullptr || number >= output->modes.size()) return EFI_INVALID_PARAMETER;
    // The caller receives a pool copy to free, so a forgotten one is seen in pool_allocations.
    void* block = new_pool(st(), EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    memcpy(block, &output->modes[number], sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    *size_of_info = output->query_size_of_info;
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GopSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number) {
    GraphicsOutput* output = output_of(self);
    if (output != nullptr) output->set_modes.push_back(number);
    EFI_STATUS status;
    if (injected(FirmwareService::gop_set_mode, &status)) return status;
    if (output == nullptr) {
      ADD_FAILURE() << "SetMode called with an unknown protocol instance";
      return EFI_INVALID_PARAMETER;
    }
    // An unknown mode gives EFI_UNSUPPORTED here, where QueryMode gives EFI_INVALID_PARAMETER.
    if (number >= output->modes.size()) return EFI_UNSUPPORTED;
    // A test can make the firmware end in another mode than the one asked for; -1 or less means
    // the requested one.
    show_mode(*output, output->set_mode_lands_on >= 0 ? static_cast<uint32_t>(output->set_mode_lands_on) : number);
    // Returned after the switch, so a test can also have a failure status although the mode has
    // changed.
    return output->set_mode_answer;
  }

  static EFI_STATUS EFIAPI GopBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, VOID*, UINT32, UINTN, UINTN, UINTN, UINTN, UINTN,
                                  UINTN, UINTN) {
    return unsimulated(FirmwareService::gop_blt);
  }

  // The record of an event that CreateEvent made and CloseEvent has not
  // closed, or null.
  static EventRecord* open_event(EFI_EVENT event) {
    for (EventRecord& e : st().events) {
      // Compares addresses without following the caller's pointer, so a stray event is simply not
      // found. The key event has no record and gives null too.
      if (&e == event && !e.closed) return &e;
    }
    return nullptr;
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                       EFI_EVENT* event) {
    EFI_STATUS status;
    if (injected(FirmwareService::create_event, &status)) return status;
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    // An event that is to notify needs a function to call.
    if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 && notify == nullptr) return EFI_INVALID_PARAMETER;
    // The event's identity is the address of this record. The functions are stored for the tests
    // to inspect; nothing here calls them.
    st().events.push_back({type, tpl, notify, context, false, false});
    *event = &st().events.back();
    return EFI_SUCCESS;
  }

  // Time does not pass in this firmware: setting a timer marks the event as ready for the next
  // WaitForEvent, and cancelling takes the mark away. The requested delay is found in
  // timer_settings.
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
    fw().timer_settings.push_back({event, type, trigger_time});
    EFI_STATUS status;
    if (injected(FirmwareService::set_timer, &status)) return status;
    EventRecord* e = open_event(event);
    if (e == nullptr) {
      ADD_FAILURE() << "SetTimer on an event that is not open";
      return EFI_INVALID_PARAMETER;
    }
    if ((e->type & EVT_TIMER) == 0 || type > TimerRelative) return EFI_INVALID_PARAMETER;
    e->timer_set = type != TimerCancel;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index) {
    std::vector<EFI_EVENT> list;
    // At most 64 events are copied for the record. A null list leaves it empty.
    if (events != nullptr) list.assign(events, events + (count < 64 ? count : 64));
    fw().waits.push_back(list);
    EFI_STATUS status;
    if (injected(FirmwareService::wait_for_event, &status)) return status;
    // The comparison with list.size() refuses a null list and more than 64 events at once, and
    // makes the loops below stay within the copy.
    if (count == 0 || count > list.size() || index == nullptr) return EFI_INVALID_PARAMETER;
    void* key = &st().key_event;
    for (UINTN i = 0; i < count; ++i) {
      if (list[i] == key) continue;
      EventRecord* e = open_event(list[i]);
      if (e == nullptr) {
        ADD_FAILURE() << "WaitForEvent on an event that is not open";
        return EFI_INVALID_PARAMETER;
      }
      // Events that notify on being signalled cannot be waited for; the index tells the caller
      // which one was at fault.
      if ((e->type & EVT_NOTIFY_SIGNAL) != 0) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
    }
    auto& answers = st().wait_answers;
    // A scripted answer comes before the simulated state, so a test can report an event that is
    // not ready by the rules below.
    if (!answers.empty()) {
      *index = answers.front();
      answers.pop_front();
      EXPECT_LT(*index, count) << "the test's WaitForEvent answer names no event of the call";
      return EFI_SUCCESS;
    }
    // A queued key is reported but stays in the queue until ReadKeyStroke takes it; waiting again
    // gives the key event again.
    for (UINTN i = 0; i < count && !st().keys.empty(); ++i) {
      if (list[i] == key) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    // With no key waiting, the first event in the list with a timer set counts as expired. The
    // timer stays set, so it answers later waits too.
    for (UINTN i = 0; i < count; ++i) {
      const EventRecord* e = open_event(list[i]);
      if (e != nullptr && e->timer_set) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    // Real firmware would block here; a failed test replaces a test run that hangs.
    ADD_FAILURE() << "WaitForEvent would wait forever: no key queued and no timer set";
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
    EFI_STATUS status;
    if (injected(FirmwareService::close_event, &status)) return status;
    EventRecord* e = open_event(event);
    if (e == nullptr) {
      ADD_FAILURE() << "CloseEvent of an event that is not open";
      return EFI_INVALID_PARAMETER;
    }
    // Marked and not erased, so its address is not given to a new event and a second close is
    // recognised.
    e->closed = true;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Stall(UINTN microseconds) {
    // The time is recorded and not waited, so tests with long delays run at full speed.
    fw().stalls.push_back(microseconds);
    EFI_STATUS status;
    if (injected(FirmwareService::stall, &status)) return status;
    return EFI_SUCCESS;
  }

  // ---- event logs, PCI I/O, DisconnectController -----------------------------------

  static EFI_STATUS event_log(FirmwareService service, std::vector<uint32_t>& requests,
                              const std::map<uint32_t, EventLogAnswer>& answers, uint32_t format,
                              EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated) {
    // Shared by both measurement protocols; the caller passes the list to record in and the
    // answers to choose from.
    requests.push_back(format);
    EFI_STATUS status;
    if (injected(service, &status)) return status;
    if (location == nullptr || last_entry == nullptr || truncated == nullptr) return EFI_INVALID_PARAMETER;
    // A format for which the test set no answer is refused. For the others the stored status is
    // returned after the three outputs are written, so an answer may combine a failure with
    // values.
    auto answer = answers.find(format);
    if (answer == answers.end()) return EFI_INVALID_PARAMETER;
    *location = answer->second.location;
    *last_entry = answer->second.last_entry;
    *truncated = answer->second.truncated;
    return answer->second.status;
  }

  static EFI_STATUS EFIAPI Tcg2GetEventLog(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                           EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                                           BOOLEAN* truncated) {
    EXPECT_EQ(self, &fw().tcg2) << "GetEventLog called with another protocol instance";
    return event_log(FirmwareService::tcg2_get_event_log, fw().tcg2_event_log_requests, st().tcg2_logs, format,
                     location, last_entry, truncated);
  }

  static EFI_STATUS EFIAPI CcGetEventLog(EFI_CC_MEASUREMENT_PROTOCOL* self, EFI_CC_EVENT_LOG_FORMAT format,
                                         EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                                         BOOLEAN* truncated) {
    EXPECT_EQ(self, &fw().cc_measurement) << "GetEventLog called with another protocol instance";
    return event_log(FirmwareService::cc_get_event_log, fw().cc_event_log_requests, st().cc_logs, format, location,
                     last_entry, truncated);
  }

  static PciFunction* pci_function_of(EFI_PCI_IO_PROTOCOL* self) {
    for (PciFunction& f : st().pci_functions) {
      if (&f.protocol == self) return &f;
    }
    // Unlike output_of, this fails the test itself, so the callers just have to return an error
    // for null.
    ADD_FAILURE() << "a PCI I/O service called with an interface the firmware did not give";
    return nullptr;
  }

  static EFI_STATUS EFIAPI PciGetLocation(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                                          UINTN* function) {
    EFI_STATUS status;
    if (injected(FirmwareService::pci_io_get_location, &status)) return status;
    PciFunction* f = pci_function_of(self);
    if (f == nullptr || segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *segment = f->segment;
    *bus = f->bus;
    *device = f->device;
    *function = f->function;
    return EFI_SUCCESS;
  }

  // Checks a configuration access; the bytes it covers in *size.
  static EFI_STATUS config_access(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID* buffer,
                                  uint32_t* size) {
    if (buffer == nullptr || width > EfiPciIoWidthUint32) return EFI_INVALID_PARAMETER;
    // The width is used as a shift: 0, 1 and 2 stand for elements of 1, 2 and 4 bytes. The product
    // is taken in 64 bits, so a large count cannot wrap into the valid range on a 32-bit build.
    uint64_t bytes = static_cast<uint64_t>(count) << width;
    // The offset is tested first, or 256 - offset would wrap. At offset 254 a single 4-byte
    // element needs 4 bytes where 2 are left, and is refused.
    if (offset > 256 || bytes > 256 - offset) return EFI_UNSUPPORTED;
    *size = static_cast<uint32_t>(bytes);
    return EFI_SUCCESS;
  }

  static uint32_t first_element(const void* buffer, EFI_PCI_IO_PROTOCOL_WIDTH width) {
    // Starts at 0 because a narrow element fills just its own bytes, the low ones on a
    // little-endian host.
    uint32_t value = 0;
    memcpy(&value, buffer, size_t{1} << width);
    return value;
  }

  static EFI_STATUS EFIAPI PciConfigRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                         UINTN count, VOID* buffer) {
    PciFunction* f = pci_function_of(self);
    // The value is still 0 here, since nothing has been read; a successful read fills it in below,
    // a failed one leaves the 0.
    fw().pci_config_accesses.push_back({FirmwareService::pci_io_config_read, f != nullptr ? f->handle : nullptr,
                                        width, offset, static_cast<uint32_t>(count), 0});
    EFI_STATUS status;
    if (injected(FirmwareService::pci_io_config_read, &status)) return status;
    uint32_t size = 0;
    if (f == nullptr) return EFI_INVALID_PARAMETER;
    status = config_access(width, offset, count, buffer, &size);
    if (status != EFI_SUCCESS) return status;
    memcpy(buffer, f->config + offset, size);
    if (size != 0) fw().pci_config_accesses.back().value = first_element(buffer, width);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI PciConfigWrite(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                          UINTN count, VOID* buffer) {
    PciFunction* f = pci_function_of(self);
    // Taken before the access is checked, as the record must show the value also when the write is
    // refused. The conditions keep it from reading a missing buffer or a width beyond 4 bytes.
    uint32_t value = buffer != nullptr && count != 0 && width <= EfiPciIoWidthUint32 ? first_element(buffer, width) : 0;
    fw().pci_config_accesses.push_back({FirmwareService::pci_io_config_write, f != nullptr ? f->handle : nullptr,
                                        width, offset, static_cast<uint32_t>(count), value});
    EFI_STATUS status;
    if (injected(FirmwareService::pci_io_config_write, &status)) return status;
    uint32_t size = 0;
    if (f == nullptr) return EFI_INVALID_PARAMETER;
    status = config_access(width, offset, count, buffer, &size);
    if (status != EFI_SUCCESS) return status;
    memcpy(f->config + offset, buffer, size);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver_image, EFI_HANDLE child) {
    fw().disconnect_calls.push_back({controller, driver_image, child});
    EFI_STATUS status;
    if (injected(FirmwareService::disconnect_controller, &status)) return status;
    if (controller == nullptr) return EFI_INVALID_PARAMETER;
    for (PciFunction& f : st().pci_functions) {
      // Just a flag for the tests to look at: the handle keeps its protocols and its configuration
      // space stays readable.
      if (f.handle == controller) f.connected = false;
    }
    return EFI_SUCCESS;
  }

  // ---- services not simulated ------------------------------------------------------

  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT) { return unsimulated(FirmwareService::signal_event); }
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT) { return unsimulated(FirmwareService::check_event); }
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE, EFI_GUID*, VOID*, VOID*) {
    return unsimulated(FirmwareService::reinstall_protocol_interface);
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID*, EFI_EVENT, VOID**) {
    return unsimulated(FirmwareService::register_protocol_notify);
  }
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
    return unsimulated(FirmwareService::load_image);
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN*, CHAR16**) {
    return unsimulated(FirmwareService::start_image);
  }
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) {
    return unsimulated(FirmwareService::exit);
  }
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) { return unsimulated(FirmwareService::unload_image); }
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64*) {
    return unsimulated(FirmwareService::get_next_monotonic_count);
  }
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) {
    return unsimulated(FirmwareService::set_watchdog_timer);
  }
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
    return unsimulated(FirmwareService::connect_controller);
  }
  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, EFI_GUID*, VOID**, UINTN*) {
    return unsimulated(FirmwareService::open_protocol_information);
  }
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE, EFI_GUID***, UINTN*) {
    return unsimulated(FirmwareService::protocols_per_handle);
  }
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE*, ...) {
    return unsimulated(FirmwareService::install_multiple_protocol_interfaces);
  }
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE, ...) {
    return unsimulated(FirmwareService::uninstall_multiple_protocol_interfaces);
  }
  static EFI_STATUS EFIAPI CalculateCrc32(VOID*, UINTN, UINT32*) {
    return unsimulated(FirmwareService::calculate_crc32);
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*,
                                         EFI_EVENT*) {
    return unsimulated(FirmwareService::create_event_ex);
  }

  static EFI_STATUS EFIAPI GetTime(EFI_TIME*, VOID*) { return unsimulated(FirmwareService::get_time); }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME*) { return unsimulated(FirmwareService::set_time); }
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
    return unsimulated(FirmwareService::get_wakeup_time);
  }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) {
    return unsimulated(FirmwareService::set_wakeup_time);
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID**) { return unsimulated(FirmwareService::convert_pointer); }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
    return unsimulated(FirmwareService::get_next_variable_name);
  }
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32*) {
    return unsimulated(FirmwareService::get_next_high_monotonic_count);
  }
  // Returns to the caller after failing the test, as there is no machine to reset.
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
    unsimulated(FirmwareService::reset_system);
  }
  static EFI_STATUS EFIAPI UpdateCapsule(VOID**, UINTN, EFI_PHYSICAL_ADDRESS) {
    return unsimulated(FirmwareService::update_capsule);
  }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(VOID**, UINTN, UINT64*, EFI_RESET_TYPE*) {
    return unsimulated(FirmwareService::query_capsule_capabilities);
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
    return unsimulated(FirmwareService::query_variable_info);
  }

  static EFI_STATUS EFIAPI ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) {
    return unsimulated(FirmwareService::con_out_reset);
  }
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16*) {
    return unsimulated(FirmwareService::con_out_test_string);
  }
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN*, UINTN*) {
    return unsimulated(FirmwareService::con_out_query_mode);
  }
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) {
    return unsimulated(FirmwareService::con_out_set_mode);
  }
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) {
    return unsimulated(FirmwareService::con_out_set_attribute);
  }
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
    return unsimulated(FirmwareService::con_out_clear_screen);
  }
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN) {
    return unsimulated(FirmwareService::con_out_set_cursor_position);
  }
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) {
    return unsimulated(FirmwareService::con_out_enable_cursor);
  }

  static EFI_STATUS EFIAPI Tcg2GetCapability(EFI_TCG2_PROTOCOL*, VOID*) {
    return unsimulated(FirmwareService::tcg2_get_capability);
  }
  static EFI_STATUS EFIAPI Tcg2SubmitCommand(EFI_TCG2_PROTOCOL*, UINT32, UINT8*, UINT32, UINT8*) {
    return unsimulated(FirmwareService::tcg2_submit_command);
  }
  static EFI_STATUS EFIAPI Tcg2GetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32*) {
    return unsimulated(FirmwareService::tcg2_get_active_pcr_banks);
  }
  static EFI_STATUS EFIAPI Tcg2SetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32) {
    return unsimulated(FirmwareService::tcg2_set_active_pcr_banks);
  }
  static EFI_STATUS EFIAPI Tcg2GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32*, UINT32*) {
    return unsimulated(FirmwareService::tcg2_get_result_of_set_active_pcr_banks);
  }
  static EFI_STATUS EFIAPI CcGetCapability(EFI_CC_MEASUREMENT_PROTOCOL*, VOID*) {
    return unsimulated(FirmwareService::cc_get_capability);
  }
};

// Compares the raw 16 bytes; a GUID has no padding that could differ.
bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

const char* firmware_service_name(FirmwareService service) {
  size_t i = static_cast<size_t>(service);
  // The count value, which tests use for "no service", gets a text of its own instead of an index
  // past the table.
  return i < static_cast<size_t>(FirmwareService::count) ? service_names[i] : "(no service)";
}

TestFirmware& TestFirmware::active() {
  if (active_firmware == nullptr) {
    ADD_FAILURE() << "a firmware service was called with no TestFirmware in existence";
    // The function returns a reference, so without an instance there is nothing to go on with.
    abort();
  }
  return *active_firmware;
}

// Fills the service tables and protocol instances, creates the image and console handles, and ends
// by making the system table visible to the code under test. Protocols such as TCG2, RNG or
// LoadFile2 are prepared here but stay undiscoverable until a test installs them.
TestFirmware::TestFirmware() : state_(new State) {
  // The services know one active instance, so with two alive the calls would reach the later one
  // whatever the test meant.
  if (active_firmware != nullptr) ADD_FAILURE() << "two TestFirmware instances at once";
  active_firmware = this;
  using F = FirmwareCalls;

  boot_services = EFI_BOOT_SERVICES{};
  boot_services.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  boot_services.RaiseTPL = F::RaiseTPL;
  boot_services.RestoreTPL = F::RestoreTPL;
  boot_services.AllocatePages = F::AllocatePages;
  boot_services.FreePages = F::FreePages;
  boot_services.GetMemoryMap = F::GetMemoryMap;
  boot_services.AllocatePool = F::AllocatePool;
  boot_services.FreePool = F::FreePool;
  boot_services.CreateEvent = F::CreateEvent;
  boot_services.SetTimer = F::SetTimer;
  boot_services.WaitForEvent = F::WaitForEvent;
  boot_services.SignalEvent = F::SignalEvent;
  boot_services.CloseEvent = F::CloseEvent;
  boot_services.CheckEvent = F::CheckEvent;
  boot_services.InstallProtocolInterface = F::InstallProtocolInterface;
  boot_services.ReinstallProtocolInterface = F::ReinstallProtocolInterface;
  boot_services.UninstallProtocolInterface = F::UninstallProtocolInterface;
  boot_services.HandleProtocol = F::HandleProtocol;
  boot_services.RegisterProtocolNotify = F::RegisterProtocolNotify;
  boot_services.LocateHandle = F::LocateHandle;
  boot_services.LocateDevicePath = F::LocateDevicePath;
  boot_services.InstallConfigurationTable = F::InstallConfigurationTable;
  boot_services.LoadImage = F::LoadImage;
  boot_services.StartImage = F::StartImage;
  boot_services.Exit = F::Exit;
  boot_services.UnloadImage = F::UnloadImage;
  boot_services.ExitBootServices = F::ExitBootServices;
  boot_services.GetNextMonotonicCount = F::GetNextMonotonicCount;
  boot_services.Stall = F::Stall;
  boot_services.SetWatchdogTimer = F::SetWatchdogTimer;
  boot_services.ConnectController = F::ConnectController;
  boot_services.DisconnectController = F::DisconnectController;
  boot_services.OpenProtocol = F::OpenProtocol;
  boot_services.CloseProtocol = F::CloseProtocol;
  boot_services.OpenProtocolInformation = F::OpenProtocolInformation;
  boot_services.ProtocolsPerHandle = F::ProtocolsPerHandle;
  boot_services.LocateHandleBuffer = F::LocateHandleBuffer;
  boot_services.LocateProtocol = F::LocateProtocol;
  boot_services.InstallMultipleProtocolInterfaces = F::InstallMultipleProtocolInterfaces;
  boot_services.UninstallMultipleProtocolInterfaces = F::UninstallMultipleProtocolInterfaces;
  boot_services.CalculateCrc32 = F::CalculateCrc32;
  boot_services.CopyMem = F::CopyMem;
  boot_services.SetMem = F::SetMem;
  boot_services.CreateEventEx = F::CreateEventEx;

  runtime_services = EFI_RUNTIME_SERVICES{};
  runtime_services.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  runtime_services.GetTime = F::GetTime;
  runtime_services.SetTime = F::SetTime;
  runtime_services.GetWakeupTime = F::GetWakeupTime;
  runtime_services.SetWakeupTime = F::SetWakeupTime;
  runtime_services.SetVirtualAddressMap = F::SetVirtualAddressMap;
  runtime_services.ConvertPointer = F::ConvertPointer;
  runtime_services.GetVariable = F::GetVariable;
  runtime_services.GetNextVariableName = F::GetNextVariableName;
  runtime_services.SetVariable = F::SetVariable;
  runtime_services.GetNextHighMonotonicCount = F::GetNextHighMonotonicCount;
  runtime_services.ResetSystem = F::ResetSystem;
  runtime_services.UpdateCapsule = F::UpdateCapsule;
  runtime_services.QueryCapsuleCapabilities = F::QueryCapsuleCapabilities;
  runtime_services.QueryVariableInfo = F::QueryVariableInfo;

  con_out_mode = SIMPLE_TEXT_OUTPUT_MODE{1, 0, 0x07, 0, 0, 1};
  con_out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{F::ConOutReset,  F::OutputString,      F::TestString,
                                            F::QueryMode,    F::SetMode,           F::SetAttribute,
                                            F::ClearScreen,  F::SetCursorPosition, F::EnableCursor,
                                            &con_out_mode};
  con_in = EFI_SIMPLE_TEXT_INPUT_PROTOCOL{F::ConInReset, F::ReadKeyStroke, nullptr};
  // WaitForEvent recognises the key event by this address, which TestFirmware::key_event also
  // returns.
  con_in.WaitForKey = &state_->key_event;

  tcg2 = EFI_TCG2_PROTOCOL{F::Tcg2GetCapability,     F::Tcg2GetEventLog,       F::Tcg2HashLogExtendEvent,
                           F::Tcg2SubmitCommand,     F::Tcg2GetActivePcrBanks, F::Tcg2SetActivePcrBanks,
                           F::Tcg2GetResultOfSetActivePcrBanks};
  cc_measurement = EFI_CC_MEASUREMENT_PROTOCOL{F::CcGetCapability, F::CcGetEventLog, F::CcHashLogExtendEvent,
                                               F::MapPcrToMrIndex};
  memory_attribute =
      EFI_MEMORY_ATTRIBUTE_PROTOCOL{F::GetMemoryAttributes, F::SetMemoryAttributes, F::ClearMemoryAttributes};

  device_path_from_text =
      EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL{F::ConvertTextToDeviceNode, F::ConvertTextToDevicePath};
  load_file2 = EFI_LOAD_FILE2_PROTOCOL{F::LoadFile2LoadFile};
  rng = EFI_RNG_PROTOCOL{F::RngGetInfo, F::RngGetRng};

  image_handle = create_handle();
  loaded_image = EFI_LOADED_IMAGE_PROTOCOL{};
  loaded_image.Revision = 0x1000;
  // Just the address is taken; the table itself is filled further down.
  loaded_image.SystemTable = &table;
  loaded_image.ImageCodeType = EfiLoaderCode;
  loaded_image.ImageDataType = EfiLoaderData;
  install_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);

  EFI_HANDLE console_out = create_handle();
  EFI_HANDLE console_in = create_handle();
  install_protocol(console_out, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out);
  install_protocol(console_in, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in);

  table = EFI_SYSTEM_TABLE{};
  table.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  table.FirmwareVendor = state_->vendor.data();
  table.FirmwareRevision = 0x10000;
  table.ConsoleInHandle = console_in;
  table.ConIn = &con_in;
  table.ConsoleOutHandle = console_out;
  table.ConOut = &con_out;
  // Standard error shares handle and protocol with the normal output, so its text lands in the
  // same record.
  table.StandardErrorHandle = console_out;
  table.StdErr = &con_out;
  table.RuntimeServices = &runtime_services;
  table.BootServices = &boot_services;
  // Tables added later are entered by publish_tables.
  table.NumberOfTableEntries = 0;
  table.ConfigurationTable = nullptr;

  // The default memory: 0x8000 free pages, 128 MiB from 0x80000000 up to 0x88000000. A first
  // allocation without address wishes thus ends at 0x88000000.
  set_memory_map({{EfiConventionalMemory, 0x80000000ull, 0x8000, EFI_MEMORY_WB}});
  // The global through which the code under test reaches the firmware.
  system_table = &table;
}

// Gives back the host memory that outlives the lists, first the mappings and pool blocks, then the
// state that describes them. Pointers a test got from this instance are dead afterwards.
TestFirmware::~TestFirmware() {
  for (const auto& mapping : state_->guarded) munmap(mapping.first, mapping.second);
  for (const LivePages& p : state_->pages) {
    // Memory above 4 GiB, or allocated with backing switched off, was not mapped and must not be
    // unmapped.
    if (p.backed) FirmwareCalls::unback(p.address, p.pages);
  }
  for (const PoolAllocation& p : state_->pools) free(p.buffer);
  delete state_;
  if (active_firmware == this) active_firmware = nullptr;
  system_table = nullptr;
}

void TestFirmware::set_load_options(std::u16string_view units) {
  std::vector<uint8_t> bytes(units.size() * 2);
  // The units are taken as they are, with no terminator added: a test that wants one must include
  // it in the text.
  memcpy(bytes.data(), units.data(), bytes.size());
  set_load_options_bytes(bytes);
}

void TestFirmware::set_load_options_bytes(const std::vector<uint8_t>& bytes) {
  state_->load_options = bytes;
  // Room for a unit past the end, so a 0 size still gives a valid pointer.
  state_->load_options.resize(bytes.size() + 2);
  loaded_image.LoadOptions = state_->load_options.data();
  // The real length without the two extra bytes, so code that reads by this size does not see
  // them.
  loaded_image.LoadOptionsSize = static_cast<UINT32>(bytes.size());
}

void TestFirmware::set_null_load_options(uint32_t size) {
  state_->load_options.clear();
  loaded_image.LoadOptions = nullptr;
  // The size may be non-zero, which lets a test pair a null pointer with a claimed length.
  loaded_image.LoadOptionsSize = size;
}

void TestFirmware::set_memory_map(const std::vector<MapEntry>& entries) {
  // The live allocations were cut out of the old map and would have no place in the new one.
  if (!state_->pages.empty()) ADD_FAILURE() << "set_memory_map with live page allocations";
  state_->map = entries;
  state_->origin.clear();
  // A new origin per entry keeps entries apart that touch and are alike, so the map reads as the
  // test wrote it.
  for (size_t i = 0; i < entries.size(); ++i) state_->origin.push_back(state_->next_origin++);
  ++state_->map_key;
}

const std::vector<MapEntry>& TestFirmware::memory_map() const { return state_->map; }

UINTN TestFirmware::map_key() const { return state_->map_key; }

void TestFirmware::grow_map_after_size_query(uint32_t descriptors, EFI_MEMORY_TYPE type, uint64_t attribute) {
  // Just noted here. The entries are added when GetMemoryMap next reports a buffer as too small.
  state_->pending_growth = descriptors;
  state_->growth_type = type;
  state_->growth_attribute = attribute;
}

bool TestFirmware::boot_services_ended() const { return state_->boot_services_ended; }

std::vector<PageAllocation> TestFirmware::page_allocations() const {
  std::vector<PageAllocation> list;
  for (const LivePages& p : state_->pages) list.push_back({p.address, p.pages, p.type});
  // FreePages appends the remains of a split allocation at the end of the list, so sorting gives
  // tests an order that does not depend on the history.
  std::sort(list.begin(), list.end(),
            [](const PageAllocation& a, const PageAllocation& b) { return a.address < b.address; });
  return list;
}

const std::vector<PoolAllocation>& TestFirmware::pool_allocations() const { return state_->pools; }

const PoolAllocation* TestFirmware::pool_allocation(const void* buffer) const {
  for (const PoolAllocation& p : state_->pools) {
    // Finds a block by its start address; null means that it has been freed or did not come from
    // this pool.
    if (p.buffer == buffer) return &p;
  }
  return nullptr;
}

// For test setup: neither counted as an AllocatePool call nor open to injected failures, but freed
// by FreePool like other blocks.
void* TestFirmware::make_pool(EFI_MEMORY_TYPE type, uint32_t size) { return FirmwareCalls::new_pool(*state_, type, size); }

void TestFirmware::add_configuration_table(const EFI_GUID& guid, void* vendor_table) {
  // Appends without looking for the GUID, so a test can also build a list with duplicates;
  // configuration_table then finds the first.
  state_->tables.push_back({guid, vendor_table});
  FirmwareCalls::publish_tables(*this);
}

void* TestFirmware::configuration_table(const EFI_GUID& guid) const {
  for (const EFI_CONFIGURATION_TABLE& t : state_->tables) {
    if (t.VendorGuid == guid) return t.VendorTable;
  }
  return nullptr;
}

std::vector<EFI_CONFIGURATION_TABLE> TestFirmware::configuration_tables() const { return state_->tables; }

void TestFirmware::set_variable(std::u16string_view name, const EFI_GUID& vendor, uint32_t attributes,
                                const std::vector<uint8_t>& data) {
  // Removing first keeps name and vendor unique. The new entry goes to the end, and false sizes of
  // the old one are forgotten.
  remove_variable(name, vendor);
  state_->variables.push_back({std::u16string(name), vendor, attributes, data});
}

void TestFirmware::remove_variable(std::u16string_view name, const EFI_GUID& vendor) {
  auto& vars = state_->variables;
  for (size_t i = 0; i < vars.size(); ++i) {
    // The same name under two vendors makes two variables, so both parts must match.
    if (vars[i].name == name && vars[i].vendor == vendor) {
      vars.erase(vars.begin() + i);
      return;
    }
  }
}

std::string TestFirmware::console_text() const {
  std::string text;
  const std::u16string& u = console_units;
  for (size_t i = 0; i < u.size(); ++i) {
    uint32_t c = u[i];
    // A high surrogate followed by a low one forms one character: 0xD83D and 0xDE00 give 0x10000 +
    // 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      // The second unit has been used up with the first.
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      // A surrogate without its partner becomes the replacement character, so the result stays
      // valid UTF-8.
      c = 0xFFFD;
    }
    // UTF-8 in one to four bytes, with six bits in each byte after the first: U+00E9 becomes 0xC3
    // 0xA9, and U+20AC becomes 0xE2 0x82 0xAC.
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

std::string TestFirmware::console_messages() const {
  std::string text = console_text();
  std::string messages;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the carriage return of a CR LF pair, so tests compare with plain "\n". A carriage
    // return that stands alone is kept and shows up in the comparison.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    messages += text[i];
  }
  return messages;
}

void TestFirmware::clear_console() {
  console_units.clear();
  console_writes.clear();
}

void TestFirmware::push_key(EFI_INPUT_KEY key) { state_->keys.push_back(key); }

EFI_HANDLE TestFirmware::create_handle() {
  // The address makes the handle; the number stored there is not read by this firmware.
  state_->handles.push_back(std::make_unique<uint32_t>(0x48414e44u));
  return state_->handles.back().get();
}

void TestFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  for (InstalledProtocol& p : state_->protocols) {
    // Replaces the interface in place, so the handle keeps its position in the search order. The
    // service InstallProtocolInterface refuses this case.
    if (p.handle == handle && p.guid == guid) {
      p.interface = interface;
      return;
    }
  }
  state_->protocols.push_back({handle, guid, interface});
}

void TestFirmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid) {
  auto& protocols = state_->protocols;
  for (size_t i = 0; i < protocols.size(); ++i) {
    if (protocols[i].handle == handle && protocols[i].guid == guid) {
      protocols.erase(protocols.begin() + i);
      return;
    }
  }
}

const std::vector<InstalledProtocol>& TestFirmware::protocols() const { return state_->protocols; }

void TestFirmware::install_tcg2() { install_protocol(create_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2); }

void TestFirmware::install_cc_measurement() {
  install_protocol(create_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc_measurement);
}

void TestFirmware::set_cc_mr_index(uint32_t pcr, uint32_t mr_index) { state_->mr_overrides[pcr] = mr_index; }

void TestFirmware::install_memory_attribute_protocol() {
  install_protocol(create_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory_attribute);
}

uint32_t TestFirmware::calls(FirmwareService service) const {
  // Includes calls that failed by injection. Setup done through the methods of this class does not
  // count.
  return state_->counts[static_cast<size_t>(service)];
}

std::vector<FirmwareService> TestFirmware::calls_among(const std::vector<FirmwareService>& services) const {
  std::vector<FirmwareService> list;
  // Keeps the order of the calls, so a test can check the sequence of a few services without
  // listing the others in between.
  for (FirmwareService s : call_log) {
    for (FirmwareService wanted : services) {
      if (s == wanted) {
        list.push_back(s);
        break;
      }
    }
  }
  return list;
}

void TestFirmware::fail_call(FirmwareService service, uint32_t n, EFI_STATUS status) {
  // n is the number of the call since construction, not from now on: to hit the next call, use
  // fail_next_call.
  state_->faults.push_back({service, n, false, status});
}

void TestFirmware::fail_next_call(FirmwareService service, EFI_STATUS status) {
  // After three calls of the service this arranges the failure of call 4.
  fail_call(service, calls(service) + 1, status);
}

void TestFirmware::fail_calls_from(FirmwareService service, uint32_t n, EFI_STATUS status) {
  state_->faults.push_back({service, n, true, status});
}

void TestFirmware::add_volume(EFI_HANDLE handle, const std::vector<uint8_t>& device_path) {
  // The record must be in the deque before the address of its protocol is installed below.
  Volume& volume = state_->volumes.emplace_back();
  volume.protocol.Revision = 0x00010000;
  volume.protocol.OpenVolume = FirmwareCalls::OpenVolume;
  volume.handle = handle;
  install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
  // Without a path the volume has no device path protocol, so LocateDevicePath cannot find it. The
  // copy in device_paths keeps the bytes alive behind the installed pointer.
  if (!device_path.empty()) {
    install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, state_->device_paths.emplace_back(device_path).data());
  }
}

EFI_HANDLE TestFirmware::add_image_volume() {
  // An existing device handle is kept. A second volume on it takes over the protocol, and add_file
  // then goes to that newer volume.
  if (loaded_image.DeviceHandle == nullptr) loaded_image.DeviceHandle = create_handle();
  add_volume(loaded_image.DeviceHandle);
  return loaded_image.DeviceHandle;
}

TestFile& TestFirmware::add_file(EFI_HANDLE volume, std::u16string_view name, const std::vector<uint8_t>& contents) {
  // The latest volume on the handle.
  for (auto v = state_->volumes.rbegin(); v != state_->volumes.rend(); ++v) {
    if (v->handle != volume) continue;
    // The reported name is the part after the last backslash: "\\EFI\\a.cfg" gives "a.cfg". The
    // full name remains the one that FileOpen compares.
    size_t slash = name.rfind(u'\\');
    std::u16string leaf(slash == std::u16string_view::npos ? name : name.substr(slash + 1));
    // The reference stays valid while more files are added, so a test can change the size or the
    // reported name afterwards.
    return v->files.emplace_back(TestFile{std::u16string(name), contents, contents.size(), leaf});
  }
  ADD_FAILURE() << "add_file on a handle without a volume";
  abort();
}

uint32_t TestFirmware::open_file_handles() const {
  uint32_t n = 0;
  // Counts root directories as well as files, so a result of 0 means that both were closed.
  for (const FileHandle& h : state_->file_handles) n += h.open ? 1 : 0;
  return n;
}

void TestFirmware::install_device_path_from_text() {
  install_protocol(create_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &device_path_from_text);
}

void TestFirmware::add_device_path_text(std::u16string_view text, const std::vector<uint8_t>& path) {
  state_->path_texts.push_back({std::u16string(text), path});
}

EFI_HANDLE TestFirmware::install_load_file2(const std::vector<uint8_t>& device_path) {
  EFI_HANDLE handle = create_handle();
  // Handles made here share one load_file2 instance, so the contents it serves are the same for
  // each of them.
  install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file2);
  install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, state_->device_paths.emplace_back(device_path).data());
  return handle;
}

void TestFirmware::install_rng() { install_protocol(create_handle(), EFI_RNG_PROTOCOL_GUID, &rng); }

bool TestFirmware::has_variable(std::u16string_view name, const EFI_GUID& vendor) const {
  for (const Variable& v : state_->variables) {
    if (v.name == name && v.vendor == vendor) return true;
  }
  return false;
}

void TestFirmware::misreport_variable_size(std::u16string_view name, const EFI_GUID& vendor, uint32_t query_size,
                                           uint32_t read_size) {
  // The variable must exist already, and storing it anew drops the setting. A size of 0 means the
  // true one.
  for (Variable& v : state_->variables) {
    if (v.name == name && v.vendor == vendor) {
      v.query_size = query_size;
      v.read_size = read_size;
      return;
    }
  }
  ADD_FAILURE() << "misreport_variable_size of a variable that does not exist";
}

GraphicsOutput& TestFirmware::add_graphics_output(const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>& modes,
                                                  uint32_t current, bool console_out_device,
                                                  uint64_t frame_buffer_base) {
  // Allocated on the heap, because the protocol and the mode point into the object; moving the
  // pointer into the list below leaves the object where it is.
  auto output = std::make_unique<GraphicsOutput>();
  output->modes = modes;
  output->handle = create_handle();
  output->mode = EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE{};
  output->mode.MaxMode = static_cast<UINT32>(modes.size());
  output->mode.FrameBufferBase = frame_buffer_base;
  output->mode.Mode = current;
  // A current mode beyond the list is allowed: the number is reported, but Info stays null and the
  // frame buffer size 0.
  if (current < modes.size()) FirmwareCalls::show_mode(*output, current);
  output->protocol = EFI_GRAPHICS_OUTPUT_PROTOCOL{FirmwareCalls::GopQueryMode, FirmwareCalls::GopSetMode,
                                                  FirmwareCalls::GopBlt, &output->mode};
  install_protocol(output->handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &output->protocol);
  // A tag: the protocol has no interface.
  if (console_out_device) install_protocol(output->handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  state_->outputs.push_back(std::move(output));
  return *state_->outputs.back();
}

EFI_EVENT TestFirmware::key_event() const { return &state_->key_event; }

std::vector<EventRecord> TestFirmware::events() const {
  // A copy in order of creation, with closed events included and marked.
  return std::vector<EventRecord>(state_->events.begin(), state_->events.end());
}

uint32_t TestFirmware::open_events() const {
  uint32_t open = 0;
  // 0 at the end of a test means that each created event was closed.
  for (const EventRecord& e : state_->events) open += e.closed ? 0 : 1;
  return open;
}

// Several answers queue up, and each WaitForEvent that gets past its argument checks takes one.
void TestFirmware::answer_next_wait(UINTN index) { state_->wait_answers.push_back(index); }

void TestFirmware::set_tcg2_event_log(uint32_t format, const EventLogAnswer& answer) {
  state_->tcg2_logs[format] = answer;
}

void TestFirmware::set_cc_event_log(uint32_t format, const EventLogAnswer& answer) { state_->cc_logs[format] = answer; }

uint8_t* TestFirmware::guarded_copy(const std::vector<uint8_t>& bytes) {
  // Rounds up to whole pages and adds one for the guard. 5000 bytes need 2 data pages, so the area
  // has 12288 bytes.
  const size_t data_pages = (bytes.size() + page_size - 1) / page_size;
  const size_t length = (data_pages + 1) * page_size;
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    ADD_FAILURE() << "the test firmware cannot map a guarded copy";
    abort();
  }
  uint8_t* const guard = static_cast<uint8_t*>(area) + data_pages * page_size;
  // An access to this page crashes the test at once, which shows a read beyond the data.
  mprotect(guard, page_size, PROT_NONE);
  state_->guarded.push_back({area, length});
  // The data ends exactly where the guard begins, so even one byte too many is noticed. For 5000
  // bytes it starts at offset 3192, so the copy has no particular alignment. Empty data gives the
  // address of the guard itself.
  uint8_t* const copy = guard - bytes.size();
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

PciFunction& TestFirmware::add_pci_function(uint32_t bus, uint32_t device, uint32_t function, uint16_t class_word,
                                            uint16_t command) {
  state_->pci_functions.emplace_back();
  // Taken from the deque and not from a local, because the address of f.protocol is installed as
  // the interface.
  PciFunction& f = state_->pci_functions.back();
  f.protocol = EFI_PCI_IO_PROTOCOL{};
  f.protocol.Pci = EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS{FirmwareCalls::PciConfigRead, FirmwareCalls::PciConfigWrite};
  f.protocol.GetLocation = FirmwareCalls::PciGetLocation;
  f.handle = create_handle();
  f.segment = 0;
  f.bus = bus;
  f.device = device;
  f.function = function;
  memset(f.config, 0, sizeof f.config);
  // The class and subclass word lies at 0x0a of the configuration space and the command register
  // at 0x04; the rest reads as 0.
  memcpy(f.config + 0x0a, &class_word, 2);
  memcpy(f.config + 0x04, &command, 2);
  // DisconnectController with this handle clears the flag.
  f.connected = true;
  install_protocol(f.handle, EFI_PCI_IO_PROTOCOL_GUID, &f.protocol);
  return f;
}

uint16_t PciFunction::config_word(uint32_t offset) const {
  uint16_t word = 0;
  // Copied bytewise, so odd offsets work. A word that would run over the end, such as one at
  // offset 255, gives 0.
  if (offset + 2 <= sizeof config) memcpy(&word, config + offset, 2);
  return word;
}
