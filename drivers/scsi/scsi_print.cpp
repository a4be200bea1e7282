// The shared diagnostic printers: commands, statuses, sense data, bus messages and the host
// and driver bytes of a result, in words.
#include "scsi_internal.h"
#include "scsi_names.h"
#include <tavek/kernel.h>
#include <tavek/kdev_t.h>

namespace {

void print_opcode_name(u8 opcode) {
    int group = opcode >> 5;
    if (group == 3) {
        printk("%s(0x%02x) ", "RESERVED", opcode);
        return;
    }
    if (group >= 6) {
        printk("%s(0x%02x) ", "VENDOR SPECIFIC", opcode);
        return;
    }
    const char* name = scsi_opcode_groups[group][opcode & 0x1F];
    if (name[0] == 'U' && name[1] == 'N' && name[2] == 'K') printk("%s(0x%02x) ", name, opcode);
    else printk("%s ", name);
}

// Table length counted once from its ending empty slot.
int table_length(const char* const* table, int* cached) {
    if (*cached < 0) {
        int n = 0;
        while (table[n]) ++n;
        *cached = n;
    }
    return *cached;
}

int host_names = -1, driver_names = -1, suggestion_names = -1;

}  // namespace

extern "C" {

void print_command(const u8* cdb) {
    print_opcode_name(cdb[0]);
    int n = scsi_opcode_length(cdb);
    for (int i = 1; i < n; ++i) printk("%02x ", cdb[i]);
    printk("\n");
}

void print_status(int status) {
    printk("%s ", scsi_status_names[(status >> 1) & 0x1F]);
}

void print_sense_data(const char* devclass, const u8* sense, dev_t dev) {
    int s_class = (sense[0] >> 4) & 7, code = sense[0] & 0xF, valid = sense[0] & 0x80;
    const char* devtext = kdevname(dev);
    if (s_class == 7) {
        u32 info = u32(sense[3]) << 24 | u32(sense[4]) << 16 | u32(sense[5]) << 8 | sense[6];
        if (valid || info) {
            printk("Info fld=0x%x", info);
            if (!valid) printk(" (nonstd)");
            printk(", ");
        }
        if (sense[2] & 0x80) printk("FMK ");
        if (sense[2] & 0x40) printk("EOM ");
        if (sense[2] & 0x20) printk("ILI ");
        printk("%s ", code == 0 ? "Current" : code == 1 ? "Deferred" : "Invalid");
        printk("%s%s: sense key %s\n", devclass, devtext, scsi_sense_key_names[sense[2] & 0xF]);
        // The sense buffer is 64 bytes: bytes 12 and 13 are always inside it.
        if (sense[7] + 7 > 12 && (sense[12] || sense[13])) {
            for (const scsi_asc_entry* e = scsi_additional_sense; e->text; ++e)
                if (e->code == sense[12] && e->qualifier == sense[13])
                    printk("Additional sense indicates %s\n", e->text);
            for (const scsi_asc_range* r = scsi_additional_sense_ranges; r->format; ++r)
                if (r->code == sense[12] && r->low <= sense[13] && sense[13] <= r->high) {
                    printk("Additional sense indicates ");
                    printk(r->format, sense[13]);
                    printk("\n");
                }
        }
    } else {
        if (sense[0] <= 0x0E)
            printk("%s%s: old sense key %s\n", devclass, devtext, scsi_sense_key_names[sense[0] & 0xF]);
        else
            printk("%s%s: sns = %2x %2x\n", devclass, devtext, sense[0], sense[2]);
        printk("Non-extended sense class %d code 0x%0x\n", s_class, code);
    }
}

void print_sense(const char* devclass, Scsi_Cmnd* cmd) {
    print_sense_data(devclass, cmd->sense_buffer, cmd->request.device);
}

void print_req_sense(const char* devclass, scsi_request* req) {
    print_sense_data(devclass, req->sense_buffer, req->request.device);
}

int print_msg(const u8* msg) {
    u8 m = msg[0];
    if (m == 0x01) {
        int len = msg[1] + 2;
        u8 code = msg[2];
        if (code < 4) printk("%s ", scsi_extended_msgs[code]);
        else printk("Extended Message, reserved code (0x%02x) ", code);
        switch (code) {
        case 0:
            printk("pointer = %d", int(u32(msg[3]) << 24 | u32(msg[4]) << 16 | u32(msg[5]) << 8 | msg[6]));
            break;
        case 1:
            printk("period = %d ns, offset = %d", msg[3] * 4, msg[4]);
            break;
        case 3:
            printk("width = 2^%d bytes", msg[3]);
            break;
        default:
            for (int i = 2; i < len; ++i) printk("%02x ", msg[i]);
            break;
        }
        return len;
    }
    if (m & 0x80) {
        printk("Identify disconnect %sallowed %s %d ", (m & 0x40) ? "" : "not ",
               (m & 0x20) ? "target routine" : "lun", m & 7);
        return 1;
    }
    if (m <= 0x10) {
        printk("%s", scsi_one_byte_msgs[m]);
        return 1;
    }
    if (m <= 0x1E) {
        printk("reserved (%02x) ", m);
        return 1;
    }
    if (m >= 0x20 && m <= 0x23) {
        printk("%s %02x ", scsi_two_byte_msgs[m - 0x20], msg[1]);
        return 2;
    }
    if (m <= 0x2F) {
        printk("reserved two byte (%02x %02x) ", m, msg[1]);
        return 2;
    }
    printk("RESERVED");
    return 0;
}

void print_Scsi_Cmnd(Scsi_Cmnd* cmd) {
    printk("scsi%d : destination target %d, lun %d\n", cmd->host->host_no, cmd->target, cmd->lun);
    printk("        command = ");
    print_command(cmd->cmnd);
}

void print_host_byte_name(u32 result) {
    int h = host_byte(result);
    printk("Hostbyte=0x%02x", h);
    if (h < table_length(scsi_host_byte_names, &host_names))
        printk("(%s) ", scsi_host_byte_names[h]);
    else
        printk("is invalid ");
}

void print_driver_byte_name(u32 result) {
    int d = driver_byte(result);
    printk("Driverbyte=0x%02x", d);
    int lo = d & 0x0F, hi = d >> 4;
    printk("(%s,%s) ", lo < table_length(scsi_driver_byte_names, &driver_names) ? scsi_driver_byte_names[lo] : "invalid",
           hi < table_length(scsi_suggestion_names, &suggestion_names) ? scsi_suggestion_names[hi] : "invalid");
}
}
