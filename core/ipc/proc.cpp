// The rule that the three /proc/sysvipc files share: a header, one line per object, and a
// window of the text that starts at the reader's offset.
#include <tavek/ipc.h>
#include <tavek/string.h>

// Room kept free at the end of the page for one more line.
constexpr long proc_page_size = 4096;
constexpr long proc_line_room = 256;

extern "C" int ipc_proc_produce(ipc_id_table* table, const char* header,
                                int (*line)(ipc_perm_record* object, int index, char* out), char* page,
                                char** start, long offset, int count, int* eof) {
    semaphore_guard guard(&table->table_sem);
    long len = long(strlen(header));
    memcpy(page, header, size_t(len));
    long pos = len;    // file position of the end of the text in the page
    long begin = 0;    // file position of the page's first byte
    bool finished = true;
    for (int i = 0; i <= table->max_id; ++i) {
        ipc_perm_record* p = table->entries[i];
        if (!p) continue;
        if (len > proc_page_size - proc_line_room) {
            finished = false;
            break;
        }
        int n = line(p, i, page + len);
        len += n;
        pos = begin + len;
        if (pos < offset) {
            len = 0;
            begin = pos;
        }
        if (pos > offset + count) {
            finished = false;
            break;
        }
    }
    if (finished) *eof = 1;
    *start = page + (offset - begin);
    long result = len - (offset - begin);
    if (result > count) result = count;
    if (result < 0) result = 0;
    return int(result);
}
