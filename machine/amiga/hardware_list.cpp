// The text of /proc/hardware.
#include <amiga/amiga_hooks.h>
#include <amiga/amiga_names.h>
#include <amiga/amigahw.h>
#include <ruze/ruze.h>
#include <tavek/kernel.h>
#include <tavek/zorro.h>

// Builds the hardware report as text in the caller's buffer. proc_hardware_list writes the model
// and memory total, then calls amiga_hook_hardware_list, which amiga_boot_config points at
// amiga_hardware_list, for the Amiga part. Text is appended at buf + len, so the buffer must have
// room for the whole report, and both functions return the length they wrote.
asmlinkage int amiga_hardware_list(char* buf) {
    int len = 0;
    if (amiga_hw_present & CHIP_RAM) len += sprintf(buf + len, "Chip RAM:\t%ldK\n", long(amiga_chip_size >> 10));
    len += sprintf(buf + len, "PS Freq:\t%dHz\nEClock Freq:\t%ldHz\n", amiga_power_frequency,
                   long(amiga_eclock));
    if (amiga_hw_present & VIDEO) {
        const char* type = amiga_chipset == CS_OCS   ? "OCS"
                           : amiga_chipset == CS_ECS ? "ECS"
                           : amiga_chipset == CS_AGA ? "AGA"
                                                     : "Old or Unknown";
        len += sprintf(buf + len, "Graphics:\t%s\n", type);
    }
    len += sprintf(buf + len, "Detected hardware:\n");
    for (const amiga_bit_name& b : amiga_bit_names)
        if (amiga_hw_present & b.bit) len += sprintf(buf + len, "\t%s\n", b.text);
    if (amiga_hw_present & ZORRO)
        len += sprintf(buf + len, "\tZorro II%s AutoConfig: %d Expansion Device%s\n",
                       (amiga_hw_present & ZORRO3) ? "I" : "", zorro_num_autocon,
                       zorro_num_autocon == 1 ? "" : "s");
    return len;
}

int proc_hardware_list(char* buf) {
    char model[80];
    if (amiga_hook_model_text)
        amiga_hook_model_text(model);
    else
        sprintf(model, "Unknown PowerPC");
    int len = sprintf(buf, "Model:\t\t%s\n", model);
    unsigned long total = 0;
    // Bytes are summed before the shift to K: chunks of 8 MB and 16 MB give 25165824, printed as
    // 24576K.
    for (int i = 0; i < m68k_realnum_memory; i++) total += memory[i].size;
    len += sprintf(buf + len, "System Memory:\t%ldK\n", long(total >> 10));
    if (amiga_hook_hardware_list) len += amiga_hook_hardware_list(buf + len);
    return len;
}
