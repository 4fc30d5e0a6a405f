// UEFI definitions that the stub uses: data types, status values, the system
// table with the boot and runtime services tables, the protocols, records and
// GUIDs, as the UEFI specification defines them for 32-bit ARM.
//
// The image is 32-bit ARM: pointers and UINTN are 4 bytes and 64-bit members
// are 8-byte aligned. The host tests build this file for 32-bit x86, where a
// 64-bit integer alone is only 4-byte aligned, so every 64-bit member carries
// alignas(8) and the layout checks at the end hold in both builds. 64-bit
// parameters are plain uint64_t: the compiler passes them as the platform's
// calling convention wants (on ARM an even register pair or the stack).
#pragma once
#include <stddef.h>
#include <stdint.h>

#define EFIAPI

typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
// UINTN follows the pointer width, so sizes, counts and status values are 4 bytes here and occupy
// one register or stack slot in a firmware call.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
// char16_t lets u"" literals serve as firmware strings without a cast. It is a distinct type from
// UINT16 although both are 2 bytes wide.
typedef char16_t CHAR16;
typedef char CHAR8;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
// Addresses in firmware interfaces are 64 bits wide even though pointers have 32. Turning one into
// a pointer goes through UINTN and drops the upper half, so the value must lie below 4 GiB.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINTN EFI_TPL;

// The status macros put the error flag in bit 31 and the offset checks at the end assume 4-byte
// pointers. A 64-bit build would break both, so it stops here.
static_assert(sizeof(UINTN) == 4, "the stub is 32-bit code");

// ---- status values ---------------------------------------------------------
#define EFI_ERROR_BIT 0x80000000u
// Sets the top bit of a 32-bit status: EFI_ERROR_CODE(14) is 0x8000000E, the value of
// EFI_NOT_FOUND.
#define EFI_ERROR_CODE(n) (EFI_ERROR_BIT | (n))
// Tests the top bit only. A firmware warning is a small nonzero value without that bit, so it is
// no error here, yet it still differs from EFI_SUCCESS; the two tests are not interchangeable.
#define EFI_ERROR(status) (((status) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS 0u
#define EFI_LOAD_ERROR EFI_ERROR_CODE(1)
#define EFI_INVALID_PARAMETER EFI_ERROR_CODE(2)
#define EFI_UNSUPPORTED EFI_ERROR_CODE(3)
#define EFI_BAD_BUFFER_SIZE EFI_ERROR_CODE(4)
// For calls with an in/out size, such as GetMemoryMap or GetVariable, this status means that the
// required size was written back and the call can be repeated with a larger buffer.
#define EFI_BUFFER_TOO_SMALL EFI_ERROR_CODE(5)
#define EFI_NOT_READY EFI_ERROR_CODE(6)
#define EFI_DEVICE_ERROR EFI_ERROR_CODE(7)
#define EFI_WRITE_PROTECTED EFI_ERROR_CODE(8)
#define EFI_OUT_OF_RESOURCES EFI_ERROR_CODE(9)
#define EFI_VOLUME_CORRUPTED EFI_ERROR_CODE(10)
#define EFI_VOLUME_FULL EFI_ERROR_CODE(11)
#define EFI_NO_MEDIA EFI_ERROR_CODE(12)
#define EFI_MEDIA_CHANGED EFI_ERROR_CODE(13)
#define EFI_NOT_FOUND EFI_ERROR_CODE(14)
#define EFI_ACCESS_DENIED EFI_ERROR_CODE(15)
#define EFI_NO_RESPONSE EFI_ERROR_CODE(16)
#define EFI_NO_MAPPING EFI_ERROR_CODE(17)
#define EFI_TIMEOUT EFI_ERROR_CODE(18)
#define EFI_NOT_STARTED EFI_ERROR_CODE(19)
#define EFI_ALREADY_STARTED EFI_ERROR_CODE(20)
#define EFI_ABORTED EFI_ERROR_CODE(21)
// The codes are fixed by the firmware interface and not consecutive: this list goes from 21 to 24
// and from 28 to 31. Do not renumber them to close the gaps.
#define EFI_PROTOCOL_ERROR EFI_ERROR_CODE(24)
#define EFI_INCOMPATIBLE_VERSION EFI_ERROR_CODE(25)
#define EFI_SECURITY_VIOLATION EFI_ERROR_CODE(26)
#define EFI_CRC_ERROR EFI_ERROR_CODE(27)
#define EFI_END_OF_MEDIA EFI_ERROR_CODE(28)
#define EFI_END_OF_FILE EFI_ERROR_CODE(31)

// ---- GUIDs -----------------------------------------------------------------
struct EFI_GUID {
  // The first three fields are integers in native byte order and Data4 is plain bytes. On this
  // little-endian target 0x5b1b31a1 is therefore stored as a1 31 1b 5b, while 8e 3f in Data4 keeps
  // its written order.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

// A GUID from its registry form aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.
#define EFI_GUID_OF(a, b, c, d0, d1, e0, e1, e2, e3, e4, e5) \
  EFI_GUID { a, b, c, { d0, d1, e0, e1, e2, e3, e4, e5 } }

// The GUID constants are const, but most firmware calls take a plain EFI_GUID pointer. Callers
// need a local copy, as the processor check makes, or a cast.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    EFI_GUID_OF(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Looked up on an image's handle, this gives the device path the image was loaded from. Its
// interface is an EFI_DEVICE_PATH_PROTOCOL, as with the GUID below, but the two GUIDs are separate
// keys.
constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID =
    EFI_GUID_OF(0xbc62157e, 0x3e33, 0x4fec, 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf);
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    EFI_GUID_OF(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_OF(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
// Names a configuration table, not a protocol: it is found by comparing VendorGuid in the system
// table's ConfigurationTable array, as is the device tree GUID below. LocateProtocol does not find
// it.
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID =
    EFI_GUID_OF(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);
constexpr EFI_GUID EFI_DTB_TABLE_GUID =
    EFI_GUID_OF(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    EFI_GUID_OF(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    EFI_GUID_OF(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// An information type for the GetInfo and SetInfo calls of a file, not a protocol. It differs from
// EFI_DEVICE_PATH_PROTOCOL_GUID only in the last digit of Data1, so a comparison must cover that
// field too.
constexpr EFI_GUID EFI_FILE_INFO_ID =
    EFI_GUID_OF(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    EFI_GUID_OF(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID =
    EFI_GUID_OF(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
// A variable is identified by its name together with a vendor GUID. This one and the security
// database GUID below are such namespaces for GetVariable and SetVariable; the same name under
// another GUID is another variable.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE =
    EFI_GUID_OF(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID =
    EFI_GUID_OF(0xd719b2cb, 0x3d3a, 0x4596, 0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f);
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    EFI_GUID_OF(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    EFI_GUID_OF(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW =
    EFI_GUID_OF(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    EFI_GUID_OF(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    EFI_GUID_OF(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    EFI_GUID_OF(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID =
    EFI_GUID_OF(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46);
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    EFI_GUID_OF(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    EFI_GUID_OF(0x387477c1, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_OF(0x387477c2, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

// ---- enumerations and flags -------------------------------------------------
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2 };

// The fixed UINT32 base keeps arguments of this type at 4 bytes, and the values compare directly
// with the UINT32 Type field of a memory descriptor. That field may also hold values outside this
// list, so a switch over it needs a default.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  // Free memory. Loader and boot services ranges also become available to the operating system
  // after ExitBootServices, whereas runtime services ranges must stay intact.
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
};

// Selects which arguments of LocateHandle count: AllHandles ignores both the protocol and the
// search key, ByProtocol uses the GUID, and ByRegisterNotify uses the key from
// RegisterProtocolNotify.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };
enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
enum EFI_RESET_TYPE : UINT32 { EfiResetCold = 0, EfiResetWarm = 1, EfiResetShutdown = 2, EfiResetPlatformSpecific = 3 };

// The unit of AllocatePages and of NumberOfPages, independent of the page size a kernel uses. Byte
// sizes are rounded up: 10000 bytes give (10000 + 4095) >> 12 = 3 pages.
#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_SHIFT 12

// Bits of the 64-bit Attribute field. The ull suffix matters: EFI_MEMORY_RUNTIME is bit 63, and a
// 32-bit mask would lose it. In a memory map the cacheability bits state what a range supports,
// not how it is mapped at the moment.
#define EFI_MEMORY_UC 0x1ull
#define EFI_MEMORY_WC 0x2ull
#define EFI_MEMORY_WT 0x4ull
#define EFI_MEMORY_WB 0x8ull
#define EFI_MEMORY_UCE 0x10ull
#define EFI_MEMORY_WP 0x1000ull
#define EFI_MEMORY_RP 0x2000ull
#define EFI_MEMORY_XP 0x4000ull
#define EFI_MEMORY_NV 0x8000ull
#define EFI_MEMORY_MORE_RELIABLE 0x10000ull
// Read-only protection as the memory attribute protocol uses it, together with EFI_MEMORY_RP and
// EFI_MEMORY_XP. EFI_MEMORY_WP is a different bit and does not stand in for it.
#define EFI_MEMORY_RO 0x20000ull
#define EFI_MEMORY_SP 0x40000ull
#define EFI_MEMORY_CPU_CRYPTO 0x80000ull
#define EFI_MEMORY_HOT_PLUGGABLE 0x100000ull
// Marks ranges that the runtime services still need after ExitBootServices. These are the
// descriptors that require a virtual address in the map given to SetVirtualAddressMap.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull
#define EFI_MEMORY_DESCRIPTOR_VERSION 1u

#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
// This value and the next are complete event types, not single flags: 0x201 is EVT_NOTIFY_SIGNAL
// with a further bit. Pass them as they are instead of combining them with other types.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

// Higher numbers mask more: code at one level is interrupted only by notifications of a higher
// level. RaiseTPL must not be given a level below the current one, and its result goes back to
// RestoreTPL.
#define TPL_APPLICATION 4u
#define TPL_CALLBACK 8u
#define TPL_NOTIFY 16u
#define TPL_HIGH_LEVEL 31u

// Combined with OR into a variable's attributes. Runtime access requires boot service access as
// well, so a persistent variable visible to the operating system has 0x1 | 0x2 | 0x4 = 0x7.
#define EFI_VARIABLE_NON_VOLATILE 0x1u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x2u
#define EFI_VARIABLE_RUNTIME_ACCESS 0x4u
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x20u

// Attributes for OpenProtocol. TEST_PROTOCOL only asks whether the handle has the protocol and
// yields no interface; BY_DRIVER and EXCLUSIVE claim it and are released through CloseProtocol.
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x01u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x02u
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x04u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x08u
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x10u
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x20u

// Expected values of Hdr.Signature, one for each of the three tables, so that a pointer can be
// checked before its function slots are used.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ull
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull

// A bit of RuntimeServicesSupported in EFI_RT_PROPERTIES_TABLE. Firmware that installs no such
// table is taken to support all runtime services, so an absent table must not be read as a zero
// mask.
#define EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP 0x0080u

// ---- records -----------------------------------------------------------------
struct EFI_TABLE_HEADER {
  // The 8-byte signature and four 4-byte fields make 24 bytes, which is where the first function
  // slot of the services tables lies. alignas(8) also gives every structure that embeds this
  // header 8-byte alignment.
  alignas(8) UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// Four padding bytes follow Type, so PhysicalStart lies at 8. Firmware may use larger entries than
// this structure: step through a map by the DescriptorSize that GetMemoryMap returns. With a size
// of 48 the third entry is at byte 96, not at 80.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
  alignas(8) EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4096-byte pages. The first address after a range is PhysicalStart + (NumberOfPages <<
  // EFI_PAGE_SHIFT): 16 pages from 0x40000000 end at 0x40010000.
  alignas(8) UINT64 NumberOfPages;
  alignas(8) UINT64 Attribute;
};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  // Carries neither size nor type; the GUID alone decides how the memory behind it is read.
  VOID* VendorTable;
};

struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};

// The padding is spelled out: Pad1 fills byte 7 so that Nanosecond is aligned at 8, and Pad2
// rounds the record to 16 bytes.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Offset from UTC in minutes, or 2047 when the time is local without a stated zone. A conversion
  // must test for that value first.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

// Device path nodes: a 4-byte header, then the node's data; Length covers both
// and is stored little-endian in two bytes (nodes are not aligned).
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Read as Length[0] | Length[1] << 8; a vendor node of 20 bytes has 0x14, 0x00. The next node
  // starts that many bytes on, so a length below the 4-byte header cannot be valid and zero would
  // keep a walk on the same node.
  UINT8 Length[2];
};

#define MEDIA_DEVICE_PATH 0x04u
#define MEDIA_VENDOR_DP 0x03u
#define MEDIA_FILEPATH_DP 0x04u
// A walk over a path ends at type 0x7F with subtype 0xFF. Subtype 0x01 closes just one instance of
// a multi-instance path, and more nodes follow it.
#define END_DEVICE_PATH_TYPE 0x7Fu
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFFu
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01u

// A vendor media node: header, vendor GUID (the node's data follows).
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The GUID's integers give this structure 4-byte alignment, which a node inside a path need not
  // have. Compare or copy the GUID bytewise when the node's address is arbitrary.
  EFI_GUID Guid;
};

// A media file-path node: header, then a NUL-terminated UTF-16 path name.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The array really runs to the end of the node. Compute sizes from its offset, not from sizeof:
  // a one-letter name takes 4 + 2 + 2 = 8 bytes with its NUL, and Length must say so.
  CHAR16 PathName[1];
};

// ---- protocols ------------------------------------------------------------------
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

// A protocol is a plain record of function pointers, so the caller passes the protocol pointer
// itself as This. The order of the members is the binary interface and must not change, even for
// members that the stub does not call.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // Takes NUL-terminated UTF-16. String is not const in this signature, which is why
  // console_write_utf16 casts const away before the call.
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
  EFI_STATUS(EFIAPI* TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
  EFI_STATUS(EFIAPI* QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns,
                                UINTN* Rows);
  EFI_STATUS(EFIAPI* SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
  EFI_STATUS(EFIAPI* SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
  EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  EFI_STATUS(EFIAPI* SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row);
  EFI_STATUS(EFIAPI* EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // Does not block: it returns EFI_NOT_READY when no key is pending. To wait, pass WaitForKey to
  // WaitForEvent and then read the key.
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
  EFI_EVENT WaitForKey;
};

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// After the 24-byte header come 44 slots of 4 bytes, 200 bytes in all. A slot left out or moved
// would make every later call reach the wrong function. The table may be used only until
// ExitBootServices succeeds.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
  VOID(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);
  // Memory
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MemoryMapSize is in/out. The returned MapKey identifies this state of the map, and an
  // allocation or a free can make it stale; allocate the buffer with spare room first, since that
  // allocation may itself add descriptors.
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                   UINTN* DescriptorSize, UINT32* DescriptorVersion);
  // The memory is not cleared, so each field must be written before it is read. It is returned
  // through FreePool, not FreePages.
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS(EFIAPI* FreePool)(VOID* Buffer);
  // Events and timers
  EFI_STATUS(EFIAPI* CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID* NotifyContext, EFI_EVENT* Event);
  // TriggerTime counts units of 100 nanoseconds: one second is 10000000. Stall counts microseconds
  // instead, so the two values must not be exchanged.
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);
  // Protocol handlers
  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
  EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* OldInterface,
                                                 VOID* NewInterface);
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* Interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface);
  // Unused but needed: it holds the slot at offset 92 between HandleProtocol at 88 and
  // RegisterProtocolNotify at 96.
  VOID* Reserved;
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
  // BufferSize is in bytes, not handles: three handles need 12. When the buffer is too small, the
  // required size comes back with EFI_BUFFER_TOO_SMALL.
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                   UINTN* BufferSize, EFI_HANDLE* Buffer);
  // On success *DevicePath is moved to the part of the path that the found device does not cover.
  // Pass a copy of the pointer if the start is still needed.
  EFI_STATUS(EFIAPI* LocateDevicePath)(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                       EFI_HANDLE* Device);
  // Adds or replaces the entry for the GUID, and removes it when Table is null. The firmware keeps
  // the pointer and does not copy the data, so the memory must outlive the entry.
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(EFI_GUID* Guid, VOID* Table);
  // Images
  EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer, UINTN SourceSize,
                                EFI_HANDLE* ImageHandle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE ImageHandle);
  // MapKey must belong to the current memory map. If the call fails because the key is stale,
  // fetch the map again and retry. After success no boot service may be called, console output and
  // pool functions included.
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
  // Miscellaneous
  EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* Count);
  EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
  // Timeout is in seconds, and zero switches the watchdog off.
  EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16* WatchdogData);
  // Driver support
  EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);
  // Open and close protocol
  EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                                   EFI_HANDLE ControllerHandle, UINT32 Attributes);
  EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle);
  EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** EntryBuffer,
                                              UINTN* EntryCount);
  // Library
  EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount);
  // Unlike LocateHandle, this allocates the array itself and reports a number of handles rather
  // than bytes. The caller releases the array with FreePool.
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                         UINTN* NoHandles, EFI_HANDLE** Buffer);
  // Returns one instance, whichever the firmware finds first. Code that must see all of them goes
  // through the handles instead.
  EFI_STATUS(EFIAPI* LocateProtocol)(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  // The variable arguments are pairs of GUID pointer and interface, ended by a null pointer.
  // Without the terminator the firmware would go on reading arguments that were not passed.
  EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* Handle, ...);
  EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
  // CRC
  EFI_STATUS(EFIAPI* CalculateCrc32)(VOID* Data, UINTN DataSize, UINT32* Crc32);
  // Memory utilities
  VOID(EFIAPI* CopyMem)(VOID* Destination, VOID* Source, UINTN Length);
  // Size comes before Value, the reverse of memset.
  VOID(EFIAPI* SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);
  EFI_STATUS(EFIAPI* CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
};

// Fourteen slots follow the header. These services remain callable after ExitBootServices; once
// SetVirtualAddressMap has succeeded, they must be reached through the new virtual addresses.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Time
  EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* Time, VOID* Capabilities);
  EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* Time);
  EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
  EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN Enable, EFI_TIME* Time);
  // Virtual memory
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR* VirtualMap);
  // Meant for use while the address map is being changed, from handlers of the virtual address
  // change event. It rewrites the pointer stored at Address in place.
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN DebugDisposition, VOID** Address);
  // Variables
  EFI_STATUS(EFIAPI* GetVariable)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                  VOID* Data);
  // Iterates by its own output: start with an empty name, then pass back the name and GUID that
  // the last call returned. EFI_NOT_FOUND marks the end.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
  // Replaces the whole value; a DataSize of zero without special attributes deletes the variable.
  EFI_STATUS(EFIAPI* SetVariable)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                  VOID* Data);
  // Miscellaneous
  EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(UINT32* HighCount);
  // Does not return, which is why it has no status.
  VOID(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);
  // Capsules and variable information
  EFI_STATUS(EFIAPI* UpdateCapsule)(VOID** CapsuleHeaderArray, UINTN CapsuleCount,
                                    EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)(VOID** CapsuleHeaderArray, UINTN CapsuleCount,
                                               UINT64* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType);
  EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                        UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);
};

// Everything else is reached from here: the services through BootServices and RuntimeServices, the
// console through ConOut and the firmware's tables through ConfigurationTable. The console and
// boot services pointers are no longer usable after ExitBootServices.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Number of entries, not bytes, in the array below. Installing a table can change both members,
  // so read them again afterwards instead of keeping copies.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  // Size in bytes. The command line code halves it to get UTF-16 units, so 7 bytes give 3 units
  // and the odd byte is ignored.
  UINT32 LoadOptionsSize;
  // Untyped data from whoever started the image. A terminating NUL is not assured, so readers must
  // stop at LoadOptionsSize.
  VOID* LoadOptions;
  VOID* ImageBase;
  // ImageBase ends at 36, so four padding bytes bring this member to 40. The matching padding at
  // the end rounds the structure from 60 to 64.
  alignas(8) UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE ImageHandle);
};

// These two functions take no This argument, unlike those of most protocols. The returned path is
// allocated by the firmware and the caller frees it.
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDeviceNode)(const CHAR16* TextDeviceNode);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDevicePath)(const CHAR16* TextDevicePath);
};

struct EFI_LOAD_FILE2_PROTOCOL {
  // Usually called twice: with a null Buffer it reports the size through BufferSize and
  // EFI_BUFFER_TOO_SMALL, then it fills a buffer of that size. BootPolicy has to be false for this
  // protocol.
  EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                               BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);
};

// Files
#define EFI_FILE_MODE_READ 0x0000000000000001ull
// Write is valid only together with read, and create only with both, which makes
// 0x8000000000000003 the mode for creating a file.
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull
#define EFI_FILE_READ_ONLY 0x01ull
#define EFI_FILE_HIDDEN 0x02ull
#define EFI_FILE_SYSTEM 0x04ull
#define EFI_FILE_DIRECTORY 0x10ull
#define EFI_FILE_ARCHIVE 0x20ull

struct EFI_FILE_PROTOCOL {
  alignas(8) UINT64 Revision;
  // FileName is relative to the directory This, or to the volume's root when it begins with a
  // backslash; the separator is a backslash, not a slash. Attributes matter only when a file is
  // created.
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, CHAR16* FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* This);
  // BufferSize is in/out: the room on entry, the bytes delivered on return. Zero bytes with
  // success mean the end of the file, and fewer than requested is not an error.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* This, UINT64* Position);
  // Counts bytes from the start of the file; the value with all 64 bits set moves to the end
  // instead.
  EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* This, UINT64 Position);
  EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetInfo)(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType, UINTN BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* This);
};

struct EFI_FILE_INFO {
  // Size covers this whole record with its name, whereas FileSize is the length of the file's
  // contents. Use FileSize to size a read buffer.
  alignas(8) UINT64 Size;
  alignas(8) UINT64 FileSize;
  alignas(8) UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  alignas(8) UINT64 Attribute;
  // The name starts at 80 and runs on beyond the declared element, so a buffer of
  // sizeof(EFI_FILE_INFO) holds only very short names. Ask GetInfo for the required size.
  CHAR16 FileName[1];
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  alignas(8) UINT64 Revision;
  // Opens the volume's root directory, the starting point for Open; the caller closes it like a
  // file.
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};

// Graphics output
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  // The format names give the order of bytes in memory. Here blue is at the lowest address, so in
  // a little-endian 32-bit pixel blue is bits 0 to 7 and red bits 16 to 23; the format above swaps
  // them.
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  // No linear frame buffer exists in this format, only Blt, so FrameBufferBase must not be used.
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

// Meaningful only with PixelBitMask. Each mask gives position and width: 0x00FF0000 is an 8-bit
// channel at bit 16.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // May exceed HorizontalResolution, so rows are spaced by this number. With 1366 visible and 1376
  // stored pixels of 4 bytes, the next row begins 5504 bytes on, not 5464.
  UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  // A 64-bit address even on this 32-bit target; check that it is reachable before narrowing it to
  // a pointer.
  alignas(8) EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // Info is allocated by the firmware for each query and freed by the caller, in contrast to
  // Mode->Info, which belongs to the protocol. Valid mode numbers are below MaxMode.
  EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
  EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
  EFI_STATUS(EFIAPI* Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, VOID* BltBuffer, UINT32 BltOperation, UINTN SourceX,
                          UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height,
                          UINTN Delta);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

// Random numbers
typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
  // The list size is in bytes: two algorithms take 32.
  EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                              EFI_RNG_ALGORITHM* RNGAlgorithmList);
  // A null RNGAlgorithm selects the firmware's default generator; EFI_RNG_ALGORITHM_RAW asks for
  // raw entropy and may be unsupported.
  EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* RNGAlgorithm, UINTN RNGValueLength,
                             UINT8* RNGValue);
};

// TPM 2.0 and confidential-computing measurement. The event records are
// packed: the header follows the 4-byte size without padding.
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
#define EFI_CC_EVENT_LOG_FORMAT_TCG_2 0x00000002u
#define EFI_TCG2_EVENT_HEADER_VERSION 1u
#define EFI_CC_EVENT_HEADER_VERSION 1u

// Packing puts PCRIndex at 6, directly after the 2-byte version, and makes the header 14 bytes;
// natural alignment would make it 16.
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};

struct __attribute__((packed)) EFI_TCG2_EVENT {
  // Counts the complete record including this field: 8 bytes of event data give 18 + 8 = 26.
  // sizeof would count the placeholder element and give 19 for an empty event.
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};

// Same layout as the TPM header, but MrIndex is a measurement register number. It comes from
// MapPcrToMrIndex and is not the PCR number itself.
struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  UINT32 MrIndex;
  UINT32 EventType;
};

struct __attribute__((packed)) EFI_CC_EVENT {
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[1];
};

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetCapability)(EFI_TCG2_PROTOCOL* This, VOID* ProtocolCapability);
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                  BOOLEAN* EventLogTruncated);
  // DataToHash is a 64-bit physical address, so a pointer is first widened without sign extension.
  // The data that is hashed and the event that is logged are separate: only EfiTcgEvent appears in
  // the log.
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                         UINT64 DataToHashLen, EFI_TCG2_EVENT* EfiTcgEvent);
  EFI_STATUS(EFIAPI* SubmitCommand)(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize,
                                    UINT8* InputParameterBlock, UINT32 OutputParameterBlockSize,
                                    UINT8* OutputParameterBlock);
  EFI_STATUS(EFIAPI* GetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
  EFI_STATUS(EFIAPI* SetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
  EFI_STATUS(EFIAPI* GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* OperationPresent,
                                                   UINT32* Response);
};

struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_STATUS(EFIAPI* GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL* This, VOID* Capability);
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL* This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                  BOOLEAN* EventLogTruncated);
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                         EFI_CC_EVENT* CcEvent);
  EFI_STATUS(EFIAPI* MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 PcrIndex, UINT32* MrIndex);
};

// PCI I/O
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // The value is the base-2 logarithm of the access size, so an element has 1 << Width bytes: 1 <<
  // 2 = 4 for EfiPciIoWidthUint32.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  // Count is in elements of Width, not bytes: width Uint32 with a count of 2 transfers 8 bytes
  // into Buffer.
  EFI_STATUS(EFIAPI* Read)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                           UINT64 Offset, UINTN Count, VOID* Buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                            UINT64 Offset, UINTN Count, VOID* Buffer);
};

// Configuration space has no BAR, and its Offset is 32 bits wide. These signatures therefore
// differ from the memory and I/O pair above, and the two structures are not interchangeable.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_STATUS(EFIAPI* Read)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                           VOID* Buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                            UINTN Count, VOID* Buffer);
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_STATUS(EFIAPI* PollMem)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                              UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result);
  EFI_STATUS(EFIAPI* PollIo)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                             UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result);
  // The three access pairs are embedded, not pointed to, and take 8 bytes each from offset 8 on.
  // Their functions still receive the outer EFI_PCI_IO_PROTOCOL as This.
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI* CopyMem)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                              UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  EFI_STATUS(EFIAPI* Map)(EFI_PCI_IO_PROTOCOL* This, UINT32 Operation, VOID* HostAddress, UINTN* NumberOfBytes,
                          EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping);
  EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping);
  EFI_STATUS(EFIAPI* AllocateBuffer)(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, VOID** HostAddress, UINT64 Attributes);
  EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress);
  EFI_STATUS(EFIAPI* Flush)(EFI_PCI_IO_PROTOCOL* This);
  EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                  UINTN* DeviceNumber, UINTN* FunctionNumber);
  EFI_STATUS(EFIAPI* Attributes)(EFI_PCI_IO_PROTOCOL* This, UINT32 Operation, UINT64 Attributes, UINT64* Result);
  EFI_STATUS(EFIAPI* GetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex, UINT64* Supports,
                                       VOID** Resources);
  EFI_STATUS(EFIAPI* SetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT64 Attributes, UINT8 BarIndex,
                                       UINT64* Offset, UINT64* Length);
  alignas(8) UINT64 RomSize;
  VOID* RomImage;
};

// Memory attributes of ranges of physical memory
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_STATUS(EFIAPI* GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64* Attributes);
  // Adds the given bits and leaves the others alone; it does not replace the set. Making a
  // read-only range writable and non-executable takes this call for EFI_MEMORY_XP and
  // ClearMemoryAttributes for EFI_MEMORY_RO. Base and length must be page-aligned.
  EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64 Attributes);
  EFI_STATUS(EFIAPI* ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                            UINT64 Length, UINT64 Attributes);
};

// ---- layouts that the firmware and the kernel read --------------------------
static_assert(sizeof(EFI_GUID) == 16);
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
// 4 bytes of type, 4 of padding and four 8-byte members: 40. Without the alignas the 32-bit x86
// host build would get 36.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
static_assert(sizeof(EFI_TIME) == 16);
static_assert(sizeof(EFI_INPUT_KEY) == 4);
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);

static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
// The offsets are sampled rather than complete: a slot missing between GetMemoryMap at 40 and this
// one would shift FreePool to 44 and fail here.
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);
// Together with the offset of CreateEventEx this proves that no slot follows it. When adding a
// newer service, extend the end and adjust this size.
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);

static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
// Unload ends at 60; the 8-byte alignment that ImageSize brings rounds the size to 64.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);

static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
// The three 16-byte times run from 24 to 72 and Attribute takes 8 bytes more, so the name follows
// without a gap.
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);

static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 12);

static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
// RomImage ends at 84, and the alignment of RomSize adds four bytes at the end.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);
