// The error handler's strategy on a host of the case's own, whose driver answers at once:
// a retried command that fails again is carried on as failed, the resends of one command
// are bounded, and what cannot be recovered ends offline; and the dispositions of results.
#include <tavek/ktest.h>
#include "scsi_fixture.h"
#include <tavek/timer.h>
#include <asm/system.h>
#include "drivers/scsi/scsi_internal.h"

namespace {

struct script {
    int sends[256];    // by opcode
    int aborts, device_resets, done_calls;
    int abort_answer;
    u8 sense_key;      // of every answer to the failed command's own opcode; 0: GOOD
    u32 done_result;
};
script s;

int queuecommand(Scsi_Cmnd* cmd, scsi_done_fn done) {
    ++s.sends[cmd->cmnd[0]];
    cmd->result = 0;
    if (cmd->cmnd[0] == REQUEST_SENSE) {
        u8* buf = static_cast<u8*>(cmd->request_buffer);
        memset(buf, 0, 18);
        buf[0] = 0x70;
        buf[2] = s.sense_key;
        buf[7] = 10;
    } else if (cmd->cmnd[0] != TEST_UNIT_READY && s.sense_key) {
        cmd->result = 0x02;
        memset(cmd->sense_buffer, 0, 18);
        cmd->sense_buffer[0] = 0x70;
        cmd->sense_buffer[2] = s.sense_key;
        cmd->sense_buffer[7] = 10;
    }
    done(cmd);
    return 0;
}

int eh_abort(Scsi_Cmnd*) { return ++s.aborts, s.abort_answer; }
int eh_device_reset(Scsi_Cmnd*) { return ++s.device_resets, FAILED; }

void upper_done(Scsi_Cmnd* cmd) {
    ++s.done_calls;
    s.done_result = cmd->result;
}

// A new-style host with one failed or timed-out command, as the thread finds it.
struct eh_case : scsi_fixture {
    Scsi_Cmnd* cmd;
    eh_case(u16 state, u32 result) : scsi_fixture(32, false, false, SHT_NEW_ERROR_HANDLING) {
        s = {};
        templ.queuecommand = queuecommand;
        templ.eh_abort = eh_abort;
        templ.eh_device_reset = eh_device_reset;
        dev->queue_depth = 1;
        scsi_build_commandblocks(dev);
        cmd = dev->commands;
        cmd->request.status = RQ_SCSI_BUSY;
        cmd->state = state;
        cmd->result = result;
        cmd->serial_number = 5;
        u8 cdb[10] = {READ_10, 0, 0, 0, 0, 8, 0, 0, 2, 0};
        memcpy(cmd->cmnd, cdb, 10);
        memcpy(cmd->saved_cmnd, cdb, 10);
        cmd->cmd_len = cmd->saved_cmd_len = 10;
        cmd->data_direction = cmd->saved_data_direction = SCSI_DATA_READ;
        cmd->allowed = 5;
        cmd->timeout_per_command = 100;
        cmd->done = upper_done;
        host->host_busy = host->host_failed = 1;
        dev->device_busy = 1;
        host->in_recovery = 1;
    }
    // The finished commands go through the bottom half to their driver.
    void finish() { scsi_bottom_half(); }
};

}  // namespace

KTEST(scsi_recovery, failed_retry_is_carried_on_and_resends_are_bounded) {
    // Every answer is a medium error: sense asks for a retry, the retry keeps failing.
    eh_case c(SCSI_STATE_FAILED, 0x02);
    s.sense_key = MEDIUM_ERROR;
    log_since log;
    KT_EXPECT_EQ(scsi_unjam_host(c.host), 0);
    c.finish();
    KT_EXPECT_EQ(s.sends[REQUEST_SENSE], 1);
    // One retry, resent at most as often as the bound allows, never for ever.
    KT_EXPECT_EQ(s.sends[READ_10], SCSI_EH_RESEND_LIMIT);
    KT_EXPECT_EQ(s.device_resets, 1);
    KT_EXPECT(!c.dev->online);
    KT_EXPECT(log.has("scsi: device set offline - command error recover failed: host 200 channel 0 id 0 lun 0"));
    KT_EXPECT_EQ(c.host->host_failed, 0);
    KT_EXPECT_EQ(c.host->in_recovery, 0);
    KT_EXPECT_EQ(s.done_calls, 1);
    KT_EXPECT_EQ(c.host->host_busy, 0);
    c.cmd->request.status = RQ_SCSI_FREE;
}

KTEST(scsi_recovery, timed_out_command_recovered_by_abort) {
    eh_case c(SCSI_STATE_TIMEOUT, 0);
    s.abort_answer = SUCCESS;
    KT_EXPECT_EQ(scsi_unjam_host(c.host), 1);
    c.finish();
    KT_EXPECT_EQ(s.aborts, 1);
    KT_EXPECT_EQ(s.sends[TEST_UNIT_READY], 1);
    KT_EXPECT_EQ(s.sends[READ_10], 1);
    KT_EXPECT_EQ(s.device_resets, 0);
    KT_EXPECT(c.dev->online);
    KT_EXPECT_EQ(s.done_calls, 1);
    KT_EXPECT_EQ(s.done_result, 0);
    c.cmd->request.status = RQ_SCSI_FREE;
}

KTEST(scsi_recovery, timed_out_command_that_cannot_be_aborted_goes_offline) {
    eh_case c(SCSI_STATE_TIMEOUT, 0);
    s.abort_answer = FAILED;
    KT_EXPECT_EQ(scsi_unjam_host(c.host), 0);
    c.finish();
    KT_EXPECT_EQ(s.aborts, 1);
    KT_EXPECT(!c.dev->online);
    KT_EXPECT_EQ(s.done_calls, 1);
    KT_EXPECT_EQ(driver_byte(s.done_result), DRIVER_TIMEOUT);
    c.cmd->request.status = RQ_SCSI_FREE;
}

KTEST(scsi_recovery, dispositions) {
    scsi_fixture f;
    f.dev->queue_depth = 1;
    scsi_build_commandblocks(f.dev);
    Scsi_Cmnd* cmd = f.dev->commands;
    struct {
        u8 opcode;
        u32 result;
        int want;
    } cases[] = {
        {INQUIRY, DID_TIME_OUT << 16, SUCCESS},
        {TEST_UNIT_READY, DID_TIME_OUT << 16, SUCCESS},
        {READ_10, DID_TIME_OUT << 16, FAILED},
        {READ_10, DID_NO_CONNECT << 16, SUCCESS},
        {READ_10, 0x28, ADD_TO_MLQUEUE},
        {READ_10, 0x08, NEEDS_RETRY},
        {READ_10, 0x18, SUCCESS},
        {READ_10, DID_BAD_INTR << 16, FAILED},
        {READ_10, 0x0C << 16, FAILED},
        {READ_10, 0x0100, FAILED},
        {READ_10, 0x02, FAILED},  // check condition without sense
    };
    for (auto& c : cases) {
        cmd->cmnd[0] = c.opcode;
        cmd->result = c.result;
        cmd->retries = 0;
        cmd->allowed = 3;
        memset(cmd->sense_buffer, 0, sizeof cmd->sense_buffer);
        KT_EXPECT_EQ(scsi_eh_disposition(cmd), c.want);
    }
    // A busy target is retried until the command's budget is used up.
    cmd->result = 0x08;
    cmd->retries = 0;
    KT_EXPECT_EQ(scsi_eh_disposition(cmd), NEEDS_RETRY);
    KT_EXPECT_EQ(scsi_eh_disposition(cmd), NEEDS_RETRY);
    KT_EXPECT_EQ(scsi_eh_disposition(cmd), SUCCESS);
    // Pass-through: the host byte goes, the rest counts as done.
    cmd->result = DID_PASSTHROUGH << 16 | 0x02;
    KT_EXPECT_EQ(scsi_eh_disposition(cmd), SUCCESS);
    KT_EXPECT_EQ(cmd->result, 0x02);
    // An offline device's commands are done whatever they say.
    f.dev->online = 0;
    cmd->result = DID_ERROR << 16;
    KT_EXPECT_EQ(scsi_eh_disposition(cmd), SUCCESS);
}

KTEST(scsi_recovery, old_style_sense_suggestions) {
    scsi_fixture f;
    f.dev->queue_depth = 1;
    scsi_build_commandblocks(f.dev);
    Scsi_Cmnd* cmd = f.dev->commands;
    struct {
        u8 key;
        bool expecting;
        int want;
    } cases[] = {
        {NO_SENSE, false, 0}, {RECOVERED_ERROR, false, SUGGEST_IS_OK},
        {UNIT_ATTENTION, false, SUGGEST_ABORT}, {UNIT_ATTENTION, true, SUGGEST_RETRY},
        {NOT_READY, true, SUGGEST_RETRY}, {MEDIUM_ERROR, false, SUGGEST_REMAP},
        {ABORTED_COMMAND, false, SUGGEST_RETRY}, {ILLEGAL_REQUEST, false, SUGGEST_ABORT},
    };
    for (auto& c : cases) {
        memset(cmd->sense_buffer, 0, sizeof cmd->sense_buffer);
        cmd->sense_buffer[0] = 0x70;
        cmd->sense_buffer[2] = c.key;
        f.dev->expecting_cc_ua = c.expecting;
        KT_EXPECT_EQ(scsi_old_sense_suggestion(cmd), c.want);
        KT_EXPECT_EQ(f.dev->expecting_cc_ua, 0);
    }
    // No sense yet: ask for it once, then retry.
    memset(cmd->sense_buffer, 0, sizeof cmd->sense_buffer);
    cmd->flags = 0;
    KT_EXPECT_EQ(scsi_old_sense_suggestion(cmd), SUGGEST_SENSE);
    cmd->flags = ASKED_FOR_SENSE;
    KT_EXPECT_EQ(scsi_old_sense_suggestion(cmd), SUGGEST_RETRY);
    // A filemark, end-of-medium or length bit aborts whatever the key.
    cmd->sense_buffer[0] = 0x70;
    cmd->sense_buffer[2] = 0x80 | RECOVERED_ERROR;
    KT_EXPECT_EQ(scsi_old_sense_suggestion(cmd), SUGGEST_ABORT);
}

namespace {

// An old-style host that keeps every command and, asked to abort one, finds it had already
// finished: it completes the command and answers "not running", as a driver does that lost
// track of it.
struct held_host {
    int sends;
    scsi_done_fn done;
};
held_host held;

int held_queuecommand(Scsi_Cmnd* cmd, scsi_done_fn done) {
    ++held.sends;
    held.done = done;
    cmd->host_done = done;
    return 0;
}

int held_abort(Scsi_Cmnd* cmd) {
    cmd->result = DID_ABORT << 16;
    held.done(cmd);
    return SCSI_ABORT_NOT_RUNNING;
}

}  // namespace

KTEST(scsi_recovery, old_style_abort_keeps_the_timer_of_a_command_sent_again) {
    scsi_fixture f;
    held = {};
    f.templ.queuecommand = held_queuecommand;
    f.templ.abort = held_abort;
    f.dev->queue_depth = 1;
    scsi_build_commandblocks(f.dev);
    Scsi_Cmnd* cmd = f.dev->commands;
    cmd->request.status = RQ_SCSI_BUSY;
    u8 cdb[10] = {READ_10, 0, 0, 0, 0, 8, 0, 0, 2, 0};
    memcpy(cmd->cmnd, cdb, 10);
    memcpy(cmd->saved_cmnd, cdb, 10);
    cmd->cmd_len = cmd->saved_cmd_len = 10;
    cmd->data_direction = cmd->saved_data_direction = SCSI_DATA_READ;
    cmd->allowed = 5;
    cmd->timeout_per_command = 1000;
    cmd->done = upper_done;
    f.host->host_busy = 1;
    f.dev->device_busy = 1;
    KT_EXPECT_EQ(scsi_dispatch_cmnd(cmd), 0);
    KT_EXPECT_EQ(held.sends, 1);
    {
        irq_save_guard guard;
        cmd->serial_number_at_timeout = cmd->serial_number;
        // The time-out's abort: the driver's completion sends the command again, with a new
        // serial number and timer, before the "not running" answer comes back.
        KT_EXPECT_EQ(scsi_old_abort(cmd, DID_TIME_OUT), 0);
    }
    KT_EXPECT_EQ(held.sends, 2);
    KT_EXPECT(cmd->serial_number != cmd->serial_number_at_timeout);
    KT_EXPECT(timer_pending(&cmd->eh_timer));
    KT_EXPECT_EQ(cmd->timeout_stage & 0x01, 0);
    scsi_delete_timer(cmd);
    cmd->request.status = RQ_SCSI_FREE;
}
