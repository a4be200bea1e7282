// One SCSI id on the bus: the target's side of the protocol (messages, command bytes, data,
// status, disconnection and reselection) over up to eight logical units, each a packet
// command set (a disk or a CD-ROM drive). The target answers INQUIRY itself, from the unit's
// type and the identity it was given, and its fault switches bend what it answers.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>
#include "board/packet_target.h"
#include "scsi/scsi_bus.h"

namespace ruze {

// What the target does on the bus, for all its units.
struct ScsiTargetConfig {
    bool sync = true, wide = false, tags = false;   // INQUIRY byte 7, and what negotiation grants
    bool reject_sdtr = false, reject_wdtr = false;  // MESSAGE REJECT instead of the reply
    bool disconnect = false;       // disconnect after the CDB (and after 4 KB of data) when allowed
    bool cdb_byte_phases = false;  // one CDB byte per COMMAND phase
    unsigned parity_every = 0;     // every Nth DATA IN phase has a parity error on its first byte
    // Bad input for the initiator, each once: a message byte it never asked for after the
    // first CDB; SDTR started by the target with this period (units of 4 ns) after the
    // first CDB; a reselection after the first command ended, with nothing disconnected.
    uint8_t odd_message = 0, sdtr_period = 0;
    uint8_t sdtr_offset = 8;       // the offset of that SDTR
    bool stray_reselect = false;
    bool reselect_bad_lun = false;       // once, to take up a disconnected command: first a reselection
                                         // naming LUN 7, bus free after the identify, then the right one
    bool reselect_leave_tag = false;     // once, to take up a tagged command: bus free after the identify
                                         // of the reselection (no tag sent), then the whole one
    bool reselect_after_reset = false;   // 1 ms after every bus reset: a reselection with nothing disconnected
    bool greedy_sdtr = false;      // answers an SDTR with 100 ns and offset 15, whatever was offered
    bool sdtr_leave_msgout = false;   // once, answered its own SDTR: leaves MESSAGE OUT after the first
                                      // byte of the answer and goes on asynchronous
    bool bad_ending = false;       // once, after a CDB: an extended message of length 0, then bus free
    bool long_extended = false;    // once, after a CDB: an extended message of 16 bytes (code 1, NOPs)
    unsigned data_flips = 0;       // once, on the first command that moves no data: this many one-byte
                                   // data phases before its status, DATA OUT and DATA IN by turns
    bool hold_bus = false;         // a broken unit that drives BSY and its id's data line for good,
                                   // through resets: the bus is never free
};

// One logical unit's identity and faults.
struct ScsiUnitConfig {
    std::string vendor = "RUZE", model, revision = "1.0";   // model empty: by the unit's type
    bool removable = false;
    std::optional<uint64_t> medium_error_block;   // READ/WRITE reaching it: MEDIUM ERROR there
    std::optional<uint64_t> hang_block;           // READ/WRITE reaching it never completes
    std::optional<uint64_t> stall_block;          // the first READ/WRITE reaching it goes silent until the
                                                  // initiator raises ATN and sends ABORT
    std::optional<uint64_t> vanish_block;         // the first READ reaching it disconnects after 4 KB of
                                                  // data (when IDENTIFY allows it) and never reselects
    unsigned busy_every = 0, queue_full_every = 0;   // every Nth READ/WRITE: BUSY / QUEUE FULL once
    unsigned queue_full_first = 0;                // the first N READ/WRITEs: QUEUE FULL, then never again
    bool reservation_conflict = false;            // every READ/WRITE: RESERVATION CONFLICT
    uint8_t inquiry_attention = 0;                // the first INQUIRY meets UNIT ATTENTION with this code
    bool power_on_attention = false;              // the first command after power-on: 0x29
    bool no_ten_byte = false;                     // READ(10)/WRITE(10) are invalid opcodes
    bool short_inquiry = false;                   // INQUIRY returns 5 bytes
    std::optional<uint32_t> capacity_blocks, block_size;   // READ CAPACITY answers these
    bool long_sense = false;                      // sense additional length past 64 bytes
    bool sense_check = false;                     // the first REQUEST SENSE for pending sense answers CHECK
                                                  // CONDITION (the sense is dropped)
    bool write_once = false;                      // a CD-ROM unit that INQUIRY calls a write-once unit (type 4)
    bool scsi1 = false;                           // INQUIRY gives ANSI version 1 (a SCSI-1 unit)
};

class ScsiTarget {
public:
    static constexpr unsigned max_luns = 8;
    ScsiTarget(unsigned id, const ScsiTargetConfig& config, Timeline& timeline);
    ~ScsiTarget();

    unsigned id() const { return id_; }
    const ScsiTargetConfig& config() const { return config_; }
    // The unit stays owned by the caller.
    void set_unit(unsigned lun, PacketTarget* unit, const ScsiUnitConfig& config);
    PacketTarget* unit(unsigned lun) const { return lun < max_luns ? units_[lun].target : nullptr; }
    // The INQUIRY data of a LUN (qualifier 3 when it has no unit), before the allocation cut.
    std::vector<uint8_t> inquiry_data(unsigned lun) const;

    // Bus side.
    void attach_bus(ScsiBus* bus) { bus_ = bus; }
    void selected(bool atn);
    ScsiPhase phase() const { return phase_; }
    bool req() const { return req_; }
    uint8_t send_byte();
    uint8_t peek_byte() const;
    void receive_byte(uint8_t b);
    size_t send(uint8_t* out, size_t n);
    size_t receive(const uint8_t* data, size_t n);
    void attention();
    void bus_reset();
    // Counters for tests and the trace.
    unsigned commands() const { return commands_; }
    unsigned reselections() const { return reselections_; }
    bool hung() const { return hung_; }
    // Transfer agreements made by negotiation: period (units of 4 ns) and offset, width (0 = 8 bits).
    uint8_t sync_period() const { return sync_period_; }
    uint8_t sync_offset() const { return sync_offset_; }
    uint8_t width() const { return width_; }

private:
    struct Unit {
        PacketTarget* target = nullptr;
        ScsiUnitConfig config;
        unsigned data_commands = 0;
        bool inquiry_attention_pending = false;
        bool power_on_pending = false;
        bool stall_done = false;
        bool vanish_done = false;
        bool sense_check_done = false;
        std::vector<uint8_t> sense;   // the target's own sense, ahead of the unit's
    };
    enum class After { command, resume, data_or_status, status, bus_free, disconnect, reselect_again };
    void enter(ScsiPhase p);
    void wait_then(Picoseconds delay, ScsiPhase p);
    void messages_in(std::vector<uint8_t> bytes, After after);
    void message_done();
    bool take_message_out();
    void start_command();
    PacketReply execute(Unit* u, const uint8_t* cdb);
    PacketReply check(Unit* u, uint8_t key, uint8_t asc, uint8_t ascq = 0, std::optional<uint32_t> info = {});
    void data_phase_or_status();
    bool refill();
    void end_data(bool ok);
    void release();
    void try_reselect();
    void clear_nexus();
    void reset_units();

    unsigned id_;
    ScsiTargetConfig config_;
    Timeline& timeline_;
    ScsiBus* bus_ = nullptr;
    std::array<Unit, max_luns> units_{};
    ScsiPhase phase_ = ScsiPhase::bus_free;
    bool req_ = false;
    Timeline::EventId wait_event_ = 0, reselect_event_ = 0;
    // The nexus.
    bool active_ = false;            // a command is in progress (connected or not)
    bool identified_ = false, may_disconnect_ = false, tagged_ = false, data_disconnected_ = false;
    unsigned lun_ = 0;
    uint8_t tag_type_ = 0, tag_ = 0;
    std::vector<uint8_t> msg_out_;
    std::deque<uint8_t> msg_in_;
    std::vector<uint8_t> last_msg_in_;
    After after_ = After::command, reconnect_to_ = After::data_or_status;
    ScsiPhase resume_phase_ = ScsiPhase::command;
    std::array<uint8_t, 16> cdb_{};
    unsigned cdb_len_ = 0, cdb_have_ = 0;
    PacketReply reply_;
    uint8_t status_ = 0;
    std::optional<uint8_t> status_override_;   // a status without any data or sense
    uint64_t fault_limit_ = ~uint64_t(0);
    uint64_t data_at_ = 0, data_saved_ = 0, data_limit_ = 0;
    bool data_fault_ = false;        // the data ends at data_limit_ with the target's own sense
    std::vector<uint8_t> chunk_;
    uint64_t chunk_at_ = 0;          // data offset of chunk_[0]
    bool parity_pending_ = false;
    bool hung_ = false;
    bool stalled_ = false;   // silent, but answers ATN with MESSAGE OUT
    bool vanishing_ = false;  // this command's disconnect is for good
    unsigned data_in_phases_ = 0;
    unsigned commands_ = 0, reselections_ = 0;
    uint8_t sync_period_ = 0, sync_offset_ = 0, width_ = 0;
    bool odd_sent_ = false, sdtr_sent_ = false, sdtr_ours_ = false, stray_done_ = false, bad_ending_sent_ = false, long_sent_ = false;
    bool msgout_left_ = false;
    bool bad_lun_done_ = false;
    bool leave_tag_done_ = false;
    void stray_reselect();
    unsigned flips_left_ = 0;
    bool flips_sent_ = false;
    void flip();
};

// Bytes of a CDB by its group code.
unsigned scsi_cdb_length(uint8_t opcode);

} // namespace ruze
