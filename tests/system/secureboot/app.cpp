// The Secure Boot test application, a 32-bit ARM UEFI application.
//
// It names itself first ("secure-boot: app=NAME", NAME given at build
// time as APP_NAME), then prints what the firmware says about Secure Boot:
// "secure-boot: NAME=VALUE" for SecureBoot, SetupMode and MokSBStateRT
// ("absent" for a missing variable), and one "secure-boot: refused
// action=HEX path=NODE/NODE/" line for each image that the firmware's
// verification turned down so far (its image execution information table).
// If it carries payloads (authenticated variable writes made by
// sign-efi-sig-list), it then writes db, KEK and PK in that order, printing
// "secure-boot: set NAME status=HEX" for each, prints the state again, and
// prints "secure-boot: enrolled" when all three writes succeeded. It ends
// by switching the machine off ("secure-boot: power off"), so QEMU exits
// with its flash files complete.
//
// Built at test time, with the payloads of that run (app_head.S), -fpic and
// every symbol hidden: nothing needs relocating.
#pragma GCC visibility push(hidden)
#include "uefi/efi.h"

extern "C" {
extern const UINT8 app_payload_db[], app_payload_kek[], app_payload_pk[];
extern const UINT32 app_payload_db_size, app_payload_kek_size, app_payload_pk_size;

EFI_STATUS app_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system);

// What the compiler may call for copies and clearing.
void* memcpy(void* to, const void* from, size_t n) {
  auto* d = static_cast<UINT8*>(to);
  auto* s = static_cast<const UINT8*>(from);
  while (n--) *d++ = *s++;
  return to;
}

void* memset(void* to, int value, size_t n) {
  auto* d = static_cast<UINT8*>(to);
  while (n--) *d++ = static_cast<UINT8>(value);
  return to;
}
}

namespace {

constexpr UINT32 kAuthenticatedWrite = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS |
                                       EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The shim's Secure Boot state variable lives under its own vendor GUID.
constexpr EFI_GUID kShimLockGuid =
    EFI_GUID_OF(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

// A line of ASCII text, at most 95 characters, out through ConOut.
struct Line {
  CHAR16 text[96];
  UINTN length;
};

void add(Line& line, const char* s) {
  while (*s && line.length + 1 < sizeof(line.text) / sizeof(line.text[0])) line.text[line.length++] = *s++;
}

void add_hex(Line& line, UINT32 value) {
  char digits[11] = "0x";
  for (int i = 0; i < 8; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xf];
  digits[10] = 0;
  add(line, digits);
}

void put(EFI_SYSTEM_TABLE* system, Line& line) {
  add(line, "\r\n");
  line.text[line.length] = 0;
  system->ConOut->OutputString(system->ConOut, line.text);
}

// CHAR16 copy of an ASCII name, for the services' non-const parameters.
struct Name {
  CHAR16 text[16];
};

Name name_of(const char* s) {
  Name name{};
  for (UINTN i = 0; s[i] && i + 1 < 16; ++i) name.text[i] = static_cast<CHAR16>(s[i]);
  return name;
}

// "secure-boot: NAME=VALUE" with the variable's first byte, or "absent"
// (or the failure status) when it cannot be read.
void show(EFI_SYSTEM_TABLE* system, const char* name, const EFI_GUID& vendor) {
  Name n = name_of(name);
  EFI_GUID guid = vendor;
  UINT8 data[8] = {};
  UINTN size = sizeof(data);
  UINT32 attributes = 0;
  EFI_STATUS status = system->RuntimeServices->GetVariable(n.text, &guid, &attributes, &size, data);
  Line line{};
  add(line, "secure-boot: ");
  add(line, name);
  add(line, "=");
  if (status == EFI_SUCCESS && size >= 1) {
    add_hex(line, data[0]);
  } else if (status == EFI_NOT_FOUND) {
    add(line, "absent");
  } else {
    add(line, "error ");
    add_hex(line, status);
  }
  put(system, line);
}

// The image execution information table: a count, then records of an
// action, the record's size, a UTF-16 name, a device path and signatures.
struct ImageExecutionInfo {
  UINT32 Action;
  UINT32 InfoSize;
};

void add_device_path(Line& line, const UINT8* node, const UINT8* end) {
  while (node + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= end && node[0] != END_DEVICE_PATH_TYPE) {
    UINTN length = node[2] | (node[3] << 8);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || node + length > end) break;
    if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_VENDOR_DP) {
      add(line, "VenMedia");
    } else if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_FILEPATH_DP) {
      for (UINTN i = 4; i + 1 < length && node[i]; i += 2) {  // ASCII names only
        char c[2] = {static_cast<char>(node[i]), 0};
        add(line, c);
      }
    } else if (node[0] == MEDIA_DEVICE_PATH && node[1] == 6) {
      add(line, "FvFile");
    } else if (node[0] == MEDIA_DEVICE_PATH && node[1] == 7) {
      add(line, "Fv");
    } else {
      add(line, "node");
      add_hex(line, node[0] << 8 | node[1]);
    }
    add(line, "/");
    node += length;
  }
}

void show_refused(EFI_SYSTEM_TABLE* system) {
  for (UINTN t = 0; t < system->NumberOfTableEntries; ++t) {
    const EFI_CONFIGURATION_TABLE& table = system->ConfigurationTable[t];
    const UINT8* a = reinterpret_cast<const UINT8*>(&table.VendorGuid);
    const UINT8* b = reinterpret_cast<const UINT8*>(&EFI_IMAGE_SECURITY_DATABASE_GUID);
    bool same = true;
    for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) same = same && a[i] == b[i];
    if (!same) continue;
    const UINT8* info = static_cast<const UINT8*>(table.VendorTable);
    UINTN count = *reinterpret_cast<const UINTN*>(info);
    info += sizeof(UINTN);
    for (UINTN n = 0; n < count; ++n) {
      const auto* record = reinterpret_cast<const ImageExecutionInfo*>(info);
      if (record->InfoSize < sizeof(ImageExecutionInfo)) break;
      const UINT8* end = info + record->InfoSize;
      const UINT8* name = info + sizeof(ImageExecutionInfo);
      while (name + 1 < end && (name[0] | name[1])) name += 2;
      Line line{};
      add(line, "secure-boot: refused action=");
      add_hex(line, record->Action);
      add(line, " path=");
      add_device_path(line, name + 2, end);
      put(system, line);
      info = end;
    }
  }
}

void show_state(EFI_SYSTEM_TABLE* system) {
  show(system, "SecureBoot", EFI_GLOBAL_VARIABLE);
  show(system, "SetupMode", EFI_GLOBAL_VARIABLE);
  show(system, "MokSBStateRT", kShimLockGuid);
  show_refused(system);
}

EFI_STATUS set(EFI_SYSTEM_TABLE* system, const char* name, const EFI_GUID& vendor, const UINT8* data,
               UINT32 size) {
  Name n = name_of(name);
  EFI_GUID guid = vendor;
  EFI_STATUS status = system->RuntimeServices->SetVariable(n.text, &guid, kAuthenticatedWrite, size,
                                                           const_cast<UINT8*>(data));
  Line line{};
  add(line, "secure-boot: set ");
  add(line, name);
  add(line, " status=");
  add_hex(line, status);
  put(system, line);
  return status;
}

}  // namespace

extern "C" EFI_STATUS app_main(EFI_HANDLE, EFI_SYSTEM_TABLE* system) {
  Line name{};
  add(name, "secure-boot: app=" APP_NAME);
  put(system, name);
  show_state(system);
  if (app_payload_pk_size != 0) {
    EFI_STATUS db = set(system, "db", EFI_IMAGE_SECURITY_DATABASE_GUID, app_payload_db, app_payload_db_size);
    EFI_STATUS kek = set(system, "KEK", EFI_GLOBAL_VARIABLE, app_payload_kek, app_payload_kek_size);
    EFI_STATUS pk = set(system, "PK", EFI_GLOBAL_VARIABLE, app_payload_pk, app_payload_pk_size);
    show_state(system);
    if (db == EFI_SUCCESS && kek == EFI_SUCCESS && pk == EFI_SUCCESS) {
      Line line{};
      add(line, "secure-boot: enrolled");
      put(system, line);
    }
  }
  Line line{};
  add(line, "secure-boot: power off");
  put(system, line);
  system->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
