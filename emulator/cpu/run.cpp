// The run loop: fetch through the predecoded pages, dispatch, advance virtual time, and
// between instructions the events, interrupts, sleep, trace and breakpoints.
#include <algorithm>
#include "cpu/interp.h"

namespace ruze {
using namespace interp;

namespace {

constexpr uint32_t page_mask = ~0xfffu;
inline unsigned slot_of(uint32_t ea) { return (ea >> 12) & (Impl::fast_entries - 1); }

// A slot that has not been decoded yet (or whose memory changed): decode the word now,
// keep the handler, run it. The page is the one the run loop just fetched through.
void decode_stub(Impl& s, uint32_t) {
    Impl::CodePage* cp = s.fast_fetch[slot_of(s.pc)].code;
    Impl::Slot& sl = cp->slot[(s.pc >> 2) & 1023];
    uint32_t w = uint32_t(be_load<4>(cp->host + (s.pc & 0xfff)));
    sl.insn = w;
    sl.fn = decode(w);
    sl.fn(s, w);
}

bool is_branch(uint32_t w) {
    unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
    return op == 16 || op == 18 || (op == 19 && (xo == 16 || xo == 528));
}

} // namespace

Impl::Slot* Impl::fetch_slow(uint32_t p) {
    if (bus.map_generation != fast_generation) drop_stale_maps();
    Translation t;
    if (!translate(p, Access::fetch, t)) return nullptr;
    uint32_t page = t.pa & page_mask, avail = 0;
    uint8_t* h = bus.ram_pointer(page, avail);
    if (!h || avail < 0x1000) {
        uint64_t w;
        bool ok = bus.read(t.pa, 4, w);
        if (bus.map_generation != fast_generation) drop_stale_maps();
        if (!ok) {
            transfer_error(t.pa);
            if (config.machine_check_on_tea) return nullptr;
            w = ~0u;
        }
        device_slot = {decode(uint32_t(w)), uint32_t(w)};
        return &device_slot;
    }
    std::unique_ptr<CodePage>& cp = code_pages[page >> 12];
    if (!cp) {
        cp = std::make_unique<CodePage>();
        cp->pa = page;
        cp->host = h;
        for (Slot& sl : cp->slot) sl = {decode_stub, 0};
        code_map[page >> 18] |= uint64_t(1) << ((page >> 12) & 63);
        // Stores to this page must now see it as code, whatever address they come through.
        for (FastPage& f : fast_store)
            if (f.host == h) f.tag = ~0u;
    }
    fast_fetch[slot_of(p)] = {p & page_mask, cp.get()};
    return &cp->slot[(p >> 2) & 1023];
}

void Impl::invalidate_code(uint32_t pa, uint32_t len) {
    if (!len) return;
    uint32_t end = pa + len - 1;
    for (uint32_t page = pa & page_mask;; page += 0x1000) {
        if (is_code_page(page)) {
            auto it = code_pages.find(page >> 12);
            if (it != code_pages.end()) {
                uint32_t from = std::max(pa, page), to = std::min(end, page + 0xfff);
                for (uint32_t a = from & ~3u; a <= to; a += 4) it->second->slot[(a >> 2) & 1023] = {decode_stub, 0};
            }
        }
        if (page == (end & page_mask)) break;
    }
}

bool Impl::service() {
    if (bus.map_generation != fast_generation) drop_stale_maps();
    if (timeline.now() >= timeline.next_due()) timeline.run_due();
    if (attention) check_interrupts();
    return stop == StopReason::none && !sleeping;
}

bool Impl::execute_one() {
    Slot* sl;
    const FetchPage& f = fast_fetch[slot_of(pc)];
    if (RUZE_LIKELY(f.tag == (pc & page_mask))) sl = &f.code->slot[(pc >> 2) & 1023];
    else if (!(sl = fetch_slow(pc))) {
        timeline.advance(cycle_ps);
        return false;
    }
    sl->fn(*this, sl->insn);
    timeline.advance(cycle_ps);
    ++counters.instructions;
    return true;
}

// One instruction with the trace exceptions (SE, and BE after branches) checked after it.
void Impl::execute_traced() {
    uint32_t before = msr, word = 0;
    const FetchPage& f = fast_fetch[slot_of(pc)];
    if (f.tag == (pc & page_mask)) word = uint32_t(be_load<4>(f.code->host + (pc & 0xfff)));
    else if (Slot* sl = fetch_slow(pc); sl == &device_slot) word = sl->insn;
    else if (sl) word = uint32_t(be_load<4>(fast_fetch[slot_of(pc)].code->host + (pc & 0xfff)));
    if (!execute_one() || stop != StopReason::none) return;
    trace_after(before, is_branch(word));
}

StopReason Impl::run(uint64_t max) {
    stop = StopReason::none;
    // Fetch faults count against the limit too, so that a fault loop still returns.
    for (uint64_t n = 0; n < max; ++n) {
        if (RUZE_UNLIKELY(attention || sleeping || timeline.now() >= timeline.next_due() ||
                          (msr & (msr_se | msr_be)) || debug_stops)) {
            if (!service()) break;
            if (debug_stops && pc != resume_at &&
                std::find(breakpoints.begin(), breakpoints.end(), pc) != breakpoints.end()) {
                resume_at = pc;
                stop = StopReason::breakpoint;
                break;
            }
            resume_at = ~0u;
            if (msr & (msr_se | msr_be)) {
                execute_traced();
                continue;
            }
        }
        Slot* sl;
        const FetchPage& f = fast_fetch[slot_of(pc)];
        if (RUZE_LIKELY(f.tag == (pc & page_mask))) sl = &f.code->slot[(pc >> 2) & 1023];
        else if (!(sl = fetch_slow(pc))) {
            timeline.advance(cycle_ps);
            continue;
        }
        sl->fn(*this, sl->insn);
        timeline.advance(cycle_ps);
        ++counters.instructions;
        if (RUZE_UNLIKELY(stop != StopReason::none)) break;
    }
    if (stop != StopReason::none) return stop;
    return StopReason::instruction_limit;
}

} // namespace ruze
