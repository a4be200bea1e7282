/*
 * Turns sector data into the MFM cells of one revolution and reads sectors back from such a
 * circle. Encoding sends everything through one MfmWriter, which carries the last data cell from
 * call to call so that clock cells stay right across field borders, then cuts the result to
 * length. Decoding finds where each sync run begins and hands the word after it to the layout's
 * decoder, which writes a sector out only once its checks pass. The decoders' word offsets mirror
 * the order in which the encoders write, so the two must change together.
 */
#include "board/mfm_track.h"

namespace ruze {

namespace {

// One sector in encode_dos is 12 + 3 + 1 + 4 + 2 + 22 bytes around the ID and 12 + 3 + 1 + 512 + 2
// + 78 around the data, 652 together, and each byte takes two bytes of cells. A changed gap there
// changes this number too.
constexpr unsigned dos_sector_bytes = 1304;
// What a sector's first bytes look like before the data mark: 0xA1 written without its
// missing clock, where a fault has taken the sync away.
constexpr uint8_t a1_byte = 0xa1;

// Cells go out most significant first; every data cell gets the clock cell the MFM rule
// gives it from the data cell before.
class MfmWriter {
public:
    explicit MfmWriter(std::vector<uint8_t>& out) : out_(out) {}
    // Takes a finished word as it is, so a sync mark can break the clock rule. It bypasses word_
    // and must be called on a word boundary; a whole byte ends on one, as 8 data bits make 16
    // cells.
    void raw(uint16_t w) {
        out_.push_back(uint8_t(w >> 8));
        out_.push_back(uint8_t(w));
        last_ = w & 1;
    }
    void bits(uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            unsigned bit = (v >> i) & 1;
            // A clock cell is 1 only between two 0 data bits. After a 0, 0x4e becomes 0x9254 and
            // 0xa1 becomes 0x44a9; the sync word 0x4489 is the latter with one clock left out.
            cell(!last_ && !bit);
            cell(bit);
            last_ = bit;
        }
    }
    void byte(uint8_t b) { bits(b, 8); }
    void bytes(uint8_t b, unsigned n) { while (n--) byte(b); }
    // The odd bits of every longword, then the even ones.
    void odd_even(const uint32_t* l, unsigned n) {
        for (unsigned half = 0; half < 2; half++)
            for (unsigned k = 0; k < n; k++) {
                uint32_t v = 0;
                for (unsigned b = 0; b < 16; b++) v = v << 1 | ((l[k] >> (31 - 2 * b - half)) & 1);
                bits(v, 16);
            }
    }

private:
    void cell(unsigned c) {
        word_ = uint16_t(word_ << 1 | c);
        // word_ needs no clearing, since the next 16 shifts push the old cells out.
        if (++cells_ == 16) raw(word_), cells_ = 0;
    }
    std::vector<uint8_t>& out_;
    unsigned last_ = 0, cells_ = 0;
    uint16_t word_ = 0;
};

// Folding the odd bits onto the even ones gives the XOR of the odd and even halves as they lie on
// the track: 0x00000002 yields 1, 0x00000003 yields 0.
uint32_t amiga_checksum(const uint32_t* l, unsigned n) {
    uint32_t x = 0;
    for (unsigned k = 0; k < n; k++) x ^= l[k];
    return (x ^ (x >> 1)) & 0x55555555;
}

uint32_t big_long(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The CRC also covers the three 0xa1 bytes and the mark, which are not part of p.
uint16_t dos_crc(uint8_t mark, const uint8_t* p, size_t n) {
    const uint8_t head[4] = {a1_byte, a1_byte, a1_byte, mark};
    return crc_ccitt(crc_ccitt(0xffff, head, 4), p, n);
}

// A sector takes 544 words: 2 of zeros, 2 of sync, 4 for the info longword, 16 for the label, 4
// for each checksum and 512 for the data.
void encode_amiga(MfmWriter& w, unsigned track, unsigned sectors, const uint8_t* data, TrackFault fault) {
    for (unsigned s = 0; s < sectors; s++) {
        w.bytes(0, 2);
        // no_sync spares sector 0. The plain 0xa1 bytes also fill two words, so later sectors keep
        // their places.
        if ((fault == TrackFault::no_sync && s) || fault == TrackFault::no_sync_at_all) w.bytes(a1_byte, 2);
        else w.raw(mfm_sync_word), w.raw(mfm_sync_word);
        // The wrong number goes in before the checksum is made, so the decoder refuses the sector
        // for its track and not for its checksum.
        unsigned t = fault == TrackFault::wrong_track ? track + 1 : track;
        // Format byte, track, sector and the sectors left up to the gap: track 5, sector 2 of 11
        // gives 0xff050209.
        uint32_t header[5] = {0xff000000u | (t & 0xff) << 16 | s << 8 | (sectors - s), 0, 0, 0, 0};
        uint32_t longs[128];
        for (unsigned k = 0; k < 128; k++) longs[k] = big_long(data + s * floppy_sector_bytes + 4 * k);
        uint32_t hsum = amiga_checksum(header, 5) ^ (fault == TrackFault::bad_header_checksum);
        uint32_t dsum = amiga_checksum(longs, 128) ^ (fault == TrackFault::bad_data_checksum);
        w.odd_even(header, 1);
        // The four label longwords form one block with all odd halves first; four single calls
        // would lay them out differently.
        w.odd_even(header + 1, 4);
        w.odd_even(&hsum, 1);
        w.odd_even(&dsum, 1);
        w.odd_even(longs, 128);
    }
}

void sync_run(MfmWriter& w, bool keep) {
    for (int k = 0; k < 3; k++)
        if (keep) w.raw(mfm_sync_word);
        else w.byte(a1_byte);
}

void encode_dos(MfmWriter& w, unsigned track, unsigned sectors, const uint8_t* data, size_t pregap, TrackFault fault) {
    // Pre-gap, index mark (three 0xC2 with a missing clock, then 0xFC) and the gap after it.
    size_t fill = pregap >= 112 ? (pregap - 112) / 2 : 0;
    // The index part takes (12 + 3 + 1 + 40) * 2 = 112 bytes of cells. It is written even into a
    // smaller pre-gap, and the end of the track is then cut off.
    w.bytes(0x4e, unsigned(fill));
    w.bytes(0, 12);
    for (int k = 0; k < 3; k++) w.raw(0x5224);
    w.byte(0xfc);
    w.bytes(0x4e, 40);
    for (unsigned s = 0; s < sectors; s++) {
        bool sync = fault != TrackFault::no_sync_at_all && (fault != TrackFault::no_sync || !s);
        unsigned cyl = track / 2 + (fault == TrackFault::wrong_track);
        // Sectors count from 1 here, and size code 2 means 512 bytes. Track 7 gives cylinder 3,
        // head 1.
        uint8_t id[4] = {uint8_t(cyl), uint8_t(track % 2), uint8_t(s + 1), 2};
        uint16_t icrc = dos_crc(0xfe, id, 4) ^ (fault == TrackFault::bad_header_checksum);
        w.bytes(0, 12);
        sync_run(w, sync);
        w.byte(0xfe);
        for (uint8_t b : id) w.byte(b);
        w.byte(uint8_t(icrc >> 8));
        w.byte(uint8_t(icrc));
        w.bytes(0x4e, 22);
        w.bytes(0, 12);
        sync_run(w, sync);
        w.byte(0xfb);
        const uint8_t* p = data + s * floppy_sector_bytes;
        for (unsigned k = 0; k < floppy_sector_bytes; k++) w.byte(p[k]);
        uint16_t dcrc = dos_crc(0xfb, p, floppy_sector_bytes) ^ (fault == TrackFault::bad_data_checksum);
        w.byte(uint8_t(dcrc >> 8));
        w.byte(uint8_t(dcrc));
        w.bytes(0x4e, 78);
    }
}

// The circle seen as words, indexes taken around it.
class Circle {
public:
    // Keeps a reference, so the vector must outlive the Circle. word() needs n_ above 0, which
    // mfm_decode_track checks before its first read.
    explicit Circle(const std::vector<uint8_t>& c) : c_(c), n_(c.size() / 2) {}
    size_t words() const { return n_; }
    uint16_t word(size_t i) const {
        i %= n_;
        return uint16_t(c_[2 * i] << 8 | c_[2 * i + 1]);
    }
    uint32_t longword(size_t i) const { return uint32_t(word(i)) << 16 | word(i + 1); }
    // The data cells of a word: one byte.
    uint8_t byte(size_t i) const {
        // The data cells are the even bits, 14 down to 0: 0x9254 gives back 0x4e.
        uint16_t w = word(i);
        uint8_t b = 0;
        for (int k = 7; k >= 0; k--) b = uint8_t(b << 1 | ((w >> (2 * k)) & 1));
        return b;
    }
    // The word after the sync run that begins at `i`.
    size_t after_syncs(size_t i) const {
        size_t j = i;
        while (word(j) == mfm_sync_word && j < i + n_) j++;
        // The bound ends the loop on a circle of nothing but sync words. j may lie past the end;
        // word() wraps it.
        return j;
    }
    // Adding n_ - 1 looks one word back without going below 0. A run across the end of the circle
    // is found once, at its first word.
    bool run_starts(size_t i) const { return word(i) == mfm_sync_word && word(i + n_ - 1) != mfm_sync_word; }

private:
    const std::vector<uint8_t>& c_;
    size_t n_;
};

// Half a longword takes two words of cells, and the even halves begin 2 * n words after the odd
// ones. The mask drops the clock cells.
uint32_t odd_even_at(const Circle& c, size_t at, unsigned n, unsigned k) {
    return (c.longword(at + 2 * k) & 0x55555555) << 1 | (c.longword(at + 2 * (n + k)) & 0x55555555);
}

void put_long(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

bool decode_amiga_sector(const Circle& c, size_t at, unsigned track, unsigned sectors, uint8_t* out, unsigned& which) {
    uint32_t header[5];
    header[0] = odd_even_at(c, at, 1, 0);
    for (unsigned k = 0; k < 4; k++) header[1 + k] = odd_even_at(c, at + 4, 4, k);
    uint32_t hsum = odd_even_at(c, at + 20, 1, 0), dsum = odd_even_at(c, at + 24, 1, 0);
    which = (header[0] >> 8) & 0xff;
    // The sector number comes off the circle, so the range check is what keeps the writes below
    // inside `out`.
    if (hsum != amiga_checksum(header, 5) || ((header[0] >> 16) & 0xff) != (track & 0xff) || which >= sectors) return false;
    uint32_t longs[128];
    for (unsigned k = 0; k < 128; k++) longs[k] = odd_even_at(c, at + 28, 128, k);
    if (dsum != amiga_checksum(longs, 128)) return false;
    for (unsigned k = 0; k < 128; k++) put_long(out + which * floppy_sector_bytes + 4 * k, longs[k]);
    return true;
}

bool decode_dos_sector(const Circle& c, size_t at, unsigned track, unsigned sectors, uint8_t* out, unsigned& which) {
    // 0x5554 is 0xfe written after a data 1. The sync run of a data field also leads here and is
    // turned away, as its mark reads 0x5545.
    if (c.word(at) != 0x5554) return false;
    uint8_t id[6];
    for (unsigned k = 0; k < 6; k++) id[k] = c.byte(at + 1 + k);
    if (dos_crc(0xfe, id, 4) != (id[4] << 8 | id[5]) || id[0] != track / 2 || id[1] != track % 2 || id[3] != 2 ||
        id[2] < 1 || id[2] > sectors)
        return false;
    which = id[2] - 1u;
    // The data field's sync run follows within the ID gap.
    size_t j = at + 7;
    while (j < at + 7 + 80 && c.word(j) != mfm_sync_word) j++;
    // The encoder leaves 22 + 12 = 34 words after the ID's CRC, well within the 80 searched.
    if (c.word(j) != mfm_sync_word) return false;
    j = c.after_syncs(j);
    if (c.word(j) != 0x5545) return false;
    uint8_t data[floppy_sector_bytes + 2];
    for (unsigned k = 0; k < sizeof data; k++) data[k] = c.byte(j + 1 + k);
    if (dos_crc(0xfb, data, floppy_sector_bytes) != (data[512] << 8 | data[513])) return false;
    for (unsigned k = 0; k < floppy_sector_bytes; k++) out[which * floppy_sector_bytes + k] = data[k];
    return true;
}

} // namespace

uint16_t crc_ccitt(uint16_t crc, const uint8_t* p, size_t n) {
    while (n--) {
        crc ^= uint16_t(*p++ << 8);
        for (int k = 0; k < 8; k++) crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::vector<uint8_t> mfm_encode_track(FloppyLayout layout, unsigned track, unsigned sectors, const uint8_t* data,
                                      size_t length, TrackFault fault) {
    std::vector<uint8_t> out;
    out.reserve(length + 2 * dos_sector_bytes);
    MfmWriter w(out);
    if (layout == FloppyLayout::amiga) {
        encode_amiga(w, track, sectors, data, fault);
    } else {
        size_t used = size_t(sectors) * dos_sector_bytes;
        // The spare length goes before the sectors: 12500 bytes with 9 sectors leave 12500 - 11736
        // = 764, which is 326 fill bytes (652 of cells) plus the 112 of the index part.
        encode_dos(w, track, sectors, data, length > used ? length - used : 0, fault);
    }
    // The rest of the revolution is gap: zeros in MFM.
    while (out.size() + 2 <= length) w.bytes(layout == FloppyLayout::amiga ? 0 : 0x4e, 1);
    // The loop above has already reached this size, so the call only cuts what ran over.
    out.resize(length & ~size_t(1), 0xaa);
    return out;
}

uint32_t mfm_decode_track(FloppyLayout layout, unsigned track, unsigned sectors, const std::vector<uint8_t>& circle,
                          uint8_t* out) {
    Circle c(circle);
    uint32_t found = 0;
    if (c.words() < 2) return 0;
    for (size_t i = 0; i < c.words(); i++) {
        if (!c.run_starts(i)) continue;
        size_t at = c.after_syncs(i);
        unsigned which = 0;
        bool ok = layout == FloppyLayout::amiga ? decode_amiga_sector(c, at, track, sectors, out, which)
                                                : decode_dos_sector(c, at, track, sectors, out, which);
        // The mask has room for 32 sectors. If a sector lies on the circle twice, the later intact
        // copy overwrites the earlier one.
        if (ok) found |= 1u << which;
    }
    return found;
}

} // namespace ruze
