// The run loop: fetch through the predecoded pages, dispatch, advance virtual time, and
// between instructions the events, interrupts, sleep, trace and breakpoints.
#include <algorithm>
#include "cpu/interp.h"
#include "cpu/jit/jit.h"

namespace ruze {
using namespace interp;

namespace {

constexpr uint32_t page_mask = ~0xfffu;
inline unsigned slot_of(uint32_t ea) { return (ea >> 12) & (Impl::fast_entries - 1); }

// The interpreter's step of word w at offset off of a page, with its operand in aux.
Handler decoded_step(const uint8_t* host, uint32_t off, uint32_t w, uint32_t& aux) {
    aux = operand_of(w);
    if (Handler h = select_wait_loop(host, off, w, aux)) return h;
    if (Handler p = select_pair(host, off, w, aux)) return p;
    return decode(w);
}

// A decoded word that has not yet run often enough to be compiled: count the run, and run
// the interpreter's step, or the block made from here once the count is reached. Within a
// batch the fetch entry of the running page stays valid, so it names the page.
void warm_step(Impl& s, Slot* sl, uint64_t done, uint32_t pc) {
    Impl::CodePage* cp = s.fast_fetch[slot_of(pc)].code;
    const unsigned k = (pc >> 2) & 1023;
    uint32_t aux;
    Handler own = decoded_step(cp->host, pc & 0xfff, sl->insn, aux);
    if (++cp->runs[k] >= s.config.jit_compile_after) {
        sl->fn = own;
        if (Handler b = s.compile_block(*cp, k, own)) sl->fn = b;
        [[clang::musttail]] return sl->fn(s, sl, done, pc);
    }
    [[clang::musttail]] return own(s, sl, done, pc);
}

// A slot that has not been decoded yet (or whose memory changed): decode the word now,
// keep the handler, run it. Within a batch the fetch entry of the running page stays
// valid (anything that drops it ends the batch), so it names the page.
void decode_stub(Impl& s, Slot* sl, uint64_t done, uint32_t pc) {
    Impl::CodePage* cp = s.fast_fetch[slot_of(pc)].code;
    uint32_t w = uint32_t(be_load<4>(cp->host + (pc & 0xfff)));
    sl->insn = w;
    Handler own = decoded_step(cp->host, pc & 0xfff, w, sl->aux);
    sl->fn = own;
    if (s.jit) {
        const unsigned k = (pc >> 2) & 1023;
        if (s.config.jit_compile_after > 1) {
            cp->runs[k] = 1;
            sl->fn = warm_step;
        } else if (Handler b = s.compile_block(*cp, k, own)) {
            sl->fn = b;
        }
    }
    [[clang::musttail]] return (sl->fn == warm_step ? own : sl->fn)(s, sl, done, pc);
}

bool is_branch(uint32_t w) {
    unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
    return op == 16 || op == 18 || (op == 19 && (xo == 16 || xo == 528));
}

// The stop slot, and the step after a device word: the word before ran; the batch ends here.
void stop_step(Impl& s, Slot*, uint64_t done, uint32_t pc) {
    s.pc = pc;
    s.batch_done = count_at(done, pc - 4) + 1;   // pc - 4: the word before, also across 2^32
}

// The step after a page's last word: the next word is in another page.
void page_end(Impl& s, Slot*, uint64_t done, uint32_t pc) {
    [[clang::musttail]] return arrive(s, nullptr, count_at(done, pc - 4) + 1, pc);
}

} // namespace

void Impl::place_stop(Slot* at) {
    stop_slot = at;
    stop_saved = *at;
    at->fn = stop_step;
}

void Impl::lift_stop() {
    if (stop_slot) *stop_slot = stop_saved;
    stop_slot = nullptr;
}

void interp::arrive(Impl& s, Slot* to, uint64_t count, uint32_t pc) {
    s.lift_stop();
    if (RUZE_UNLIKELY(count >= s.batch_end)) {
        s.pc = pc;
        s.batch_done = count;
        return;
    }
    if (!to) {
        const Impl::FetchPage& g = s.fast_fetch[slot_of(pc)];
        if (RUZE_UNLIKELY(g.tag != (pc & page_mask))) {
            s.pc = pc;
            s.batch_done = count;
            return;
        }
        to = &g.code->slot[(pc >> 2) & 1023];
    }
    uint64_t left = s.batch_end - count;
    if (left < 1024 - ((pc >> 2) & 1023)) s.place_stop(to + left);
    [[clang::musttail]] return to->fn(s, to, count - (pc >> 2), pc);
}

Impl::Slot* Impl::fetch_slow(uint32_t p) {
    if (bus.map_generation != fast_generation) drop_stale_maps();
    Translation t;
    if (!translate(p, Access::fetch, t)) return nullptr;
    uint32_t page = t.pa & page_mask, avail = 0;
    uint8_t* h = bus.ram_pointer(page, avail);
    if (!h || avail < 0x1000) {
        uint64_t w;
        sync_time();
        bool ok = bus.read(t.pa, 4, w);
        if (bus.map_generation != fast_generation) drop_stale_maps();
        if (!ok) {
            transfer_error(t.pa);
            if (config.machine_check_on_tea) return nullptr;
            w = ~0u;
        }
        device_slot[0] = {decode(uint32_t(w)), uint32_t(w), operand_of(uint32_t(w))};
        device_slot[1] = {stop_step, 0};
        return device_slot;
    }
    auto found = code_pages.find(h);
    if (found == code_pages.end() && code_pages.size() >= code_page_limit) trim_code_pages();
    std::unique_ptr<CodePage>& cp = found != code_pages.end() ? found->second : code_pages[h];
    if (cp) cp->quiet_stores = 0;
    if (!cp) {
        cp = std::make_unique<CodePage>();
        cp->pa = page;
        cp->host = h;
        std::fill_n(cp->slot, 1024, Slot{decode_stub, 0});
        cp->slot[1024] = {page_end, 0};
        // Stores to this page must now see it as code, whatever address they come through.
        for (FastPage& f : fast_store)
            if (f.host == h) f.tag = ~0u;
    }
    cp->fetched = batch_serial;
    fast_fetch[slot_of(p)] = {p & page_mask, cp.get()};
    return &cp->slot[(p >> 2) & 1023];
}

// Between batches (nothing runs): the quarter of the pages fetched from longest ago go. One
// that a fetch entry names counts as fetched now (it may run hot without fetches).
void Impl::trim_code_pages() {
    lift_stop();
    for (const FetchPage& f : fast_fetch)
        if (f.tag != ~0u) f.code->fetched = batch_serial;
    std::vector<std::pair<uint64_t, const uint8_t*>> old;
    for (const auto& [host, cp] : code_pages) old.push_back({cp->fetched, host});
    size_t drop = code_pages.size() - code_pages.size() * 3 / 4;
    std::nth_element(old.begin(), old.begin() + drop, old.end());
    for (size_t n = 0; n < drop; ++n) {
        CodePage* cp = code_pages.find(old[n].second)->second.get();
        release_blocks(*cp);
        for (FetchPage& f : fast_fetch)
            if (f.code == cp) f = {};
        code_pages.erase(old[n].second);
    }
}

Impl::CodePage* Impl::code_page_at(uint32_t pa) {
    uint32_t avail = 0;
    uint8_t* h = bus.ram_pointer(pa & page_mask, avail);
    if (!h || avail < 0x1000) return nullptr;
    auto it = code_pages.find(h);
    return it == code_pages.end() ? nullptr : it->second.get();
}

void Impl::code_stored(CodePage* cp) {
    if (++cp->quiet_stores < code_probe_stores) return;
    // Whatever runs next fetches again (the batch ends: the running page's fetch entry
    // must stay valid within one); if that is this page, its count starts over.
    end_batch();
    if (cp->quiet_stores == code_probe_stores) {
        for (FetchPage& f : fast_fetch)
            if (f.code == cp) f.tag = ~0u;
        return;
    }
    if (cp->quiet_stores < 2 * code_probe_stores) return;
    // No fetch since the probe: nothing runs from the page (this store's own step is
    // not in it, or it would have been fetched), and it goes.
    lift_stop();
    release_blocks(*cp);
    for (FetchPage& f : fast_fetch)
        if (f.code == cp) f = {};
    code_pages.erase(cp->host);
}

void Impl::reset_slot(Slot& sl) {
    if (jit && jit::owns(*jit, sl.fn)) jit::release(*jit, sl.fn);
    sl = {decode_stub, 0};
}

void Impl::release_blocks(CodePage& cp) {
    if (!jit || !cp.has_blocks) return;
    for (Slot& sl : cp.slot)
        if (jit::owns(*jit, sl.fn)) jit::release(*jit, sl.fn);
}

void Impl::invalidate_code(uint32_t pa, uint32_t len) {
    if (!len) return;
    lift_stop();   // whatever runs next is a checkpoint and plants it again
    uint32_t end = pa + len - 1;
    for (uint32_t page = pa & page_mask;; page += 0x1000) {
        if (CodePage* cp = code_page_at(page)) {
            // A wait loop's closing branch vouches for the words before it, a compare
            // paired with a branch for the word after it: decode them again.
            uint32_t from = std::max(pa, page), to = std::min(end, page + 0xfff);
            from = std::max(from & ~3u, page + 4) - 4;
            to = uint32_t(std::min<uint64_t>(uint64_t(to) + 4 * wait_loop_words, page + 0xfff));
            for (uint32_t a = from & ~3u; a <= to; a += 4) {
                Slot& sl = cp->slot[(a >> 2) & 1023];
                if (cp->has_blocks) reset_slot(sl);
                else sl = {decode_stub, 0};
            }
            // A block starting before the reset words that runs over them goes too.
            if (jit && cp->has_blocks)
                for (uint32_t k = (from >> 2) & 1023, b = k > jit::max_block_words ? k - jit::max_block_words : 0; b < k; ++b)
                    if (Handler h = cp->slot[b].fn; jit::owns(*jit, h) && b + jit::block_words(*jit, h) > k)
                        reset_slot(cp->slot[b]);
        }
        if (page == (end & page_mask)) break;
    }
}

Impl::Handler Impl::compile_block(CodePage& cp, unsigned index, Handler own) {
    bool full;
    Handler b = jit::compile(*jit, *this, cp, index, own, full);
    if (full) {
        // The buffer goes whole: no block may stay reachable from a slot. None is running
        // (blocks leave by jumps, and the caller is the decoder), so none is left half done.
        drop_blocks();
        jit::clear(*jit);
        b = jit::compile(*jit, *this, cp, index, own, full);
    }
    if (b) cp.has_blocks = true;
    return b;
}

void Impl::drop_blocks() {
    for (auto& [host, cp] : code_pages) {
        for (Slot& sl : cp->slot)
            if (jit::owns(*jit, sl.fn)) sl = {decode_stub, 0};
        cp->has_blocks = false;
    }
    if (stop_slot && jit::owns(*jit, stop_saved.fn)) stop_saved = {decode_stub, 0};
}

void Impl::invalidate_all_code() {
    lift_stop();
    for (auto& [page, cp] : code_pages) {
        std::fill_n(cp->slot, 1024, Slot{decode_stub, 0});
        cp->has_blocks = false;
    }
    if (jit) jit::clear(*jit);   // no slot holds a block now
}

void Impl::forget_breakpoint_pages() {
    for (uint32_t page : breakpoint_pages)
        if (fast_fetch[slot_of(page)].tag == page) fast_fetch[slot_of(page)].tag = ~0u;
}

bool Impl::service() {
    if (bus.map_generation != fast_generation) drop_stale_maps();
    if (timeline.now() >= timeline.next_due()) timeline.run_due();
    if (attention) check_interrupts();
    return stop == StopReason::none && !sleeping;
}

void Impl::sync_time() {
    uint64_t n = batch_done - batch_synced;
    batch_synced = batch_done;
    timeline.advance(n * cycle_ps);
    counters.instructions += n;
    end_batch();
}

// Up to `budget` instructions (at least one is attempted), as one chain of threaded steps.
// Returns the number of steps, a fetch fault counting as one.
uint64_t Impl::run_batch(uint64_t budget) {
    Slot* sl;
    const FetchPage& f = fast_fetch[slot_of(pc)];
    if (RUZE_LIKELY(f.tag == (pc & page_mask))) sl = &f.code->slot[(pc >> 2) & 1023];
    else if (!(sl = fetch_slow(pc))) {
        timeline.advance(cycle_ps);
        return 1;
    }
    batch_end = sl == device_slot ? 1 : std::max<uint64_t>(budget, 1);
    batch_synced = 0;
    ++batch_serial;
    ++counters.batches;
    if (sl == device_slot) sl->fn(*this, sl, 0 - uint64_t(pc >> 2), pc);   // device_slot[1] stops it
    else arrive(*this, sl, 0, pc);
    lift_stop();
    uint64_t done = batch_done;
    sync_time();
    return done;
}

bool Impl::execute_one() {
    uint64_t before = counters.instructions;
    run_batch(1);
    return counters.instructions != before;
}

// One instruction with the trace exceptions (SE, and BE after branches) checked after it.
void Impl::execute_traced() {
    uint32_t before = msr, at = pc;
    if (!execute_one() || stop != StopReason::none) return;
    // The word that ran: from its (now decoded) slot, or the device fetch.
    uint32_t word = device_slot[0].insn;
    const FetchPage& f = fast_fetch[slot_of(at)];
    if (f.tag == (at & page_mask)) word = f.code->slot[(at >> 2) & 1023].insn;
    trace_after(before, is_branch(word));
}

StopReason Impl::run(uint64_t max) {
    stop = StopReason::none;
    // Between slices the host may have touched a device outside any event.
    quiet_serial = ~0ull;
    // Fetch faults count against the limit too, so that a fault loop still returns.
    for (uint64_t n = 0; n < max;) {
        if (RUZE_UNLIKELY(attention || sleeping || timeline.now() >= timeline.next_due() ||
                          (msr & (msr_se | msr_be)) || debug_stops)) {
            if (!service()) break;
            if (debug_stops && pc != resume_at &&
                breakpoints.count(pc)) {
                resume_at = pc;
                stop = StopReason::breakpoint;
                break;
            }
            resume_at = ~0u;
            if (msr & (msr_se | msr_be)) {
                execute_traced();
                forget_breakpoint_pages();
                ++n;
                if (stop != StopReason::none) break;
                continue;
            }
        }
        uint64_t budget = max - n;
        if (debug_stops && breakpoint_pages.count(pc & page_mask)) budget = 1;
        Picoseconds due = timeline.next_due(), now = timeline.now();
        if (due != ~Picoseconds(0) && due > now) budget = std::min<uint64_t>(budget, (due - now + cycle_ps - 1) / cycle_ps);
        n += run_batch(budget);
        if (debug_stops) forget_breakpoint_pages();
        if (RUZE_UNLIKELY(stop != StopReason::none)) break;
    }
    if (stop != StopReason::none) return stop;
    return StopReason::instruction_limit;
}

} // namespace ruze
