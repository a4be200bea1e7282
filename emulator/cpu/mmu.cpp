// Address translation: block address translation, segments, the hashed page table walk with
// its translation cache, and the 603 family's software-loaded TLBs.
#include "cpu/state.h"

namespace ruze {

namespace {

// The valid bit belongs to the first word of a PTE; R, C and PP are in the second, which is why
// updates go to the entry's address plus 4.
constexpr uint32_t pte_valid = 0x80000000, pte_r = 0x100, pte_c = 0x80, pte_pp = 0x3;
constexpr uint32_t sr_t = 0x80000000, sr_ks = 0x40000000, sr_kp = 0x20000000, sr_n = 0x10000000;

// Cache operations classed as stores need write permission, set C and report the store bit in
// DSISR just as plain stores do.
bool is_store(Access a) { return a == Access::store || a == Access::cache_store; }

// Page (and 601 BAT) protection by key and PP.
bool pp_allows(bool key, uint32_t pp, bool store) {
    // With the key clear, PP 3 is read-only and the other values allow both reads and writes.
    if (!key) return pp != 3 || !store;
    // With the key set, PP 0 refuses everything, 1 and 3 allow reads only, and 2 allows both.
    return pp == 2 || (pp != 0 && !store);
}

uint32_t load_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

} // namespace

// Reads RAM directly when four bytes are available there, and otherwise asks the bus. On failure
// value is left untouched; hash_walk relies on this for its all-ones preset.
bool Cpu::Impl::phys_read32(uint32_t pa, uint32_t& value) {
    uint32_t avail = 0;
    if (const uint8_t* p = bus.ram_pointer(pa, avail); p && avail >= 4) {
        value = load_be32(p);
        return true;
    }
    uint64_t v = 0;
    if (!bus.read(pa, 4, v)) return false;
    value = uint32_t(v);
    return true;
}

bool Cpu::Impl::phys_write32(uint32_t pa, uint32_t value) {
    uint32_t avail = 0;
    if (uint8_t* p = bus.ram_pointer(pa, avail); p && avail >= 4) {
        p[0] = uint8_t(value >> 24), p[1] = uint8_t(value >> 16), p[2] = uint8_t(value >> 8), p[3] = uint8_t(value);
        return true;
    }
    return bus.write(pa, 4, value);
}

uint32_t Cpu::Impl::pteg_address(uint32_t hash) const {
    // The low ten hash bits pick a 64-byte group; the low nine bits of SDR1 decide how many
    // further hash bits reach the address. With sdr1 0x00300001 and hash 0xc05, the upper part 3
    // is masked to 1 and the low part 5 becomes 0x140, giving 0x00310140.
    return (sdr1 & 0xffff0000) | (((hash >> 10) & sdr1 & 0x1ff) << 16) | ((hash & 0x3ff) << 6);
}

// The result is false on every path, so callers can return it directly as their own failure. A
// touch raises nothing and leaves DSISR and DAR alone. A fetch fault passes its cause to raise,
// while a data fault records cause and address in DSISR and DAR first.
bool Cpu::Impl::storage_fault(uint32_t ea, Access a, uint32_t cause) {
    if (a == Access::touch) return false;
    if (a == Access::fetch) {
        raise(vec_isi, ea, cause);
        return false;
    }
    dsisr = cause | (is_store(a) ? dsisr_store : 0);
    dar = ea;
    raise(vec_dsi, pc, 0);
    return false;
}

// 1: translated by a BAT; 0: no BAT covers ea; -1: a BAT refused the access (raised).
int Cpu::Impl::bat_translate(uint32_t ea, Access a, Translation& out) {
    const bool fetch = a == Access::fetch, store = is_store(a), user = msr & msr_pr;
    if (family == Family::f601) {
        // Unified pairs: validity in the lower word, protection through the keys and PP.
        for (const Bat& b : ibat) {
            if (!(b.lower & 0x40)) continue;
            // The length field widens the block from 128 KB upwards: a field of 3 gives the mask
            // 0xfff80000, a 512 KB block.
            const uint32_t mask = ~(((b.lower & 0x3f) << 17) | 0x1ffff);
            if ((ea & mask) != (b.upper & mask)) continue;
            const bool key = user ? b.upper & 0x4 : b.upper & 0x8;
            if (!pp_allows(key, b.upper & 3, store)) {
                storage_fault(ea, a, dsisr_protection);
                return -1;
            }
            out.pa = (b.lower & mask) | (ea & ~mask);
            out.wimg = b.upper & (wimg_w | wimg_i | wimg_m);
            return 1;
        }
        return 0;
    }
    for (const Bat& b : fetch ? ibat : dbat) {
        // Validity is separate for each privilege level: bit 0 enables the pair for user mode, bit
        // 1 for supervisor mode. A pair disabled for the current mode is passed over, so the
        // address can still be translated by a page.
        if (!(b.upper & (user ? 1u : 2u))) continue;
        // A length field of 7 gives the mask 0xfff00000, a 1 MB block; the full 0x7ff gives 256
        // MB.
        const uint32_t mask = ~((((b.upper >> 2) & 0x7ff) << 17) | 0x1ffff);
        if ((ea & mask) != (b.upper & mask)) continue;
        const uint32_t pp = b.lower & 3;
        // No key takes part here: PP 0 refuses everything, 2 allows writes, and 1 and 3 are
        // read-only.
        if (pp == 0 || (store && pp != 2)) {
            storage_fault(ea, a, dsisr_protection);
            return -1;
        }
        out.pa = (b.lower & mask) | (ea & ~mask);
        // Fetches ignore W and G of an instruction BAT.
        out.wimg = b.lower & (fetch ? (wimg_i | wimg_m) : (wimg_w | wimg_i | wimg_m | wimg_g));
        return 1;
    }
    return 0;
}

// Searches the eight entries of the primary group, then the eight of the secondary, and stops at
// the first match. pte_pa is left at the matching entry, so that page_translate can write R and C
// back, or at the entry whose read failed, for the machine check.
bool Cpu::Impl::hash_walk(uint32_t vsid, uint32_t page, uint32_t api, uint32_t& pte_pa, uint32_t& pte1,
                          bool& bus_failed) {
    const uint32_t primary = ((vsid & 0x7ffff) ^ page) & 0x7ffff;
    for (uint32_t h = 0; h < 2; ++h) {
        const uint32_t group = pteg_address(h ? ~primary & 0x7ffff : primary);
        // Comparing the whole word checks valid bit, VSID, hash selector and API at once. For VSID
        // 0x123 and API 5 the primary group must hold 0x80009185 and the secondary 0x800091c5.
        const uint32_t want = pte_valid | (vsid << 7) | (h << 6) | api;
        for (uint32_t slot = 0; slot < 8; ++slot) {
            // Without the machine check an unanswered read sees the open bus: all ones.
            uint32_t w0 = ~0u;
            pte_pa = group + slot * 8;
            if (!phys_read32(pte_pa, w0) && config.machine_check_on_tea) {
                bus_failed = true;
                return false;
            }
            if (w0 != want) continue;
            if (!phys_read32(pte_pa + 4, pte1)) {
                if (config.machine_check_on_tea) {
                    bus_failed = true;
                    return false;
                }
                pte1 = ~0u;
            }
            return true;
        }
    }
    return false;
}

bool Cpu::Impl::page_translate(uint32_t ea, Access a, uint32_t vsid, bool key, Translation& out) {
    const bool fetch = a == Access::fetch, store = is_store(a);
    // The API is the top six bits of the page index. For ea 0x12345678 the page is 0x2345 and the
    // API 0x08.
    const uint32_t page = (ea >> 12) & 0xffff, api = (ea >> 22) & 0x3f;
    CachedPte (&cache)[SupervisorState::cache_sets][2] = fetch ? sv.icache : sv.dcache;
    uint8_t* next = fetch ? sv.icache_next : sv.dcache_next;
    const unsigned set = page & (SupervisorState::cache_sets - 1);

    CachedPte* hit = nullptr;
    if (config.tlb)
        for (CachedPte& e : cache[set])
            if (e.valid && e.vsid == vsid && e.page == page) hit = &e;

    uint32_t pte1;
    // A store through a cached entry with C clear goes back to the table to set C there.
    if (hit && !(store && !(hit->pte1 & pte_c))) {
        pte1 = hit->pte1;
    } else {
        uint32_t pte_pa = 0;
        bool bus_failed = false;
        if (!hash_walk(vsid, page, api, pte_pa, pte1, bus_failed)) {
            if (bus_failed) {
                if (a != Access::touch) transfer_error(pte_pa);
                return false;
            }
            // Here a store found C clear in the cached entry but the table no longer maps the
            // page. The stale entry must go, or later loads would still hit it.
            if (hit) hit->valid = false;
            return storage_fault(ea, a, dsisr_no_translation);
        }
        // R and C change only for a permitted access, and a touch never writes the table. A
        // permitted store sets both bits in one write, and the cached copy takes the same value.
        if (pp_allows(key, pte1 & pte_pp, store)) {
            const uint32_t updated = pte1 | pte_r | (store ? pte_c : 0);
            if (updated != pte1 && a != Access::touch) {
                phys_write32(pte_pa + 4, updated);
                pte1 = updated;
            }
        }
        // The entry is cached even when the access is refused, as the hardware loads its
        // TLB before checking: a rewritten PTE without tlbie then keeps faulting.
        if (config.tlb) {
            // A hit is overwritten in place, so a page never occupies both ways; otherwise the two
            // ways of the set are replaced in turn.
            if (!hit) {
                hit = &cache[set][next[set]];
                next[set] ^= 1;
            }
            *hit = {vsid, page, pte1, true};
        }
    }
    // Cached and freshly walked entries both pass through this check, since the key can differ
    // between accesses to the same entry.
    if (!pp_allows(key, pte1 & pte_pp, store)) return storage_fault(ea, a, dsisr_protection);
    if (fetch && (pte1 & wimg_g)) return storage_fault(ea, a, isi_no_execute);
    out.pa = (pte1 & 0xfffff000) | (ea & 0xfff);
    out.wimg = pte1 & (wimg_w | wimg_i | wimg_m | wimg_g);
    return true;
}

bool Cpu::Impl::soft_tlb_translate(uint32_t ea, Access a, uint32_t vsid, bool key, Translation& out) {
    const bool fetch = a == Access::fetch, store = is_store(a);
    const uint32_t page = (ea >> 12) & 0xffff, api = (ea >> 22) & 0x3f;
    // This is the first word of a primary-hash PTE, handed to the miss handler in ICMP or DCMP.
    // Since it contains the valid bit, an entry without that bit cannot match.
    const uint32_t cmp = pte_valid | (vsid << 7) | api;
    const unsigned set = page & (SupervisorState::soft_sets - 1);
    SoftTlbEntry (&tlb)[SupervisorState::soft_sets][2] = fetch ? sv.itlb : sv.dtlb;
    uint8_t* next = fetch ? sv.inext_way : sv.dnext_way;

    unsigned replace = next[set];
    for (unsigned way = 0; way < 2; ++way) {
        const SoftTlbEntry& e = tlb[set][way];
        // The page must be compared too, because cmp covers only the top six bits of the page
        // index.
        if (e.cmp != cmp || e.page != page) continue;
        // Protection first; only a permitted store finds C clear and asks software to set
        // it, naming this entry's way so that the reload replaces it instead of doubling it.
        if (!pp_allows(key, e.rpa & pte_pp, store)) return storage_fault(ea, a, dsisr_protection);
        if (store && !(e.rpa & pte_c)) {
            replace = way;
            break;
        }
        // The other way becomes the next victim, so the way just used survives the next reload. A
        // touch does not influence replacement.
        if (a != Access::touch) next[set] = uint8_t(way ^ 1);
        if (fetch && (e.rpa & wimg_g)) return storage_fault(ea, a, isi_no_execute);
        out.pa = (e.rpa & 0xfffff000) | (ea & 0xfff);
        out.wimg = e.rpa & (wimg_w | wimg_i | wimg_m | wimg_g);
        return true;
    }
    if (a == Access::touch) return false;

    const uint32_t primary = ((vsid & 0x7ffff) ^ page) & 0x7ffff;
    // Both group addresses are computed in advance for the miss handler, the secondary from the
    // complemented hash.
    hash1 = pteg_address(primary);
    hash2 = pteg_address(~primary & 0x7ffff);
    // The cause carries CR field 0, the protection key and the way to replace. load_soft_tlb takes
    // the way from the same bit, 0x20000, of SRR1.
    uint32_t vector, cause = (cr & 0xf0000000) | (key ? 0x00080000 : 0) | (replace ? 0x00020000 : 0);
    if (fetch) {
        imiss = ea;
        icmp = cmp;
        vector = vec_itlb_miss;
    } else {
        dmiss = ea;
        dcmp = cmp;
        cause |= 0x00040000 | (store ? 0x00010000 : 0);
        vector = store ? vec_dtlb_miss_store : vec_dtlb_miss_load;
    }
    raise(vector, fetch ? ea : pc, cause);
    return false;
}

bool Cpu::Impl::translate(uint32_t ea, Access a, Translation& out) {
    const bool fetch = a == Access::fetch;
    if (!(msr & (fetch ? msr_ir : msr_dr))) {
        out = {ea, 0};   // real mode counts as cacheable
        return true;
    }
    // BATs take precedence over segments. A refusal (-1) has already raised its fault and must end
    // here, without trying the page table.
    if (int b = bat_translate(ea, a, out)) return b > 0;

    const uint32_t s = sr[ea >> 28];
    if (s & sr_t) return storage_fault(ea, a, fetch ? isi_no_execute : dsisr_direct_store);
    if (fetch && (s & sr_n)) return storage_fault(ea, a, isi_no_execute);
    // The segment supplies one key for user mode and one for supervisor mode; PP is then judged
    // against the selected key.
    const bool key = msr & msr_pr ? s & sr_kp : s & sr_ks;
    const uint32_t vsid = s & 0x00ffffff;
    return has_software_tlb() ? soft_tlb_translate(ea, a, vsid, key, out) : page_translate(ea, a, vsid, key, out);
}

void Cpu::Impl::tlbie(uint32_t ea) {
    // Every entry of the congruence class goes, whatever its VSID.
    if (has_software_tlb()) {
        const unsigned set = (ea >> 12) & (SupervisorState::soft_sets - 1);
        sv.itlb[set][0] = sv.itlb[set][1] = sv.dtlb[set][0] = sv.dtlb[set][1] = {};
    } else {
        const unsigned set = (ea >> 12) & (SupervisorState::cache_sets - 1);
        sv.icache[set][0].valid = sv.icache[set][1].valid = false;
        sv.dcache[set][0].valid = sv.dcache[set][1].valid = false;
    }
    // Fast entries are matched by effective page without calling translate, so they would outlive
    // the dropped TLB entries if kept.
    flush_fast_translations();
}

// Loads the entry from the registers that soft_tlb_translate filled at the miss, plus RPA set by
// software. Without a software TLB the instruction is illegal in strict mode and otherwise does
// nothing and succeeds.
bool Cpu::Impl::load_soft_tlb(uint32_t ea, bool instruction) {
    if (msr & msr_pr) {
        raise_program(prog_privileged);
        return false;
    }
    if (!has_software_tlb()) {
        if (config.strict) {
            raise_program(prog_illegal);
            return false;
        }
        return true;
    }
    // The set comes from the address operand, the way from SRR1, so a handler must keep that bit
    // intact until the load.
    const unsigned set = (ea >> 12) & (SupervisorState::soft_sets - 1), way = (srr1 >> 17) & 1;
    SoftTlbEntry& e = instruction ? sv.itlb[set][way] : sv.dtlb[set][way];
    e = {instruction ? icmp : dcmp, rpa, (ea >> 12) & 0xffff};
    (instruction ? sv.inext_way : sv.dnext_way)[set] = uint8_t(way ^ 1);
    flush_fast_translations();
    return true;
}

bool Cpu::Impl::tlbld(uint32_t ea) { return load_soft_tlb(ea, false); }
bool Cpu::Impl::tlbli(uint32_t ea) { return load_soft_tlb(ea, true); }

} // namespace ruze
