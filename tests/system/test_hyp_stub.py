"""The hypervisor stub on its own (tests/shim/hyp_harness.S linked with the image's
hyp_stub.S), started by QEMU in HYP mode: the configuration it installs, the registers it
keeps, and each function of the hypervisor-call interface from SVC mode."""

from kovra_qemu import HYP_HARNESS_BIN, run_qemu

LOAD = 0x40100000


def test_hypervisor_stub():
    run = run_qemu(["-M", "virt,virtualization=on", "-cpu", "cortex-a15", "-m", "256",
                    "-device", f"loader,file={HYP_HARNESS_BIN},addr={LOAD:#x},force-raw=on",
                    "-device", f"loader,addr={LOAD:#x},cpu-num=0"], timeout=30)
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
