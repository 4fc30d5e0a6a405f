// The stub's entry and its start-up sequence.
#include "uefi/entry.h"

extern "C" {

EFI_SYSTEM_TABLE* system_table = nullptr;

}
