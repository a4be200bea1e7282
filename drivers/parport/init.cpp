// The layer's set-up: the "parport=" option, the interrupt and DMA specifiers, and the
// boot-time start that registers the defaults and probes the port drivers.
#include <tavek/parport.h>
#include <tavek/boot_options.h>
#include <tavek/export.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/init.h>

namespace {

constexpr int max_setup_ports = 16;
struct setup_entry {
    unsigned long base;
    int irq;
    int dma;
};
// Recorded for drivers of PC-style ports; none is built, so only the disabling counts.
constinit setup_entry setup_entries[max_setup_ports] = {};
constinit int setup_count = 0;
constinit bool parport_disabled = false;

// One specifier: "auto", "none", "nofifo" (DMA only) or a number; false when it is none.
bool specifier(const char* s, bool dma, int& out) {
    if (!strncmp(s, "auto", 4)) out = dma ? PARPORT_DMA_AUTO : PARPORT_IRQ_AUTO;
    else if (!strncmp(s, "none", 4)) out = dma ? PARPORT_DMA_NONE : PARPORT_IRQ_NONE;
    else if (dma && !strncmp(s, "nofi", 4)) out = PARPORT_DMA_NOFIFO;
    else {
        char* end;
        unsigned long v = simple_strtoul(s, &end, 0);
        if (end == s) return false;
        out = int(v);
    }
    return true;
}

int parse_specifiers(int nports, const char* str[], int val[], bool dma) {
    for (int i = 0; i < nports && str[i]; i++)
        if (!specifier(str[i], dma, val[i])) {
            printk("<3>parport: bad specifier `%s'\n", str[i]);
            return -1;
        }
    return 0;
}

}  // namespace

extern "C" {

int parport_parse_irqs(int nports, const char* irqstr[], int irqval[]) {
    return parse_specifiers(nports, irqstr, irqval, false);
}

int parport_parse_dmas(int nports, const char* dmastr[], int dmaval[]) {
    return parse_specifiers(nports, dmastr, dmaval, true);
}

int __init parport_option(char* str) {
    if (!str || !*str || !strcmp(str, "0")) {
        parport_disabled = true;
        return 1;
    }
    if (!strncmp(str, "auto", 4)) {
        setup_entries[0].irq = PARPORT_IRQ_AUTO;
        setup_entries[0].dma = PARPORT_DMA_AUTO;
        return 1;
    }
    char* end;
    unsigned long base = simple_strtoul(str, &end, 0);
    if (end == str) {
        printk("<4>parport=%s not understood\n", str);
        return 1;
    }
    if (setup_count == max_setup_ports) {
        printk("<3>parport=%s ignored, too many ports\n", str);
        return 1;
    }
    setup_entry& e = setup_entries[setup_count++];
    e = {base, PARPORT_IRQ_NONE, PARPORT_DMA_NONE};
    const char* sep = strchr(str, ',');
    if (sep) {
        if (!specifier(++sep, false, e.irq)) printk("<4>parport=%s: irq not understood\n", str);
        sep = strchr(sep, ',');
        if (sep && !specifier(++sep, true, e.dma)) printk("<4>parport=%s: dma not understood\n", str);
    }
    return 1;
}
BOOT_OPTION(20, "parport=", parport_option);

int __init parport_boot_init() {
    if (parport_disabled) return 1;
    parport_default_proc_register();
    parport_gvpio_init();
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(parport_parse_irqs);
EXPORT_SYMBOL(parport_parse_dmas);
