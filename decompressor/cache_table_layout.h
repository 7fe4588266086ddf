/*
 * Layout of a row of processor_cache_operation_table, shared by the assembly that walks it
 * and the host code that checks it. Each slot holds one A32 instruction: a branch to the
 * operation or a return to the entry point's caller.
 */
#ifndef KOVRA_DECOMPRESSOR_CACHE_TABLE_LAYOUT_H
#define KOVRA_DECOMPRESSOR_CACHE_TABLE_LAYOUT_H

#define CACHE_ROW_ID      0
#define CACHE_ROW_MASK    4
#define CACHE_ROW_ENABLE  8
#define CACHE_ROW_DISABLE 12
#define CACHE_ROW_CLEAN   16
#define CACHE_ROW_SIZE    20
#define CACHE_TABLE_ROWS  19

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct cache_row {
    uint32_t id;
    uint32_t mask;
    uint32_t enable_slot;
    uint32_t disable_slot;
    uint32_t clean_slot;
};

static_assert(sizeof(cache_row) == CACHE_ROW_SIZE, "row size as the dispatch walks it");
static_assert(offsetof(cache_row, id) == CACHE_ROW_ID);
static_assert(offsetof(cache_row, mask) == CACHE_ROW_MASK);
static_assert(offsetof(cache_row, enable_slot) == CACHE_ROW_ENABLE);
static_assert(offsetof(cache_row, disable_slot) == CACHE_ROW_DISABLE);
static_assert(offsetof(cache_row, clean_slot) == CACHE_ROW_CLEAN);

/* The matching rule: the first row with (id XOR MIDR) AND mask == 0. */
constexpr bool cache_row_matches(const cache_row &row, uint32_t midr)
{
    return ((row.id ^ midr) & row.mask) == 0;
}
#endif

#endif
