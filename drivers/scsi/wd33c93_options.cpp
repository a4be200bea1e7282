// The WD33C93 core's boot option and its /proc files.
#include "wd33c93_internal.h"
#include <tavek/boot_options.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/system.h>

namespace {

constexpr int MAX_SETUP_ARGS = 9;
constexpr int SETUP_BUFFER_SIZE = 200;
// setup_args points into this buffer, so it must keep its contents after parsing: setup_arg reads
// the words again for each host, and wd33c93_print_setup_args prints them.
char setup_buffer[SETUP_BUFFER_SIZE];
char* setup_args[MAX_SETUP_ARGS];
unsigned hosts_set_up;

// The slot for key among this host's (hosts are separated by "next"); its value when it has
// one after a colon.
bool setup_arg(const char* key, bool* has_value, unsigned long* value) {
    size_t len = strlen(key);
    unsigned host = 0;
    // Counts the groups as it goes. With "nodma:1,next,period:400" the first host (hosts_set_up 0)
    // matches nodma but not period, because host is 1 by then; the second passes over nodma and
    // finds period with the value 400. The first match within a group wins.
    for (int i = 0; i < MAX_SETUP_ARGS; i++) {
        const char* a = setup_args[i];
        if (!a) break;
        if (!strncmp(a, "next", 4) && (a[4] == 0 || a[4] == ':')) {
            host++;
            continue;
        }
        // The character after the key must end the word or be the colon, so a longer word that
        // merely starts with the key does not match.
        if (host != hosts_set_up || strncmp(a, key, len) || (a[len] != 0 && a[len] != ':')) continue;
        *has_value = a[len] == ':';
        *value = *has_value ? simple_strtoul(a + len + 1, nullptr, 0) : 0;
        return true;
    }
    return false;
}

// Zero unless text starts with key, colon included, and a number follows; without digits end stays
// where the number should begin. Base 0 lets "debug:0x10" give 16.
int parse_number(const char* text, const char* key, unsigned long* out) {
    size_t n = strlen(key);
    if (strncmp(text, key, n)) return 0;
    char* end = nullptr;
    *out = simple_strtoul(text + n, &end, 0);
    return end != text + n;
}

} // namespace

extern "C" int wd33c93_parse_options(char* text) {
    if (*text == '=' || *text == ':') text++;
    strncpy(setup_buffer, text, SETUP_BUFFER_SIZE - 1);
    setup_buffer[SETUP_BUFFER_SIZE - 1] = 0;
    // Words of an earlier call must not stay behind when this text has fewer.
    for (char*& a : setup_args) a = nullptr;
    char* p = setup_buffer;
    // Each comma becomes a terminator and each piece a slot. An empty piece between two commas
    // uses a slot too, as does "next", and words past the ninth are dropped.
    for (int i = 0; i < MAX_SETUP_ARGS && p && *p; i++) {
        setup_args[i] = p;
        p = strchr(p, ',');
        if (p) *p++ = 0;
    }
    return 1;
}

extern "C" int __init wd33c93_option(char* rest) { return wd33c93_parse_options(rest); }

void wd33c93_apply_options(scsi_host*, WD33C93_hostdata* hd) {
    bool has = false;
    unsigned long v = 0;
    // A bare word leaves v at 0, so "nosync" alone stores 0, while "nodma" alone is taken as 1.
    // Settings that are not named keep what hd already holds.
    if (setup_arg("nosync", &has, &v)) hd->no_sync = u8(v);
    if (setup_arg("nodma", &has, &v)) hd->no_dma = has ? u8(v) : 1;
    if (setup_arg("period", &has, &v)) hd->default_sx_per = wd33c93_sx_period(wd33c93_round_period(int(v)));
    if (setup_arg("disconnect", &has, &v)) hd->disconnect = v > 2 ? WD_DIS_ADAPTIVE : u8(v);
    if (setup_arg("level2", &has, &v)) hd->level2 = u8(v);
    if (setup_arg("debug", &has, &v)) hd->args = u8(v & DB_MASK);
    if (setup_arg("clock", &has, &v)) {
        if (v >= 8 && v <= 10) hd->clock_freq = WD_CLOCK_8_10;
        else if (v >= 12 && v <= 15) hd->clock_freq = WD_CLOCK_12_15;
        else if (v >= 16 && v <= 20) hd->clock_freq = WD_CLOCK_16_20;
        else hd->clock_freq = WD_CLOCK_8_10;
    }
    if (setup_arg("proc", &has, &v)) hd->proc = u8(v);
    // Counted only after the lookups, since setup_arg compares against this number; any sooner and
    // the host would read the following group.
    hosts_set_up++;
}
BOOT_OPTION(29, "wd33c93", wd33c93_option);

void wd33c93_print_setup_args() {
    printk("           setup_args=");
    for (char* a : setup_args) printk("%s,", a ? a : "");
    printk("\n");
}

namespace {

// Appends to the /proc text without running past the caller's buffer.
struct proc_text {
    char* buf;
    int size, len = 0;
    __printf(2, 3) void add(const char* fmt, ...) {
        if (len >= size - 1) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, size_t(size - len), fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would have had, not what it stored. With size
        // 4096, len 4090 and n 20, the sum 4110 is brought down to 4095, so len stays inside the
        // buffer.
        len = n < 0 ? len : len + n < size - 1 ? len + n : size - 1;
    }
};

void list_commands(proc_text& t, Scsi_Cmnd* c) {
    for (; c; c = static_cast<Scsi_Cmnd*>(c->host_private))
        t.add(" %ld-%d:%d(%02x)", long(c->pid), int(c->target), int(c->lun), c->cmnd[0]);
}

} // namespace

extern "C" int wd33c93_proc_info(char* buffer, char** start, long offset, int length, int host_no, int write) {
    scsi_host* host = wd33c93_instance_list;
    while (host && host->host_no != host_no) host = wd33c93_data(host)->next;
    if (!host) {
        printk("*** Hmm... Can't find host #%d!\n", host_no);
        return -3;
    }
    WD33C93_hostdata* hd = wd33c93_data(host);
    if (write) {
        char text[64];
        // Keeps at most 63 bytes and leaves room for the null added below. A negative length
        // becomes an empty text, which matches no key.
        int n = length < int(sizeof text) - 1 ? length : int(sizeof text) - 1;
        if (n < 0) n = 0;
        memcpy(text, buffer, size_t(n));
        text[n] = 0;
        unsigned long v;
        if (parse_number(text, "debug:", &v)) hd->args = u8(v & DB_MASK);
        else if (parse_number(text, "disconnect:", &v)) hd->disconnect = v > 2 ? WD_DIS_ADAPTIVE : u8(v);
        else if (parse_number(text, "period:", &v)) hd->default_sx_per = wd33c93_sx_period(wd33c93_round_period(int(v)));
        else if (parse_number(text, "resync:", &v)) {
            // One bit per entry: "resync:5" resets entries 0 and 2, and bits above 6 have no
            // effect.
            for (int x = 0; x < 7; x++)
                if (v & (1u << x)) hd->sync_stat[x] = WD_SS_UNSET;
        } else if (parse_number(text, "proc:", &v)) hd->proc = u8(v);
        else if (parse_number(text, "nodma:", &v)) hd->no_dma = u8(v);
        else if (parse_number(text, "level2:", &v)) hd->level2 = u8(v);
        return length;
    }
    if (start) *start = buffer;
    if (offset < 0 || length <= 0) return 0;
    // The whole text is made at each read, and the reader's slice of it handed out.
    static char whole[4096];
    proc_text t{whole, int(sizeof whole)};
    // Held until the return, so it covers the walk along the queues as well as the copy out of the
    // static buffer, which reads of all hosts share.
    irq_save_guard g;
    if (hd->proc & 0x01) t.add("\nVersion %s - %s. Compiled %s %s", WD33C93_VERSION, WD33C93_DATE, __DATE__, __TIME__);
    if (hd->proc & 0x02) {
        t.add("\nclock_freq=%02x no_sync=%02x no_dma=%d", hd->clock_freq, hd->no_sync, hd->no_dma);
        t.add("\nsync_xfer[] =       ");
        for (int x = 0; x < 7; x++) t.add("\t%02x", hd->sync_xfer[x]);
        t.add("\nsync_stat[] =       ");
        for (int x = 0; x < 7; x++) t.add("\t%02x", hd->sync_stat[x]);
    }
    if (hd->proc & 0x04) {
        t.add("\ncommands issued:    ");
        for (int x = 0; x < 7; x++) t.add("\t%ld", long(hd->cmd_cnt[x]));
        t.add("\ndisconnects allowed:");
        for (int x = 0; x < 7; x++) t.add("\t%ld", long(hd->disc_allowed_cnt[x]));
        t.add("\ndisconnects done:   ");
        for (int x = 0; x < 7; x++) t.add("\t%ld", long(hd->disc_done_cnt[x]));
        t.add("\ninterrupts: %ld, DATA_PHASE ints: %ld DMA, %ld PIO", long(hd->int_cnt), long(hd->dma_cnt),
              long(hd->pio_cnt));
    }
    if (hd->proc & 0x08) {
        t.add("\nconnected:     ");
        if (Scsi_Cmnd* c = hd->connected)
            t.add(" %ld-%d:%d(%02x)", long(c->pid), int(c->target), int(c->lun), c->cmnd[0]);
    }
    if (hd->proc & 0x10) {
        t.add("\ninput_Q:       ");
        list_commands(t, hd->input_Q);
    }
    if (hd->proc & 0x20) {
        t.add("\ndisconnected_Q:");
        list_commands(t, hd->disconnected_Q);
    }
    t.add("\n");
    if (offset >= t.len) return 0;
    // With a text of 300 bytes, offset 256 and length 128, this hands out the last 44; a read at
    // offset 300 gets 0 from the test above.
    int n = t.len - int(offset) < length ? t.len - int(offset) : length;
    memcpy(buffer, whole + offset, size_t(n));
    return n;
}
