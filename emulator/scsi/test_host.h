// The SCSI test host: a small Zorro II board that runs one SCSI command at a time on its own
// bus. The driver fills in the target, the LUN, the CDB and a buffer in guest memory, writes
// GO, and gets an interrupt when the command has ended; the board does the arbitration,
// selection, messages, data phases and status itself. It has no chip behind it that any
// other driver knows: it exists so that the mid-layer and the disk driver can be run before
// a real host adapter is modelled.
//
// AutoConfig: Zorro II, 64 KB of I/O space, manufacturer 0x5255, product 0x01, serial
// 0x5300 + the board's number (boards are numbered in the order -scsi-board gives them).
//
// Every register is a big-endian 32-bit word, read and written with 32-bit accesses; the CDB
// and sense windows may also be accessed by byte. Reads of undefined offsets give 0xffffffff;
// writes to them and to read-only registers are ignored. Writes to the command registers
// while BUSY is set are ignored (the command in flight keeps its values).
//
// Offset  Name           Access  Meaning
// 0x000   ID             R       0x53435448 ("SCTH")
// 0x004   VERSION        R       1
// 0x008   HOST_ID        R       bits 0-3: the board's own id on the bus (7); bits 8-15: ids
//                                on the bus (16: ids 0-15, the board's own never answers)
// 0x00c   CONTROL        RW      bit 0 IRQ_ENABLE: INT_STATUS bits raise the interrupt
//                                bit 1 AUTOSENSE: after CHECK CONDITION the board sends
//                                  REQUEST SENSE (allocation 64) itself and fills SENSE
//                                bit 2 DISCONNECT: IDENTIFY grants disconnection (0xc0|lun)
//                                bit 3 SYNC: negotiate synchronous transfer on the first
//                                  command to each target (the bus side; no speed change)
//                                reset value 0
// 0x010   STATUS         R       bit 0 BUSY: a command, a reset or an abort is in progress
//                                bit 1 INT: INT_STATUS & 7 is not 0 (the interrupt line,
//                                  when IRQ_ENABLE is set)
// 0x014   TARGET         RW      target id, 0-15
// 0x018   LUN            RW      LUN, 0-7 (sent in IDENTIFY; the CDB goes unchanged)
// 0x01c   CDB_LEN        RW      1-16; other values end the command with RESULT BAD_REQUEST
// 0x020   FLAGS          RW      bit 0 DATA_OUT: the data phase moves memory to the target
//                                  (clear: target to memory); a target that asks for the
//                                  other direction ends the command with RESULT PHASE_ERROR
//                                bit 1 SG: BUF_ADDR points at BUF_LEN entries of
//                                  {u32 address, u32 length} (big-endian, at most 256)
// 0x024   BUF_ADDR       RW      physical address of the buffer (or of the entry table)
// 0x028   BUF_LEN        RW      bytes of the buffer (or entries of the table); 0: no data
// 0x02c   GO             W       1: start the command described above (ignored while BUSY)
// 0x030   RESULT         R       how the last command ended, valid once INT_STATUS bit 0 is set:
//                                0 OK: the target sent a status byte (SCSI_STATUS)
//                                1 SELECTION_TIMEOUT: no target answered at TARGET
//                                2 RESET: a bus reset ended the command
//                                3 ABORTED: ABORT ended it
//                                4 DMA_ERROR: the buffer or table is not guest RAM
//                                5 PARITY: a parity error in the data phase that the target
//                                  did not send again (the board answers one with INITIATOR
//                                  DETECTED ERROR; a target that restores its pointers and
//                                  sends the data again ends OK)
//                                6 BAD_REQUEST: CDB_LEN, TARGET, LUN or the table is out of range
//                                7 PHASE_ERROR: the target broke the protocol (data in the
//                                  wrong direction, an unexpected message)
//                                8 OVERRUN: the target offered more data than the buffer
//                                  holds (the surplus was dropped; SCSI_STATUS is valid)
// 0x034   SCSI_STATUS    R       the status byte (0x00 GOOD, 0x02 CHECK CONDITION, 0x08 BUSY,
//                                0x18 RESERVATION CONFLICT, 0x28 QUEUE FULL)
// 0x038   MESSAGE        R       the last message byte the target sent (0x00 COMMAND COMPLETE)
// 0x03c   TRANSFERRED    R       bytes of data moved by the last command
// 0x040   RESIDUAL       R       BUF_LEN bytes (summed over the table) less TRANSFERRED
// 0x044   SENSE_LEN      R       valid bytes in SENSE after AUTOSENSE (0: none taken)
// 0x048   INT_STATUS     R       bit 0 COMMAND_DONE, bit 1 RESET_DONE, bit 2 ABORT_DONE
//                                (ABORT_DONE also sets bit 3 ABORT_FAILED when the target
//                                could not be reached; the command then stays in flight)
// 0x04c   INT_ACK        W       bits written as 1 clear those INT_STATUS bits
// 0x050   RESET          W       1: assert RST. Every target resets (each reports UNIT
//                                ATTENTION 0x29 to its next command); a command in flight
//                                ends with RESULT RESET and COMMAND_DONE; then RESET_DONE.
//                                Always possible, even while BUSY
// 0x054   ABORT          W       1: abort the command in flight (ATN and the ABORT message).
//                                Done: RESULT ABORTED with COMMAND_DONE, then ABORT_DONE. A
//                                target that does not take the message: ABORT_DONE |
//                                ABORT_FAILED. Nothing in flight: ABORT_DONE at once
// 0x058   DEVICE_RESET   W       a target id: send it BUS DEVICE RESET (as ABORT; the target
//                                resets, and a command in flight to it ends with RESULT
//                                RESET). Done or failed: ABORT_DONE (| ABORT_FAILED), also
//                                for an idle target (failed when it does not answer)
// 0x100   CDB            RW      16 bytes of command
// 0x200   SENSE          R       64 bytes of sense data (SENSE_LEN of them valid)
//
// Interrupt: INT2 (Amiga irq 12, PORTS) is asserted while IRQ_ENABLE is set and
// INT_STATUS & 7 is not 0. A command's end is signalled a short while after the transfer,
// never inside the GO write; a selection time-out comes 250 microseconds of virtual time
// after GO.
#pragma once
#include <cstdint>

namespace ruze::scsi_test_host {

constexpr uint16_t manufacturer = 0x5255;
constexpr uint8_t product = 0x01;
constexpr uint32_t serial_base = 0x5300;
constexpr uint32_t board_size = 0x10000;
constexpr uint32_t id_value = 0x53435448;
constexpr uint32_t version_value = 1;
constexpr unsigned own_id = 7, bus_ids = 16, max_sg_entries = 256, sense_size = 64;

enum Register : uint32_t {
    reg_id = 0x000,
    reg_version = 0x004,
    reg_host_id = 0x008,
    reg_control = 0x00c,
    reg_status = 0x010,
    reg_target = 0x014,
    reg_lun = 0x018,
    reg_cdb_len = 0x01c,
    reg_flags = 0x020,
    reg_buf_addr = 0x024,
    reg_buf_len = 0x028,
    reg_go = 0x02c,
    reg_result = 0x030,
    reg_scsi_status = 0x034,
    reg_message = 0x038,
    reg_transferred = 0x03c,
    reg_residual = 0x040,
    reg_sense_len = 0x044,
    reg_int_status = 0x048,
    reg_int_ack = 0x04c,
    reg_reset = 0x050,
    reg_abort = 0x054,
    reg_device_reset = 0x058,
    reg_cdb = 0x100,
    reg_sense = 0x200,
};

enum : uint32_t {
    control_irq_enable = 0x1,
    control_autosense = 0x2,
    control_disconnect = 0x4,
    control_sync = 0x8,
    status_busy = 0x1,
    status_int = 0x2,
    flags_data_out = 0x1,
    flags_sg = 0x2,
    int_command_done = 0x1,
    int_reset_done = 0x2,
    int_abort_done = 0x4,
    int_abort_failed = 0x8,
};

enum Result : uint32_t {
    result_ok = 0,
    result_selection_timeout = 1,
    result_reset = 2,
    result_aborted = 3,
    result_dma_error = 4,
    result_parity = 5,
    result_bad_request = 6,
    result_phase_error = 7,
    result_overrun = 8,
};

} // namespace ruze::scsi_test_host
