// State that only the supervisor side of the processor keeps: the translation caches, the
// 603 family's software TLBs, the decrementer and clock bookkeeping, model quirks.
#pragma once
#include <cstdint>
#include "timeline/timeline.h"

namespace ruze {

// Storage attributes as they sit in a PTE's second word and in BAT lower registers;
// Translation::wimg uses the same positions.
enum : uint32_t { wimg_w = 0x40, wimg_i = 0x20, wimg_m = 0x10, wimg_g = 0x08 };

// DSISR and SRR1 cause bits of storage exceptions.
enum : uint32_t {
    dsisr_no_translation = 0x40000000, dsisr_direct_store = 0x04000000,
    dsisr_protection = 0x08000000, dsisr_store = 0x02000000,
    isi_no_translation = 0x40000000, isi_no_execute = 0x10000000, isi_protection = 0x08000000,
};

// Machine-check causes in SRR1.
enum : uint32_t { mc_signal = 0x00080000, mc_tea = 0x00040000 };

// HID0 bits the processor itself acts on.
enum : uint32_t {
    hid0_doze = 0x00800000, hid0_nap = 0x00400000, hid0_sleep = 0x00200000,
    hid0_ice = 0x8000, hid0_dce = 0x4000, hid0_icfi = 0x0800, hid0_dcfi = 0x0400,
};

// A timeline event that is cancelled when its owner goes away, so that a callback never
// outlives the processor it points into.
struct OwnedEvent {
    Timeline* timeline = nullptr;
    Timeline::EventId id = 0;
    OwnedEvent() = default;
    OwnedEvent(const OwnedEvent&) = delete;
    OwnedEvent& operator=(const OwnedEvent&) = delete;
    ~OwnedEvent() { cancel(); }
    void cancel() {
        if (timeline && id) timeline->cancel(id);
        id = 0;
    }
};

// 603 family: one software-loaded TLB entry. `page` keeps the EA page index the entry was
// loaded for, because the compare word holds only the six API bits of it.
struct SoftTlbEntry { uint32_t cmp = 0, rpa = 0, page = 0; };

// Hash-walk models: one cached translation, tagged by VSID and page index, data = PTE word 1.
struct CachedPte { uint32_t vsid = 0, page = 0, pte1 = 0; bool valid = false; };

struct SupervisorState {
    // 603 family: ITLB and DTLB, 32 sets of 2 ways; `next_way` is the way the next load of
    // that set replaces (reported in SRR1 WAY on a miss).
    static constexpr unsigned soft_sets = 32;
    SoftTlbEntry itlb[soft_sets][2], dtlb[soft_sets][2];
    uint8_t inext_way[soft_sets] = {}, dnext_way[soft_sets] = {};

    // Hash-walk models: split translation cache. tlbie drops a whole congruence class; the
    // kernel's 1024-page flush therefore empties it.
    static constexpr unsigned cache_sets = 256;
    CachedPte icache[cache_sets][2], dcache[cache_sets][2];
    uint8_t icache_next[cache_sets] = {}, dcache_next[cache_sets] = {};

    // Time base = raw ticks of the bus/4 clock + tb_offset. The 601's clock counts
    // nanoseconds: rtc = raw nanoseconds + rtc_offset.
    uint64_t tb_hz = 0;
    uint64_t tb_offset = 0;
    uint64_t rtc_offset = 0;
    // Decrementer: value `dec_loaded` written when the raw count (TB clock, 601: ns) was
    // `dec_base`; it counts down from there.
    uint64_t dec_hz = 0;
    uint32_t dec_loaded = 0xffffffff;
    uint64_t dec_base = 0;
    bool dec_pending = false;
    OwnedEvent dec_event;

    // L2CR/L3CR global invalidation: reads left before the in-progress indication clears.
    unsigned l2_invalidate_reads = 0;   // configured count
    unsigned l2_busy_reads = 0, l3_busy_reads = 0;

    // Power saving: the mode MSR POW entered, and the virtual time spent asleep.
    uint32_t sleep_mode = 0;
    Picoseconds asleep_ps = 0;
};

} // namespace ruze
