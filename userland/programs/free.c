/* free: the memory and swap totals of /proc/meminfo, in kilobytes. */
#include <procfile.h>
#include <stdio.h>

/* Reads the text into one buffer, picks the amounts out by label and derives the used columns by
   subtraction. */
int main(void) {
    static char text[4096];
    if (proc_read_file("/proc/meminfo", text, sizeof text) <= 0) {
        fprintf(stderr, "free: /proc/meminfo: cannot read (is /proc mounted?)\n");
        return 1;
    }
    long total = proc_field(text, "MemTotal:"), mfree = proc_field(text, "MemFree:");
    long shared = proc_field(text, "MemShared:"), buffers = proc_field(text, "Buffers:");
    long cached = proc_field(text, "Cached:");
    long swap_total = proc_field(text, "SwapTotal:"), swap_free = proc_field(text, "SwapFree:");
    /* These four must be present, because the used figures are differences between them. */
    if (total < 0 || mfree < 0 || swap_total < 0 || swap_free < 0) {
        fprintf(stderr, "free: /proc/meminfo: unexpected text\n");
        return 1;
    }
    printf("             total       used       free     shared    buffers     cached\n");
    printf("Mem:  %11ld %10ld %10ld %10ld %10ld %10ld\n", total, total - mfree, mfree, shared,
           buffers, cached);
    /* Counts buffers and cache as free: total 1000, free 200, buffers 100 and cached 300 give 400
       used and 600 free. */
    printf("-/+ buffers/cache: %10ld %10ld\n", total - mfree - buffers - cached,
           mfree + buffers + cached);
    printf("Swap: %11ld %10ld %10ld\n", swap_total, swap_total - swap_free, swap_free);
    return 0;
}
