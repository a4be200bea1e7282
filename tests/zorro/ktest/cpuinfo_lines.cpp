// /proc/cpuinfo: the processor block's lines, the revision rule over a table of version
// values, the sequence's elements, and the drive-identification byte order.
#include <asm/cpuinfo.h>
#include <asm/cputable.h>
#include <tavek/ktest.h>
#include <tavek/string.h>

KTEST(cpuinfo, revision_line) {
    const struct {
        u32 pvr;
        const char* line;
    } cases[] = {
        {0x00084202, "revision\t: 66.2 (pvr 0008 4202)\n"},
        {0x00090204, "revision\t: 2.4 (pvr 0009 0204)\n"},
        {0x80010302, "revision\t: 3.2 (pvr 8001 0302)\n"},
        {0x00390000, "revision\t: 0.0 (pvr 0039 0000)\n"},
        // Version 0x0020 counts its major revision from bit 4, from 1.
        {0x002012a5, "revision\t: 11.5 (pvr 0020 12a5)\n"},
        {0x00200000, "revision\t: 1.0 (pvr 0020 0000)\n"},
        // Version 0x1008 counts from one below its byte, down to -1.
        {0x10080302, "revision\t: 2.2 (pvr 1008 0302)\n"},
        {0x100800ff, "revision\t: -1.255 (pvr 1008 00ff)\n"},
        {0xffffffff, "revision\t: 255.255 (pvr ffff ffff)\n"},
    };
    char line[64];
    for (const auto& c : cases) {
        cpuinfo_revision_line(line, sizeof(line), c.pvr);
        KT_EXPECT_STREQ(line, c.line);
    }
}

KTEST(cpuinfo, cpu_and_bogomips_lines) {
    char line[64];
    cpuinfo_cpu_line(line, sizeof(line), &cpu_specs[8], 0x00084202);
    KT_EXPECT_STREQ(line, "cpu\t\t: 740/750\n");
    cpuinfo_cpu_line(line, sizeof(line), &cpu_specs[24], 0x00390000);
    KT_EXPECT_STREQ(line, "cpu\t\t: unknown (00390000)\n");
    cpuinfo_bogomips_line(line, sizeof(line), 2496512);
    KT_EXPECT_STREQ(line, "bogomips\t: 499.30\n");
    cpuinfo_bogomips_line(line, sizeof(line), 2000050);
    KT_EXPECT_STREQ(line, "bogomips\t: 400.01\n");
}

KTEST(cpuinfo, sequence) {
    long long pos = 0;
    KT_EXPECT_EQ(long(cpuinfo_start(nullptr, &pos)), 1);
    void* e = cpuinfo_next(nullptr, nullptr, &pos);
    KT_EXPECT_EQ(pos, 1);
    KT_EXPECT_EQ(long(e), 2);
    KT_EXPECT(cpuinfo_next(nullptr, e, &pos) == nullptr);
    KT_EXPECT_EQ(pos, 2);
    pos = 2;
    KT_EXPECT(cpuinfo_start(nullptr, &pos) == nullptr);
    pos = -1;
    KT_EXPECT(cpuinfo_start(nullptr, &pos) == nullptr);
}

KTEST(cpuinfo, drive_identification) {
    static u16 id[256];
    u8* b = reinterpret_cast<u8*>(id);
    for (int i = 0; i < 512; i++) b[i] = u8(i * 7 + 1);  // no two bytes of a word alike
    static u16 raw[256];
    memcpy(raw, id, sizeof(raw));
    ppc_generic_ide_fix_driveid(id);
    auto swapped = [](u16 w) { return u16(w << 8 | w >> 8); };
    static const int plain[] = {0, 10, 27, 46, 48, 50, 53, 58, 62, 99, 104, 254};
    static const int byte_pairs[] = {47, 49, 51, 52, 59, 255};
    for (int i : plain) KT_EXPECT_EQ(id[i], swapped(raw[i]));
    for (int i : byte_pairs) KT_EXPECT_EQ(id[i], raw[i]);
    // The capacities read as one value in host order.
    const u8* rb = reinterpret_cast<const u8*>(raw);
    u32 lba = u32(id[60]) << 16 | id[61];
    KT_EXPECT_EQ(lba, u32(rb[120]) | u32(rb[121]) << 8 | u32(rb[122]) << 16 | u32(rb[123]) << 24);
    u64 lba48 = u64(id[100]) << 48 | u64(id[101]) << 32 | u64(id[102]) << 16 | id[103];
    u64 want = 0;
    for (int k = 7; k >= 0; k--) want = want << 8 | rb[200 + k];
    KT_EXPECT(lba48 == want);

    // A model name in reading order after the conversion.
    const char model[] = "UREZD SI";  // "RUZE DIS" as the drive sends it
    memcpy(&id[27], model, 8);
    ppc_generic_ide_fix_driveid(id);
    KT_EXPECT(!memcmp(&id[27], "RUZE DIS", 8));
}
