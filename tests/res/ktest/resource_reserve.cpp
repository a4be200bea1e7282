// "reserve=" as the boot test passes it:
// 0x300,32,0x10000000,4096,0x300,8,0x400,8,0x500,8,0x600,8,0x700
// The third pair collides and leaves its record free, the fourth and fifth fill the table, the
// sixth is parsed and dropped, and the start without a count ends the list.
#include <tavek/ioport.h>
#include <tavek/ktest.h>

// Needs the "reserve=" word of its test.
KTEST_OWN_BOOT(resource_reserve);

static const resource* find(const resource& root, u32 start) {
    for (const resource* r = root.child; r; r = r->sibling)
        if (r->start == start) return r;
    return nullptr;
}

KTEST(resource_reserve, pairs_claim_ports_and_memory) {
    struct {
        const resource* root;
        u32 start, end;
    } kept[] = {
        {&ioport_resource, 0x300, 0x31f},
        {&iomem_resource, 0x10000000, 0x10000fff},
        {&ioport_resource, 0x400, 0x407},
        {&ioport_resource, 0x500, 0x507},
    };
    for (auto& k : kept) {
        const resource* r = find(*k.root, k.start);
        KT_EXPECT(r != nullptr);
        if (!r) continue;
        KT_EXPECT_EQ(r->end, k.end);
        KT_EXPECT_EQ(r->flags, RESOURCE_BUSY);
        KT_EXPECT_STREQ(r->name, "reserved");
    }
    KT_EXPECT(find(ioport_resource, 0x600) == nullptr);
    KT_EXPECT(find(ioport_resource, 0x700) == nullptr);
    // drivers now find those ranges taken
    KT_EXPECT(__request_region(&ioport_resource, 0x310, 4, "probe") == nullptr);
    KT_EXPECT(__request_region(&iomem_resource, 0x10000800, 4, "probe") == nullptr);
}
