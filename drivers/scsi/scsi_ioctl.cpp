// The generic controls every SCSI device answers: unit ready, start and stop, the door lock,
// identification, tagged queueing, the host probe, and the pass-through that runs a caller's
// own command with data in and out.
#include <tavek/scsi.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned PASS_MAX = 4096;

bool ioctl_log(int n) { return scsi_log(SCSI_LOG_IOCTL_SHIFT, n); }

int internal_six(scsi_device* dev, u8 opcode, u8 byte4, int timeout) {
    u8 cdb[MAX_COMMAND_SIZE] = {opcode, scsi_lun_bits(dev, dev->lun), 0, 0, byte4, 0};
    return scsi_ioctl_internal_command(dev, cdb, timeout, 5);
}

void pass_limits(u8 opcode, int* timeout, int* retries) {
    switch (opcode) {
    case 0x04: *timeout = 720000; *retries = 1; break;
    case 0x1B: *timeout = 6000; *retries = 5; break;
    case 0x37: *timeout = 6000; *retries = 1; break;
    case 0xA5: case 0xB8: *timeout = 30000; *retries = 5; break;
    default: *timeout = 1000; *retries = 5; break;
    }
}

}  // namespace

extern "C" {

int scsi_ioctl_internal_command(scsi_device* dev, u8* cdb, int timeout, int retries) {
    if (ioctl_log(1)) printk("Trying ioctl with scsi command %d\n", int(s8(cdb[0])));
    scsi_request* req = scsi_allocate_request(dev);
    if (!req) {
        printk("SCSI internal ioctl failed, no memory\n");
        return -ENOMEM;
    }
    req->data_direction = SCSI_DATA_NONE;
    scsi_wait_req(req, cdb, nullptr, 0, timeout, retries);
    if (ioctl_log(2)) printk("Ioctl returned  0x%x\n", req->result);
    int result = int(req->result);
    if (driver_byte(req->result)) {
        const u8* s = req->sense_buffer;
        int key = s[2] & 0x0F;
        bool other = false;
        switch (key) {
        case ILLEGAL_REQUEST:
            if (cdb[0] == ALLOW_MEDIUM_REMOVAL) dev->lockable = 0;
            else printk("SCSI device (ioctl) reports ILLEGAL REQUEST.\n");
            break;
        case NOT_READY:
            if (!dev->removable) {
                other = true;
            } else if (cdb[0] != TEST_UNIT_READY) {
                printk("<6>Device not ready.  Make sure there is a disc in the drive.\n");
            } else {
                dev->changed = 1;
                result = 0;
            }
            break;
        case UNIT_ATTENTION:
            if (dev->removable) {
                dev->changed = 1;
                result = 0;
            } else {
                other = true;
            }
            break;
        default:
            other = true;
            break;
        }
        if (other) {
            printk("SCSI error: host %d id %d lun %d return code = %x\n", dev->host->host_no, dev->id,
                   dev->lun, req->result);
            printk("\tSense class %x, sense error %x, extended sense %x\n", (s[0] >> 4) & 7, s[0] & 0x0F,
                   s[2] & 0x0F);
        }
    }
    if (ioctl_log(2)) printk("IOCTL Releasing command\n");
    scsi_release_request(req);
    return result;
}

int scsi_ioctl_send_command(scsi_device* dev, void* argument) {
    if (!argument) return -EINVAL;
    u8* user = static_cast<u8*>(argument);
    u32 inlen, outlen;
    if (user_read_block(&inlen, user, 4) || user_read_block(&outlen, user + 4, 4)) return -EFAULT;
    if (inlen > PASS_MAX || outlen > PASS_MAX) return -EINVAL;
    u8* data = user + 8;
    u8 opcode;
    if (user_read_block(&opcode, data, 1)) return -EFAULT;
    unsigned needed = inlen > outlen ? inlen : outlen;
    unsigned buf_len = 0;
    u8* buf = nullptr;
    u8 direction = SCSI_DATA_NONE;
    if (needed) {
        buf_len = (needed + 511) & ~511u;
        if (buf_len > PASS_MAX) buf_len = PASS_MAX;
        buf = static_cast<u8*>(scsi_malloc(buf_len));
        if (!buf) return -ENOMEM;
        memset(buf, 0, buf_len);
        direction = !inlen ? SCSI_DATA_READ : !outlen ? SCSI_DATA_WRITE : SCSI_DATA_UNKNOWN;
    }
    unsigned cmdlen = scsi_command_size[opcode >> 5];
    u8 cdb[MAX_COMMAND_SIZE] = {};
    if (user_read_block(cdb, data, cmdlen) || (inlen && user_read_block(buf, data + cmdlen, inlen))) {
        if (buf) scsi_free(buf, buf_len);
        return -EFAULT;
    }
    if (dev->scsi_level <= 3) cdb[1] = u8((cdb[1] & 0x1F) | scsi_lun_bits(dev, dev->lun));
    int timeout, retries;
    pass_limits(opcode, &timeout, &retries);
    scsi_request* req = scsi_allocate_request(dev);
    if (!req) {
        if (buf) scsi_free(buf, buf_len);
        return -EINTR;
    }
    req->data_direction = direction;
    req->cmd_len = u8(cmdlen);
    scsi_wait_req(req, cdb, buf, needed, timeout, retries);
    int result;
    if (req->result) {
        result = user_write_block(data, req->sense_buffer, 16) ? -EFAULT : int(req->result);
    } else {
        result = outlen && user_write_block(data, buf, outlen) ? -EFAULT : 0;
    }
    scsi_release_request(req);
    if (buf) scsi_free(buf, buf_len);
    return result;
}

int scsi_ioctl_probe(scsi_host* host, void* argument) {
    scsi_host_template* t = host->hostt;
    int present = t->present;
    if (!argument || !present) return present;
    u32 room;
    if (user_read_block(&room, argument, 4)) return -EFAULT;
    const char* text = t->info ? t->info(host) : t->name;
    if (!text) text = "";
    unsigned n = unsigned(strlen(text));
    unsigned copy = room > n ? n + 1 : room;
    if (copy && user_write_block(argument, text, copy)) return -EFAULT;
    return present;
}

int scsi_ioctl_bus_slot(scsi_device* dev, void* argument) {
    const void* bus = dev->host->bus_device;
    if (!bus) return -ENXIO;
    return user_write_block(argument, bus, 8) ? -EFAULT : 0;
}

int scsi_ioctl(scsi_device* dev, int command, void* argument) {
    if (!dev) return -ENXIO;
    if (!scsi_block_when_processing_errors(dev)) return -ENODEV;
    switch (u32(command)) {
    case 1:
        if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
        return scsi_ioctl_send_command(dev, argument);
    case 2:
        return internal_six(dev, TEST_UNIT_READY, 0, 1000);
    case 5:
        return internal_six(dev, START_STOP, 1, 6000);
    case 6:
        return internal_six(dev, START_STOP, 0, 6000);
    case 0x5380:
    case 0x5381:
        if (!dev->removable || !dev->lockable) return 0;
        return internal_six(dev, ALLOW_MEDIUM_REMOVAL, command == 0x5380 ? 1 : 0, 1000);
    case 0x5382: {
        scsi_host* h = dev->host;
        u32 words[2] = {(dev->id & 0xFF) | (dev->lun & 0xFF) << 8 | (dev->channel & 0xFF) << 16 |
                            u32(h->host_no & 0xFF) << 24,
                        h->unique_id};
        return user_write_block(argument, words, 8) ? -EFAULT : 0;
    }
    case 0x5383:
    case 0x5384:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        if (!dev->tags_supported) return -EINVAL;
        dev->tags_enabled = command == 0x5383;
        dev->current_tag = command == 0x5383 ? 1 : 0;
        return 0;
    case 0x5385:
        return scsi_ioctl_probe(dev->host, argument);
    case 0x5386: {
        u32 no = dev->host->host_no;
        return user_write_block(argument, &no, 4) ? -EFAULT : 0;
    }
    case 0x5387:
        return scsi_ioctl_bus_slot(dev, argument);
    default:
        if (dev->host->hostt->ioctl) return dev->host->hostt->ioctl(dev, command, argument);
        return -EINVAL;
    }
}

int kernel_scsi_ioctl(scsi_device* dev, int command, void* argument) {
    unsigned long old = current->thread.address_limit;
    current->thread.address_limit = 0;
    int r = scsi_ioctl(dev, command, argument);
    current->thread.address_limit = old;
    return r;
}
}
