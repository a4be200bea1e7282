// The resource trees on private roots: insertion and its conflicts, release, nesting of
// region claims under bus ranges, and allocation of free ranges.
#include "tests/mem/ktest/mem_log.h"
#include <tavek/errno.h>
#include <tavek/ioport.h>
#include <tavek/ktest.h>
#include <tavek/string.h>

static resource make(const char* name, u32 start, u32 end, u32 flags = 0) {
    return {name, start, end, flags, nullptr, nullptr, nullptr};
}

static int child_count(const resource* parent) {
    int n = 0;
    for (const resource* r = parent->child; r; r = r->sibling) n++;
    return n;
}

KTEST(resource, request_refuses_overlap_outside_and_empty) {
    resource root = make("root", 0, 0xffff, RESOURCE_IO);
    resource first = make("first", 0x100, 0x1ff);
    KT_EXPECT_EQ(request_resource(&root, &first), 0);
    KT_EXPECT(first.parent == &root);

    struct {
        u32 start, end;
        int want;
    } cases[] = {
        {0x100, 0x1ff, -EBUSY},     // the same range again
        {0x50, 0x100, -EBUSY},      // overlaps its first address
        {0x1ff, 0x200, -EBUSY},     // overlaps its last address
        {0x180, 0x190, -EBUSY},     // inside it
        {0x0, 0xffff, -EBUSY},      // around it
        {0x300, 0x2ff, -EBUSY},     // end before start
        {0xff00, 0x10000, -EBUSY},  // past the root's end
        {0x200, 0x2ff, 0},          // just above
        {0x0, 0xff, 0},             // just below
        {0xff00, 0xffff, 0},        // up to the root's end
    };
    resource recs[ARRAY_SIZE(cases)];
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        recs[i] = make("case", cases[i].start, cases[i].end);
        int got = request_resource(&root, &recs[i]);
        if (got != cases[i].want)
            ktest_fail(kt, __FILE__, __LINE__, "request case", got, cases[i].want);
    }
    // children in address order, without the refused ones
    u32 starts[] = {0x0, 0x100, 0x200, 0xff00};
    const resource* r = root.child;
    for (u32 s : starts) {
        KT_EXPECT(r != nullptr);
        if (!r) break;
        KT_EXPECT_EQ(r->start, s);
        KT_EXPECT(r->parent == &root);
        r = r->sibling;
    }
    KT_EXPECT(r == nullptr);
}

KTEST(resource, release_and_check) {
    resource root = make("root", 0, 0xfff);
    resource a = make("a", 0x100, 0x1ff), b = make("b", 0x200, 0x2ff),
             stray = make("stray", 0x10, 0x1f);
    KT_EXPECT_EQ(request_resource(&root, &a), 0);
    KT_EXPECT_EQ(request_resource(&root, &b), 0);

    KT_EXPECT_EQ(check_resource(&root, 0x300, 0x100), 0);
    KT_EXPECT_EQ(check_resource(&root, 0x1f0, 0x20), -EBUSY);
    KT_EXPECT_EQ(check_resource(&root, 0xf00, 0x101), -EBUSY);  // one past the root
    KT_EXPECT_EQ(child_count(&root), 2);                        // the probe never stays

    KT_EXPECT_EQ(release_resource(&a), 0);
    KT_EXPECT(a.parent == nullptr);
    KT_EXPECT(root.child == &b);
    KT_EXPECT_EQ(release_resource(&a), -EINVAL);  // no longer in a tree
    stray.parent = &root;                         // claims a parent that does not list it
    KT_EXPECT_EQ(release_resource(&stray), -EINVAL);
    KT_EXPECT_EQ(request_resource(&root, &a), 0);  // the range is free again
    KT_EXPECT(root.child == &a && a.sibling == &b);
}

KTEST(resource, regions_nest_under_bus_ranges) {
    resource root = make("root", 0, 0xffff);
    resource board = make("board", 0x1000, 0x1fff);
    KT_EXPECT_EQ(request_resource(&root, &board), 0);

    resource* claim = __request_region(&root, 0x1100, 0x10, "card");
    KT_EXPECT(claim != nullptr);
    if (!claim) return;
    KT_EXPECT(claim->parent == &board);
    KT_EXPECT_EQ(claim->start, 0x1100);
    KT_EXPECT_EQ(claim->end, 0x110f);
    KT_EXPECT_EQ(claim->flags, RESOURCE_BUSY);
    KT_EXPECT_STREQ(claim->name, "card");

    // a busy claim ends the nesting; a range across the board's edge fits nowhere
    KT_EXPECT(__request_region(&root, 0x1100, 0x10, "again") == nullptr);
    KT_EXPECT(__request_region(&root, 0x1108, 0x4, "inside") == nullptr);
    KT_EXPECT(__request_region(&root, 0xff0, 0x20, "edge") == nullptr);
    KT_EXPECT_EQ(__check_region(&root, 0x1100, 1), -EBUSY);
    KT_EXPECT_EQ(__check_region(&root, 0x1200, 0x100), 0);
    KT_EXPECT_EQ(child_count(&board), 1);  // the check left nothing behind

    resource* plain = __request_region(&root, 0x3000, 0x100, "plain");
    KT_EXPECT(plain && plain->parent == &root);

    // the same range twice, with either call
    resource twice = make("twice", 0x100, 0x1ff), again = make("again", 0x100, 0x1ff);
    KT_EXPECT_EQ(request_resource(&root, &twice), 0);
    KT_EXPECT_EQ(request_resource(&root, &again), -EBUSY);
    release_resource(&twice);
    resource* region = __request_region(&root, 0x100, 0x100, "region");
    KT_EXPECT(region && region->parent == &root);
    KT_EXPECT(__request_region(&root, 0x100, 0x100, "region") == nullptr);
    __release_region(&root, 0x100, 0x100);

    // releases: a part of a claim is refused with the message, the exact range frees it
    char buf[160];
    u32 mark = log_mark();
    __release_region(&root, 0x1100, 0x8);
    KT_EXPECT_STREQ(log_text_since(mark, buf, sizeof buf),
                    "Trying to free nonexistent resource <00001100-00001107>\n");
    KT_EXPECT(board.child == claim);
    mark = log_mark();
    __release_region(&root, 0x1100, 0x10);
    __release_region(&root, 0x3000, 0x100);
    KT_EXPECT_STREQ(log_text_since(mark, buf, sizeof buf), "");
    KT_EXPECT(board.child == nullptr);
    KT_EXPECT(root.child == &board && board.sibling == nullptr);
    mark = log_mark();
    __release_region(&root, 0x5000, 0x10);
    KT_EXPECT_STREQ(log_text_since(mark, buf, sizeof buf),
                    "Trying to free nonexistent resource <00005000-0000500f>\n");
}

struct align_probe {
    int calls;
    u32 size, align;
};

// Moves every candidate 0x10 up, as a bus with a reserved window start might.
static void shift_candidate(void* data, resource* candidate, u32 size, u32 align) {
    align_probe* p = static_cast<align_probe*>(data);
    p->calls++;
    p->size = size;
    p->align = align;
    candidate->start += 0x10;
}

// A gap of one unit was never handed out, even for a request of one unit.
KTEST(resource, allocate_fills_a_one_unit_gap) {
    struct {
        u32 gap;  // the one free unit between two children
        u32 min, max;
    } cases[] = {{0x100, 0, 0xffffffff}, {0x100, 0x100, 0x100}, {0, 0, 0xffffffff}, {0xfff, 0, 0xfff}};
    for (auto& c : cases) {
        resource root = make("root", 0, 0xfff);
        // At either end of the space only one neighbour is needed.
        resource below = make("below", 0, c.gap - 1), above = make("above", c.gap + 1, 0xfff);
        if (c.gap > 0) KT_EXPECT_EQ(request_resource(&root, &below), 0);
        if (c.gap < 0xfff) KT_EXPECT_EQ(request_resource(&root, &above), 0);
        resource one = make("one", 0, 0);
        KT_EXPECT_EQ(allocate_resource(&root, &one, 1, c.min, c.max, 1, nullptr, nullptr), 0);
        KT_EXPECT_EQ(one.start, c.gap);
        KT_EXPECT_EQ(one.end, c.gap);
        resource two = make("two", 0, 0);
        KT_EXPECT_EQ(allocate_resource(&root, &two, 1, 0, 0xffffffff, 1, nullptr, nullptr), -EBUSY);
    }
}

KTEST(resource, allocate_finds_gaps) {
    resource root = make("root", 0, 0xfff);
    resource low = make("low", 0, 0xff), high = make("high", 0x200, 0xfff);
    request_resource(&root, &low);
    request_resource(&root, &high);
    resource got = make("got", 0, 0);
    KT_EXPECT_EQ(allocate_resource(&root, &got, 0x100, 0, 0xffffffff, 1, nullptr, nullptr), 0);
    KT_EXPECT_EQ(got.start, 0x100);
    KT_EXPECT_EQ(got.end, 0x1ff);
    KT_EXPECT(got.parent == &root && low.sibling == &got && got.sibling == &high);
    resource none = make("none", 0, 0);
    KT_EXPECT_EQ(allocate_resource(&root, &none, 1, 0, 0xffffffff, 1, nullptr, nullptr), -EBUSY);
    KT_EXPECT(none.parent == nullptr);

    struct {
        u32 size, min, max, align;
        int want;
        u32 start;
    } cases[] = {
        {0x100, 0, 0xffffffff, 0x1000, 0, 0x1000},     // rounded up past the small child
        {0x100, 0x5010, 0xffffffff, 0x10, 0, 0x5010},  // raised to the minimum
        {0x100, 0x5011, 0xffffffff, 0x10, 0, 0x5020},  // raised, then rounded
        {0x1000, 0, 0x1fff, 0x1000, 0, 0x1000},        // exactly fits below the maximum
        {0x1000, 0, 0x1ffe, 0x1000, -EBUSY, 0},        // one short
        {0x8000, 0x8001, 0xffffffff, 1, -EBUSY, 0},    // past the parent's end
        {0, 0, 0xffffffff, 1, -EBUSY, 0},              // nothing to allocate
    };
    for (auto& c : cases) {
        resource parent = make("parent", 0, 0xffff);
        resource small = make("small", 0, 0x10);
        request_resource(&parent, &small);
        resource r = make("r", 0, 0);
        int res = allocate_resource(&parent, &r, c.size, c.min, c.max, c.align, nullptr, nullptr);
        if (res != c.want) ktest_fail(kt, __FILE__, __LINE__, "allocate case", res, c.want);
        if (!res && (r.start != c.start || r.end != c.start + c.size - 1))
            ktest_fail(kt, __FILE__, __LINE__, "allocated start", r.start, c.start);
    }

    // the whole 32-bit space: no candidate wraps round past the top to address 0
    resource space = make("space", 0, 0xffffffff);
    resource top = make("top", 0xfffff000, 0xffffffff);
    request_resource(&space, &top);
    resource r1 = make("r1", 0, 0), r2 = make("r2", 0, 0);
    KT_EXPECT_EQ(allocate_resource(&space, &r1, 0x100, 0xffffff00, 0xffffffff, 1, nullptr, nullptr),
                 -EBUSY);
    KT_EXPECT_EQ(child_count(&space), 1);
    resource whole = make("whole", 0, 0xffffffff), big = make("big", 0, 0);
    // rounding the start up past the top must not land on 0
    KT_EXPECT_EQ(
        allocate_resource(&whole, &r2, 0x100, 0xfffff001, 0xffffffff, 0x1000, nullptr, nullptr),
        -EBUSY);
    KT_EXPECT(whole.child == nullptr);
    KT_EXPECT_EQ(
        allocate_resource(&whole, &big, 0x80000000, 0, 0xffffffff, 0x1000, nullptr, nullptr), 0);
    KT_EXPECT_EQ(big.start, 0);
    KT_EXPECT_EQ(big.end, 0x7fffffff);

    // the alignment routine sees the size and alignment and may move the candidate
    resource p = make("p", 0, 0xffff), moved = make("moved", 0, 0);
    align_probe probe = {};
    KT_EXPECT_EQ(allocate_resource(&p, &moved, 0x40, 0, 0xffffffff, 0x100, shift_candidate, &probe),
                 0);
    KT_EXPECT_EQ(probe.calls, 1);
    KT_EXPECT_EQ(probe.size, 0x40);
    KT_EXPECT_EQ(probe.align, 0x100);
    KT_EXPECT_EQ(moved.start, 0x10);
    KT_EXPECT_EQ(moved.end, 0x4f);
}
