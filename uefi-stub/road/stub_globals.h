// The UEFI stub's global state: the saved system table and the options read from the command
// line. All of it lives in the image's initialised data (never in .bss, which the start-up code
// clears after the UEFI hand-off), with the load values below.
//
// `graphics_request_record` is declared here, with the fields of the "video=efifb:" request, so
// that the variable and its layout live in one place; its parser and the mode choice live
// elsewhere.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Places a zero-initialised stub variable in .data in the image build.
#if KOVRA_TARGET
#define KOVRA_STUB_DATA __attribute__((section(".data")))
#else
#define KOVRA_STUB_DATA
#endif

// The request of "video=efifb:..." options; all zero at load (kind 0: keep the current mode).
struct graphics_request_record {
    uint32_t kind;           // 0 none, 1 mode number, 2 resolution, 3 auto (largest), 4 list
    uint32_t mode_or_width;  // kind 1: mode number; kind 2: width in pixels
    uint32_t height;         // kind 2: height in pixels
    int32_t pixel_format;    // kind 2: 0 "rgb", 1 "bgr", -1 any
    uint8_t depth;           // kind 2: bits per pixel, 0 any
};

constexpr uint32_t kGraphicsRequestNone = 0;
constexpr uint32_t kGraphicsRequestMode = 1;
constexpr uint32_t kGraphicsRequestResolution = 2;
constexpr uint32_t kGraphicsRequestAuto = 3;
constexpr uint32_t kGraphicsRequestList = 4;

constexpr int32_t kDefaultPrintThreshold = 7;
constexpr uint64_t kDefaultRuntimeVirtualBase = 0x20000000;

extern EFI_SYSTEM_TABLE *saved_system_table;  // stored first by the entry; every call uses it
extern int32_t print_threshold;               // levelled messages print below it: 7, 4, 10
extern uint8_t nokaslr_flag;                  // 1 at load; nothing clears it
extern uint8_t noinitrd_flag;
extern uint8_t novamap_flag;
extern uint8_t pci_dma_quiesce_flag;
extern uint8_t nochunk_flag;
extern uint8_t soft_reserve_off_flag;
extern graphics_request_record graphics_request;
extern uint64_t runtime_virtual_base;  // first virtual address given to runtime regions
extern uint8_t runtime_identity_flag;  // 1: runtime regions keep VirtualStart = PhysicalStart

#if KOVRA_HOST
// Puts every global back to its load value; host tests call it before each case.
void reset_stub_globals();
#endif
