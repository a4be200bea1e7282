/* What bench/chipvoice measures: BENCH_N tenths of a second of a 440 Hz tone made here,
   written to the sound core's device after loading tonebus and chipvoice, and drained.
   BENCH_OP=ulaw8k (8 kHz mono u-law), s8stereo22k (22 kHz 8-bit stereo) or s16stereo22k
   (22 kHz 16-bit stereo, played as 14 bits). Prints "bench: repeats N" last. */
#include "module_guest.h"
#include <stdint.h>

static uint8_t data[1 << 20];

/* One period of the tone's sine, 0..1 of full scale, at the phase. */
static int sine16(unsigned phase) {
    /* A parabola pair: close enough to a sine for a load to measure. */
    int x = (int)(phase & 0xffff) - 32768;                /* -32768..32767 over one period */
    int y = (int)(((long long)x * (32768 - (x < 0 ? -x : x))) >> 14);
    return y > 32767 ? 32767 : y < -32768 ? -32768 : -y;
}

static uint8_t ulaw_of(int v) {
    int sign = v < 0 ? 0x80 : 0;
    if (v < 0) v = -v;
    if (v > 32635) v = 32635;
    v += 0x84;
    int exponent = 7;
    for (int mask = 0x4000; !(v & mask) && exponent > 0; mask >>= 1) exponent--;
    int mantissa = (v >> (exponent + 3)) & 0x0f;
    return (uint8_t)~(sign | exponent << 4 | mantissa);
}

int main(void) {
    const char* op = getenv("BENCH_OP");
    const char* n_text = getenv("BENCH_N");
    if (!op || !n_text) return 1;
    int n = atoi(n_text);
    int rate = strcmp(op, "ulaw8k") ? 22050 : 8000;
    int stereo = strcmp(op, "ulaw8k") != 0;
    int format = !strcmp(op, "ulaw8k") ? 0x01 : !strcmp(op, "s8stereo22k") ? 0x40 : 0x20;
    int bytes = format == 0x20 ? 2 : 1;
    /* Whole pairs of frames: the translators take nothing less. */
    long frames = ((long)rate * n / 10) & ~3L;
    long size = frames * bytes * (stereo + 1);
    if (size > (long)sizeof data) {
        printf("bench: only %ld bytes fit\n", (long)sizeof data);
        return 1;
    }
    unsigned step = (unsigned)(440ull * 65536 / (unsigned)rate), phase = 0;
    uint8_t* p = data;
    for (long i = 0; i < frames; i++, phase += step) {
        int v = sine16(phase) / 2;
        for (int c = 0; c <= stereo; c++) {
            if (format == 0x01) *p++ = ulaw_of(v);
            else if (format == 0x40) *p++ = (uint8_t)(v >> 8);
            else { *p++ = (uint8_t)(v >> 8); *p++ = (uint8_t)v; }
        }
    }
    if (insmod("/lib/modules/tonebus.o", NULL) || insmod("/lib/modules/chipvoice.o", NULL)) return 1;
    int fd = open("/dev/dsp", O_WRONLY);
    int v = format;
    if (fd < 0 || ioctl(fd, 0xc0045005, &v) < 0) return 1;
    v = stereo;
    if (ioctl(fd, 0xc0045003, &v) < 0) return 1;
    v = rate;
    if (ioctl(fd, 0xc0045002, &v) < 0) return 1;
    long done = 0;
    while (done < size) {
        long w = write(fd, data + done, (size_t)(size - done < 4096 ? size - done : 4096));
        if (w <= 0) break;
        done += w;
    }
    if (ioctl(fd, 0x20005001, 0) < 0 || done != size) printf("bench: only %ld of %ld bytes played\n", done, size);
    close(fd);
    printf("bench: repeats %d\n", n);
    return 0;
}
