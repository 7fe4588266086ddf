"""A damaged payload: the kernel is never entered, and with the debug UART built in the
serial console shows the decoder's message framed by the halt report."""

from kovra_qemu import build_image, probe_kernel, run_qemu

HALT_REPORT = " -- System halted"


def test_damaged_payload_halts_with_message(tmp_path):
    image = build_image(probe_kernel(256 * 1024), "uart", debug_uart="pl011@0x09000000")
    data = bytearray(image.path.read_bytes())
    start = image.symbols["payload_start"]
    middle = start + (image.symbols["payload_size_word"] - start) // 2
    data[middle] ^= 0x55
    damaged = tmp_path / "damaged.img"
    damaged.write_bytes(bytes(data))
    run = run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-kernel", str(damaged)],
                   until=HALT_REPORT)
    assert not run.timed_out and not run.exited, "the halt must spin, not exit:\n" + run.output
    assert "probe=" not in run.output
    text = run.output.replace("\r\n", "\n")
    assert "\n\nXZ-compressed data is corrupt\n\n" + HALT_REPORT in text, repr(run.output)


def test_intact_payload_with_debug_uart_boots():
    image = build_image(probe_kernel(256 * 1024), "uart", debug_uart="pl011@0x09000000")
    run = run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-kernel", str(image.path)])
    assert run.returncode == 0 and run.report.get("crc") == "ok", run.output
