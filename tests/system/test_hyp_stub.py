"""The hypervisor stub on its own (tests/shim/hyp_harness.S linked with the image's
hyp_stub.S), started by QEMU in HYP mode: the configuration it installs, the registers it
keeps, each function of the hypervisor-call interface from SVC mode and, on a processor with
a GICv3 CPU interface, the GIC system-register enables it leaves and the order it sets them
in (read from QEMU's log: QEMU's GICv3 holds the SRE bits at 1, so their values alone cannot
show a missing write or read-back)."""

import re
import struct

import pytest

from kovra_qemu import HYP_HARNESS_BIN, elf_symbols, run_qemu

LOAD = 0x40100000
ISB = 0xf57ff06f
# CP15 registers as (opc1, CRn, CRm, opc2).
ID_PFR1, ICC_HSRE, ICH_HCR = (0, 0, 1, 1), (4, 12, 9, 5), (4, 12, 11, 0)
MACHINES = {  # QEMU's GICv2 gives the processor no system-register interface
    "no GIC sysregs": ("cortex-a15", "virt,virtualization=on"),
    "GICv3": ("max", "virt,virtualization=on,gic-version=3"),
}


def harness_args(machine, cpu):
    return ["-M", machine, "-cpu", cpu, "-m", "256",
            "-device", f"loader,file={HYP_HARNESS_BIN},addr={LOAD:#x},force-raw=on",
            "-device", f"loader,addr={LOAD:#x},cpu-num=0"]


@pytest.mark.parametrize("what", sorted(MACHINES))
def test_hypervisor_stub(what):
    cpu, machine = MACHINES[what]
    run = run_qemu(harness_args(machine, cpu))
    assert run.report.get("harness") == "0x00000000", run.output
    v = run.value
    # The harness left traps and controls set and the IDs changed; each must be seen set
    # before the installer runs, or the checks below could not fail.
    for reg in ("hcr", "hcptr", "hstr", "hsctlr"):
        assert v("before." + reg) != 0, reg
    assert v("before.hdcr") & ~0x1f and v("before.sctlr") & 0x180180 == 0x180180
    assert not v("before.sctlr") & 0x20
    assert v("before.vpidr") == v("before.vmpidr") == 0x12345678
    # Installed in HYP: neutral traps and controls, its own vectors, the IDs passed through.
    assert v("install.hyp.changed") == 0, "r0-r10 must survive the installer"
    assert (v("hcr"), v("hcptr"), v("hstr"), v("hsctlr")) == (0, 0, 0, 0)
    assert v("hdcr") == v("before.hdcr") & 0x1f, "HPMN kept, every bit above it cleared"
    assert v("hvbar.offset") == 0, "HVBAR must name hypervisor_stub_vectors"
    assert v("vpidr.xor.midr") == 0 and v("vmpidr.xor.mpidr") == 0
    sctlr = v("sctlr")
    assert sctlr & 0x20 and not sctlr & (0x180 | 0x180000)
    # From SVC: the installer does nothing; unknown call, jump and vector change.
    assert v("install.svc.changed") == 0
    assert v("call2.r0") == 0x0badca11 and v("call2.changed") == 0
    assert v("jump.mode") == 0x1a
    assert v("call0.r0") == 0
    assert v("newtable.r0") == 0x600d, "the call after function 0 must use the new table"
    if what == "GICv3":
        assert v("id_pfr1") >> 28 != 0
        # The harness turned the virtual CPU interface on; SRE and Enable stay set.
        assert v("before.ich_hcr") == 1 and v("ich_hcr") == 0
        assert v("icc_hsre") & 0x9 == 0x9 and v("icc_sre") & 1
    else:
        assert v("id_pfr1") >> 28 == 0 and "icc_hsre" not in run.report


def harness_routine(name):
    symbol = elf_symbols(HYP_HARNESS_BIN.with_suffix(".elf"))[name]
    return symbol.address, symbol.size


def test_gic_enables_are_written_read_back_then_list_registers_cleared(tmp_path):
    """The installer's GIC steps, from the registers QEMU logs before each instruction:
    ICC_HSRE gets its old value with SRE and Enable set, an ISB, a read-back, and only then
    ICH_HCR = 0."""
    start, size = harness_routine("install_hypervisor_stub")
    code = HYP_HARNESS_BIN.read_bytes()
    log = tmp_path / "cpu.log"
    cpu, machine = MACHINES["GICv3"]
    run = run_qemu(harness_args(machine, cpu) + [
        "-singlestep", "-d", "cpu,nochain", "-dfilter", f"{LOAD + start:#x}+{size:#x}",
        "-D", str(log)])
    assert run.report.get("harness") == "0x00000000", run.output
    states = [dict((int(n), int(v, 16)) for n, v in re.findall(r"R(\d\d)=([0-9a-f]{8})", block))
              for block in re.split(r"(?=R00=)", log.read_text()) if "R15=" in block]
    ops = []
    # The range runs twice; the call from SVC mode returns before any CP15 access.
    for i, regs in enumerate(states[:-1]):
        word = struct.unpack_from("<I", code, regs[15] - LOAD)[0]
        if word == ISB:
            ops.append("ISB")
        elif word & 0x0f000f10 == 0x0e000f10:  # MCR/MRC p15
            reg = (word >> 21 & 7, word >> 16 & 0xf, word & 0xf, word >> 5 & 7)
            rt = word >> 12 & 0xf
            if word >> 20 & 1:
                ops.append(("R", reg, states[i + 1][rt]))  # what the read brought
            else:
                ops.append(("W", reg, regs[rt]))
    gic = ops[next(i for i, op in enumerate(ops) if op[:2] == ("R", ID_PFR1)):]
    assert [op if op == "ISB" else op[:2] for op in gic] == [
        ("R", ID_PFR1), ("R", ICC_HSRE), ("W", ICC_HSRE), "ISB", ("R", ICC_HSRE),
        ("W", ICH_HCR)], gic
    assert gic[2][2] == gic[1][2] | 0x9
    assert gic[5][2] == 0
