// The parallel-port layer over a port made of memory: numbering and look-up, device
// registration rules, claiming with preemption, the wait list and the hand-over to a
// sleeper, compatibility-mode output, the option specifiers, and the owner's entry in
// /proc/sys/dev/parport read while the port changes hands.
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/parport.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/sysctl.h>
#include <tavek/timer.h>

namespace {

// Registers and counters of the pretended port. There is one instance for the whole file, so two
// ports registered at once share it.
struct fake_port {
    // With this default status a write goes through. The output test ORs PARPORT_STATUS_PAPEROUT
    // into the same value to make the layer hold bytes back.
    u8 data, control, status = 0xd8;
    char printed[64];
    int printed_len, strobes, saves, restores;
};
fake_port hw;

void f_put_data(parport*, u8 d) { hw.data = d; }
u8 f_get_data(parport*) { return hw.data; }
void f_put_control(parport*, u8 c) {
    // The byte is taken on the rising strobe.
    if ((c & PARPORT_CONTROL_STROBE) && !(hw.control & PARPORT_CONTROL_STROBE)) {
        // Strobes are counted even when the buffer is full: a 65th byte would raise this count but
        // not be stored.
        hw.strobes++;
        if (hw.printed_len < int(sizeof hw.printed)) hw.printed[hw.printed_len++] = char(hw.data);
    }
    // Stored last, because the edge test above needs the previous control value. Writing the
    // strobe bit twice in a row therefore takes one byte, not two.
    hw.control = c;
}
u8 f_get_control(parport*) { return hw.control; }
// Clears the mask bits, then toggles the value bits: control 0x0c with mask 0x04 and value 0x06
// gives 0x08, then 0x0e. Going through f_put_control lets a strobe raised this way take a byte as
// well.
u8 f_change_control(parport* p, u8 mask, u8 value) {
    f_put_control(p, u8((hw.control & ~mask) ^ value));
    return hw.control;
}
u8 f_get_status(parport*) { return hw.status; }
void f_nothing(parport*) {}
// A new device starts from an all-zero state, so bytes[0] is defined even if it is restored before
// any save.
void f_state_init(pardevice*, parport_state* s) { memset(s, 0, sizeof *s); }
// Keeps just the data byte; the control byte is not part of the saved state here. The count lets a
// test tell how often the layer switched owners.
void f_state_save(parport*, parport_state* s) {
    hw.saves++;
    s->bytes[0] = hw.data;
}
void f_state_restore(parport*, parport_state* s) {
    hw.restores++;
    hw.data = s->bytes[0];
}
void f_use() {}

// Register access goes to the fakes above, while the transfer entries are the layer's own ieee1284
// routines, so the output test runs the real compat_out against memory.
parport_operations fake_ops = {
    .put_data = f_put_data, .get_data = f_get_data, .put_control = f_put_control, .get_control = f_get_control,
    .change_control = f_change_control, .get_status = f_get_status, .irq_on = f_nothing, .irq_off = f_nothing,
    .data_out = f_nothing, .data_in = f_nothing, .state_init = f_state_init, .state_save = f_state_save,
    .state_restore = f_state_restore, .use_inc = f_use, .use_dec = f_use,
    .epp_data_out = parport_ieee1284_epp_write_data, .epp_data_in = parport_ieee1284_epp_read_data,
    .epp_addr_out = parport_ieee1284_epp_write_addr, .epp_addr_in = parport_ieee1284_epp_read_addr,
    .ecp_data_out = parport_ieee1284_ecp_write_data, .ecp_data_in = parport_ieee1284_ecp_read_data,
    .ecp_addr_out = parport_ieee1284_ecp_write_addr, .compat_out = parport_ieee1284_write_compat,
    .nibble_in = parport_ieee1284_read_nibble, .byte_in = parport_ieee1284_read_byte,
};

// Wipes the shared registers and counters before registering, so a second call within a test also
// clears what the first port left. The result may be null, and the caller must unregister the port
// before the test ends.
parport* new_port(unsigned long base) {
    hw = fake_port{};
    return parport_register_port(base, PARPORT_IRQ_NONE, PARPORT_DMA_NONE, &fake_ops);
}

// Preemption callback: zero means the owner gives way. A device registered with a null callback
// instead keeps the port until it releases it.
int agree(void*) { return 0; }
int wakeups;
// Device that the wake-up callback claims for; null makes the callback count and do nothing else.
pardevice* wake_claims;
// Runs from inside parport_release, so a claim made here has already settled the new owner when
// the release returns.
void wake_and_claim(void*) {
    wakeups++;
    if (wake_claims) parport_claim(wake_claims);
}

// The thread function returns 0 whatever happens, so the outcome of the claim is passed to the
// test through this variable.
int claim_or_block_result;
int block_on(void* dev) {
    claim_or_block_result = parport_claim_or_block(static_cast<pardevice*>(dev));
    return 0;
}

// An entry of the sysctl tree by its path of names, in any registered table.
sysctl_entry* find_entry(sysctl_entry* table, const char* const* path) {
    // A table ends at an entry whose number is zero. The null check also ends the recursion at a
    // leaf, which has no child table.
    for (sysctl_entry* e = table; e && e->number; e++) {
        if (strcmp(e->name, path[0])) continue;
        if (!path[1]) return e;
        // A failed descent does not end the search: a later sibling with the same name is still
        // tried.
        if (sysctl_entry* found = find_entry(e->child, path + 1)) return found;
    }
    return nullptr;
}

sysctl_entry* sysctl_lookup(const char* const* path) {
    // The walk starts after the list head, and the head is the root header itself, so the root's
    // own table has to be searched separately at the end.
    list_for_each(l, &sysctl_root_header.list_link) {
        auto* h = list_entry(l, sysctl_table_header, list_link);
        // Several tables may begin with the same names, so one that lacks the rest of the path is
        // passed over and the next is tried.
        if (sysctl_entry* e = find_entry(h->table, path)) return e;
    }
    return find_entry(sysctl_root_header.table, path);
}

// The entry's text as a reader at position 0 gets it.
const char* read_entry(sysctl_entry* e) {
    // Shared by all calls: compare or copy the text before the next read overwrites it.
    static char text[64];
    memset(text, 0, sizeof text);
    file f;
    memset(&f, 0, sizeof f);
    // The handler is offered 63 of the 64 bytes, so the last one stays zero and the text is
    // terminated even if the handler fills its room.
    size_t len = sizeof text - 1;
    if (e->text_handler(e, 0, &f, text, &len)) return "(error)";
    return text;
}

pardevice* churning;
kernel_timer churn_timer;
// Runs still to come. The timer function counts it down and the test's loop ends when it reaches
// zero.
int churn_ticks;
// Hands the port on from interrupt time, as a driver's wake-up or interrupt routine may.
void churn(unsigned long) {
    // Each run flips the ownership: starting from a free port, the first run claims, the second
    // releases, and so on.
    if (churning->port->cad == churning) parport_release(churning);
    else parport_claim(churning);
    // Decrements before testing, so a start value of 50 gives 50 runs: the run that brings it to 0
    // does not arm the timer again.
    if (--churn_ticks > 0) mod_timer(&churn_timer, jiffies + 1);
}

}  // namespace

// devices/active read the owner's name without the masking that guards every change of
// owner, so a reader could follow an owner pointer another context had just changed. It
// names the owner, or none, and never a device that is gone.
KTEST(parport, active_entry_read_while_the_owner_changes) {
    parport* p = new_port(0x100);
    KT_EXPECT(p != nullptr);
    if (!p) return;
    KT_EXPECT_EQ(parport_proc_register(p), 0);
    // The path uses the name the layer gave the port, so the test does not depend on which number
    // was free.
    const char* path[] = {"dev", "parport", p->name, "devices", "active", nullptr};
    sysctl_entry* active = sysctl_lookup(path);
    KT_EXPECT(active != nullptr);
    if (!active) {
        parport_proc_unregister(p);
        parport_unregister_port(p);
        return;
    }
    KT_EXPECT_STREQ(read_entry(active), "none\n");
    pardevice* a = parport_register_device(p, "printer-a", agree, nullptr, nullptr, 0, nullptr);
    KT_EXPECT_EQ(parport_claim(a), 0);
    KT_EXPECT_STREQ(read_entry(active), "printer-a\n");
    parport_unregister_device(a);   // still the owner: the layer releases it first
    KT_EXPECT_STREQ(read_entry(active), "none\n");

    churning = parport_register_device(p, "churner", agree, nullptr, nullptr, 0, nullptr);
    init_timer(&churn_timer);
    churn_timer.function = churn;
    churn_ticks = 50;
    mod_timer(&churn_timer, jiffies + 1);
    int owned = 0, unowned = 0, other = 0;
    // Reads without pause while the timer changes the owner, so that changes can fall at any point
    // of a read.
    while (churn_ticks > 0) {
        const char* t = read_entry(active);
        if (!strcmp(t, "churner\n")) owned++;
        else if (!strcmp(t, "none\n")) unowned++;
        else other++;
    }
    del_timer(&churn_timer);
    // Both states must have been seen; otherwise the reads never overlapped the changes and the
    // zero below would prove nothing.
    KT_EXPECT(owned > 0);
    KT_EXPECT(unowned > 0);
    // Counts a garbled name, a name of another device and the "(error)" text alike.
    KT_EXPECT_EQ(other, 0);
    if (p->cad == churning) parport_release(churning);
    parport_unregister_device(churning);
    parport_proc_unregister(p);
    parport_unregister_port(p);
}

KTEST(parport, numbers_names_and_lookup) {
    parport* a = new_port(0x100);
    parport* b = new_port(0x200);
    KT_EXPECT(a && b);
    if (!a || !b) return;
    // The exact names hold only if no other port is registered at this point, so each test has to
    // unregister its ports.
    KT_EXPECT_STREQ(a->name, "parport0");
    KT_EXPECT_STREQ(b->name, "parport1");
    KT_EXPECT(parport_enumerate() == a);
    parport* found = parport_find_number(1);
    KT_EXPECT(found == b);
    // A successful look-up takes a reference, which is given back here. The look-up of 0x300 below
    // finds nothing and has none to return.
    if (found) parport_put_port(found);
    found = parport_find_base(0x100);
    KT_EXPECT(found == a);
    if (found) parport_put_port(found);
    KT_EXPECT(parport_find_base(0x300) == nullptr);
    // The lowest free number goes to the next port.
    parport_unregister_port(a);
    // Number 0 came free with a while b still holds 1, so the new port gets 0 rather than 2.
    parport* c = new_port(0x300);
    KT_EXPECT(c && c->number == 0);
    parport_unregister_port(b);
    if (c) parport_unregister_port(c);
    KT_EXPECT(parport_enumerate() == nullptr);
}

KTEST(parport, exclusive_and_lurking_devices) {
    parport* p = new_port(0x100);
    KT_EXPECT(p != nullptr);
    if (!p) return;
    pardevice* x = parport_register_device(p, "excl", nullptr, nullptr, nullptr, PARPORT_DEV_EXCL, nullptr);
    KT_EXPECT(x != nullptr);
    KT_EXPECT(parport_register_device(p, "second", nullptr, nullptr, nullptr, 0, nullptr) == nullptr);
    parport_unregister_device(x);
    pardevice* d = parport_register_device(p, "plain", nullptr, nullptr, nullptr, 0, nullptr);
    KT_EXPECT(d != nullptr);
    KT_EXPECT(parport_register_device(p, "excl", nullptr, nullptr, nullptr, PARPORT_DEV_EXCL, nullptr) == nullptr);
    // A lurking device needs both a preemption and a wake-up callback. This one lacks the wake-up
    // and is refused; the next passes both.
    KT_EXPECT(parport_register_device(p, "lurk", agree, nullptr, nullptr, PARPORT_DEV_LURK, nullptr) == nullptr);
    pardevice* lurk = parport_register_device(p, "lurk", agree, wake_and_claim, nullptr, PARPORT_DEV_LURK, nullptr);
    KT_EXPECT(lurk != nullptr);
    // The refused registrations above must not have left a reference behind, or this would exceed
    // 3.
    KT_EXPECT_EQ(p->ref_count, 3);   // the list's and one per device
    parport_unregister_device(lurk);
    parport_unregister_device(d);
    KT_EXPECT_EQ(p->ref_count, 1);
    parport_unregister_port(p);
}

KTEST(parport, preemption_and_wakeup) {
    parport* p = new_port(0x100);
    KT_EXPECT(p != nullptr);
    if (!p) return;
    pardevice* a = parport_register_device(p, "a", agree, wake_and_claim, nullptr, 0, nullptr);
    pardevice* b = parport_register_device(p, "b", nullptr, nullptr, nullptr, 0, nullptr);
    KT_EXPECT_EQ(parport_claim(a), 0);
    // Set after the claim, so the value belongs to a's turn. The preemption below must copy it
    // into a's state, and a's next claim must bring it back.
    hw.data = 0x5a;
    KT_EXPECT_EQ(parport_claim(b), 0);   // a agrees to give way
    KT_EXPECT(p->cad == b);
    KT_EXPECT_EQ(hw.saves, 1);
    KT_EXPECT_EQ(a->state->bytes[0], 0x5a);
    // b never gives way; a, which can be woken, waits once.
    KT_EXPECT_EQ(parport_claim(a), -EAGAIN);
    KT_EXPECT_EQ(parport_claim(a), -EAGAIN);
    // Head and tail both being a shows that the second refused claim did not queue it again.
    KT_EXPECT(p->waithead == a && p->waittail == a);
    wakeups = 0;
    // From here the release of b wakes a, whose callback claims the port at once.
    wake_claims = a;
    parport_release(b);
    KT_EXPECT_EQ(wakeups, 1);
    KT_EXPECT(p->cad == a);
    KT_EXPECT(p->waithead == nullptr);
    KT_EXPECT_EQ(hw.data, 0x5a);   // a's registers are back
    // Later wake-ups must not claim again, since a is about to be unregistered.
    wake_claims = nullptr;
    parport_release(b);   // not the owner: nothing happens
    KT_EXPECT(p->cad == a);
    parport_unregister_device(a);   // forgot to release: the layer does it
    KT_EXPECT(p->cad == nullptr);
    parport_unregister_device(b);
    parport_unregister_port(p);
}

KTEST(parport, release_hands_over_to_the_sleeper) {
    parport* p = new_port(0x100);
    KT_EXPECT(p != nullptr);
    if (!p) return;
    pardevice* owner = parport_register_device(p, "owner", nullptr, nullptr, nullptr, 0, nullptr);
    pardevice* sleeper = parport_register_device(p, "sleeper", nullptr, nullptr, nullptr, 0, nullptr);
    KT_EXPECT_EQ(parport_claim(owner), 0);
    // A value the claim is not expected to return, so a thread that never got that far is noticed.
    claim_or_block_result = -99;
    task_struct* t = test_thread_start(0, block_on, sleeper);
    KT_EXPECT(t != nullptr);
    // The release must come after the thread has gone to sleep. Released earlier, the port would
    // simply be free and no hand-over would take place.
    KT_EXPECT(test_run_until([t] { return t->state == TASK_INTERRUPTIBLE; }));
    KT_EXPECT(p->waithead == sleeper);
    parport_release(owner);
    // Checked before the thread is reaped: the release itself makes the sleeper the owner, so
    // nobody else can slip in before it runs.
    KT_EXPECT(p->cad == sleeper);
    test_threads_reap(kt, 1);
    // The result is read after the thread has ended. It is 1, not 0, because the claim had to
    // sleep.
    KT_EXPECT_EQ(claim_or_block_result, 1);
    parport_release(sleeper);
    parport_unregister_device(sleeper);
    parport_unregister_device(owner);
    parport_unregister_port(p);
}

KTEST(parport, compatibility_output) {
    parport* p = new_port(0x100);
    KT_EXPECT(p != nullptr);
    if (!p) return;
    pardevice* d = parport_register_device(p, "printer", nullptr, nullptr, nullptr, 0, nullptr);
    KT_EXPECT_EQ(parport_write(p, "abc", 3), 0);   // nobody owns the port
    parport_claim(d);
    KT_EXPECT_EQ(parport_write(p, "abc", 3), 3);
    KT_EXPECT_EQ(hw.printed_len, 3);
    KT_EXPECT_EQ(memcmp(hw.printed, "abc", 3), 0);
    // The strobe bit is low again after the last byte, so the next byte can make a new rising
    // edge.
    KT_EXPECT_EQ(hw.control, PARPORT_CONTROL_SELECT | PARPORT_CONTROL_INIT);
    KT_EXPECT_EQ(p->ieee1284.phase, IEEE1284_PH_FWD_IDLE);
    // Out of paper: nothing is sent.
    hw.status = 0xd8 | PARPORT_STATUS_PAPEROUT;
    KT_EXPECT_EQ(parport_write(p, "x", 1), 0);
    // Still the three strobes of "abc": the refused byte never reached the port.
    KT_EXPECT_EQ(hw.strobes, 3);
    KT_EXPECT_EQ(parport_negotiate(p, IEEE1284_MODE_COMPAT), 0);
    KT_EXPECT_EQ(parport_negotiate(p, 0x10), -1);
    KT_EXPECT_EQ(parport_read(p, hw.printed, 1), -ENODEV);
    parport_release(d);
    parport_unregister_device(d);
    parport_unregister_port(p);
}

KTEST(parport, waiting_for_the_port_interrupt) {
    parport* p = new_port(0x100);
    KT_EXPECT(p != nullptr);
    if (!p) return;
    pardevice* d = parport_register_device(p, "waiter", nullptr, nullptr, nullptr, 0, nullptr);
    parport_claim(d);
    // No one is waiting yet, so the interrupt has to be remembered as pending for the wait below
    // to find.
    parport_ieee1284_wakeup(p);
    KT_EXPECT_EQ(parport_wait_event(p, 5), 0);   // the interrupt came first
    KT_EXPECT_EQ(p->ieee1284.irq_pending, 0);
    // The earlier wait used up the pending interrupt, so this one runs out and returns 1.
    KT_EXPECT_EQ(parport_wait_event(p, 2), 1);   // none comes
    // With a zero timeout on the owning device the wait gives the same 1 as one that ran out.
    parport_set_timeout(d, 0);
    KT_EXPECT_EQ(parport_wait_event(p, 2), 1);
    // The busy bit is clear while the poll wants it set, so the poll gives up with 1. With 0x80
    // the bit matches and the result is 0.
    hw.status = 0x00;
    KT_EXPECT_EQ(parport_poll_peripheral(p, PARPORT_STATUS_BUSY, PARPORT_STATUS_BUSY, 20), 1);
    hw.status = 0x80;
    KT_EXPECT_EQ(parport_poll_peripheral(p, PARPORT_STATUS_BUSY, PARPORT_STATUS_BUSY, 20), 0);
    parport_release(d);
    parport_unregister_device(d);
    parport_unregister_port(p);
}

KTEST(parport, interrupt_and_dma_specifiers) {
    const char* irqs[] = {"auto", "none", "7", "0x10", nullptr, "9"};
    // The 42s mark slots the parser must leave alone: the null string at index 4 ends the walk, so
    // "9" is never stored.
    int irqv[6] = {0, 0, 0, 0, 42, 42};
    KT_EXPECT_EQ(parport_parse_irqs(6, irqs, irqv), 0);
    KT_EXPECT_EQ(irqv[0], PARPORT_IRQ_AUTO);
    KT_EXPECT_EQ(irqv[1], PARPORT_IRQ_NONE);
    KT_EXPECT_EQ(irqv[2], 7);
    // The prefix selects base 16, so "0x10" becomes 16.
    KT_EXPECT_EQ(irqv[3], 16);
    KT_EXPECT_EQ(irqv[5], 42);   // the walk stops at the null string
    const char* dmas[] = {"nofifo", "auto", "none", "3"};
    int dmav[4] = {};
    KT_EXPECT_EQ(parport_parse_dmas(4, dmas, dmav), 0);
    KT_EXPECT_EQ(dmav[0], PARPORT_DMA_NOFIFO);
    KT_EXPECT_EQ(dmav[1], PARPORT_DMA_AUTO);
    KT_EXPECT_EQ(dmav[2], PARPORT_DMA_NONE);
    KT_EXPECT_EQ(dmav[3], 3);
    const char* bad[] = {"seven"};
    KT_EXPECT_EQ(parport_parse_irqs(1, bad, irqv), -1);
    // The word is accepted for DMA above but is no interrupt specifier, so the two parsers must
    // not share one list of words.
    const char* nofifo_irq[] = {"nofifo"};
    KT_EXPECT_EQ(parport_parse_irqs(1, nofifo_irq, irqv), -1);
}
