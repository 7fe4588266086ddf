// Hand-over of the firmware's TPM event log: a copy in the configuration table
// KOVRA_TPM_LOG_TABLE_GUID, which the kernel finds after boot services are gone.
#pragma once

#include <stdint.h>

// Crosses to the kernel: EfiLoaderData pool of log size + 12 bytes, zeroed first.
//   offset 0  u32       log size in bytes
//   offset 4  u32       bytes of the final events counted (0 for a TCG 1.2 log)
//   offset 8  u8        log format: 1 TCG 1.2, 2 crypto-agile
//   offset 9  log size  copy of the log
//   then      3 bytes   zero
constexpr uint32_t kTpmLogRecordLogOffset = 9;
constexpr uint32_t kTpmLogRecordOverhead = 12;

// Publishes the log when EFI_TCG2_PROTOCOL offers one; every outcome lets the boot go on.
// A log that is not laid out within 32-bit memory (above 4 GiB, last entry below the
// location, or sizes that do not fit) publishes nothing.
void publish_tpm_event_log();
