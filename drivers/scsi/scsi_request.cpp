// Commands that upper drivers and the scan build themselves: request records, the
// synchronous wait, and filling a command block from a request before dispatch.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/wait.h>

namespace {

// The queueing trace of scsi_do_req and scsi_do_cmd.
void log_queueing(const char* who, int host_no, u32 channel, u32 target, void* buffer,
                  unsigned length, scsi_done_fn done, int timeout, int retries, const void* cdb) {
    if (!scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 4)) return;
    printk("%s (host = %d, channel = %d target = %d, buffer =%p, bufflen = %d, done = %p, "
           "timeout = %d, retries = %d)\ncommand : ",
           who, host_no, channel, target, buffer, length, (void*)done, timeout, retries);
    const u8* c = static_cast<const u8*>(cdb);
    // The opcode decides how many bytes are shown, so an INQUIRY prints six although the callers
    // pass a block of MAX_COMMAND_SIZE bytes.
    int n = scsi_opcode_length(c);
    for (int i = 0; i < n; ++i) printk("%02x  ", c[i]);
    printk("\n");
}

// Completion callback that scsi_wait_req hands to scsi_do_req. A command filled by
// scsi_init_cmd_from_req holds only a copy of the block request, so the status has to be written
// to the original, reached through sreq. The command's own copy is used when no scsi_request
// stands behind it.
void scsi_wait_req_done(Scsi_Cmnd* cmd) {
    blkdev_request* rq = &cmd->request;
    if (cmd->sreq) rq = &cmd->sreq->request;
    rq->status = RQ_SCSI_DONE;
    // The status is stored before the wakeup because the waiter may run on, and its completion
    // leave the stack, as soon as this is called.
    if (rq->waiter) complete(rq->waiter);
}

}  // namespace

extern "C" {

// Returns a zeroed request bound to dev, or null when memory runs out; the caller ends it with
// scsi_release_request. The zeroing is relied on later: cmd_len 0 makes scsi_do_req work out the
// length, and a null command means there is nothing to give back.
scsi_request* scsi_allocate_request(scsi_device* dev) {
    if (!dev) panic("No device passed to scsi_allocate_request().\n");
    auto* r = static_cast<scsi_request*>(kmalloc(sizeof(scsi_request), gfp_atomic));
    if (!r) return nullptr;
    memset(r, 0, sizeof *r);
    r->device = dev;
    r->host = dev->host;
    r->magic = SCSI_REQ_MAGIC;
    r->data_direction = SCSI_DATA_UNKNOWN;
    return r;
}

void scsi_release_request(scsi_request* req) {
    if (req->command) {
        scsi_release_command(req->command);
        req->command = nullptr;
    }
    kfree(req);
}

// Copies the parameters into req and queues it without waiting. All MAX_COMMAND_SIZE bytes of cdb
// are read, however short the command is, while buffer is kept by pointer and must stay valid
// until the command ends.
void scsi_do_req(scsi_request* req, const void* cdb, void* buffer, unsigned length,
                 scsi_done_fn done, int timeout, int retries) {
    scsi_device* dev = req->device;
    log_queueing("scsi_do_req", dev->host ? dev->host->host_no : -1, dev->channel, dev->id, buffer,
                 length, done, timeout, retries, cdb);
    if (!dev->host) panic("Invalid or not present host.\n");
    // A request can be used again. Its previous command goes back first, since
    // scsi_init_cmd_from_req will overwrite this pointer.
    if (req->command) {
        scsi_release_command(req->command);
        req->command = nullptr;
    }
    memcpy(req->cmnd, cdb, MAX_COMMAND_SIZE);
    req->bufflen = length;
    req->buffer = buffer;
    req->allowed = retries;
    req->done = done;
    req->timeout_per_command = timeout;
    // A length set by the caller wins. The derived one stays in req, so a caller reusing it for
    // another opcode sets cmd_len back to 0, as scan_scsis_single does.
    if (!req->cmd_len) req->cmd_len = scsi_opcode_length(req->cmnd);
    scsi_queue_special_req(req, 0);
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 3)) printk("Leaving scsi_do_req()\n");
}

// Synchronous form of scsi_do_req. It sleeps, so the caller must be in a context that may.
void scsi_wait_req(scsi_request* req, const void* cdb, void* buffer, unsigned length,
                   int timeout, int retries) {
    completion wait;
    init_completion(&wait);
    // Status and waiter are set before queueing because the command may finish before scsi_do_req
    // returns.
    req->request.status = RQ_SCSI_BUSY;
    req->request.waiter = &wait;
    scsi_do_req(req, cdb, buffer, length, scsi_wait_req_done, timeout, retries);
    // A plugged queue could hold the request back while this thread sleeps on it.
    generic_unplug_device(&req->device->request_queue);
    wait_for_completion(&wait);
    req->request.waiter = nullptr;
    if (req->command) {
        scsi_release_command(req->command);
        req->command = nullptr;
    }
}

// Like scsi_do_req, for a caller that already holds a command block. Scatter-gather use, data
// direction, underflow and any cmd_len are not parameters: they are taken as they stand in cmd, so
// they must be set beforehand.
void scsi_do_cmd(Scsi_Cmnd* cmd, const void* cdb, void* buffer, unsigned length,
                 scsi_done_fn done, int timeout, int retries) {
    scsi_host* host = cmd->host;
    cmd->pid = scsi_pid_counter++;
    cmd->owner = SCSI_OWNER_MIDLEVEL;
    log_queueing("scsi_do_cmd", host ? host->host_no : -1, cmd->channel, cmd->target, buffer, length,
                 done, timeout, retries, cdb);
    if (!host) panic("Invalid or not present host.\n");
    memcpy(cmd->saved_cmnd, cdb, MAX_COMMAND_SIZE);
    memcpy(cmd->cmnd, cdb, MAX_COMMAND_SIZE);
    cmd->allowed = retries;
    cmd->done = done;
    cmd->timeout_per_command = timeout;
    cmd->reset_link = nullptr;
    cmd->serial_number = cmd->serial_number_at_timeout = 0;
    cmd->bufflen = cmd->request_bufflen = length;
    cmd->buffer = cmd->request_buffer = buffer;
    cmd->flags = 0;
    cmd->retries = 0;
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    cmd->saved_use_sg = cmd->use_sg;
    if (!cmd->cmd_len) cmd->cmd_len = scsi_opcode_length(cmd->cmnd);
    cmd->saved_cmd_len = cmd->cmd_len;
    cmd->saved_data_direction = cmd->data_direction;
    cmd->saved_underflow = cmd->underflow;
    cmd->result = 0;
    cmd->timeout_stage = 0;
    cmd->abort_reason = 0;
    scsi_queue_special_cmd(cmd, 0);
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 3)) printk("Leaving scsi_do_cmd()\n");
}

// Fills a command block from a request and links the two both ways: req->command lets the release
// paths find the command, and cmd->sreq lets scsi_wait_req_done find the request.
void scsi_init_cmd_from_req(Scsi_Cmnd* cmd, scsi_request* req) {
    cmd->owner = SCSI_OWNER_MIDLEVEL;
    req->command = cmd;
    if (!cmd->host) panic("Invalid or not present host.\n");
    cmd->cmd_len = req->cmd_len;
    cmd->use_sg = req->use_sg;
    cmd->request = req->request;
    memcpy(cmd->saved_cmnd, req->cmnd, MAX_COMMAND_SIZE);
    memcpy(cmd->cmnd, req->cmnd, MAX_COMMAND_SIZE);
    cmd->reset_link = nullptr;
    cmd->serial_number = cmd->serial_number_at_timeout = 0;
    cmd->flags = 0;
    cmd->retries = 0;
    cmd->bufflen = req->bufflen;
    cmd->buffer = req->buffer;
    cmd->allowed = req->allowed;
    cmd->done = req->done;
    cmd->timeout_per_command = req->timeout_per_command;
    cmd->data_direction = req->data_direction;
    cmd->sglist_len = req->sglist_len;
    cmd->underflow = req->underflow;
    cmd->sreq = req;
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    // The request_ and saved_ copies are taken from the working fields, so they come after those
    // are set; likewise cmd_len is settled before saved_cmd_len.
    cmd->request_buffer = cmd->buffer;
    cmd->request_bufflen = cmd->bufflen;
    cmd->saved_use_sg = cmd->use_sg;
    if (!cmd->cmd_len) cmd->cmd_len = scsi_opcode_length(cmd->cmnd);
    cmd->saved_data_direction = cmd->data_direction;
    cmd->saved_cmd_len = cmd->cmd_len;
    cmd->saved_underflow = cmd->underflow;
    cmd->timeout_stage = 0;
    cmd->result = 0;
    cmd->abort_reason = 0;
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 3)) printk("Leaving scsi_init_cmd_from_req()\n");
}

// Prepares a command whose cmnd and request_buffer are already filled. The saved_ fields are
// refreshed from the working ones, but buffer and bufflen go the other way, back to the request_
// values. The return value is 1 on every path.
int scsi_init_cmd_recovery(Scsi_Cmnd* cmd) {
    cmd->owner = SCSI_OWNER_MIDLEVEL;
    cmd->reset_link = nullptr;
    cmd->serial_number = cmd->serial_number_at_timeout = 0;
    cmd->flags = 0;
    cmd->retries = 0;
    cmd->abort_reason = 0;
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    if (!cmd->cmd_len) cmd->cmd_len = scsi_opcode_length(cmd->cmnd);
    cmd->saved_use_sg = cmd->use_sg;
    cmd->saved_cmd_len = cmd->cmd_len;
    cmd->saved_data_direction = cmd->data_direction;
    cmd->saved_underflow = cmd->underflow;
    memcpy(cmd->saved_cmnd, cmd->cmnd, MAX_COMMAND_SIZE);
    cmd->buffer = cmd->request_buffer;
    cmd->bufflen = cmd->request_bufflen;
    cmd->timeout_stage = 0;
    return 1;
}
}
