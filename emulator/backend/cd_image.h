// A CD image as a disc: an ISO file (one data track of 2048-byte frames) or a BIN/CUE pair
// (raw 2352-byte sectors, data and audio tracks, several sessions). Every frame can be had
// raw, 2352 bytes; for 2048-byte tracks the sync, header and EDC are made up around the data.
//
// Cue sheets: FILE "name" BINARY, TRACK nn AUDIO|MODE1/2048|MODE1/2352|MODE2/2336|MODE2/2352,
// INDEX 00/01 mm:ss:ff (frames inside the file), PREGAP/POSTGAP mm:ss:ff (silence or empty
// frames not in the file), FLAGS DCP|4CH|PRE|SCMS, CATALOG (the disc's catalogue number),
// TITLE, PERFORMER, SONGWRITER, ISRC and REM lines. "REM SESSION nn" (or "SESSION nn")
// starts session nn with the next track; sessions after the first sit behind the previous
// session's lead-out and the next lead-in, 11400 frames after the end of the first session
// and 6900 after later ones, as on a written disc.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ruze {

constexpr unsigned cd_raw_frame = 2352;
constexpr unsigned cd_data_frame = 2048;

struct CdTrack {
    enum class Mode { audio, mode1, mode2 };
    unsigned number = 0, session = 1;
    Mode mode = Mode::mode1;
    unsigned sector_size = cd_raw_frame;   // bytes per frame in the file: 2048, 2336 or 2352
    uint8_t control = 4;                   // low nibble of the ADR/control byte
    uint32_t pregap = 0;                   // disc address of index 0
    uint32_t start = 0;                    // of index 1, the track's address in the TOC
    uint32_t end = 0;                      // first frame after the track (its postgap included)
    // Frames [file_first, file_first + file_frames) come from the file at `offset`; the rest
    // of [pregap, end) are silence or empty frames.
    int file = -1;
    uint64_t offset = 0;
    uint32_t file_first = 0, file_frames = 0;
};

struct CdSession {
    unsigned number, first_track, last_track;
    uint32_t leadout;                      // disc address of the session's lead-out
};

class CdImage {
public:
    // Null with `error` set for a missing file, a size that is not whole frames or a
    // malformed cue sheet.
    static std::unique_ptr<CdImage> open(const std::string& path, std::string& error);
    ~CdImage();

    const std::string& path() const { return path_; }
    const std::vector<CdTrack>& tracks() const { return tracks_; }
    const std::vector<CdSession>& sessions() const { return sessions_; }
    // The lead-out of the last session: the disc's capacity in frames.
    uint32_t leadout() const { return sessions_.back().leadout; }
    const std::string& catalog() const { return catalog_; }
    bool is_iso() const { return iso_; }
    // The track holding the frame (its pregap included), or null in a gap between sessions.
    const CdTrack* track_at(uint32_t lba) const;
    // An ISO image split into sessions that start at the given frames, one data track each
    // (the first also holds the frames before its start); "" or why the table does not fit.
    std::string set_sessions(const std::vector<uint32_t>& starts);
    // The raw 2352 bytes of a frame; false past the lead-out, in a session gap or on a host
    // read error.
    bool read_raw(uint32_t lba, uint8_t* out) const;

private:
    CdImage() = default;
    bool read_file(int file, uint64_t at, uint8_t* out, size_t n) const;
    std::string parse_cue(const std::string& text, const std::string& dir);
    std::string path_;
    std::vector<int> fds_;
    std::vector<CdTrack> tracks_;
    std::vector<CdSession> sessions_;
    std::string catalog_;
    bool iso_ = false;
};

// A session table "LBA:LBA[:...]" as the sessions= key gives it; "" or what is wrong.
std::string cd_parse_sessions(const std::string& text, std::vector<uint32_t>& out);

// MSF <-> LBA with the 150-frame offset of the first track.
inline void cd_lba_to_msf(int32_t lba, uint8_t& m, uint8_t& s, uint8_t& f) {
    uint32_t n = uint32_t(lba + 150) & 0xffffff;
    m = uint8_t(n / 4500);
    s = uint8_t(n % 4500 / 75);
    f = uint8_t(n % 75);
}
inline int32_t cd_msf_to_lba(unsigned m, unsigned s, unsigned f) { return int32_t((m * 60 + s) * 75 + f) - 150; }

// The sync, header and EDC of a mode 1 frame around 2048 bytes of data already at out + 16.
void cd_make_mode1_frame(uint32_t lba, uint8_t* out);

} // namespace ruze
