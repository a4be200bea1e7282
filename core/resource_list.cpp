// The text of /proc/ioports and /proc/iomem: one line per claim, nested claims indented.
#include <tavek/ioport.h>
#include <tavek/kernel.h>

// Room kept free before each line, so that a line is never cut.
constexpr int LINE_ROOM = 80;

// Writes entry and its siblings with their children; indent is the number of the format's
// leading blanks to skip (8 at the top level). Returns false once the buffer is full.
static bool resource_list_level(const resource* entry, const char* fmt, int indent, char* buf,
                                int size, int* len) {
    if (indent < 0) indent = 0;
    for (; entry; entry = entry->sibling) {
        int room = size - *len;
        if (room < LINE_ROOM) return false;
        const char* name = entry->name ? entry->name : "<BAD>";
        int n = snprintf(buf + *len, room, fmt + indent, (unsigned long)entry->start,
                         (unsigned long)entry->end, name);
        if (n >= room) {
            buf[*len] = 0;  // a name too long for what is left: the line is left out
            return false;
        }
        *len += n;
        if (entry->child && !resource_list_level(entry->child, fmt, indent - 2, buf, size, len))
            return false;
    }
    return true;
}

int resource_list_text(resource* root, char* buf, int size) {
    const char* fmt =
        root->end <= 0xffff ? "        %04lx-%04lx : %s\n" : "        %08lx-%08lx : %s\n";
    int len = 0;
    resource_list_level(root->child, fmt, 8, buf, size, &len);
    return len;
}
