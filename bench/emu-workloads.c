/* Guest workloads for bench/emu-workloads, one program per workload (built with -DWORK=n):
 * each computes, prints a checksum line and exits, so that two runs of it on different
 * emulators can be compared by their output. Freestanding: no C library, two system calls. */
typedef unsigned int u32;
typedef unsigned char u8;

static long sys3(long n, long a, long b, long c) {
    register long r0 __asm__("r0") = n, r3 __asm__("r3") = a, r4 __asm__("r4") = b, r5 __asm__("r5") = c;
    __asm__ volatile("sc" : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5) : : "cr0", "memory");
    return r3;
}

static void put_line(const char* tag, u32 v) {
    char buf[64];
    int n = 0;
    while (*tag) buf[n++] = *tag++;
    buf[n++] = ' ';
    for (int k = 7; k >= 0; --k) buf[n++] = "0123456789abcdef"[(v >> (4 * k)) & 15];
    buf[n++] = '\n';
    sys3(4, 1, (long)buf, n);
}

static u32 seed = 12345;
static u32 rnd(void) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
}

/* ---- 1: integer sort of 2 M words (quicksort, insertion sort below 16) ---- */
#define SORT_N (2u << 20)
static u32 sort_buf[SORT_N];

static void isort(u32* a, long n) {
    for (long i = 1; i < n; ++i) {
        u32 v = a[i];
        long j = i - 1;
        while (j >= 0 && a[j] > v) { a[j + 1] = a[j]; --j; }
        a[j + 1] = v;
    }
}
static void qsort_u32(u32* a, long n) {
    while (n > 16) {
        u32 p = a[n / 2];
        long i = 0, j = n - 1;
        for (;;) {
            while (a[i] < p) ++i;
            while (a[j] > p) --j;
            if (i >= j) break;
            u32 t = a[i]; a[i] = a[j]; a[j] = t;
            ++i; --j;
        }
        /* The smaller side by recursion keeps the stack short. */
        if (j + 1 < n - j - 1) { qsort_u32(a, j + 1); a += j + 1; n -= j + 1; }
        else { qsort_u32(a + j + 1, n - j - 1); n = j + 1; }
    }
    isort(a, n);
}
static void work_sort(void) {
    for (u32 k = 0; k < SORT_N; ++k) sort_buf[k] = rnd();
    qsort_u32(sort_buf, SORT_N);
    u32 sum = 0, bad = 0;
    for (u32 k = 0; k < SORT_N; ++k) {
        sum = sum * 31 + sort_buf[k];
        if (k && sort_buf[k - 1] > sort_buf[k]) ++bad;
    }
    put_line("sort", sum);
    put_line("unsorted", bad);
}

/* ---- 2: a byte-oriented LZ compressor and its decompressor over text-like data ---- */
#define LZ_N (512u << 10)
static u8 lz_in[LZ_N], lz_out[LZ_N + LZ_N / 8 + 16], lz_back[LZ_N];
static u32 lz_head[4096];

/* Tokens: a control byte per 8 items (bit set: match), a literal byte, or a match of
 * 3..258 bytes as distance (2 bytes, 1..65535) and length - 3 (1 byte). */
static u32 lz_compress(const u8* in, u32 n, u8* out) {
    for (u32 k = 0; k < 4096; ++k) lz_head[k] = ~0u;
    u32 i = 0, o = 0;
    while (i < n) {
        u32 ctl_at = o++, ctl = 0;
        for (u32 bit = 0; bit < 8 && i < n; ++bit) {
            u32 best = 0, dist = 0;
            if (i + 3 <= n) {
                u32 h = ((in[i] << 8 ^ in[i + 1] << 4 ^ in[i + 2]) * 2654435761u) >> 20;
                u32 cand = lz_head[h];
                lz_head[h] = i;
                if (cand != ~0u && i - cand < 65536) {
                    u32 len = 0, max = n - i < 258 ? n - i : 258;
                    while (len < max && in[cand + len] == in[i + len]) ++len;
                    if (len >= 3) { best = len; dist = i - cand; }
                }
            }
            if (best) {
                ctl |= 1u << bit;
                out[o++] = (u8)(dist >> 8);
                out[o++] = (u8)dist;
                out[o++] = (u8)(best - 3);
                i += best;
            } else {
                out[o++] = in[i++];
            }
        }
        out[ctl_at] = (u8)ctl;
    }
    return o;
}
static u32 lz_decompress(const u8* in, u32 n, u8* out) {
    u32 i = 0, o = 0;
    while (i < n) {
        u32 ctl = in[i++];
        for (u32 bit = 0; bit < 8 && i < n; ++bit) {
            if (ctl & (1u << bit)) {
                u32 dist = (u32)in[i] << 8 | in[i + 1], len = in[i + 2] + 3u;
                i += 3;
                for (u32 k = 0; k < len; ++k, ++o) out[o] = out[o - dist];
            } else {
                out[o++] = in[i++];
            }
        }
    }
    return o;
}
static void work_lz(void) {
    static const char* words[16] = {"the ", "kernel ", "page ", "of ", "memory ", "and ", "a ", "block ",
                                    "device ", "is ", "mapped ", "to ", "user ", "space\n", "with ", "cache "};
    u32 n = 0;
    while (n < LZ_N) {
        const char* w = words[rnd() & 15];
        while (*w && n < LZ_N) lz_in[n++] = (u8)*w++;
    }
    u32 sum = 0, bad = 0, packed = 0;
    for (u32 round = 0; round < 24; ++round) {
        packed = lz_compress(lz_in, LZ_N, lz_out);
        u32 back = lz_decompress(lz_out, packed, lz_back);
        if (back != LZ_N) ++bad;
        for (u32 k = 0; k < LZ_N; ++k) {
            if (lz_back[k] != lz_in[k]) ++bad;
            sum = sum * 33 + lz_back[k];
        }
        lz_in[round * 1000] ^= 0x20;   /* the next round packs slightly different data */
    }
    put_line("packed", packed);
    put_line("lz", sum);
    put_line("mismatches", bad);
}

/* ---- 3: double precision: a matrix product and escape counts of a complex map ---- */
#define MAT 96
static double ma[MAT][MAT], mb[MAT][MAT], mc[MAT][MAT];
static void work_fp(void) {
    for (u32 i = 0; i < MAT; ++i)
        for (u32 j = 0; j < MAT; ++j) {
            ma[i][j] = (double)(int)(rnd() & 0xffff) / 4096.0 - 8.0;
            mb[i][j] = (double)(int)(rnd() & 0xffff) / 8192.0 - 4.0;
        }
    for (u32 rep = 0; rep < 6; ++rep)
        for (u32 i = 0; i < MAT; ++i)
            for (u32 j = 0; j < MAT; ++j) {
                double s = 0.0;
                for (u32 k = 0; k < MAT; ++k) s += ma[i][k] * mb[k][j];
                mc[i][j] = s / (1.0 + rep);
            }
    double trace = 0.0;
    for (u32 i = 0; i < MAT; ++i) trace += mc[i][i] * (1.0 / 3.0);
    u32 escapes = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) {
            double cr = -2.2 + x * (3.2 / 160), ci = -1.2 + y * (2.4 / 120), zr = 0, zi = 0;
            u32 n = 0;
            while (n < 200 && zr * zr + zi * zi < 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2.0 * zr * zi + ci;
                zr = t;
                ++n;
            }
            escapes += n;
        }
    union { double d; u32 w[2]; } u = {trace};
    put_line("trace-hi", u.w[0]);
    put_line("trace-lo", u.w[1]);
    put_line("escapes", escapes);
}

/* ---- 4 and 5: copies and compares between two buffers 1 MiB apart, or one page further ---- */
#define COPY_BYTES (48u << 10)
static u32 copy_area[(2u << 20) / 4 + COPY_BYTES / 4 + 1024] __attribute__((aligned(4096)));
static void work_copy(u32 gap) {
    u32* a = copy_area;
    u32* b = copy_area + gap / 4;
    const u32 n = COPY_BYTES / 4;
    for (u32 k = 0; k < n; ++k) a[k] = rnd();
    u32 sum = 0, diff = 0;
    for (u32 pass = 0; pass < 1500; ++pass) {
        for (u32 k = 0; k < n; ++k) b[k] = a[k] + pass;           /* copy one way */
        for (u32 k = 0; k < n; ++k) diff += b[k] - a[k] != pass;  /* compare both */
        const u8* pa = (const u8*)a;
        u8* pb = (u8*)b;
        for (u32 k = 0; k < COPY_BYTES; k += 3) pb[k] = pa[k + 1];  /* bytes, odd stride */
        for (u32 k = 0; k < n; k += 7) sum = sum * 7 + b[k] + a[k];
    }
    put_line("copy", sum);
    put_line("differences", diff);
}

/* ---- 6: stores into a page whose code ran once, reused for a counter and a buffer
 * (linked with one writable segment, -N) ---- */
static volatile u32 beside_counter;
__attribute__((aligned(4096), noinline)) static u32 run_once(u32 x) { return x * 3 + 1; }
__attribute__((aligned(4096))) static u32 after_run_once(u32 x) { return x; }
static void work_code_pages(void) {
    u32 sum = run_once(5);
    for (u32 k = 0; k < 20000000; ++k) {
        beside_counter = beside_counter + k;
        sum += k ^ (sum >> 3);
    }
    /* The page run_once lies in ran once; from here on it is data. */
    volatile u32* page = (volatile u32*)(void*)run_once;
    for (u32 pass = 0; pass < 30000; ++pass)
        for (u32 k = 0; k < 1024; k += 2) page[k] = page[k + 1] + pass;
    sum += page[10] + after_run_once(beside_counter);
    put_line("code-pages", sum);
}

/* Words written as code: the data cache pushed out and the instruction cache let go, as a
 * program must before it runs them. */
static void sync_code(u32* at, u32 words) {
    for (u32 k = 0; k < words; k += 8) __asm__ volatile("dcbst 0,%0" : : "r"(at + k) : "memory");
    __asm__ volatile("sync" : : : "memory");
    for (u32 k = 0; k < words; k += 8) __asm__ volatile("icbi 0,%0" : : "r"(at + k) : "memory");
    __asm__ volatile("sync; isync" : : : "memory");
}
typedef u32 (*code_fn)(u32);
#define ADDI_R3(imm) (0x38630000u | ((imm) & 0x7fffu))
#define BLR 0x4e800020u

/* ---- 7: a routine rewritten before every call (new constants each time), as code
 * that patches itself does (linked -N) ---- */
static u32 patched[4096 / 4] __attribute__((aligned(4096)));
static void work_self_modify(void) {
    u32 sum = 0;
    for (u32 pass = 0; pass < 300000; ++pass) {
        for (u32 k = 0; k < 32; ++k) patched[k] = ADDI_R3(pass + k);
        patched[32] = BLR;
        sync_code(patched, 33);
        sum = ((code_fn)(void*)patched)(sum) ^ (sum >> 7);
    }
    put_line("self-modify", sum);
}

/* ---- 8: code made once and run once: 16 MB of straight words, as a program's text is
 * loaded and run through once (linked -N) ---- */
#define ONCE_WORDS (4u << 20)
static u32 once[ONCE_WORDS + 1] __attribute__((aligned(4096)));
static void work_run_once(void) {
    for (u32 k = 0; k < ONCE_WORDS; ++k) once[k] = ADDI_R3(k * 7);
    once[ONCE_WORDS] = BLR;
    sync_code(once, ONCE_WORDS + 1);
    put_line("run-once", ((code_fn)(void*)once)(1));
}

void _start(void) {
#if WORK == 1
    work_sort();
#elif WORK == 2
    work_lz();
#elif WORK == 3
    work_fp();
#elif WORK == 4
    work_copy(1u << 20);
#elif WORK == 5
    work_copy((1u << 20) + 4096);
#elif WORK == 6
    work_code_pages();
#elif WORK == 7
    work_self_modify();
#elif WORK == 8
    work_run_once();
#else
#error "WORK selects a workload"
#endif
    sys3(1, 0, 0, 0);
    for (;;) {}
}
