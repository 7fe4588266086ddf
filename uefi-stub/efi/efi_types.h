// Base UEFI data types, status codes and enumerations as the stub sees them.
// The image is 32-bit ARM; the host tests build the same code with 64-bit pointers against the
// mock firmware, so UINTN (and with it EFI_STATUS) is 32 bits in both builds and only pointers
// and handles change width. Enumerations are fixed-width integers, never C++ enums, so their
// size does not depend on -fshort-enums.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Firmware functions use the AAPCS base (soft-float) convention on ARM, which is the
// compiler's default here; on the host the mock is ordinary code.
#define EFIAPI

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;  // UTF-16 text is u"..." (wchar_t is four bytes on this toolchain)

// Native width on the target. Kept 32 bits on the host too, so that the stub passes its u32
// slots to the firmware unchanged in both builds.
typedef uint32_t UINTN;
typedef int32_t INTN;

typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;  // 8 bytes on the host: count handle buffers by sizeof(EFI_HANDLE)
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// 16 bytes: Data1-3 little-endian, Data4 as plain bytes; 4-byte alignment (20-byte
// configuration-table entries on 32-bit ARM).
struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};

// --- EFI_STATUS: errors have the top bit of the 32-bit UINTN set -------------------------
constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_BIT | 31;

// --- EFI_MEMORY_TYPE ------------------------------------------------------------------------
typedef UINT32 EFI_MEMORY_TYPE;
constexpr EFI_MEMORY_TYPE EfiReservedMemoryType = 0;
constexpr EFI_MEMORY_TYPE EfiLoaderCode = 1;
constexpr EFI_MEMORY_TYPE EfiLoaderData = 2;
constexpr EFI_MEMORY_TYPE EfiBootServicesCode = 3;
constexpr EFI_MEMORY_TYPE EfiBootServicesData = 4;
constexpr EFI_MEMORY_TYPE EfiRuntimeServicesCode = 5;
constexpr EFI_MEMORY_TYPE EfiRuntimeServicesData = 6;
constexpr EFI_MEMORY_TYPE EfiConventionalMemory = 7;
constexpr EFI_MEMORY_TYPE EfiUnusableMemory = 8;
constexpr EFI_MEMORY_TYPE EfiACPIReclaimMemory = 9;
constexpr EFI_MEMORY_TYPE EfiACPIMemoryNVS = 10;
constexpr EFI_MEMORY_TYPE EfiMemoryMappedIO = 11;
constexpr EFI_MEMORY_TYPE EfiMemoryMappedIOPortSpace = 12;
constexpr EFI_MEMORY_TYPE EfiPalCode = 13;
constexpr EFI_MEMORY_TYPE EfiPersistentMemory = 14;
constexpr EFI_MEMORY_TYPE EfiUnacceptedMemoryType = 15;
constexpr EFI_MEMORY_TYPE EfiMaxMemoryType = 16;

// --- EFI_ALLOCATE_TYPE ----------------------------------------------------------------------
typedef UINT32 EFI_ALLOCATE_TYPE;
constexpr EFI_ALLOCATE_TYPE AllocateAnyPages = 0;
constexpr EFI_ALLOCATE_TYPE AllocateMaxAddress = 1;
constexpr EFI_ALLOCATE_TYPE AllocateAddress = 2;

constexpr UINT32 EFI_PAGE_SIZE = 4096;
constexpr UINT32 EFI_PAGE_SHIFT = 12;

// --- EFI_LOCATE_SEARCH_TYPE -----------------------------------------------------------------
typedef UINT32 EFI_LOCATE_SEARCH_TYPE;
constexpr EFI_LOCATE_SEARCH_TYPE AllHandles = 0;
constexpr EFI_LOCATE_SEARCH_TYPE ByRegisterNotify = 1;
constexpr EFI_LOCATE_SEARCH_TYPE ByProtocol = 2;

// --- Events and timers ----------------------------------------------------------------------
typedef UINT32 EFI_TIMER_DELAY;
constexpr EFI_TIMER_DELAY TimerCancel = 0;
constexpr EFI_TIMER_DELAY TimerPeriodic = 1;
constexpr EFI_TIMER_DELAY TimerRelative = 2;

constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;

constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

// --- Memory descriptor ----------------------------------------------------------------------
// Walk a map with the DescriptorSize that GetMemoryMap reports, never with sizeof.
struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    UINT32 Pad;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WC = 0x2;
constexpr UINT64 EFI_MEMORY_WT = 0x4;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
constexpr UINT64 EFI_MEMORY_WP = 0x1000;
constexpr UINT64 EFI_MEMORY_RP = 0x2000;
constexpr UINT64 EFI_MEMORY_XP = 0x4000;
constexpr UINT64 EFI_MEMORY_NV = 0x8000;
constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr UINT64 EFI_MEMORY_RO = 0x20000;
constexpr UINT64 EFI_MEMORY_SP = 0x40000;
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// --- Variables ------------------------------------------------------------------------------
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// --- Table header ---------------------------------------------------------------------------
struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};

#if KOVRA_TARGET
static_assert(sizeof(void *) == 4 && sizeof(UINTN) == 4, "32-bit ARM UEFI");
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);
static_assert(sizeof(EFI_TABLE_HEADER) == 0x18);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
#endif
