/*
 * Emulates a CD-ROM drive, optionally a changer or a DVD-ROM drive, that answers packet commands
 * from disc images. command() first turns a pending attention into an error, then dispatches on
 * the opcode; handlers that need the disc ask not_ready() before they touch medium(). Short
 * answers are built as byte vectors, while sector reads return a reply whose fill callback pulls
 * frames from the image as the transfer advances, and MODE SELECT gathers its list before applying
 * it. Host-side tray and disc calls share the slot, tray, lock and attention state with the
 * commands and meet them in media_changed(). Audio play has no timer: its position is worked out
 * from the virtual clock when a command asks.
 */
#include "board/cdrom_drive.h"
#include <algorithm>
#include <cstring>

namespace ruze {

using namespace mmc;

namespace {

constexpr unsigned single_speed = 176;   // kB/s
constexpr uint32_t dvd_first_sector = 0x30000;

enum : uint8_t {
    not_ready_key = 2, medium_error = 3, illegal = 5, attention_key = 6,
};

struct Field { unsigned from, size; };

uint8_t bcd(unsigned v) { return uint8_t((v / 10) << 4 | v % 10); }

// The model quirks of drives that speak BCD.
struct BcdHabits { bool toc_addr = false, toc_tracks = false, play = false, subchannel = false; };

// Tells which fields a model and firmware exchange in BCD instead of binary; the braces follow the
// member order of BcdHabits. An unlisted drive keeps all four false. rfind(x, 0) == 0 is a prefix
// test.
BcdHabits bcd_habits(const std::string& model, const std::string& fw) {
    BcdHabits b;
    // Characters 5 and 7 are compared as digits, so the size test must come first; a string
    // shorter than eight characters never counts as old.
    bool old_fw = fw.size() > 7 && fw[5] == '1' && fw[7] <= '2';
    if (model == "V003S0DS" && old_fw) b = {true, true, true, true};
    else if (model == "V006E0DS" && old_fw) b.toc_tracks = true;
    else if (model == "NEC CD-ROM DRIVE:260" && fw.rfind("1.01", 0) == 0) b = {true, false, true, true};
    else if (model == "WEARNES CDD-120" && fw.rfind("A1.1", 0) == 0) b = {false, false, true, true};
    return b;
}

// Writes the four-byte address field of TOC and sub-channel replies. LBA 16 as MSF is 00:02:16, so
// the bytes are 0, 0, 2, 16, with the last one sent as 0x16 to a host that expects BCD.
void put_address(uint8_t* p, uint32_t lba, bool msf, bool in_bcd) {
    if (!msf) return set32(p, lba);
    uint8_t m, s, f;
    cd_lba_to_msf(int32_t(lba), m, s, f);
    p[0] = 0;
    p[1] = in_bcd ? bcd(m) : m;
    p[2] = in_bcd ? bcd(s) : s;
    p[3] = in_bcd ? bcd(f) : f;
}

unsigned from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0f); }

// The parts of a raw frame that READ CD's flags byte selects: sync, header, subheader (mode 2
// only), user data, EDC/ECC. Audio frames are all data.
std::vector<Field> frame_fields(CdTrack::Mode mode, const uint8_t* raw, uint8_t flags) {
    std::vector<Field> f;
    if (mode == CdTrack::Mode::audio) {
        if (flags & 0xf8) f.push_back({0, cd_raw_frame});
        return f;
    }
    // Bit 0x20 of the submode byte marks form 2, which has a longer data area and no ECC. With all
    // flags set the fields add up to a full frame: 12 + 4 + 8 + 2324 + 4 = 2352 for form 2, 12 + 4
    // + 2048 + 288 = 2352 for mode 1.
    bool xa = mode == CdTrack::Mode::mode2, form2 = xa && (raw[18] & 0x20);
    if (flags & 0x80) f.push_back({0, 12});
    if (flags & 0x20) f.push_back({12, 4});
    if ((flags & 0x40) && xa) f.push_back({16, 8});
    if (flags & 0x10) f.push_back(!xa ? Field{16, 2048} : Field{24, form2 ? 2324u : 2048u});
    if (flags & 0x08) f.push_back(!xa ? Field{2064, 288} : form2 ? Field{2348, 4} : Field{2072, 280});
    return f;
}

} // namespace

bool cdrom_changer_by_tur(const std::string& model) {
    return model == "CD-ROM CDR-C3 G" || model == "CD-ROM CDR-C3G" || model == "CD-ROM CDR_C36";
}

// A changer driven by TEST UNIT READY has three slots whatever the configuration says; other
// drives have at least one, so slot 0 exists.
unsigned cdrom_slots(const CdromConfig& config) {
    if (cdrom_changer_by_tur(config.model)) return 3;
    return std::max(config.slots, 1u);
}

CdromDrive::CdromDrive(const CdromConfig& config, Timeline& timeline)
    : config_(config), timeline_(timeline), speed_(config.max_speed * single_speed) {
    config_.slots = cdrom_slots(config);
    discs_.resize(config_.slots);
    slot_changed_.assign(config_.slots, false);
}

CdromDrive::~CdromDrive() = default;

bool CdromDrive::changer_by_tur() const { return cdrom_changer_by_tur(config_.model); }

// Raises the reset attention, stops audio, unlocks the door and restores the default block size.
// The chosen slot, the tray, the speed and the audio volumes stay as they were.
void CdromDrive::reset() {
    attention_ = 0x29;
    if (config_.becoming_ready) ready_at_ = timeline_.now() + ps_per_second;
    audio_ = Audio::none;
    block_size_ = cd_data_frame;
    density_ = 0;
    locked_ = false;
}

void CdromDrive::media_changed() {
    // A reset attention still waiting outranks the medium change and must not be overwritten by
    // it.
    if (attention_ != 0x29) attention_ = 0x28;
    if (config_.becoming_ready) ready_at_ = timeline_.now() + ps_per_second;
    audio_ = Audio::none;
    block_size_ = cd_data_frame;
}

// An unknown slot drops the disc. A change in a slot other than the current one raises no
// attention; it shows in the changed flag of mechanism_status().
void CdromDrive::set_disc(unsigned slot, std::unique_ptr<CdImage> disc) {
    if (slot >= discs_.size()) return;
    discs_[slot] = std::move(disc);
    slot_changed_[slot] = true;
    if (slot == slot_) media_changed();
}

// A locked door refuses, and counts the refusal, even if the tray is already open. Opening an open
// tray raises no second attention.
bool CdromDrive::host_open_tray() {
    if (locked_) {
        eject_refusals_++;
        return false;
    }
    if (!tray_open_) {
        tray_open_ = true;
        media_changed();
    }
    return true;
}

bool CdromDrive::host_eject() {
    if (!host_open_tray()) return false;
    discs_[slot_].reset();
    slot_changed_[slot_] = true;
    return true;
}

void CdromDrive::host_close_tray() {
    if (!tray_open_) return;
    tray_open_ = false;
    media_changed();
}

// Goes through an open and a close, so the guest meets a medium change even when the tray was
// shut. On refusal the disc passed in is destroyed with the argument.
bool CdromDrive::host_insert(std::unique_ptr<CdImage> disc) {
    if (!host_open_tray()) return false;
    discs_[slot_] = std::move(disc);
    slot_changed_[slot_] = true;
    host_close_tray();
    return true;
}

// On true, out holds the error and the caller returns it. The order matters: an open tray is
// reported before a missing disc, and the spin-up delay counts only once a disc is in place.
bool CdromDrive::not_ready(PacketReply& out) {
    if (tray_open_) return out = fail(not_ready_key, 0x3a, 0x02), true;
    if (!disc()) return out = fail(not_ready_key, 0x3a, 0x01), true;
    if (timeline_.now() < ready_at_) return out = fail(not_ready_key, 0x04, 0x01), true;
    return false;
}

PacketReply CdromDrive::command(const uint8_t* cdb) {
    uint8_t op = cdb[0];
    // REQUEST SENSE and INQUIRY are carried out despite a pending attention. Another command is
    // refused with it once and not carried out, so the host has to send it again;
    // check_condition_loop makes that refusal permanent.
    if (op != 0x03 && op != 0x12) {
        if (config_.check_condition_loop) return fail(attention_key, 0x29, 0);
        if (attention_) {
            uint8_t asc = attention_;
            attention_ = 0;
            return fail(attention_key, asc, 0);
        }
    }
    PacketReply r;
    switch (op) {
    case 0x00:   // TEST UNIT READY; byte 7 picks the slot of a three-disc changer
        // The slot switches before readiness is tested, so the answer is about the newly chosen
        // slot. A slot number past the last one is ignored and the current slot answers.
        if (changer_by_tur() && cdb[7] < discs_.size() && cdb[7] != slot_) {
            slot_ = cdb[7];
            audio_ = Audio::none;
        }
        if (not_ready(r)) return r;
        if (config_.formatting) {
            r = fail(not_ready_key, 0x04, 0x04);
            // Set after fail(), which fills in the sense data these fields belong to. Progress is
            // a fraction of 65536, so 0x4000 reads as a quarter done.
            sense_.sksv = true;
            sense_.progress = 0x4000;
            return r;
        }
        return good();
    case 0x03: return request_sense(cdb);
    case 0x12: return inquiry(cdb);
    case 0x1b: return start_stop(cdb);
    case 0x1e: return prevent_allow(cdb);
    case 0x25: return read_capacity();
    case 0x28: return read10(cdb);
    case 0x2b:   // SEEK
        if (not_ready(r)) return r;
        if (get32(cdb + 2) >= medium()->leadout()) return fail(illegal, 0x21);
        return good();
    case 0x42: return read_subchannel(cdb);
    case 0x43: return read_toc(cdb);
    case 0x45:   // PLAY AUDIO(10)
        if (not_ready(r)) return r;
        // A zero length succeeds and leaves the current play alone. Below, a sum that wraps past
        // 32 bits ends before its start, and play() refuses it.
        if (!get16(cdb + 7)) return good();
        return play(get32(cdb + 2), get32(cdb + 2) + get16(cdb + 7));
    case 0x47: {   // PLAY AUDIO MSF: the end address is the last frame played
        if (not_ready(r)) return r;
        bool in_bcd = bcd_habits(config_.model, config_.firmware).play;
        auto lba = [&](const uint8_t* p) {
            return in_bcd ? cd_msf_to_lba(from_bcd(p[0]), from_bcd(p[1]), from_bcd(p[2])) : cd_msf_to_lba(p[0], p[1], p[2]);
        };
        int32_t from = lba(cdb + 3), to = lba(cdb + 6);
        // Addresses before 00:02:00 come out negative. From 00:02:00 to 00:02:74 gives frames 0
        // and 74, and play() gets the exclusive end 75: one second of sound.
        if (from < 0 || to < from) return fail(illegal, 0x24);
        return play(uint32_t(from), uint32_t(to) + 1);
    }
    case 0x48: return play_track_index(cdb);
    case 0x4b: return pause_resume(cdb);
    case 0x4e:   // STOP PLAY/SCAN
        // A completed play keeps its status here, so READ SUB-CHANNEL can still report it.
        if (audio_ == Audio::playing || audio_ == Audio::paused) audio_ = Audio::none;
        return good();
    case 0x51: return disc_info(cdb);
    case 0x52: return track_info(cdb);
    case 0x55: return mode_select(cdb, false);
    case 0x15: return mode_select(cdb, true);
    case 0x5a: return mode_sense(cdb);
    case 0xa6: return load_unload(cdb);
    case 0xad: return dvd_structure(cdb);
    case 0xbb: return set_speed(cdb);
    case 0xbd: return mechanism_status(cdb);
    case 0xbe: return read_cd(cdb);
    case 0x1a:
        if (!config_.scsi) return fail(illegal, 0x20);
        return mode_sense6(cdb);
    case 0xc7:
        if (!config_.scsi || config_.model.rfind("TOSHIBA", 0) != 0) return fail(illegal, 0x20);
        return vendor_session(cdb, false);
    case 0xde:
        if (!config_.scsi || config_.model.rfind("NEC", 0) != 0) return fail(illegal, 0x20);
        return vendor_session(cdb, true);
    default: return fail(illegal, 0x20);
    }
}

// While an error is still in the sense data, that is reported first and the attention stays
// pending.
PacketReply CdromDrive::request_sense(const uint8_t* cdb) {
    // A unit attention no command has met yet is reported here, and then it is gone.
    if (attention_ && !sense_.key) {
        sense_ = Sense{attention_key, attention_, 0};
        attention_ = 0;
    }
    std::vector<uint8_t> s = sense_bytes();
    if (config_.short_sense) s.resize(14);
    return bytes(s, cdb[4]);
}

PacketReply CdromDrive::inquiry(const uint8_t* cdb) {
    std::vector<uint8_t> d(36, ' ');
    d[0] = 5;
    d[1] = 0x80;   // removable
    d[2] = 0;
    d[3] = 0x32;   // ATAPI version 3, response format 2
    d[4] = 31;
    d[5] = d[6] = d[7] = 0;
    const std::string& m = config_.model;
    for (size_t i = 0; i < 8 && i < m.size(); i++) d[8 + i] = uint8_t(m[i]);
    for (size_t i = 8; i < 24 && i < m.size(); i++) d[8 + i] = uint8_t(m[i]);
    for (size_t i = 0; i < 4 && i < config_.firmware.size(); i++) d[32 + i] = uint8_t(config_.firmware[i]);
    return bytes(d, get16(cdb + 3));
}

PacketReply CdromDrive::start_stop(const uint8_t* cdb) {
    switch (cdb[4] & 3) {
    case 2:   // eject: the tray opens
        if (locked_) return fail(illegal, 0x53, 0x02);
        if (!tray_open_) {
            tray_open_ = true;
            media_changed();
            // Drops only the attention media_changed() has just raised: command() delivered any
            // earlier one before this handler ran.
            attention_ = 0;   // the host asked for it
        }
        return good();
    case 3:   // load: the tray closes
        if (tray_open_) {
            tray_open_ = false;
            media_changed();
        }
        return good();
    case 1: {
        PacketReply r;
        return not_ready(r) ? r : good();
    }
    default:
        if (audio_ == Audio::playing || audio_ == Audio::paused) audio_ = Audio::none;
        return good();
    }
}

PacketReply CdromDrive::prevent_allow(const uint8_t* cdb) {
    if (config_.no_door_lock) return fail(illegal, 0x24);
    locked_ = cdb[4] & 1;
    return good();
}

PacketReply CdromDrive::read_capacity() {
    PacketReply r;
    if (not_ready(r)) return r;
    std::vector<uint8_t> d(8);
    set32(d.data(), medium()->leadout() - 1);
    set32(d.data() + 4, block_size_);
    return bytes(d, 8);
}

// Checks the whole range before any data moves, then returns a reply whose fill callback does the
// reading. The sum is taken in 64 bits so that it can't wrap. block must not be 0, because the
// callback divides by it.
PacketReply CdromDrive::frames_in(uint32_t lba, uint32_t count, unsigned block, uint8_t flags, bool any_type) {
    const CdImage* disc = medium();
    if (uint64_t(lba) + count > disc->leadout()) return fail(illegal, 0x21);
    for (uint32_t i = 0; i < count;) {
        const CdTrack* t = disc->track_at(lba + i);
        if (!t) return fail(illegal, 0x21);   // a gap between sessions
        if (t->mode == CdTrack::Mode::audio && !any_type) return fail(illegal, 0x64);
        i = t->end - lba;
    }
    (void)flags;
    sense_ = Sense{};
    PacketReply r;
    r.dir = PacketReply::Dir::in;
    r.length = uint64_t(count) * block;
    r.block = block;
    // Runs after this function has returned, so the parameters are captured by value. A call may
    // start inside a block: with 2048-byte blocks, offset 3000 is frame 1 at byte 952, which
    // leaves 1096 bytes of that frame to copy.
    r.fill = [this, lba, block, flags](uint64_t at, uint8_t* out, size_t n) {
        uint8_t raw[cd_raw_frame];
        while (n) {
            uint32_t frame = uint32_t(at / block);
            unsigned within = unsigned(at % block);
            // Looked up again for each frame, because the host can take the disc out during the
            // transfer; the read then ends in a medium error.
            const CdImage* d = medium();
            if (!d || !d->read_raw(lba + frame, raw)) {
                sense_ = Sense{medium_error, 0x11, 0};
                return false;
            }
            std::vector<Field> fields = frame_fields(d->track_at(lba + frame)->mode, raw, flags);
            uint8_t piece[cd_raw_frame + 8];
            size_t len = 0;
            for (const Field& f : fields) {
                memcpy(piece + len, raw + f.from, f.size);
                len += f.size;
            }
            // The block size is fixed for the whole transfer: a shorter frame is filled up with
            // zeros, and what a longer frame has past the block size is never copied.
            if (len < block) memset(piece + len, 0, block - len);
            size_t take = std::min<size_t>(n, block - within);
            memcpy(out, piece + within, take);
            out += take;
            at += take;
            n -= take;
        }
        return true;
    };
    return r;
}

PacketReply CdromDrive::read10(const uint8_t* cdb) {
    PacketReply r;
    if (not_ready(r)) return r;
    uint32_t lba = get32(cdb + 2), count = get16(cdb + 7);
    if (!count) return good();
    // The block size that MODE SELECT chose decides which part of the frame each block holds.
    uint8_t flags = 0x10;
    // Smaller sizes leave off leading parts of the frame: 2340 drops the 12 sync bytes, 2336 the 4
    // header bytes as well. Audio frames are readable only at 2352, which the last argument of
    // frames_in() decides.
    if (block_size_ == 2352) flags = 0xf8;
    else if (block_size_ == 2340) flags = 0x78;
    else if (block_size_ == 2336) flags = 0x58;
    r = frames_in(lba, count, block_size_, flags, block_size_ == 2352);
    if (config_.odd_byte_count && count > 31 && !r.check) r.chunk = 2000;
    if (config_.empty_chunk && *config_.empty_chunk - lba < count && !r.check) r.empty_chunk = true;
    return r;
}

PacketReply CdromDrive::read_cd(const uint8_t* cdb) {
    if (config_.no_read_cd) return fail(illegal, 0x20);
    PacketReply r;
    if (not_ready(r)) return r;
    unsigned type = (cdb[1] >> 2) & 7;
    uint32_t lba = get32(cdb + 2), count = get24(cdb + 6);
    uint8_t flags = cdb[9];
    if (cdb[10] & 7) return fail(illegal, 0x24);   // no sub-channel data
    if (type > 5) return fail(illegal, 0x24);
    if (!count) return good();
    if (uint64_t(lba) + count > medium()->leadout()) return fail(illegal, 0x21);
    // Every frame must be of the asked type.
    for (uint32_t i = 0; i < count;) {
        const CdTrack* t = medium()->track_at(lba + i);
        if (!t) return fail(illegal, 0x21);
        // Type 0 accepts any track, 1 audio and 2 mode 1; types 3 to 5 all accept a mode 2 track
        // without a look at the form of its sectors.
        bool ok = type == 0 || (type == 1 && t->mode == CdTrack::Mode::audio) ||
                  (type == 2 && t->mode == CdTrack::Mode::mode1) || (type >= 3 && t->mode == CdTrack::Mode::mode2);
        if (!ok) return fail(illegal, 0x64);
        i = t->end - lba;
    }
    // The block size follows from the first frame and the flags.
    uint8_t raw[cd_raw_frame];
    if (!medium()->read_raw(lba, raw)) return fail(medium_error, 0x11);
    unsigned block = 0;
    // With user data only, a form 1 frame gives 2048 and a form 2 frame 2324. In the second case
    // later form 1 frames get 276 zero bytes from frames_in().
    for (const Field& f : frame_fields(medium()->track_at(lba)->mode, raw, flags)) block += f.size;
    if (!block) return good();
    return frames_in(lba, count, block, flags, true);
}

PacketReply CdromDrive::read_toc(const uint8_t* cdb) {
    PacketReply r;
    if (not_ready(r)) return r;
    const CdImage* disc = medium();
    bool msf = cdb[1] & 2;
    unsigned format = cdb[2] & 0x0f;
    // Older ATAPI hosts put the format in the top two bits of byte 9, where 0x40 means format 1.
    // Byte 2 wins when its format is nonzero.
    if (!format) format = cdb[9] >> 6;
    uint32_t alloc = get16(cdb + 7);
    BcdHabits b = bcd_habits(config_.model, config_.firmware);
    auto track_no = [&](unsigned n) { return uint8_t(b.toc_tracks && n != 0xaa ? bcd(n) : n); };
    const auto& tracks = disc->tracks();
    std::vector<uint8_t> d(4, 0);
    if (format == 0) {
        unsigned first = tracks.front().number, last = tracks.back().number;
        unsigned from = cdb[6];
        if (from > last && from != 0xaa) return fail(illegal, 0x24);
        auto entry = [&](uint8_t control, unsigned number, uint32_t lba) {
            uint8_t e[8] = {0, uint8_t(0x10 | control), track_no(number), 0};
            put_address(e + 4, lba, msf, b.toc_addr);
            d.insert(d.end(), e, e + 8);
        };
        for (const CdTrack& t : tracks)
            if (from != 0xaa && t.number >= from) entry(t.control, t.number, t.start);
        entry(tracks.back().control, 0xaa, disc->leadout());
        unsigned hfirst = first, hlast = last;
        // After the swap the first number is pushed past the real last one, so the header is out
        // of order even for a single track: tracks 1 to 3 give first 4, last 1. The entries
        // themselves stay in order.
        if (config_.toc_out_of_order) std::swap(hfirst, hlast), hfirst = hlast + 1 + (hfirst - hlast);
        if (config_.toc_out_of_range) hlast = 150;
        d[2] = track_no(hfirst);
        d[3] = track_no(hlast);
    } else if (format == 1) {
        const CdSession& s = disc->sessions().back();
        const CdTrack* t = nullptr;
        // Finds the track a multisession host starts from. This relies on the image listing the
        // first track of its last session.
        for (const CdTrack& x : tracks)
            if (x.number == s.first_track) t = &x;
        d[2] = 1;
        d[3] = uint8_t(s.number);
        uint8_t e[8] = {0, uint8_t(0x10 | t->control), track_no(t->number), 0};
        put_address(e + 4, t->start, msf, b.toc_addr);
        d.insert(d.end(), e, e + 8);
    } else {
        return fail(illegal, 0x24);
    }
    // The length leaves out its own two bytes. It is set before the short_toc cut, so a cut reply
    // still announces the full table.
    set16(d.data(), uint32_t(d.size() - 2));
    if (config_.short_toc) d.resize(4);
    return bytes(d, alloc);
}

// 75 frames a second, without overflow however long the play has run.
uint64_t CdromDrive::frames_played() const {
    return uint64_t((unsigned __int128)(timeline_.now() - play_since_) * 75 / ps_per_second);
}

// Updates first, so a play that has run out answers with its exact end. In the other states
// play_from_ holds the standing position.
uint32_t CdromDrive::audio_position() {
    audio_update();
    if (audio_ != Audio::playing) return play_from_;
    return play_from_ + uint32_t(frames_played());
}

// No event marks the end of a play; it is noticed here, when a command asks. play_end_ is
// exclusive, so reaching it completes the play.
void CdromDrive::audio_update() {
    if (audio_ != Audio::playing) return;
    uint64_t frames = frames_played();
    if (play_from_ + frames >= play_end_) {
        audio_ = Audio::completed;
        play_from_ = play_end_;
    }
}

// Plays from start up to, but not including, end. Only the track at start has to be audio. Nothing
// is stored before the checks pass, so a refused request leaves a running play undisturbed.
PacketReply CdromDrive::play(uint32_t start, uint32_t end) {
    const CdImage* disc = medium();
    if (end > disc->leadout() || start >= end) return fail(illegal, 0x21);
    const CdTrack* t = disc->track_at(start);
    if (!t || t->mode != CdTrack::Mode::audio) return fail(illegal, 0x64);
    audio_ = Audio::playing;
    play_from_ = start;
    play_end_ = end;
    play_since_ = timeline_.now();
    return good();
}

PacketReply CdromDrive::pause_resume(const uint8_t* cdb) {
    audio_update();
    bool resume = cdb[8] & 1;
    if (resume) {
        if (audio_ != Audio::paused) return fail(illegal, 0x2c);
        audio_ = Audio::playing;
        // play_from_ already holds the paused position, so restarting the clock is enough: a play
        // started at 1000 and paused after 2 seconds holds 1150 and goes on from there.
        play_since_ = timeline_.now();
    } else {
        if (audio_ == Audio::paused) return good();
        if (audio_ != Audio::playing) return fail(illegal, 0x2c);
        // The position must be taken before the state changes, because audio_position() adds the
        // elapsed frames only while playing.
        play_from_ = audio_position();
        audio_ = Audio::paused;
    }
    return good();
}

PacketReply CdromDrive::read_subchannel(const uint8_t* cdb) {
    PacketReply r;
    if (not_ready(r)) return r;
    bool msf = cdb[1] & 2, subq = cdb[2] & 0x40;
    unsigned format = cdb[3];
    uint32_t pos = audio_position();
    std::vector<uint8_t> d(4, 0);
    // The enum value goes out as the audio status byte, so the values of Audio are part of the
    // reply format. audio_position() above has already turned a finished play into a completed
    // one.
    d[1] = uint8_t(audio_);
    // "Completed" and "error" are told once.
    if (audio_ == Audio::completed || audio_ == Audio::error) audio_ = Audio::none;
    if (subq) {
        BcdHabits b = bcd_habits(config_.model, config_.firmware);
        if (format == 1) {
            // A play that ran to the lead-out stands one past the last frame, where no track lies,
            // hence the limit.
            const CdTrack* t = medium()->track_at(std::min(pos, medium()->leadout() - 1));
            d.resize(16, 0);
            d[4] = 1;
            d[5] = uint8_t(0x10 | (t ? t->control : 0));
            d[6] = uint8_t(t ? t->number : 0);
            d[7] = t && pos >= t->start ? 1 : 0;
            put_address(d.data() + 8, pos, msf, b.subchannel);
            uint32_t rel = t && pos >= t->start ? pos - t->start : 0;
            if (msf) {
                // Relative MSF counts from the track's start, without the 150-frame offset.
                d[12] = 0;
                // A minute is 60 * 75 = 4500 frames: a distance of 10000 frames is 2:13:25.
                uint8_t m = uint8_t(rel / 4500), s = uint8_t(rel % 4500 / 75), f = uint8_t(rel % 75);
                d[13] = b.subchannel ? bcd(m) : m;
                d[14] = b.subchannel ? bcd(s) : s;
                d[15] = b.subchannel ? bcd(f) : f;
            } else {
                set32(d.data() + 12, rel);
            }
        } else if (format == 2) {
            d.resize(24, 0);
            d[4] = 2;
            const std::string& mcn = medium()->catalog();
            if (!mcn.empty()) {
                d[8] = 0x80;
                memcpy(d.data() + 9, mcn.data(), 13);
            }
        } else if (format == 3) {
            d.resize(24, 0);
            d[4] = 3;
            d[6] = cdb[6];
        } else {
            return fail(illegal, 0x24);
        }
    }
    set16(d.data() + 2, uint32_t(d.size() - 4));
    if (config_.long_subchannel) {
        // Claims far more than any buffer and sends more than the allocation.
        d.resize(252, 0x5a);
        set16(d.data() + 2, 0xffff);
        return bytes(d, 252);
    }
    return bytes(d, get16(cdb + 7));
}

// Builds one page for MODE SENSE: control 0 gives the current values, 1 a mask of the changeable
// bits, 2 the defaults. An unknown page comes back empty, which mode_sense() turns into an error.
// Byte 1 of a page counts the bytes after itself, so it is the size less 2.
std::vector<uint8_t> CdromDrive::mode_page(uint8_t page, unsigned control) const {
    bool changeable = control == 1, defaults = control == 2;
    std::vector<uint8_t> p;
    switch (page) {
    case 0x01:   // read error recovery
        p.assign(8, 0);
        p[1] = 6;
        if (!changeable) p[3] = 5;   // retries
        break;
    case 0x0d:   // CD parameters
        p.assign(8, 0);
        p[1] = 6;
        if (changeable) p[3] = 0x0f;
        else {
            p[3] = defaults ? 0 : inactivity_;
            p[5] = 60;   // seconds per minute of MSF
            p[7] = 75;   // frames per second
        }
        break;
    case 0x0e:   // CD audio control: four output ports, each a channel and a volume
        p.assign(16, 0);
        p[1] = 14;
        p[2] = changeable ? 0 : 0x04;   // immediate
        for (unsigned i = 0; i < 4; i++) {
            // By default port 0 plays channel 1 and port 1 channel 2 at full volume, with the
            // other two silent. The masks match what apply_mode_data() stores: four bits of
            // channel, eight of volume.
            p[8 + 2 * i] = changeable ? 0x0f : defaults ? uint8_t(i < 2 ? i + 1 : 0) : channel_[i];
            p[9 + 2 * i] = changeable ? 0xff : defaults ? uint8_t(i < 2 ? 0xff : 0) : volume_[i];
        }
        break;
    case 0x2a: {   // capabilities and mechanical status
        p.assign(20, 0);
        p[1] = 18;
        if (changeable) break;
        p[2] = uint8_t(0x03 | (config_.dvd ? 0x08 : 0));   // reads CD-R, CD-RW; DVD-ROM
        p[3] = 0;                                            // writes nothing
        p[4] = 0x71;          // audio play, composite, digital ports, multisession
        p[5] = 0x1f;          // READ CD: audio, accurate stream, sub-channel bits, C2, ISRC
        p[6] = uint8_t(0x01 | (locked_ ? 0x02 : 0) | 0x08);   // lock, lock state, eject
        unsigned mechanism = config_.slots > 1 && !changer_by_tur() ? 4 : 1;   // tray, or changer
        p[6] |= uint8_t(mechanism << 5);
        p[7] = 0x03;          // separate volume and mute per channel
        set16(p.data() + 8, config_.max_speed * single_speed);
        set16(p.data() + 10, 256);   // volume levels
        set16(p.data() + 12, 128);   // kB of buffer
        set16(p.data() + 14, speed_);
        break;
    }
    default: break;
    }
    if (!p.empty()) p[0] = page;
    return p;
}

PacketReply CdromDrive::mode_sense(const uint8_t* cdb) {
    uint8_t page = cdb[2] & 0x3f;
    unsigned control = cdb[2] >> 6;
    if (control == 3) return fail(illegal, 0x39);
    std::vector<uint8_t> body;
    if (page == 0x3f) {
        for (uint8_t p : {0x01, 0x0d, 0x0e, 0x2a}) {
            std::vector<uint8_t> one = mode_page(p, control);
            body.insert(body.end(), one.begin(), one.end());
        }
    } else {
        if (page == 0x2a && config_.no_caps_page) return fail(illegal, 0x24);
        body = mode_page(page, control);
        if (body.empty()) return fail(illegal, 0x24);
    }
    if (config_.short_mode_page) body.resize(4);
    if (config_.oversized_mode_page) {
        body.resize(248, 0x5a);
        body[1] = 0xf0;
    }
    std::vector<uint8_t> d(8, 0);
    // Medium type: data, audio or mixed 120 mm disc; door open or no disc.
    const CdImage* disc = medium();
    if (!disc) d[2] = tray_open_ ? 0x71 : 0x70;
    else {
        bool audio = false, data = false;
        for (const CdTrack& t : disc->tracks()) (t.mode == CdTrack::Mode::audio ? audio : data) = true;
        d[2] = audio && data ? 3 : audio ? 2 : 1;
    }
    d.insert(d.end(), body.begin(), body.end());
    set16(d.data(), config_.oversized_mode_page ? 0xfe : uint32_t(d.size() - 2));
    return bytes(d, get16(cdb + 7));
}

// The 6-byte form: a 4-byte header and one block descriptor with the current block length.
PacketReply CdromDrive::mode_sense6(const uint8_t* cdb) {
    uint8_t page = cdb[2] & 0x3f;
    unsigned control = cdb[2] >> 6;
    if (control == 3) return fail(illegal, 0x39);
    if (page == 0x2a && config_.no_caps_page) return fail(illegal, 0x24);
    std::vector<uint8_t> body;
    for (uint8_t p : {0x01, 0x0d, 0x0e, 0x2a}) {
        if (page != 0x3f && page != p) continue;
        std::vector<uint8_t> one = mode_page(p, control);
        body.insert(body.end(), one.begin(), one.end());
    }
    if (body.empty()) return fail(illegal, 0x24);
    std::vector<uint8_t> d(12, 0);
    const CdImage* disc = medium();
    d[1] = disc ? 1 : tray_open_ ? 0x71 : 0x70;
    d[3] = 8;
    if (disc) set32(d.data() + 4, disc->leadout() & 0xffffff);
    set32(d.data() + 8, block_size_);
    // Must follow the set32() at byte 4: that call writes four bytes, and the first of them is the
    // place of the density code.
    d[4] = density_;   // as the last MODE SELECT set it
    d.insert(d.end(), body.begin(), body.end());
    // The length byte does not count itself: all four pages come to 12 + 8 + 8 + 16 + 20 = 64
    // bytes and give 63.
    d[0] = uint8_t(std::min<size_t>(d.size() - 1, 255));
    return bytes(d, cdb[4]);
}

// From index 1 of the start track to the end of the end track.
PacketReply CdromDrive::play_track_index(const uint8_t* cdb) {
    if (config_.no_play_ti) return fail(illegal, 0x20);
    PacketReply r;
    if (not_ready(r)) return r;
    const CdImage* disc = medium();
    unsigned from = cdb[4], to = cdb[7];
    const CdTrack *first = nullptr, *last = nullptr;
    for (const CdTrack& t : disc->tracks()) {
        if (t.number == from) first = &t;
        // An end track past the last one is allowed: 2 to 99 on a five-track disc plays 2 to 5. An
        // end before the start leaves last null and is refused. This needs the tracks in ascending
        // order.
        if (t.number <= to && t.number >= from) last = &t;
    }
    if (!first || !last) return fail(illegal, 0x24);
    return play(first->start, last->end);
}

// Where the last session starts, in BCD minutes, seconds and frames: TOSHIBA counts them from
// the disc's start (the 2-second lead-in included), NEC from the first logical block.
PacketReply CdromDrive::vendor_session(const uint8_t* cdb, bool nec) {
    (void)cdb;
    PacketReply r;
    if (not_ready(r)) return r;
    const CdImage* disc = medium();
    const CdSession& s = disc->sessions().back();
    uint32_t start = 0;
    for (const CdTrack& t : disc->tracks())
        if (t.number == s.first_track) start = t.start;
    uint8_t m, sec, f;
    if (nec) {
        // A session that starts at block 11400 is 02:32:00 counted this way, and 02:34:00 with the
        // two seconds of the other branch.
        m = uint8_t(start / 4500), sec = uint8_t(start / 75 % 60), f = uint8_t(start % 75);
    } else {
        cd_lba_to_msf(int32_t(start), m, sec, f);
    }
    bool multi = disc->sessions().size() > 1;
    if (nec) {
        std::vector<uint8_t> d(22, 0);
        d[14] = multi ? 0xb0 : 0;
        d[15] = bcd(m);
        d[16] = bcd(sec);
        d[17] = bcd(f);
        return bytes(d, 22);
    }
    std::vector<uint8_t> d(4, 0);
    d[1] = bcd(m);
    d[2] = bcd(sec);
    d[3] = bcd(f);
    return bytes(d, 4);
}

// Only sets up the transfer: the sink gathers the list, which may come in pieces, and finish
// applies it once complete. The buffer is a member because the callbacks run after this function
// has returned. An empty list is valid and changes nothing.
PacketReply CdromDrive::mode_select(const uint8_t* cdb, bool six) {
    uint32_t length = six ? cdb[4] : get16(cdb + 7);
    if (!length) return good();
    if (length > 4096) return fail(illegal, 0x1a);
    select_list_.assign(length, 0);
    sense_ = Sense{};
    PacketReply r;
    r.dir = PacketReply::Dir::out;
    r.length = length;
    r.sink = [this](uint64_t at, const uint8_t* data, size_t n) {
        memcpy(select_list_.data() + at, data, n);
        return true;
    };
    r.finish = [this, six] { return apply_mode_data(select_list_, six); };
    return r;
}

// Everything is parsed into locals and stored only at the end, so a refused list changes no
// setting. fail() is called for the sense data it records; its reply is dropped and false reports
// the failure.
bool CdromDrive::apply_mode_data(const std::vector<uint8_t>& list, bool six) {
    size_t header = six ? 4 : 8;
    if (list.size() < header) return fail(illegal, 0x1a), false;
    size_t descriptors = six ? list[3] : get16(list.data() + 6);
    if (header + descriptors > list.size()) return fail(illegal, 0x1a), false;
    unsigned new_block = block_size_;
    uint8_t new_density = density_;
    // Only the first descriptor is used. In the 6-byte form it starts at byte 4, with the density
    // there and the 24-bit block length at bytes 9 to 11.
    if (descriptors >= 8) {
        new_density = list[header];
        unsigned len = get24(list.data() + header + 5);
        if (len != 2048 && len != 2336 && len != 2340 && len != 2352) return fail(illegal, 0x26), false;
        new_block = len;
    }
    uint8_t vol[4], chan[4], inact = inactivity_;
    memcpy(vol, volume_, 4);
    memcpy(chan, channel_, 4);
    for (size_t at = header + descriptors; at < list.size();) {
        if (list.size() - at < 2) return fail(illegal, 0x1a), false;
        uint8_t page = list[at] & 0x3f;
        // The stored length excludes the two header bytes; adding them makes each step at least 2,
        // so the loop always ends.
        size_t len = size_t(list[at + 1]) + 2;
        if (len > list.size() - at) return fail(illegal, 0x1a), false;
        const uint8_t* p = list.data() + at;
        if (page == 0x0e && len >= 16) {
            for (unsigned i = 0; i < 4; i++) {
                chan[i] = p[8 + 2 * i] & 0x0f;
                vol[i] = p[9 + 2 * i];
            }
        } else if (page == 0x0d && len >= 8) {
            inact = p[3] & 0x0f;
        } else if (page != 0x01 && page != 0x2a) {
            // Reached by an unknown page and by a page 0x0e or 0x0d too short to hold its fields.
            // Pages 0x01 and 0x2a are accepted but change nothing.
            return fail(illegal, 0x26), false;
        }
        at += len;
    }
    block_size_ = new_block;
    density_ = new_density;
    memcpy(volume_, vol, 4);
    memcpy(channel_, chan, 4);
    inactivity_ = inact;
    sense_ = Sense{};
    return true;
}

PacketReply CdromDrive::set_speed(const uint8_t* cdb) {
    unsigned want = get16(cdb + 2);
    unsigned max = config_.max_speed * single_speed;
    // Rounds down to a multiple of single speed, but not below it: 1000 kB/s becomes 5 * 176 =
    // 880, and 0 becomes 176. A request of 0xffff means the maximum.
    speed_ = want == 0xffff || want > max ? max : std::max(want / single_speed, 1u) * single_speed;
    return good();
}

PacketReply CdromDrive::disc_info(const uint8_t* cdb) {
    if (config_.no_disc_info) return fail(illegal, 0x20);
    PacketReply r;
    if (not_ready(r)) return r;
    const CdImage* disc = medium();
    const CdSession& last = disc->sessions().back();
    std::vector<uint8_t> d(34, 0);
    set16(d.data(), 32);
    d[2] = 0x0e;                     // last session complete, disc complete
    d[3] = uint8_t(disc->tracks().front().number);
    d[4] = uint8_t(disc->sessions().size());
    d[5] = uint8_t(last.first_track);
    d[6] = uint8_t(last.last_track);
    bool xa = false;
    for (const CdTrack& t : disc->tracks()) xa |= t.mode == CdTrack::Mode::mode2;
    d[8] = xa ? 0x20 : 0x00;
    set32(d.data() + 16, 0xffffffff);
    set32(d.data() + 20, 0xffffffff);
    return bytes(d, get16(cdb + 7));
}

PacketReply CdromDrive::track_info(const uint8_t* cdb) {
    if (config_.no_disc_info) return fail(illegal, 0x20);
    PacketReply r;
    if (not_ready(r)) return r;
    const CdImage* disc = medium();
    uint32_t n = get32(cdb + 2);
    const CdTrack* t = nullptr;
    // Byte 1 says what the number is: a block address, a track, or a session, for which its first
    // track answers. No match leaves t null and ends in an error.
    switch (cdb[1] & 3) {
    case 0: t = disc->track_at(n); break;
    case 1:
        for (const CdTrack& x : disc->tracks())
            if (x.number == n) t = &x;
        break;
    case 2:
        for (const CdSession& s : disc->sessions())
            if (s.number == n)
                for (const CdTrack& x : disc->tracks())
                    if (x.number == s.first_track) t = &x;
        break;
    default: break;
    }
    if (!t) return fail(illegal, 0x24);
    std::vector<uint8_t> d(36, 0);
    set16(d.data(), 34);
    d[2] = uint8_t(t->number);
    d[3] = uint8_t(t->session);
    d[5] = t->control;
    d[6] = t->mode == CdTrack::Mode::audio ? 0x0f : t->mode == CdTrack::Mode::mode1 ? 0x01 : 0x02;
    d[7] = 0;                        // neither next writable nor last recorded address valid
    set32(d.data() + 8, t->start);
    set32(d.data() + 24, t->end - t->start);
    return bytes(d, get16(cdb + 7));
}

PacketReply CdromDrive::mechanism_status(const uint8_t* cdb) {
    unsigned slots = config_.slots > 1 ? config_.slots : 0;
    std::vector<uint8_t> d(8 + 4 * slots, 0);
    d[0] = uint8_t(slot_ & 0x1f);
    d[1] = uint8_t((audio_ == Audio::playing ? 0x20 : 0) | (tray_open_ ? 0x10 : 0));
    uint32_t pos = audio_position();
    d[2] = uint8_t(pos >> 16);
    d[3] = uint8_t(pos >> 8);
    d[4] = uint8_t(pos);
    d[5] = uint8_t(slots);
    set16(d.data() + 6, 4 * slots);
    uint32_t alloc = get16(cdb + 8);
    for (unsigned i = 0; i < slots; i++) {
        // Entry i ends at byte 12 + 4 * i, so an allocation of 16 clears the flags of slots 0 and
        // 1 and keeps the others for a later read.
        d[8 + 4 * i] = uint8_t((discs_[i] ? 0x80 : 0) | (slot_changed_[i] ? 0x01 : 0));
        // A change is reported once, to a reader that asked for the slot table.
        if (alloc >= 12 + 4 * i) slot_changed_[i] = false;
    }
    return bytes(d, alloc);
}

PacketReply CdromDrive::load_unload(const uint8_t* cdb) {
    if (config_.slots < 2 || changer_by_tur()) return fail(illegal, 0x20);
    unsigned slot = cdb[8];
    switch (cdb[4] & 3) {
    case 3:   // load a slot
        if (slot >= discs_.size()) return fail(illegal, 0x21, 0x01);
        // Asking for the slot already in use succeeds even with the door locked, and changes
        // nothing.
        if (slot != slot_) {
            if (locked_) return fail(illegal, 0x53, 0x02);
            slot_ = slot;
            media_changed();
            attention_ = 0;   // the host chose the change
        }
        return good();
    case 2:   // unload to the magazine: no disc in the drive
        if (locked_) return fail(illegal, 0x53, 0x02);
        return good();
    default: return fail(illegal, 0x24);
    }
}

PacketReply CdromDrive::dvd_structure(const uint8_t* cdb) {
    if (!config_.dvd) return fail(illegal, 0x20);
    PacketReply r;
    if (not_ready(r)) return r;
    const CdImage* disc = medium();
    if (!disc->is_iso()) return fail(illegal, 0x30, 0x02);   // a CD in a DVD drive
    uint8_t layer = cdb[6], format = cdb[7];
    uint32_t alloc = get16(cdb + 8);
    std::vector<uint8_t> d(4, 0);
    switch (format) {
    case 0: {   // physical format of a single-layer DVD-ROM
        if (layer > 0) return fail(illegal, 0x24);
        d.resize(4 + 2048, 0);
        uint8_t* p = d.data() + 4;
        p[0] = 0x01;                 // DVD-ROM, part version 1
        p[1] = 0x02;                 // 120 mm, 10.08 Mbit/s
        p[2] = 0x01;                 // one layer, parallel track path, embossed
        p[3] = 0x00;
        set32(p + 4, dvd_first_sector);
        // The last sector is inclusive: 1000 blocks end at 0x30000 + 999 = 0x303e7.
        set32(p + 8, dvd_first_sector + disc->leadout() - 1);
        set32(p + 12, 0);
        p[16] = 0x80;                // a burst cutting area
        // Here the length also counts the two reserved bytes after it, unlike formats 3 and 4
        // below.
        set16(d.data(), 2048 + 2);
        break;
    }
    case 3: {   // burst cutting area: 64 bytes, the length counting the data only
        d.resize(4 + 64, 0);
        for (unsigned i = 0; i < 64; i++) d[4 + i] = uint8_t(0xb0 + i);
        set16(d.data(), 64);
        break;
    }
    case 4: {   // manufacturer's data: the length counting the data only
        d.resize(4 + 2048, 0);
        const char* text = "RUZE DVD-ROM";
        memcpy(d.data() + 4, text, strlen(text));
        set16(d.data(), 2048);
        break;
    }
    default: return fail(illegal, 0x24);
    }
    return bytes(d, alloc);
}

} // namespace ruze
