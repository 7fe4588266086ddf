// Early stop of PCI DMA before the final memory map ("efi=disable_early_pci_dma"): drivers
// leave every device off bus 0 except VGA displays, and every PCI-to-PCI bridge loses bus
// mastering. Reports failures on the console; the boot goes on regardless.
#pragma once

void quiesce_pci_bridges();
