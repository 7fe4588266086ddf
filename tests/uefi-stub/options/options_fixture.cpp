// Short forms over the mock firmware for the option and memory tests.
#include "tests/uefi-stub/options/options_fixture.h"

#include "tests/mock-firmware/stub_test.h"
#include "uefi-stub/road/stub_globals.h"

std::ostream &operator<<(std::ostream &out, const firmware_call &call)
{
    return out << call.service << std::hex << "(0x" << call.a << ", 0x" << call.b << ", 0x"
               << call.c << ", 0x" << call.d << ")" << std::dec;
}

EFI_MEMORY_DESCRIPTOR descriptor(uint32_t type, uint64_t start, uint64_t pages)
{
    EFI_MEMORY_DESCRIPTOR d = {};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    return d;
}

void options_fixture::TearDown()
{
    // Nothing a real firmware would refuse: no double free, no release of foreign pages.
    EXPECT_TRUE(fw_->misuse().empty()) << fw_->misuse().front();
    saved_system_table = nullptr;
    fw_.reset();
}

void options_fixture::reset_firmware()
{
    if (fw_ != nullptr) {
        EXPECT_TRUE(fw_->misuse().empty()) << fw_->misuse().front();
    }
    replace_firmware(fw_);
}

void options_fixture::free_pool(void *block)
{
    EXPECT_EQ(saved_system_table->BootServices->FreePool(block), EFI_SUCCESS);
}

bool options_fixture::pages_allocated(uint32_t address, uint32_t pages) const
{
    uint64_t end = uint64_t{address} + uint64_t{pages} * 4096, covered = 0;
    for (const auto &block : fw_->live_pages()) {
        uint64_t lo = std::max<uint64_t>(address, block.address);
        uint64_t hi = std::min<uint64_t>(end, block.address + block.pages * 4096);
        if (hi > lo)
            covered += hi - lo;
    }
    return covered == end - address;
}

std::vector<firmware_call> options_fixture::calls(const char *service) const
{
    std::vector<firmware_call> out;
    for (const auto &call : fw_->calls_of(service)) {
        uint64_t args[4] = {};
        for (size_t i = 0; i < call.args.size() && i < 4; i++)
            args[i] = call.args[i];
        out.push_back({call.service, args[0], args[1], args[2], args[3]});
    }
    return out;
}

void options_fixture::fail_calls_from(const char *service, int n, EFI_STATUS status)
{
    // The mock fails every call with nth 0; the cases here start failing at once.
    EXPECT_EQ(n, 1);
    fw_->fail(service, 0, status);
}

void options_fixture::set_memory_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &map,
                                     uint32_t descriptor_size, bool with_pool_page)
{
    fw_->clear_memory_map();
    for (const auto &d : map)
        fw_->add_region({d.Type, d.PhysicalStart, d.NumberOfPages});
    if (with_pool_page)
        fw_->add_region({EfiConventionalMemory, fw_->ram_end() - 0x1000, 1});
    fw_->descriptor_size = descriptor_size;
}
