// The hand-off double and the firmware set-ups of the entry tests.
#include "tests/uefi-stub/road/entry_fixture.h"

#include <setjmp.h>
#include <stdio.h>

#include "tests/uefi-stub/platform/tcg_log_builder.h"
#include "uefi-stub/arch/cpu_registers.h"
#include "uefi-stub/platform/cpu_state.h"
#include "uefi-stub/road/entry.h"
#include "uefi-stub/road/handoff.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

jmp_buf road_exit;
handoff_record last_handoff;

}  // namespace

// The host stands in for the decompressor: record the call and leave the road.
extern "C" void enter_from_uefi_stub(uint32_t kernel_address, uint32_t device_tree,
                                     uint32_t device_tree_size)
{
    last_handoff = {kernel_address, device_tree, device_tree_size};
    longjmp(road_exit, 1);
}

void EntryTest::TearDown()
{
    saved_system_table = nullptr;
    fw_.reset();
}

void EntryTest::fresh_firmware()
{
    saved_system_table = nullptr;
    volume_ = nullptr;
    fw_.reset();  // one firmware at a time
    fw_ = std::make_unique<mock::Firmware>();
    reset_stub_globals();
    fake_cpu_registers = {};
    cpu_state_pointer = 0;
    handoff.reset();
}

std::optional<EFI_STATUS> EntryTest::run(EFI_SYSTEM_TABLE *system_table)
{
    if (system_table == nullptr)
        system_table = fw_->system_table();
    if (setjmp(road_exit) != 0) {
        handoff = last_handoff;
        return std::nullopt;
    }
    return uefi_image_entry(fw_->image_handle(), system_table);
}

void EntryTest::set_secure_boot(bool on)
{
    fw_->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0, {uint8_t(on ? 1 : 0)});
    fw_->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 0, {0});
}

void EntryTest::add_boot_file(const std::u16string &name, const mock::Bytes &bytes)
{
    if (volume_ == nullptr)
        volume_ = &fw_->add_file_system(fw_->loaded_image()->DeviceHandle);
    volume_->add_file(name, bytes);
}

void EntryTest::set_firmware_tree(const mock::Bytes &tree)
{
    fw_->install_table(EFI_DTB_TABLE_GUID, fw_->place(tree));
}

mock::LoadFile2Device &EntryTest::add_initrd(size_t bytes)
{
    mock::Bytes content(bytes);
    for (size_t i = 0; i < bytes; i++)
        content[i] = uint8_t(i * 13 + 1);
    return fw_->add_load_file2(mock::Firmware::vendor_media_path(KOVRA_EFI_INITRD_MEDIA_GUID),
                               content);
}

void EntryTest::add_graphics(bool usable)
{
    mock::GraphicsMode mode;
    mode.format = usable ? PixelBlueGreenRedReserved8BitPerColor : PixelBltOnly;
    fw_->add_graphics_output({mode}, 0, true);
}

void EntryTest::add_tpm_log()
{
    fw_->add_tcg2().set_log(*fw_, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, tcg::event1(0, 1, {7}), 0);
}

void EntryTest::fail_after_install(const EFI_GUID &guid, const std::string &service,
                                   EFI_STATUS status)
{
    auto armed = std::make_shared<bool>(false);
    fw_->on_call("InstallConfigurationTable", 0, [this, guid, service, status, armed] {
        if (*armed || !(fw_->calls().back().guid == guid))
            return;
        *armed = true;
        // Faults apply after the hooks of the same call: skip the installation itself.
        fw_->fail(service, service == "InstallConfigurationTable" ? 2 : 1, status);
    });
}

void EntryTest::expect_call_order(const std::vector<road_step> &steps) const
{
    const auto &calls = fw_->calls();
    size_t at = 0;
    for (const road_step &step : steps) {
        while (at < calls.size() && (calls[at].service != step.service ||
                                     (step.guid && !(calls[at].guid == *step.guid))))
            at++;
        if (at == calls.size()) {
            ADD_FAILURE() << "no call of " << step.service << " in road order";
            return;
        }
        at++;
    }
}

bool EntryTest::pages_live(uint64_t address, uint64_t bytes) const
{
    for (const auto &block : fw_->live_pages())
        if (address >= block.address && address + bytes <= block.address + block.pages * 4096)
            return true;
    return false;
}

bool EntryTest::pool_live(uint64_t address) const
{
    for (const auto &block : fw_->live_pool())
        if (block.address == address)
            return true;
    return false;
}

size_t EntryTest::frees_of(uint64_t address, uint64_t bytes) const
{
    size_t n = 0;
    for (const auto &call : fw_->calls_of("FreePages"))
        if (call.args[0] == address && call.args[1] == (bytes + 4095) / 4096)
            n++;
    return n;
}

uint64_t EntryTest::argument_of(const std::string &service, size_t k, size_t n) const
{
    auto calls = fw_->calls_of(service);
    if (k >= calls.size() || n >= calls[k].args.size()) {
        ADD_FAILURE() << "no argument " << n << " of call " << k << " of " << service;
        return 0;
    }
    return calls[k].args[n];
}

const void *EntryTest::tree() const
{
    return handoff ? reinterpret_cast<const void *>(uintptr_t{handoff->device_tree}) : nullptr;
}

mock::Bytes tree_with_node(const std::string &node)
{
    return kovra::test::compile_dts("/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;"
                                    "\n\t" +
                                    node + " { marker = <1>; };\n};\n");
}

std::string hex32(uint32_t value)
{
    char text[11];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}
