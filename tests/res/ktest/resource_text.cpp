// The /proc/ioports and /proc/iomem text: depth-first lines, two more blanks per level down to
// eight, and never a cut line.
#include <tavek/ioport.h>
#include <tavek/ktest.h>
#include <tavek/string.h>

// Builds small private trees, has resource_list_text write them out and compares the text and its
// length with the expected ones. The records start without links and request_resource puts them
// into the tree, so they must live as long as their root is listed; here all are locals of one
// test. The tests end the text themselves at the returned length before comparing strings.
static resource make(const char* name, u32 start, u32 end) {
    return {name, start, end, 0, nullptr, nullptr, nullptr};
}

KTEST(resource, text_nests_to_eight_blanks) {
    resource root = make("root", 0, 0xffffffff);
    resource level[6];
    const char* names[] = {"one", "two", "three", "four", "five", "six"};
    resource* parent = &root;
    for (int i = 0; i < 6; i++) {
        // Each record starts where its parent does and ends 0x100 earlier, so it fits inside and
        // goes one level deeper. Six levels are needed to see the indent stop: "five" and "six"
        // both get eight blanks.
        level[i] = make(names[i], 0x1000, 0x1fff - u32(i) * 0x100);
        KT_EXPECT_EQ(request_resource(parent, &level[i]), 0);
        parent = &level[i];
    }
    resource unnamed = make(nullptr, 0xfe000000, 0xfeffffff);
    resource first = make("first", 0, 0xff);
    request_resource(&root, &unnamed);
    // Requested last but listed first, as the order is by address.
    request_resource(&root, &first);

    char buf[1024];
    int len = resource_list_text(&root, buf, sizeof buf);
    const char* want =
        "00000000-000000ff : first\n"
        "00001000-00001fff : one\n"
        "  00001000-00001eff : two\n"
        "    00001000-00001dff : three\n"
        "      00001000-00001cff : four\n"
        "        00001000-00001bff : five\n"
        "        00001000-00001aff : six\n"
        "fe000000-feffffff : <BAD>\n";
    KT_EXPECT_EQ(len, strlen(want));
    buf[len] = 0;
    KT_EXPECT_STREQ(buf, want);
}

KTEST(resource, text_of_small_roots_has_four_digits) {
    resource root = make("ports", 0, 0xffff);
    resource a = make("dma1", 0, 0x1f), b = make("serial", 0x3f8, 0x3ff),
             c = make("uart", 0x3f8, 0x3f8);
    request_resource(&root, &a);
    request_resource(&root, &b);
    request_resource(&b, &c);
    char buf[256];
    int len = resource_list_text(&root, buf, sizeof buf);
    buf[len] = 0;
    KT_EXPECT_STREQ(buf, "0000-001f : dma1\n03f8-03ff : serial\n  03f8-03f8 : uart\n");
}

KTEST(resource, text_stops_before_the_buffer_end) {
    resource root = make("root", 0, 0xffffffff);
    resource a = make("a", 0x100, 0x1ff), b = make("b", 0x200, 0x2ff);
    request_resource(&root, &a);
    request_resource(&root, &b);
    char buf[256];

    // under 80 bytes left before a line: no more lines
    struct {
        // A line here is 22 characters. Size 101 leaves 79 after the first line, one too few for
        // the second; size 102 leaves 80 and gives 44.
        int size, want;
    } cases[] = {{79, 0}, {80, 22}, {101, 22}, {102, 44}};
    for (auto& c : cases) {
        int len = resource_list_text(&root, buf, c.size);
        if (len != c.want) ktest_fail(kt, __FILE__, __LINE__, "length for size", len, c.want);
    }

    // a name longer than the room that is left: the line is left out and nothing is written
    // past the buffer's end
    char long_name[200];
    memset(long_name, 'x', sizeof long_name - 1);
    long_name[sizeof long_name - 1] = 0;
    b.name = long_name;
    memset(buf, '#', sizeof buf);
    int len = resource_list_text(&root, buf, 150);
    KT_EXPECT_EQ(len, 22);
    KT_EXPECT(memcmp(buf, "00000100-000001ff : a\n", 22) == 0);
    bool untouched = true;
    for (unsigned i = 150; i < sizeof buf; i++) untouched &= buf[i] == '#';
    KT_EXPECT(untouched);
}
