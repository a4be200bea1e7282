// Sense data in words: the names of sense keys, packet commands and additional sense codes,
// and the report printed when a packet command fails.
#include "cd_internal.h"

namespace {

// Indexed directly by the four-bit sense key, so the order is fixed and the reserved places have
// to stay filled.
const char* const sense_key_texts[16] = {
    "No sense data", "Recovered error", "Not ready", "Medium error", "Hardware error",
    "Illegal request", "Unit attention", "Data protect", "(reserved)", "(reserved)",
    "(reserved)", "Aborted command", "(reserved)", "(reserved)", "Miscompare", "(reserved)",
};

// Pairs a packet's first byte with the name printed for it.
struct command_name {
    u8 opcode;
    const char* text;
};
// Must stay in ascending order of opcode, because find_sorted halves the table. An entry put in
// the wrong place can be missed itself and can hide its neighbours. Opcodes without an entry are
// allowed and get a placeholder from cd_command_name.
constexpr command_name command_names[] = {
    {0x00, "Test Unit Ready"},
    {0x03, "Request Sense"},
    {0x04, "Format Unit"},
    {0x12, "Inquiry"},
    {0x1b, "Start/Stop Unit"},
    {0x1e, "Prevent/Allow Medium Removal"},
    {0x23, "Read Format Capacities"},
    {0x25, "Read Cd/Dvd Capacity"},
    {0x28, "Read 10"},
    {0x2a, "Write 10"},
    {0x2b, "Seek"},
    {0x2e, "Write and Verify 10"},
    {0x2f, "Verify 10"},
    {0x35, "Flush Cache"},
    {0x42, "Read Subchannel"},
    {0x43, "Read Table of Contents"},
    {0x44, "Read Header"},
    {0x45, "Play Audio 10"},
    {0x46, "Get Configuration"},
    {0x47, "Play Audio MSF"},
    {0x48, "Play Audio TrackIndex"},
    {0x4a, "Get Event Status Notification"},
    {0x4b, "Pause/Resume"},
    {0x4e, "Stop Play/Scan"},
    {0x51, "Read Disc Info"},
    {0x52, "Read Track Rzone Info"},
    {0x53, "Reserve Rzone Track"},
    {0x54, "Send OPC"},
    {0x55, "Mode Select 10"},
    {0x58, "Repair Rzone Track"},
    {0x5a, "Mode Sense 10"},
    {0x5b, "Close Track"},
    {0xa1, "Blank"},
    {0xa2, "Send Event"},
    {0xa6, "Load/Unload"},
    {0xa7, "Set Read-ahead"},
    {0xa8, "Read 12"},
    {0xac, "Get Performance"},
    {0xad, "Read DVD Structure"},
    {0xb6, "Set Streaming"},
    {0xb9, "Read CD MSF"},
    {0xba, "Scan"},
    {0xbb, "Set Speed"},
    {0xbc, "Play CD"},
    {0xbd, "Mechanism Status"},
    {0xbe, "Read CD"},
    {0xbf, "Send DVD Structure"},
};

// Pairs one packed sense triple with its message.
struct asc_text {
    // Sense key in bits 16 to 23, additional code in bits 8 to 15 and qualifier in the low byte.
    // Key 2, code 0x3A and qualifier 0 make 0x023A00, "Medium not present".
    u32 key;
    const char* text;
};
// Sorted by key; a sense-key byte of 0xFF matches any sense key.
constexpr asc_text asc_texts[] = {
    {0x000000, "No additional sense information"},
    {0x000011, "Play operation in progress"},
    {0x000012, "Play operation paused"},
    {0x000013, "Play operation successfully completed"},
    {0x000014, "Play operation stopped due to error"},
    {0x000015, "No current audio status to return"},
    {0x010C0A, "Write error - padding blocks added"},
    {0x011700, "Recovered data with no error correction applied"},
    {0x011701, "Recovered data with retries"},
    {0x011702, "Recovered data with positive head offset"},
    {0x011703, "Recovered data with negative head offset"},
    {0x011704, "Recovered data with retries and/or CIRC applied"},
    {0x011705, "Recovered data using previous sector ID"},
    {0x011800, "Recovered data with error correction applied"},
    {0x011801, "Recovered data with error correction and retries applied"},
    {0x011802, "Recovered data - the data was auto-reallocated"},
    {0x011803, "Recovered data with CIRC"},
    {0x011804, "Recovered data with L-EC"},
    {0x015D00, "Failure prediction threshold exceeded - Predicted logical unit failure"},
    {0x015D01, "Failure prediction threshold exceeded - Predicted media failure"},
    {0x015DFF, "Failure prediction threshold exceeded - False"},
    {0x017301, "Power calibration area almost full"},
    {0x020400, "Logical unit not ready - cause not reportable"},
    {0x020401, "Logical unit not ready - in progress [sic] of becoming ready"},
    {0x020402, "Logical unit not ready - initializing command required"},
    {0x020403, "Logical unit not ready - manual intervention required"},
    {0x020404, "Logical unit not ready - format in progress"},
    {0x020407, "Logical unit not ready - operation in progress"},
    {0x020408, "Logical unit not ready - long write in progress"},
    {0x020600, "No reference position found (media may be upside down)"},
    {0x023000, "Incompatible medium installed"},
    {0x023A00, "Medium not present"},
    {0x025300, "Media load or eject failed"},
    {0x025700, "Unable to recover table of contents"},
    {0x030300, "Peripheral device write fault"},
    {0x030301, "No write current"},
    {0x030302, "Excessive write errors"},
    {0x030C00, "Write error"},
    {0x030C01, "Write error - Recovered with auto reallocation"},
    {0x030C02, "Write error - auto reallocation failed"},
    {0x030C03, "Write error - recommend reassignment"},
    {0x030C04, "Compression check miscompare error"},
    {0x030C05, "Data expansion occurred during compress"},
    {0x030C06, "Block not compressible"},
    {0x030C07, "Write error - recovery needed"},
    {0x030C08, "Write error - recovery failed"},
    {0x030C09, "Write error - loss of streaming"},
    {0x031100, "Unrecovered read error"},
    {0x031106, "CIRC unrecovered error"},
    {0x033101, "Format command failed"},
    {0x033200, "No defect spare location available"},
    {0x033201, "Defect list update failure"},
    {0x035100, "Erase failure"},
    {0x037200, "Session fixation error"},
    {0x037201, "Session fixation error writin lead-in"},
    {0x037202, "Session fixation error writin lead-out"},
    {0x037300, "CD control error"},
    {0x037302, "Power calibration area is full"},
    {0x037303, "Power calibration area error"},
    {0x037304, "Program memory area / RMA update failure"},
    {0x037305, "Program memory area / RMA is full"},
    {0x037306, "Program memory area / RMA is (almost) full"},
    {0x040200, "No seek complete"},
    {0x040300, "Write fault"},
    {0x040900, "Track following error"},
    {0x040901, "Tracking servo failure"},
    {0x040902, "Focus servo failure"},
    {0x040903, "Spindle servo failure"},
    {0x041500, "Random positioning error"},
    {0x041501, "Mechanical positioning or changer error"},
    {0x041502, "Positioning error detected by read of medium"},
    {0x043C00, "Mechanical positioning or changer error"},
    {0x044000, "Diagnostic failure on component (ASCQ)"},
    {0x044400, "Internal CD/DVD logical unit failure"},
    {0x04B600, "Media load mechanism failed"},
    {0x051A00, "Parameter list length error"},
    {0x052000, "Invalid command operation code"},
    {0x052100, "Logical block address out of range"},
    {0x052102, "Invalid address for write"},
    {0x052400, "Invalid field in command packet"},
    {0x052600, "Invalid field in parameter list"},
    {0x052601, "Parameter not supported"},
    {0x052602, "Parameter value invalid"},
    {0x052700, "Write protected media"},
    {0x052C00, "Command sequence error"},
    {0x052C03, "Current program area is not empty"},
    {0x052C04, "Current program area is empty"},
    {0x053001, "Cannot read medium - unknown format"},
    {0x053002, "Cannot read medium - incompatible format"},
    {0x053900, "Saving parameters not supported"},
    {0x054E00, "Overlapped commands attempted"},
    {0x055302, "Medium removal prevented"},
    {0x055500, "System resource failure"},
    {0x056300, "End of user area encountered on this track"},
    {0x056400, "Illegal mode for this track or incompatible medium"},
    {0x057203, "Session fixation error - incomplete track in session"},
    {0x057204, "Empty or partially written reserved track"},
    {0x057205, "No more RZONE reservations are allowed"},
    {0x05BF00, "Loss of streaming"},
    {0x062800, "Not ready to ready transition, medium may have changed"},
    {0x062900, "Power on, reset or hardware reset occurred"},
    {0x062A00, "Parameters changed"},
    {0x062A01, "Mode parameters changed"},
    {0x062E00, "Insufficient time for operation"},
    {0x063F00, "Logical unit operating conditions have changed"},
    {0x063F01, "Microcode has been changed"},
    {0x065A00, "Operator request or state change input (unspecified)"},
    {0x065A01, "Operator medium removal request"},
    {0x0BB900, "Play operation aborted"},
    {0xFF0400, "Logical unit not ready, cause not reportable"},
    {0xFF0401, "Logical unit is in process of becoming ready"},
    {0xFF0402, "Logical unit not ready, initializing command required"},
    {0xFF0403, "Logical unit not ready, manual intervention required"},
    {0xFF0500, "Logical unit does not respond to selection"},
    {0xFF0800, "Logical unit communication failure"},
    {0xFF0801, "Logical unit communication time-out"},
    {0xFF0802, "Logical unit communication parity error"},
    {0xFF2500, "Logical unit not supported"},
    {0xFF3E00, "Logical unit has not self-configured yet"},
    {0xFF4C00, "Logical unit failed self-configuration"},
};

// Binary search shared by both tables, with key_of telling it which field to compare. The key and
// the result of key_of must have the same type K, as template deduction does not convert between
// them. It gives a pointer into the table, or null if the key is not there.
template <typename T, size_t N, typename K>
const T* find_sorted(const T (&table)[N], K key, K (*key_of)(const T&)) {
    size_t lo = 0, hi = N;
    // The candidates are always lo up to but not including hi. Opcode 0x28 among the 47 commands
    // looks at index 23 (0x4e), 11 (0x2e), 5 (0x1e) and then 8, where it is found.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        K k = key_of(table[mid]);
        if (k == key) return &table[mid];
        // mid has been ruled out by now, so lo goes past it and hi, being exclusive, stops on it.
        // Either way the range shrinks, and the loop ends for a missing key too.
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// These two are passed to find_sorted as its key_of argument, and each must return the field its
// table is sorted by.
u8 opcode_of(const command_name& c) { return c.opcode; }
u32 key_of(const asc_text& a) { return a.key; }

}  // namespace

// The mask keeps the index inside the 16 texts whatever is passed: 0x12 is looked up as 2.
const char* cd_sense_key_name(u8 key) { return sense_key_texts[key & 0x0f]; }

// The result can be printed without a test, as an opcode outside the table gives a fixed text
// instead of null.
const char* cd_command_name(u8 opcode) {
    const command_name* c = find_sorted(command_names, opcode, opcode_of);
    return c ? c->text : "(unknown command)";
}

// Looks for the exact triple first and for an entry valid under any sense key second, so a
// specific message wins over a general one. The result is never null.
const char* cd_asc_text(u8 key, u8 asc, u8 ascq) {
    u32 k = u32(key) << 16 | u32(asc) << 8;
    // Qualifiers from 0x80 to 0xdd are left out, which makes the search use qualifier 0: key 2,
    // code 0x04 and qualifier 0x85 find 0x020400. Those above the range still count, and the entry
    // 0x015DFF depends on that.
    if (ascq < 0x80 || ascq > 0xdd) k |= ascq;
    const asc_text* a = find_sorted(asc_texts, k, key_of);
    // Replaces the sense key by 0xFF and keeps the rest. Key 6 with code 0x08 and qualifier 1 is
    // not listed as 0x060801, but 0xFF0801 gives "Logical unit communication time-out".
    if (!a) a = find_sorted(asc_texts, (k & 0xffff) | 0xff0000u, key_of);
    // With neither entry present, the code alone picks one of two general texts.
    if (a) return a->text;
    return asc > 0x80 ? "(vendor-specific error)" : "(reserved error code)";
}

// Decides whether a failure is worth a report; true means print it. It is more than a test,
// because a unit attention is passed on to cd_saw_media_change from here, so leaving out the call
// would lose that too.
bool cd_log_sense(ide_drive* drive, const atapi_packet* failed, const u8* sense) {
    // Nothing is reported without both the sense data and the failed packet. cd_analyze_sense
    // relies on this test and uses both pointers afterwards without one of its own.
    if (!sense || !failed || failed->quiet) return false;
    switch (sense_key(sense)) {
    // No sense data and recovered errors need no message.
    case 0:
    case 1: return false;
    // A drive that is empty (0x3a) or still getting ready (0x04) is an everyday state, so only the
    // other not-ready codes are printed.
    case 2: return sense_asc(sense) != 0x3a && sense_asc(sense) != 0x04;
    // Sense key 6 is a unit attention: it is acted on but not printed.
    case 6: cd_saw_media_change(drive); return false;
    case 5:
        // Opcode 0x43 reads the table of contents, and code 0x24 says that a field of the packet
        // was refused. That pair stays silent, while other illegal requests are printed.
        return !(failed->command[0] == 0x43 && sense_asc(sense) == 0x24);
    }
    // All remaining sense keys, medium and hardware errors among them, are reported.
    return true;
}

// Prints the failure from the general to the particular: kind of error, sense key, additional
// code, the packet itself, and last the details some sense keys carry. It reads sense up to byte
// 17, so the caller's buffer must hold at least 18 bytes.
void cd_analyze_sense(ide_drive* drive, const atapi_packet* failed, const u8* sense) {
    if (!cd_log_sense(drive, failed, sense)) return;
    printk("ATAPI device %s:\n", drive->name);
    // The top bit is a flag and not part of the response code, so 0xf0 and 0x70 are both shown as
    // a plain error.
    u8 code = sense[0] & 0x7f;
    printk("%s", code == 0x70   ? "  Error: "
                 : code == 0x71 ? "  Deferred Error: "
                 : code == 0x7f ? "  Vendor-specific Error: "
                                : "  Unknown Error Type: ");
    u8 key = sense_key(sense);
    printk("%s -- (Sense key=0x%02x)\n", cd_sense_key_name(key), key);
    u8 asc = sense_asc(sense), ascq = sense_ascq(sense);
    // The longest text built here has 36 characters and a terminator, which fits. text may point
    // into this array, so it must not be used after the function returns.
    char diagnostic[48];
    const char* text;
    // For this code the qualifier is the number of the failed component, so the text is built with
    // that number in it instead of taken from the table.
    if (asc == 0x40) {
        snprintf(diagnostic, sizeof diagnostic, "Diagnostic failure on component 0x%02x", ascq);
        text = diagnostic;
    } else {
        text = cd_asc_text(key, asc, ascq);
    }
    // The raw codes are printed beside the text, which keeps them readable when the text is only
    // one of the general ones.
    printk("  %s -- (asc=0x%02x, ascq=0x%02x)\n", text, asc, ascq);
    printk("  The failed \"%s\" packet command was: \n  \"", cd_command_name(failed->command[0]));
    // Prints every byte of the packet in hex, the unused ones at the end included.
    for (u8 b : failed->command) printk("%02x ", b);
    printk("\"\n");
    // The top bit of byte 15 says that bytes 15 to 17 hold details for this sense key. Without it
    // they mean nothing and are not printed.
    bool sksv = sense[15] & 0x80;
    // Bytes 16 and 17 form one number, high byte first: 0x01 and 0x02 make 258. The sense key
    // decides below whether it is progress or a position.
    unsigned field = unsigned(sense[16]) << 8 | sense[17];
    // Progress is a fraction of 65535: 32768 * 100 / 65535 gives 50, and 65535 gives 100. The
    // largest product, 6553500, fits easily in 32 bits.
    if (key == 2 && sksv) printk("  Command is %02d%% complete\n", int(field * 100 / 65535));
    if (key == 5 && sksv) {
        // For an illegal request the number is the position of the offending byte, and bit 0x40
        // tells whether it lies in the packet or in the data sent with it.
        printk("  Error in %s byte %d", (sense[15] & 0x40) ? "command packet" : "command data",
               int(field));
        // The bit number counts only if 0x08 is set. A byte 15 of 0xCB with 0 and 2 after it
        // prints "Error in command packet byte 2 bit 3".
        if (sense[15] & 0x08) printk(" bit %d", sense[15] & 0x07);
        printk("\n");
    }
}
