// Images made by the host's gzip: every kind of block, output across many windows, reads of
// any size, and the damage an image may come with.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include "tests/gzip/ktest/gzip_fixture.h"

namespace {

// A fixture's bytes in a buffer of our own, to damage.
struct image_copy {
    u8* data;
    u32 len;

    explicit image_copy(const gzip_fixture* f) : data(nullptr), len(0) {
        if (!f) return;
        data = static_cast<u8*>(kmalloc(f->len, gfp_kernel));
        if (data) {
            memcpy(data, f->data, f->len);
            len = f->len;
        }
    }
    ~image_copy() { kfree(data); }
};

}

// Stored blocks (random data), the fixed code (a short text), dynamic codes at both ends of
// gzip's effort, a member that mixes stored and dynamic blocks, long runs (distance 1), an
// empty image and one with its file name; each read in whole buffers, odd pieces and single
// bytes, so that refills fall everywhere in the stream.
KTEST(gzip, host_images_decode) {
    constexpr u32 chunks[] = {4096, 509, 1};
    KT_EXPECT(gzip_fixture_count >= 9);
    for (unsigned i = 0; i < gzip_fixture_count; ++i) {
        const gzip_fixture& f = gzip_fixture_list[i];
        for (u32 chunk : chunks) {
            gzip_request req;
            req.image = f.data;
            req.len = f.len;
            req.chunk = chunk;
            req.fixture = &f;
            gzip_run run = gzip_decode(req);
            if (run.result != 0 || run.mismatch_at != GZIP_NO_MISMATCH || run.output != f.size)
                printk("gzip: image %s, reads of %u: %s\n", f.name, chunk, run.log);
            KT_EXPECT_EQ(run.result, 0);
            KT_EXPECT_EQ(run.mismatch_at, GZIP_NO_MISMATCH);
            KT_EXPECT_EQ(run.output, f.size);
            KT_EXPECT_EQ(run.tables_left, 0);
            KT_EXPECT_STREQ(run.log, "");
        }
    }
}

// The window goes out whenever it fills, and only then; the last flush writes what is left.
KTEST(gzip, window_flushes) {
    struct {
        const char* name;
        u32 writes;
        u32 largest;
    } cases[] = {
        {"one-window", 1, 32768},  // one full window, and nothing left for the end
        {"empty", 0, 0},
        {"short-fixed", 1, 60},
        {"text-fast", 4, 32768},  // 120000 bytes: three windows and 21696 bytes
    };
    for (auto& c : cases) {
        const gzip_fixture* f = gzip_fixture_find(c.name);
        KT_EXPECT(f);
        if (!f) continue;
        gzip_request req;
        req.image = f->data;
        req.len = f->len;
        req.fixture = f;
        gzip_run run = gzip_decode(req);
        KT_EXPECT_EQ(run.result, 0);
        KT_EXPECT_EQ(run.writes, c.writes);
        KT_EXPECT_EQ(run.largest_write, c.largest);
    }
}

// Damage in the header, the trailer or the length of an image: each gives its own report, and
// none leaves table memory behind.
KTEST(gzip, damaged_images) {
    enum : u32 { FROM_END = 0x80000000 };
    struct {
        const char* fixture;
        u32 offset;  // FROM_END | n: n bytes before the end
        u8 value;
        bool xor_it;
        u32 cut;     // keep this many bytes; 0: all; FROM_END | n: drop the last n
        int result;  // 0: decodes
        const char* message;
    } cases[] = {
        {"short-fixed", 1, 0x9e, false, 0, 0, nullptr},
        {"short-fixed", 0, 0x1e, false, 0, -1, "<3>bad gzip magic numbers"},
        {"short-fixed", 1, 0x8c, false, 0, -1, "<3>bad gzip magic numbers"},
        {"short-fixed", 2, 7, false, 0, -1, "<3>internal error, invalid method"},
        {"short-fixed", 3, 0x20, false, 0, -1, "<3>Input is encrypted\n"},
        {"short-fixed", 3, 0x02, false, 0, -1, "<3>Multi part input\n"},
        {"short-fixed", 3, 0x22, false, 0, -1, "<3>Input is encrypted\n"},
        {"short-fixed", 3, 0x40, false, 0, -1, "<3>Input has invalid flags\n"},
        {"short-fixed", 3, 0x80, false, 0, -1, "<3>Input has invalid flags\n"},
        {"text-fast", FROM_END | 8, 0x01, true, 0, -1, "<3>crc error"},
        {"text-fast", FROM_END | 1, 0x01, true, 0, -1, "<3>length error"},
        {"random-stored", FROM_END | 4, 0x01, true, 0, -1, "<3>length error"},
        // Cut off: in the fixed header, in a stored block, in a dynamic block, in the trailer.
        {"short-fixed", 0, 0, false, 6, -1, "<3>invalid compressed format (err=1)"},
        {"random-stored", 0, 0, false, 50000, -1, "<3>invalid compressed format (err=1)"},
        {"text-best", 0, 0, false, 30000, -1, "<3>invalid compressed format (err=1)"},
        {"text-fast", 0, 0, false, FROM_END | 4, -1, "<3>length error"},
        {"mixed", 0, 0, false, FROM_END | 8, -1, "<3>crc error"},
    };
    for (auto& c : cases) {
        image_copy image(gzip_fixture_find(c.fixture));
        KT_EXPECT(image.data);
        if (!image.data) continue;
        if (c.value) {
            u32 at = (c.offset & FROM_END) ? image.len - (c.offset & ~FROM_END) : c.offset;
            image.data[at] = c.xor_it ? u8(image.data[at] ^ c.value) : c.value;
        }
        u32 len = image.len;
        if (c.cut & FROM_END) len -= c.cut & ~FROM_END;
        else if (c.cut) len = c.cut;

        gzip_request req;
        req.image = image.data;
        req.len = len;
        req.chunk = 1000;
        req.fixture = gzip_fixture_find(c.fixture);
        gzip_run run = gzip_decode(req);
        KT_EXPECT_EQ(run.result, c.result);
        KT_EXPECT_EQ(run.tables_left, 0);
        if (c.message) {
            KT_EXPECT_STREQ(run.log, c.message);
        } else {
            KT_EXPECT_EQ(run.mismatch_at, GZIP_NO_MISMATCH);
        }
    }
}

// A RAM disk too small for the image must not pass for a loaded one.
KTEST(gzip, short_write_fails_the_load) {
    const gzip_fixture* f = gzip_fixture_find("text-fast");
    KT_EXPECT(f);
    if (!f) return;
    const u32 limits[] = {1000, 32768 * 3, f->size - 1};
    for (u32 limit : limits) {
        gzip_request req;
        req.image = f->data;
        req.len = f->len;
        req.fixture = f;
        req.write_limit = limit;
        gzip_run run = gzip_decode(req);
        KT_EXPECT(run.result != 0);
        KT_EXPECT_EQ(run.output, limit);
        KT_EXPECT(run.logged("<3>write error\n"));
        KT_EXPECT_EQ(run.tables_left, 0);
    }
}
