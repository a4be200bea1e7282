// Data accesses through translation: the slow road behind the inline fast paths, page
// crossing, device accesses and the host-pointer caches.
#include "cpu/interp.h"
#include "cpu/jit/jit.h"

namespace ruze {
using namespace interp;

namespace {
// read and write translate the address, split an access that crosses a 4 KB page into bytes, and
// hand each piece to read_phys or write_phys, which use host RAM when the bus gives a pointer and
// the bus itself otherwise. Plain accesses leave host pointers or device translations behind for
// later ones. Those caches hold only while bus.map_generation equals fast_generation, so the two
// are compared before an access and again after a bus transfer, which may itself change the map.
constexpr uint32_t page_mask = ~0xfffu;
inline unsigned slot_of(uint32_t ea) { return (ea >> 12) & (Impl::fast_entries - 1); }
}

void Impl::transfer_error(uint32_t pa) {
    end_batch();
    if (config.machine_check_on_tea) raise(vec_machine_check, pc, 0x00040000);
}

bool Impl::read_phys(uint32_t ea, const Translation& t, unsigned size, uint64_t& value, Access a) {
    uint32_t avail = 0;
    uint8_t* h = bus.ram_pointer(t.pa, avail);
    if (h && avail >= size) {
        switch (size) {
        case 1: value = be_load<1>(h); break;
        case 2: value = be_load<2>(h); break;
        case 4: value = be_load<4>(h); break;
        default: value = be_load<8>(h); break;
        }
        // The fast path checks only the tag, so RAM must reach the end of the page: at offset
        // 0xff0, 0x10 bytes must remain. The pointer is moved back to the page start because the
        // fast path adds the offset itself.
        if (a == Access::load && avail >= 0x1000 - (t.pa & 0xfff))
            fill_fast(fast_load, slot_of(ea), ea & page_mask, h - (t.pa & 0xfff));
        return true;
    }
    if (a == Access::load && !h) device_load[slot_of(ea)] = {ea & page_mask, t.pa & page_mask, t.wimg};
    quiet_serial = a == Access::load && bus.quiet(t.pa, size) ? batch_serial : ~0ull;
    sync_time();   // devices see the time of the access
    bool ok = bus.read(t.pa, size, value);
    if (bus.map_generation != fast_generation) drop_stale_maps();
    if (ok) return true;
    // Size 2 shifts by 48 and gives 0xffff.
    value = ~uint64_t(0) >> (64 - 8 * size);   // nothing drives the bus
    transfer_error(t.pa);
    // False keeps the caller from writing its target and stepping on once the machine check is
    // raised; otherwise the load completes with all ones.
    return !config.machine_check_on_tea;
}

bool Impl::write_phys(uint32_t ea, const Translation& t, unsigned size, uint64_t value, Access a) {
    uint32_t avail = 0;
    if (uint8_t* h = bus.ram_pointer(t.pa, avail); h && avail >= size) {
        switch (size) {
        case 1: be_store<1>(h, value); break;
        case 2: be_store<2>(h, value); break;
        case 4: be_store<4>(h, value); break;
        default: be_store<8>(h, value); break;
        }
        // A page with code gets no fast_store entry here, since a store through one would bypass
        // invalidate_code.
        if (CodePage* cp = code_page_at(t.pa)) {
            invalidate_code(t.pa, size);
            code_stored(cp);
        } else if (a == Access::store && avail >= 0x1000 - (t.pa & 0xfff))
            fill_fast(fast_store, slot_of(ea), ea & page_mask, h - (t.pa & 0xfff));
        return true;
    }
    quiet_serial = ~0ull;
    sync_time();
    bool ok = bus.write(t.pa, size, value);
    if (bus.map_generation != fast_generation) drop_stale_maps();
    if (ok) return true;
    transfer_error(t.pa);
    return !config.machine_check_on_tea;
}

bool Impl::probe(uint32_t ea, uint32_t len, Access a) {
    Translation t;
    uint32_t first = ea & page_mask, last = (ea + len - 1) & page_mask;
    // Ending on equality lets a range wrap past the top of the address space. len must not be 0:
    // at a page start, last would then lie before first.
    for (uint32_t p = first;; p += 0x1000) {
        if (!translate(p == first ? ea : p, a, t)) return false;
        if (p == last) return true;
    }
}

bool Impl::read(uint32_t ea, unsigned size, uint64_t& value, Access a) {
    if (bus.map_generation != fast_generation) drop_stale_maps();
    uint32_t first = 0x1000 - (ea & 0xfff);
    Translation t1;
    if (size <= first) {
        const DevicePage& d = device_load[slot_of(ea)];
        // A hit replaces translate altogether, so flushes must clear these tags too.
        if (a == Access::load && d.tag == (ea & page_mask)) t1 = {d.pa | (ea & 0xfff), d.wimg};
        else if (!translate(ea, a, t1)) return false;
        return read_phys(ea, t1, size, value, a);
    }
    // Both pages are translated before anything is read, so a fault in the second page is
    // reported with DAR at its first byte and leaves the target untouched.
    Translation t2;
    if (!translate(ea, a, t1) || !translate(ea + first, a, t2)) return false;
    uint64_t v = 0;
    for (unsigned n = 0; n < size; ++n) {
        Translation t = n < first ? Translation{t1.pa + n, t1.wimg} : Translation{t2.pa + (n - first), t2.wimg};
        uint64_t b;
        // cache_load keeps the single bytes from filling the fast and device tables, which take
        // only Access::load.
        if (!read_phys(ea + n, t, 1, b, Access::cache_load)) return false;
        v = (v << 8) | b;
    }
    value = v;
    return true;
}

bool Impl::write(uint32_t ea, unsigned size, uint64_t value, Access a) {
    if (bus.map_generation != fast_generation) drop_stale_maps();
    uint32_t first = 0x1000 - (ea & 0xfff);
    Translation t1;
    if (size <= first) {
        if (!translate(ea, a, t1)) return false;
        return write_phys(ea, t1, size, value, a);
    }
    Translation t2;
    // A translation fault in the second page must come before any byte is stored.
    if (!translate(ea, a, t1) || !translate(ea + first, a, t2)) return false;
    for (unsigned n = 0; n < size; ++n) {
        Translation t = n < first ? Translation{t1.pa + n, t1.wimg} : Translation{t2.pa + (n - first), t2.wimg};
        // Most significant byte first: for size 4 the shifts are 24, 16, 8, 0.
        if (!write_phys(ea + n, t, 1, value >> (8 * (size - 1 - n)), Access::cache_store)) return false;
    }
    return true;
}

void Impl::flush_fast_translations() {
    end_batch();
    for (unsigned n = 0; n < fast_entries; ++n) {
        // Page tags have their low twelve bits clear, so ~0 matches none.
        fast_load[n].tag = fast_store[n].tag = device_load[n].tag = ~0u;
        fast_load[n + fast_entries].tag = fast_store[n + fast_entries].tag = ~0u;
        fast_fetch[n].tag = ~0u;
    }
}

// tlbie drops a page index in every segment, so entries are matched on EA bits 4-19.
void Impl::flush_fast_page(uint32_t ea) {
    end_batch();
    unsigned n = slot_of(ea);
    // The top four bits are ignored: 0x30005000 and 0x70005000 match. The slot index lies within
    // the compared bits, so one slot per table way is enough.
    auto same = [&](uint32_t tag) { return ((tag ^ ea) & 0x0ffff000) == 0; };
    for (unsigned way : {n, n + fast_entries}) {
        if (same(fast_load[way].tag)) fast_load[way].tag = ~0u;
        if (same(fast_store[way].tag)) fast_store[way].tag = ~0u;
    }
    if (same(device_load[n].tag)) device_load[n].tag = ~0u;
    if (same(fast_fetch[n].tag)) fast_fetch[n].tag = ~0u;
}

void Impl::drop_stale_maps() {
    fast_generation = bus.map_generation;
    flush_fast_translations();
    lift_stop();   // before its page goes
    code_pages.clear();
    if (jit) jit::clear(*jit);   // no slot holds a block now
}

} // namespace ruze
