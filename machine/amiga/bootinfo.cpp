// The generic boot-information records: memory chunks, the initial RAM disk and the command
// line. Everything else goes to the Amiga parser.
#include <amiga/amigahw.h>
#include <amiga/bootinfo.h>
#include <tavek/byteorder.h>
#include <tavek/kernel.h>

// Turns the boot loader's tagged records into globals that the set-up code reads later.
// parse_bootinfo steps from record to record by their sizes until BI_LAST, handing memory chunks
// and the command line to helpers and tags it does not know to amiga_parse_bootinfo. The memory
// table fills from index 0, and its count bounds the later loops.
mem_info memory[NUM_MEMINFO];
int memory_chunk_count;
int m68k_realnum_memory;
char cmd_line[CL_SIZE];
u32 bootinfo_ramdisk_addr;
u32 bootinfo_ramdisk_size;

static void add_memory_chunk(const u32* data) {
    // The table is fixed, so chunks past NUM_MEMINFO are dropped with a message; the equally long
    // ram_res in the Amiga set-up relies on that limit.
    if (memory_chunk_count >= NUM_MEMINFO) {
        printk("parse_bootinfo: too many memory chunks\n");
        return;
    }
    memory[memory_chunk_count].addr = be32_to_cpu(data[0]);
    memory[memory_chunk_count].size = be32_to_cpu(data[1]);
    memory_chunk_count++;
    m68k_realnum_memory++;
}

static void copy_command_line(const char* text) {
    int i = 0;
    for (; i < CL_SIZE && text[i]; i++) cmd_line[i] = text[i];
    // Zeroes the rest, so a shorter second command line leaves nothing of the first; text of
    // CL_SIZE or more characters keeps its first CL_SIZE - 1.
    for (; i < CL_SIZE; i++) cmd_line[i] = 0;
    cmd_line[CL_SIZE - 1] = 0;
}

void parse_bootinfo(const bi_record* record) {
    while (record->tag != BI_LAST) {
        const u32* data = record->data;
        switch (record->tag) {
        case BI_MACHTYPE:
        case BI_CPUTYPE:
        case BI_FPUTYPE:
        case BI_MMUTYPE:
            break;
        case BI_MEMCHUNK:
            add_memory_chunk(data);
            break;
        case BI_RAMDISK:
            bootinfo_ramdisk_addr = be32_to_cpu(data[0]);
            bootinfo_ramdisk_size = be32_to_cpu(data[1]);
            break;
        case BI_COMMAND_LINE:
            copy_command_line(reinterpret_cast<const char*>(data));
            break;
        default:
            if (amiga_parse_bootinfo(record))
                printk("parse_bootinfo: unknown tag 0x%04x ignored\n", record->tag);
            break;
        }
        // A size below the header would walk in place for ever (0) or into the header.
        if (record->size < sizeof(bi_record)) {
            printk("parse_bootinfo: record 0x%04x of size %u ends the list\n", record->tag,
                   record->size);
            break;
        }
        record = reinterpret_cast<const bi_record*>(reinterpret_cast<const u8*>(record) +
                                                    record->size);
    }
}
