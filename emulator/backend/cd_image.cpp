#include "backend/cd_image.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ruze {

namespace {

constexpr uint32_t first_session_gap = 6750 + 4500 + 150;   // lead-out, lead-in, pregap
constexpr uint32_t later_session_gap = 2250 + 4500 + 150;
constexpr uint32_t max_frames = 450000;                       // 100 minutes

uint8_t bcd(unsigned v) { return uint8_t((v / 10) << 4 | v % 10); }

uint32_t edc_table(unsigned i) {
    uint32_t e = i;
    for (int k = 0; k < 8; k++) e = (e >> 1) ^ (e & 1 ? 0xd8018001u : 0);
    return e;
}

uint32_t edc(const uint8_t* p, size_t n) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (unsigned i = 0; i < 256; i++) t[i] = edc_table(i);
        return t;
    }();
    uint32_t e = 0;
    for (size_t i = 0; i < n; i++) e = table[(e ^ p[i]) & 0xff] ^ (e >> 8);
    return e;
}

void sync_and_header(uint32_t lba, uint8_t mode, uint8_t* out) {
    out[0] = 0;
    memset(out + 1, 0xff, 10);
    out[11] = 0;
    uint8_t m, s, f;
    cd_lba_to_msf(int32_t(lba), m, s, f);
    out[12] = bcd(m);
    out[13] = bcd(s);
    out[14] = bcd(f);
    out[15] = mode;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The words of a cue line; a quoted word keeps its blanks.
bool split(const std::string& line, std::vector<std::string>& out) {
    out.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) i++;
        if (i >= line.size()) break;
        std::string w;
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string::npos) return false;
            w = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
        }
        out.push_back(w);
    }
    return true;
}

bool msf_time(const std::string& t, uint32_t& frames) {
    unsigned m, s, f;
    char tail;
    if (sscanf(t.c_str(), "%u:%u:%u%c", &m, &s, &f, &tail) != 3 || s >= 60 || f >= 75 || m > 99) return false;
    frames = (m * 60 + s) * 75 + f;
    return true;
}

} // namespace

void cd_make_mode1_frame(uint32_t lba, uint8_t* out) {
    sync_and_header(lba, 1, out);
    uint32_t e = edc(out, 2064);
    for (int i = 0; i < 4; i++) out[2064 + i] = uint8_t(e >> (8 * i));
    memset(out + 2068, 0, 8);
    // The P and Q parity bytes are left zero: no reader here checks them.
    memset(out + 2076, 0, cd_raw_frame - 2076);
}

std::unique_ptr<CdImage> CdImage::open(const std::string& path, std::string& error) {
    std::unique_ptr<CdImage> img(new CdImage);
    img->path_ = path;
    bool cue = path.size() > 4 && lower(path.substr(path.size() - 4)) == ".cue";
    if (!cue) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0) {
            error = path + ": " + strerror(errno);
            return nullptr;
        }
        img->fds_.push_back(fd);
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = path + ": not a regular file";
            return nullptr;
        }
        if (st.st_size == 0 || st.st_size % cd_data_frame || uint64_t(st.st_size) / cd_data_frame > max_frames) {
            error = path + ": an ISO image must be whole 2048-byte frames, 1 to 450000 of them";
            return nullptr;
        }
        CdTrack t;
        t.number = 1;
        t.sector_size = cd_data_frame;
        t.file = 0;
        t.file_frames = uint32_t(st.st_size / cd_data_frame);
        t.end = t.file_frames;
        img->tracks_.push_back(t);
        img->sessions_.push_back({1, 1, 1, t.end});
        img->iso_ = true;
        return img;
    }
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        error = path + ": " + strerror(errno);
        return nullptr;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    fclose(f);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string why = img->parse_cue(text, dir);
    if (!why.empty()) {
        error = path + ": " + why;
        return nullptr;
    }
    return img;
}

CdImage::~CdImage() {
    for (int fd : fds_) ::close(fd);
}

std::string CdImage::parse_cue(const std::string& text, const std::string& dir) {
    struct Pending {
        CdTrack t;
        bool have_index0 = false, have_index1 = false;
        uint32_t index0 = 0, index1 = 0, pregap = 0, postgap = 0;
    };
    std::vector<Pending> list;
    std::vector<uint64_t> file_bytes;
    unsigned session = 1;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> w;
    for (unsigned no = 1; std::getline(in, line); no++) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string where = "line " + std::to_string(no) + ": ";
        if (!split(line, w)) return where + "unclosed quote";
        if (w.empty()) continue;
        std::string key = lower(w[0]);
        Pending* cur = list.empty() ? nullptr : &list.back();
        if (key == "rem" || key == "session") {
            size_t at = key == "rem" ? 1 : 0;
            if (w.size() > at && lower(w[at]) == "session") {
                unsigned s;
                char tail;
                if (w.size() != at + 2 || sscanf(w[at + 1].c_str(), "%u%c", &s, &tail) != 1 || s < session || s > 99)
                    return where + "SESSION takes a number that does not go down";
                if (s > session && list.empty()) return where + "the first track must be in session 1";
                session = s;
            }
        } else if (key == "file") {
            if (w.size() != 3 || (lower(w[2]) != "binary" && lower(w[2]) != "motorola"))
                return where + "FILE takes \"NAME\" BINARY";
            if (lower(w[2]) == "motorola") return where + "byte-swapped (MOTOROLA) files are not supported";
            std::string name = !w[1].empty() && w[1][0] == '/' ? w[1] : dir + w[1];
            int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return where + name + ": " + strerror(errno);
            fds_.push_back(fd);
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return where + name + ": not a regular file";
            file_bytes.push_back(uint64_t(st.st_size));
        } else if (key == "track") {
            if (fds_.empty()) return where + "TRACK before any FILE";
            unsigned num;
            char tail;
            if (w.size() != 3 || sscanf(w[1].c_str(), "%u%c", &num, &tail) != 1 || num < 1 || num > 99)
                return where + "TRACK takes a number 1-99 and a mode";
            if (!list.empty() && num != list.back().t.number + 1) return where + "track numbers must follow each other";
            Pending p;
            p.t.number = num;
            p.t.session = session;
            p.t.file = int(fds_.size()) - 1;
            std::string mode = lower(w[2]);
            if (mode == "audio") p.t.mode = CdTrack::Mode::audio, p.t.control = 0;
            else if (mode == "mode1/2048") p.t.sector_size = cd_data_frame;
            else if (mode == "mode1/2352") p.t.sector_size = cd_raw_frame;
            else if (mode == "mode2/2336") p.t.mode = CdTrack::Mode::mode2, p.t.sector_size = 2336;
            else if (mode == "mode2/2352") p.t.mode = CdTrack::Mode::mode2, p.t.sector_size = cd_raw_frame;
            else return where + "unknown track mode '" + w[2] + "'";
            if (!list.empty() && !list.back().have_index1) return where + "the track before has no INDEX 01";
            list.push_back(p);
        } else if (key == "index") {
            if (!cur) return where + "INDEX before any TRACK";
            if (cur->t.file != int(fds_.size()) - 1) return where + "INDEX of a track from an earlier FILE";
            unsigned idx;
            uint32_t at;
            char tail;
            if (w.size() != 3 || sscanf(w[1].c_str(), "%u%c", &idx, &tail) != 1 || idx > 99 || !msf_time(w[2], at))
                return where + "INDEX takes a number and mm:ss:ff";
            if (idx == 0) {
                if (cur->have_index1) return where + "INDEX 00 after INDEX 01";
                cur->have_index0 = true;
                cur->index0 = at;
            } else if (idx == 1) {
                if (cur->have_index0 && at < cur->index0) return where + "INDEX 01 before INDEX 00";
                cur->have_index1 = true;
                cur->index1 = at;
            } else if (!cur->have_index1) {
                return where + "INDEX " + w[1] + " before INDEX 01";
            }
        } else if (key == "pregap" || key == "postgap") {
            uint32_t len;
            if (!cur || w.size() != 2 || !msf_time(w[1], len)) return where + lower(w[0]) + " takes mm:ss:ff inside a TRACK";
            (key == "pregap" ? cur->pregap : cur->postgap) = len;
        } else if (key == "flags") {
            if (!cur) return where + "FLAGS before any TRACK";
            for (size_t i = 1; i < w.size(); i++) {
                std::string fl = lower(w[i]);
                if (fl == "dcp") cur->t.control |= 2;
                else if (fl == "4ch") cur->t.control |= 8;
                else if (fl == "pre") cur->t.control |= 1;
                else if (fl != "scms") return where + "unknown flag '" + w[i] + "'";
            }
        } else if (key == "catalog") {
            if (w.size() != 2 || w[1].size() != 13 || !std::all_of(w[1].begin(), w[1].end(), ::isdigit))
                return where + "CATALOG takes 13 digits";
            catalog_ = w[1];
        } else if (key == "title" || key == "performer" || key == "songwriter" || key == "isrc" || key == "cdtextfile") {
            // Text for players; the drive model has no use for it.
        } else {
            return where + "unknown command '" + w[0] + "'";
        }
    }
    if (list.empty()) return "no tracks";
    if (!list.back().have_index1) return "the last track has no INDEX 01";
    // Byte offsets and lengths inside each file.
    for (size_t i = 0; i < list.size(); i++) {
        Pending& p = list[i];
        uint32_t first = p.have_index0 ? p.index0 : p.index1;
        bool first_in_file = i == 0 || list[i - 1].t.file != p.t.file;
        if (first_in_file) {
            p.t.offset = uint64_t(first) * p.t.sector_size;
        } else {
            Pending& q = list[i - 1];
            uint32_t qfirst = q.have_index0 ? q.index0 : q.index1;
            if (first < qfirst) return "track " + std::to_string(p.t.number) + " starts before the track before it";
            q.t.file_frames = first - qfirst;
            p.t.offset = q.t.offset + uint64_t(q.t.file_frames) * q.t.sector_size;
        }
        bool last_in_file = i + 1 == list.size() || list[i + 1].t.file != p.t.file;
        if (last_in_file) {
            uint64_t size = file_bytes[size_t(p.t.file)];
            if (size < p.t.offset) return "track " + std::to_string(p.t.number) + " starts past the end of its file";
            if ((size - p.t.offset) % p.t.sector_size)
                return "the file of track " + std::to_string(p.t.number) + " is not whole " +
                       std::to_string(p.t.sector_size) + "-byte frames";
            uint64_t frames = (size - p.t.offset) / p.t.sector_size;
            if (frames > max_frames) return "track " + std::to_string(p.t.number) + " is longer than 100 minutes";
            p.t.file_frames = uint32_t(frames);
        }
    }
    // Disc addresses.
    uint64_t pos = 0;
    for (size_t i = 0; i < list.size(); i++) {
        Pending& p = list[i];
        if (i > 0 && p.t.session != list[i - 1].t.session) {
            sessions_.back().leadout = uint32_t(pos);
            pos += sessions_.size() == 1 ? first_session_gap : later_session_gap;
        }
        if (sessions_.empty() || sessions_.back().number != p.t.session)
            sessions_.push_back({p.t.session, p.t.number, p.t.number, 0});
        sessions_.back().last_track = p.t.number;
        p.t.pregap = uint32_t(pos);
        pos += p.pregap;
        p.t.file_first = uint32_t(pos);
        uint32_t first_idx = p.have_index0 ? p.index0 : p.index1;
        if (p.index1 - first_idx >= p.t.file_frames) return "track " + std::to_string(p.t.number) + " has INDEX 01 past its end";
        p.t.start = uint32_t(pos + (p.index1 - first_idx));
        pos += p.t.file_frames + p.postgap;
        if (pos > max_frames) return "the disc is longer than 100 minutes";
        p.t.end = uint32_t(pos);
        if (p.t.end <= p.t.start) return "track " + std::to_string(p.t.number) + " has no frames after its INDEX 01";
        tracks_.push_back(p.t);
    }
    sessions_.back().leadout = uint32_t(pos);
    return "";
}

const CdTrack* CdImage::track_at(uint32_t lba) const {
    for (const CdTrack& t : tracks_)
        if (lba >= t.pregap && lba < t.end) return &t;
    return nullptr;
}

std::string CdImage::set_sessions(const std::vector<uint32_t>& starts) {
    if (!iso_) return "sessions= needs an ISO image";
    if (starts.empty() || starts.size() > 99) return "sessions= takes 1 to 99 frame numbers";
    uint32_t frames = tracks_.front().file_frames;
    for (size_t k = 0; k < starts.size(); k++) {
        if (starts[k] >= frames) return "sessions=: frame " + std::to_string(starts[k]) + " is past the image";
        if (k && starts[k] <= starts[k - 1]) return "sessions=: the frames must rise";
    }
    CdTrack base = tracks_.front();
    tracks_.clear();
    sessions_.clear();
    for (size_t k = 0; k < starts.size(); k++) {
        CdTrack t = base;
        t.number = t.session = unsigned(k + 1);
        t.pregap = k ? starts[k] : 0;
        t.start = starts[k];
        t.end = k + 1 < starts.size() ? starts[k + 1] : frames;
        t.file_first = t.pregap;
        t.file_frames = t.end - t.pregap;
        t.offset = uint64_t(t.pregap) * cd_data_frame;
        tracks_.push_back(t);
        sessions_.push_back({t.number, t.number, t.number, t.end});
    }
    return "";
}

std::string cd_parse_sessions(const std::string& text, std::vector<uint32_t>& out) {
    out.clear();
    for (size_t p = 0; p <= text.size();) {
        size_t colon = text.find(':', p);
        std::string n = text.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
        p = colon == std::string::npos ? text.size() + 1 : colon + 1;
        char* end = nullptr;
        unsigned long v = n.empty() ? 0 : strtoul(n.c_str(), &end, 10);
        if (n.empty() || *end || n[0] == '-' || v > max_frames) return "sessions= takes frame numbers joined by ':'";
        out.push_back(uint32_t(v));
    }
    return "";
}

bool CdImage::read_file(int file, uint64_t at, uint8_t* out, size_t n) const {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fds_[size_t(file)], out + done, n - done, off_t(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

bool CdImage::read_raw(uint32_t lba, uint8_t* out) const {
    const CdTrack* t = track_at(lba);
    if (!t) return false;
    bool in_file = lba >= t->file_first && lba - t->file_first < t->file_frames;
    uint64_t at = t->offset + uint64_t(lba - t->file_first) * t->sector_size;
    if (t->mode == CdTrack::Mode::audio) {
        if (!in_file) return memset(out, 0, cd_raw_frame), true;
        return read_file(t->file, at, out, cd_raw_frame);
    }
    if (in_file && t->sector_size == cd_raw_frame) return read_file(t->file, at, out, cd_raw_frame);
    memset(out, 0, cd_raw_frame);
    if (t->mode == CdTrack::Mode::mode1) {
        if (in_file && !read_file(t->file, at, out + 16, cd_data_frame)) return false;
        cd_make_mode1_frame(lba, out);
        return true;
    }
    sync_and_header(lba, 2, out);
    if (in_file) return read_file(t->file, at, out + 16, t->sector_size);
    return true;
}

} // namespace ruze
