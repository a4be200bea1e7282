// An ATAPI CD/DVD-ROM drive's command set over CdImage discs: the tray, the door lock and
// media-change sense, the table of contents, data and raw reads, the mode pages, audio play
// in virtual time, the changer slots and, for a DVD model, the disc structures. Host-side
// media events (eject, insert, tray) reach it through the methods below.
#pragma once
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>
#include "board/packet_target.h"
#include "backend/cd_image.h"

namespace ruze {

struct CdromConfig {
    std::string model = "RUZE ATAPI CD-ROM";
    std::string firmware = "1.0";
    bool dvd = false;                // a DVD-ROM drive: ISO discs are DVDs
    unsigned slots = 1;              // more than 1: a changer
    unsigned max_speed = 24;         // in units of 176 kB/s
    std::vector<uint32_t> sessions;  // where the sessions of an ISO disc start (empty: one)
    // Faults.
    bool short_mode_page = false;    // mode pages cut after 4 bytes
    bool oversized_mode_page = false;   // mode data length far beyond the page
    bool toc_out_of_order = false;   // READ TOC header: first track after the last
    bool toc_out_of_range = false;   // READ TOC header: last track 150
    bool odd_byte_count = false;     // READ(10) of more than 31 frames in chunks of 2000 bytes
    std::optional<uint32_t> empty_chunk;   // a READ(10) of this frame: DRQ with a byte count of 0, then nothing
    bool check_condition_loop = false;   // every command but REQUEST SENSE and INQUIRY: unit attention
    bool short_sense = false;        // REQUEST SENSE sends 14 of its 18 bytes
    bool no_door_lock = false;       // PREVENT/ALLOW refused (05/24)
    bool no_read_cd = false;         // READ CD refused as unknown (05/20)
    bool no_disc_info = false;       // READ DISC/TRACK INFORMATION refused (05/20)
    bool formatting = false;         // TEST UNIT READY: 02/04/04, a background format
    bool becoming_ready = false;     // 02/04/01 for a second after power-on and each disc change
    // On a SCSI bus: MODE SENSE(6), and the session commands of the maker the model's first
    // eight characters name (0xC7 of TOSHIBA, 0xDE of NEC).
    bool scsi = false;
    bool no_caps_page = false;       // MODE SENSE of page 0x2A refused (05/24)
    bool no_play_ti = false;         // PLAY AUDIO TRACK/INDEX refused as unknown (05/20)
    bool short_toc = false;          // READ TOC: the header's length counts entries that never come
    bool long_subchannel = false;    // READ SUB-CHANNEL: a data length of 0xFFFF, and 252 bytes sent
};

// The slots a drive of this configuration has: the "CD-ROM CDR-C3 G" models have three.
unsigned cdrom_slots(const CdromConfig& config);
bool cdrom_changer_by_tur(const std::string& model);

class CdromDrive final : public PacketTarget {
public:
    CdromDrive(const CdromConfig& config, Timeline& timeline);
    ~CdromDrive() override;

    PacketReply command(const uint8_t* cdb) override;
    void reset() override;
    unsigned device_type() const override { return 5; }

    // The disc of a slot (null: none). Loading one into the current slot is a media change.
    void set_disc(unsigned slot, std::unique_ptr<CdImage> disc);
    // Host-side events; false (and nothing changes) when the locked door refuses them.
    bool host_eject();                 // open the tray and take the disc out
    bool host_open_tray();
    void host_close_tray();
    bool host_insert(std::unique_ptr<CdImage> disc);   // into the tray, which then closes

    bool tray_open() const { return tray_open_; }
    bool door_locked() const { return locked_; }
    unsigned eject_refusals() const { return eject_refusals_; }
    unsigned current_slot() const { return slot_; }
    const CdImage* disc() const { return slot_ < discs_.size() ? discs_[slot_].get() : nullptr; }

private:
    enum class Audio : uint8_t { none = 0x15, playing = 0x11, paused = 0x12, completed = 0x13, error = 0x14 };
    // The disc the drive can read now (tray closed), else null.
    const CdImage* medium() const { return tray_open_ ? nullptr : disc(); }
    bool changer_by_tur() const;
    void media_changed();
    // A CHECK CONDITION for the commands that need a readable disc, or none.
    bool not_ready(PacketReply& out);
    PacketReply request_sense(const uint8_t* cdb);
    PacketReply inquiry(const uint8_t* cdb);
    PacketReply start_stop(const uint8_t* cdb);
    PacketReply prevent_allow(const uint8_t* cdb);
    PacketReply read_capacity();
    PacketReply read10(const uint8_t* cdb);
    PacketReply read_cd(const uint8_t* cdb);
    PacketReply read_toc(const uint8_t* cdb);
    PacketReply read_subchannel(const uint8_t* cdb);
    PacketReply mode_sense(const uint8_t* cdb);
    PacketReply mode_sense6(const uint8_t* cdb);
    PacketReply play_track_index(const uint8_t* cdb);
    PacketReply vendor_session(const uint8_t* cdb, bool nec);
    PacketReply mode_select(const uint8_t* cdb, bool six);
    bool apply_mode_data(const std::vector<uint8_t>& list, bool six);
    PacketReply play(uint32_t start, uint32_t end);
    PacketReply pause_resume(const uint8_t* cdb);
    PacketReply set_speed(const uint8_t* cdb);
    PacketReply disc_info(const uint8_t* cdb);
    PacketReply track_info(const uint8_t* cdb);
    PacketReply mechanism_status(const uint8_t* cdb);
    PacketReply load_unload(const uint8_t* cdb);
    PacketReply dvd_structure(const uint8_t* cdb);
    std::vector<uint8_t> mode_page(uint8_t page, unsigned control) const;
    // Frames of user data of `block` bytes from [lba, lba + count) as a data phase.
    PacketReply frames_in(uint32_t lba, uint32_t count, unsigned block, uint8_t flags, bool raw_audio);
    void audio_update();               // the play position at the current virtual time
    uint32_t audio_position();
    uint64_t frames_played() const;

    CdromConfig config_;
    Timeline& timeline_;
    std::vector<std::unique_ptr<CdImage>> discs_;
    std::vector<bool> slot_changed_;
    unsigned slot_ = 0;
    bool tray_open_ = false;
    bool locked_ = false;
    unsigned eject_refusals_ = 0;
    // A unit attention waiting for the next command: 0x29 reset, 0x28 medium changed.
    uint8_t attention_ = 0;
    Picoseconds ready_at_ = 0;         // spin-up: not ready before this
    unsigned block_size_ = cd_data_frame;
    uint8_t density_ = 0;              // the block descriptor's density code
    unsigned speed_;                   // kB/s
    uint8_t volume_[4] = {0xff, 0xff, 0, 0};
    uint8_t channel_[4] = {1, 2, 0, 0};
    uint8_t inactivity_ = 0;
    // Audio play.
    Audio audio_ = Audio::none;
    uint32_t play_from_ = 0, play_end_ = 0;
    Picoseconds play_since_ = 0;
    std::vector<uint8_t> select_list_;   // MODE SELECT parameter data as it arrives
};

} // namespace ruze
