// The picture side of the custom chips: Agnus/Alice's copper and bitplane and sprite DMA, and
// Denise/Lisa's composition of the planes and sprite 0 through the palette, within the display
// window. The copper runs lazily along the beam; a frame is kept as its starting registers and
// the timed writes made during it, so that a picture can be rebuilt line by line afterwards.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ruze {

struct Picture {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;   // width × height × 3
};

class ChipDisplay {
public:
    enum class Chips { ocs, ecs, aga };
    struct Beam { unsigned line, clock; };   // clock in colour clocks from the line's start

    ChipDisplay(Chips chips, bool pal, const uint8_t* chip_ram, uint32_t chip_size);

    static bool is_picture_register(uint32_t reg);
    // A write by the processor at that point of the frame.
    void write(uint32_t reg, uint16_t value, double frame_fraction);
    // DMACON as written (set/clear form) and the value it leaves.
    void write_dmacon(uint16_t written, uint16_t now, double frame_fraction);
    // Runs the copper up to that point of the frame; its moves of other registers go to `other`.
    void run_copper(double frame_fraction);
    // The frame ends: the copper finishes it, the frame is kept, the next one begins.
    void end_frame();

    bool long_frame() const { return lof_; }
    void write_vposw(uint16_t value) { lof_ = value & 0x8000; }
    uint16_t reg(uint32_t r) const { return regs_[(r & 0x1fe) >> 1]; }

    // The picture of the last complete frame (both fields of an interlaced screen).
    Picture picture() const;
    // True when the last two frames make a whole picture (one of each field when interlaced).
    bool picture_complete() const;

    std::function<void(uint32_t reg, uint16_t value)> other;    // copper moves elsewhere
    std::function<void(const std::string&)> trace;              // "-trace display"

private:
    struct Write { Beam at; uint16_t reg, value; };
    struct Frame {
        std::array<uint16_t, 256> regs{};
        std::array<uint32_t, 256> palette{};
        std::vector<Write> writes;
        std::array<uint16_t, 256> end_regs{};
        bool lof = true, interlaced = false, valid = false;
    };

    // The data-fetch registers' bits: the original Agnus counts in 4 colour clocks, the ECS and
    // AGA ones in 2 (the super-hires fetch block).
    unsigned ddf_mask() const { return chips_ == Chips::ocs ? 0xfc : 0xfe; }
    unsigned lines() const;
    unsigned line_clocks() const;
    unsigned vblank_end() const;
    Beam beam_at(double fraction) const;
    void run_copper_to(const Beam& target);
    void apply(uint32_t reg, uint16_t value, const Beam& at, bool by_copper, int written = -1);
    void set_register(std::array<uint16_t, 256>& regs, std::array<uint32_t, 256>& palette, uint32_t reg,
                      uint16_t value) const;
    uint16_t chip_word(uint32_t address) const;
    bool later(const Beam& a, const Beam& b) const { return a.line != b.line ? a.line > b.line : a.clock > b.clock; }
    // Draws a frame's lines into the rows from `top` (half-lines when interlaced), columns from
    // `left` in 35-ns units, `step` apart.
    void render_field(const Frame& f, std::vector<uint32_t>& canvas, unsigned width, int top, unsigned rows,
                      int left, unsigned step) const;
    struct Window { int hstart, hstop, vstart, vstop; };
    Window window_of(const std::array<uint16_t, 256>& regs) const;

    Chips chips_;
    bool pal_;
    const uint8_t* chip_ram_;
    uint32_t chip_size_;
    std::array<uint16_t, 256> regs_{};
    std::array<uint32_t, 256> palette_{};   // 0xrrggbb
    bool lof_ = true;
    Frame current_, last_, before_last_;
    // The copper: where it reads, where along the beam it is, and whether it waits or stopped.
    uint32_t cop_pc_ = 0;
    Beam cop_at_{0, 0};
    bool cop_stopped_ = true;
    bool in_copper_ = false;
    // The wait the copper is held at, worked out once.
    uint32_t wait_pc_ = ~0u;
    Beam wait_until_{0, 0};
    bool wait_found_ = false;
    uint64_t frame_number_ = 0;
};

} // namespace ruze
