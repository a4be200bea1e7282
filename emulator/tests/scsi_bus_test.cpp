// The SCSI bus library as a host-adapter model drives it: selection with and without ATN,
// the phases of a command, messages and negotiation, disconnection and reselection, ATN,
// RST, parity recovery and the selection time-out.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "board/atapi_disk.h"
#include "backend/disk_image.h"
#include "scsi/scsi_bus.h"
#include "scsi/scsi_target.h"

using namespace ruze;

namespace {

constexpr Picoseconds us = ps_per_second / 1'000'000;
using Event = ScsiInitiator::Event;

// A bus with disks at ids 0 (LUNs 0 and 1) and 2; blocks hold their number in every byte.
struct Wire : ScsiInitiator {
    // Declared ahead of the bus and the disks because both are built on a reference to it; members
    // are destroyed in reverse order, so the timeline outlives them.
    Timeline timeline;
    ScsiBus bus{timeline};
    // Owns the disks; the targets get raw pointers from disk(). Holding them by unique_ptr keeps
    // those addresses valid when the vector grows.
    std::vector<std::unique_ptr<AtapiDisk>> disks;
    // Not cleared between steps, so tests check the running total: after a second reselection the
    // size is 2, not 1.
    std::vector<Event> events;

    explicit Wire(ScsiTargetConfig config = {}) {
        bus.set_initiator(7, this);
        for (unsigned id : {0u, 2u}) {
            auto t = std::make_unique<ScsiTarget>(id, config, timeline);
            for (unsigned lun = 0; lun < (id == 0 ? 2u : 1u); lun++) t->set_unit(lun, disk(64), ScsiUnitConfig{});
            bus.attach(std::move(t));
        }
    }
    AtapiDisk* disk(uint64_t blocks) {
        AtapiDiskConfig c;
        c.fixed = true;
        auto d = std::make_unique<AtapiDisk>(c, timeline);
        auto image = DiskImage::in_memory(blocks);
        std::vector<uint8_t> b(512);
        for (uint64_t n = 0; n < blocks; n++) {
            // memset keeps the low eight bits of the number, so blocks are distinct up to 256 of
            // them; the 64 used here fit.
            memset(b.data(), int(n), b.size());
            image->write(n, 1, b.data());
        }
        d->set_disk(std::move(image), false);
        disks.push_back(std::move(d));
        return disks.back().get();
    }
    void bus_event(Event e) override { events.push_back(e); }
    void wait(Picoseconds dt) {
        timeline.advance(dt);
        timeline.run_due();
    }
    // The initiator's message: ATN drops before its last byte.
    void say(std::vector<uint8_t> m) {
        // A fatal assertion returns from this helper but not from the test that called it, and it
        // needs a void function; hence the EXPECT forms in finish(), ready() and sense(), which
        // return values.
        ASSERT_EQ(bus.phase(), ScsiPhase::message_out);
        for (size_t i = 0; i < m.size(); i++) {
            // ATN still raised tells the target that more message bytes follow. For a one-byte
            // message it drops before that byte; for IDENTIFY plus a five-byte request it stays up
            // through the first five of six bytes.
            if (i + 1 == m.size()) bus.set_atn(false);
            bus.give_byte(m[i]);
        }
    }
    // Collects until REQ falls or the phase changes, so messages sent back to back come out
    // joined, as in {0x02, 0x04}. Outside MESSAGE IN the result is empty.
    std::vector<uint8_t> hear() {
        std::vector<uint8_t> m;
        while (bus.req() && bus.phase() == ScsiPhase::message_in) m.push_back(bus.take_byte());
        return m;
    }
    void cdb(std::vector<uint8_t> c) {
        ASSERT_EQ(bus.phase(), ScsiPhase::command);
        // The whole CDB must be accepted in one call, so this does not suit a target with
        // cdb_byte_phases, which takes one byte at a time.
        EXPECT_EQ(bus.give(c.data(), c.size()), c.size());
    }
    // Gathers as many take() calls as the target needs and stops early when it leaves DATA IN, for
    // instance to disconnect; the result is cut to what arrived.
    std::vector<uint8_t> data(size_t max = 1 << 20) {
        std::vector<uint8_t> d(max);
        size_t n = 0;
        while (n < max && bus.req() && bus.phase() == ScsiPhase::data_in) n += bus.take(d.data() + n, max - n);
        d.resize(n);
        return d;
    }
    // Status and COMMAND COMPLETE, then bus free.
    uint8_t finish() {
        EXPECT_EQ(bus.phase(), ScsiPhase::status);
        uint8_t s = bus.take_byte();
        EXPECT_EQ(hear(), std::vector<uint8_t>{0x00});
        EXPECT_EQ(bus.phase(), ScsiPhase::bus_free);
        return s;
    }
    // TEST UNIT READY through IDENTIFY of `lun`: its status.
    uint8_t ready(unsigned id, unsigned lun = 0) {
        EXPECT_TRUE(bus.select(id, true, 250 * us));
        // Bit 7 marks IDENTIFY and the low bits carry the LUN, so LUN 1 gives 0x81. Bit 6, the
        // disconnect privilege, stays clear: the command runs in one connection even when the
        // target is configured to disconnect.
        say({uint8_t(0x80 | lun)});
        cdb({0x00, 0, 0, 0, 0, 0});
        return finish();
    }
    std::vector<uint8_t> sense(unsigned id, unsigned lun) {
        EXPECT_TRUE(bus.select(id, true, 250 * us));
        say({uint8_t(0x80 | lun)});
        // REQUEST SENSE with room for 64 bytes. In the result, byte 2 holds the sense key and byte
        // 12 the additional sense code.
        cdb({0x03, 0, 0, 0, 64, 0});
        std::vector<uint8_t> s = data();
        EXPECT_EQ(finish(), 0);
        return s;
    }
};

// READ(10): bytes 2 to 5 are the block address and 7 to 8 the count, high byte first. The answer
// is 2 * 512 = 1024 bytes, the first half all 5 and the second all 6.
const std::vector<uint8_t> read10_two = {0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0};   // blocks 5 and 6

TEST(ScsiBus, PhasesOfACommandWithIdentify) {
    Wire w;
    ASSERT_TRUE(w.bus.arbitrate());
    ASSERT_TRUE(w.bus.select(0, true, 250 * us));
    EXPECT_EQ(w.bus.connected_id(), 0);
    EXPECT_FALSE(w.bus.arbitrate());
    w.say({0x81});   // LUN 1
    w.cdb(read10_two);
    ASSERT_EQ(w.bus.phase(), ScsiPhase::data_in);
    std::vector<uint8_t> d = w.data();
    ASSERT_EQ(d.size(), 1024u);
    EXPECT_EQ(d[0], 5);
    EXPECT_EQ(d[1023], 6);
    EXPECT_EQ(w.finish(), 0x00);
    EXPECT_TRUE(w.bus.arbitrate());
    EXPECT_TRUE(w.events.empty()) << "nothing waited on the target";
    EXPECT_EQ(w.bus.target(0)->commands(), 1u);
}

TEST(ScsiBus, SelectionWithoutAtnTakesTheLunFromTheCdb) {
    Wire w;
    ASSERT_TRUE(w.bus.select(0, false, 250 * us));
    EXPECT_EQ(w.bus.phase(), ScsiPhase::command);
    // With no IDENTIFY, the LUN sits in the top three bits of CDB byte 1: 1 << 5 selects LUN 1.
    w.cdb({0x12, 1 << 5, 0, 0, 36, 0});
    std::vector<uint8_t> inq = w.data();
    ASSERT_EQ(inq.size(), 36u);
    EXPECT_EQ(inq[0], 0x00);
    EXPECT_EQ(w.finish(), 0);
    // A LUN with no unit: qualifier 3, and ILLEGAL REQUEST 0x25 to anything else.
    ASSERT_TRUE(w.bus.select(0, false, 250 * us));
    w.cdb({0x12, 5 << 5, 0, 0, 36, 0});
    // Qualifier 3 in the top three bits and device type 0x1f below: 0x60 + 0x1f = 0x7f. INQUIRY
    // itself still ends with good status.
    EXPECT_EQ(w.data()[0], 0x7f);
    EXPECT_EQ(w.finish(), 0);
    ASSERT_TRUE(w.bus.select(0, false, 250 * us));
    w.cdb({0x00, 5 << 5, 0, 0, 0, 0});
    EXPECT_EQ(w.finish(), 0x02);
    // Sense for the absent LUN is fetched through IDENTIFY 0x85, so both ways of naming a LUN must
    // lead to the same stored sense.
    std::vector<uint8_t> s = w.sense(0, 5);
    ASSERT_GE(s.size(), 14u);
    EXPECT_EQ(s[2], 5);
    EXPECT_EQ(s[12], 0x25);
}

TEST(ScsiBus, SelectionTimesOutOnlyAfterTheDelay) {
    Wire w;
    // False here means no answer yet: the selection stays pending and holds the bus until the
    // delay has run on the timeline.
    EXPECT_FALSE(w.bus.select(4, true, 250 * us));
    EXPECT_TRUE(w.bus.selecting());
    EXPECT_FALSE(w.bus.arbitrate());
    w.wait(249 * us);
    EXPECT_TRUE(w.events.empty());
    // 249 + 1 reaches exactly 250 us, so the time-out is due at the delay itself, not after it.
    w.wait(1 * us);
    ASSERT_EQ(w.events, std::vector<Event>{Event::selection_timeout});
    EXPECT_TRUE(w.bus.arbitrate());
    EXPECT_EQ(w.bus.phase(), ScsiPhase::bus_free);
    // Its own id never answers either.
    EXPECT_FALSE(w.bus.select(7, false, 250 * us));
    w.bus.abandon_selection();
    // Well past the 250 us delay, so a time-out left scheduled by the abandoned selection would
    // show as a second event.
    w.wait(1000 * us);
    EXPECT_EQ(w.events.size(), 1u) << "an abandoned selection reports nothing";
}

TEST(ScsiBus, NegotiationRepliesOrRejects) {
    struct Case {
        const char* what;
        ScsiTargetConfig config;
        std::vector<uint8_t> ask, reply;
    };
    ScsiTargetConfig plain, reject_sdtr, wide, reject_wdtr, async;
    reject_sdtr.reject_sdtr = true;
    wide.wide = true;
    reject_wdtr.reject_wdtr = true;
    async.sync = false;
    // SDTR carries the period in units of 4 ns, so 12 (48 ns) is raised to 25 (100 ns) and offset
    // 32 is cut to 15. WDTR carries the width as an exponent: 2 asks for 32 bits, and the wide
    // target answers 1, 16 bits.
    const Case cases[] = {
        {"sdtr clamped to 100 ns and offset 15", plain, {0x01, 3, 0x01, 12, 32}, {0x01, 3, 0x01, 25, 15}},
        {"sdtr slower kept", plain, {0x01, 3, 0x01, 50, 8}, {0x01, 3, 0x01, 50, 8}},
        {"sdtr rejected", reject_sdtr, {0x01, 3, 0x01, 25, 15}, {0x07}},
        {"no synchronous transfer", async, {0x01, 3, 0x01, 25, 15}, {0x07}},
        {"wdtr on a narrow target", plain, {0x01, 2, 0x03, 1}, {0x01, 2, 0x03, 0}},
        {"wdtr on a wide target", wide, {0x01, 2, 0x03, 2}, {0x01, 2, 0x03, 1}},
        {"wdtr rejected", reject_wdtr, {0x01, 2, 0x03, 1}, {0x07}},
        {"unknown message", plain, {0x0f}, {0x07}},
        {"truncated extended message", plain, {0x01, 3, 0x01}, {0x07}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bus for each case, so no agreement from an earlier one carries over.
        Wire w(c.config);
        ASSERT_TRUE(w.bus.select(2, true, 250 * us));
        std::vector<uint8_t> m{0x80};
        // The request follows IDENTIFY in the same MESSAGE OUT phase. In the truncated case ATN
        // drops on the third byte although the length promises three more after it, which is how
        // the target learns that the message is short.
        m.insert(m.end(), c.ask.begin(), c.ask.end());
        w.say(m);
        EXPECT_EQ(w.hear(), c.reply);
        // After the reply the target goes on to the command.
        EXPECT_EQ(w.bus.phase(), ScsiPhase::command);
        w.cdb({0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(w.finish(), 0);
    }
}

TEST(ScsiBus, DisconnectAfterTheCdbAndInTheDataThenReselect) {
    ScsiTargetConfig c;
    c.disconnect = true;
    Wire w(c);
    // Without the privilege bit in IDENTIFY the target stays on the bus.
    ASSERT_TRUE(w.bus.select(0, true, 250 * us));
    w.say({0x80});
    w.cdb(read10_two);
    EXPECT_EQ(w.bus.phase(), ScsiPhase::data_in);
    w.data();
    w.finish();

    ASSERT_TRUE(w.bus.select(0, true, 250 * us));
    // 0x80 plus 0x40, the disconnect privilege, for LUN 0.
    w.say({0xc0});
    std::vector<uint8_t> twelve = {0x28, 0, 0, 0, 0, 1, 0, 0, 12, 0};   // 6 KB: a second disconnect
    w.cdb(twelve);
    // DISCONNECT alone: no data has moved yet, so there is no pointer to save. The later
    // disconnect, in mid-data, sends SAVE DATA POINTER first.
    EXPECT_EQ(w.hear(), std::vector<uint8_t>{0x04});
    EXPECT_EQ(w.bus.phase(), ScsiPhase::bus_free);
    EXPECT_TRUE(w.bus.arbitrate());
    w.wait(99 * us);
    EXPECT_TRUE(w.events.empty());
    // Together with the 99 us before it, this places the reselection between 99 and 101 us after
    // the disconnect.
    w.wait(2 * us);
    ASSERT_EQ(w.events, std::vector<Event>{Event::reselected});
    EXPECT_EQ(w.bus.connected_id(), 0);
    EXPECT_EQ(w.hear(), std::vector<uint8_t>{0x80});   // IDENTIFY of LUN 0
    std::vector<uint8_t> first = w.data();
    ASSERT_EQ(first.size(), 4096u);
    EXPECT_EQ(w.hear(), (std::vector<uint8_t>{0x02, 0x04}));   // SAVE DATA POINTER, DISCONNECT
    w.wait(200 * us);
    ASSERT_EQ(w.events.size(), 2u);
    EXPECT_EQ(w.hear(), std::vector<uint8_t>{0x80});
    std::vector<uint8_t> rest = w.data();
    // 6144 - 4096 = 2048 bytes: the data resumes where the first part stopped, with blocks 9 to
    // 12.
    ASSERT_EQ(rest.size(), 12u * 512 - 4096);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(rest.back(), 12);
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(w.bus.target(0)->reselections(), 2u);
}

TEST(ScsiBus, ReselectionWaitsForAFreeBus) {
    ScsiTargetConfig c;
    c.disconnect = true;
    Wire w(c);
    ASSERT_TRUE(w.bus.select(0, true, 250 * us));
    w.say({0xc0});
    w.cdb({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(w.hear(), std::vector<uint8_t>{0x04});
    // The initiator is busy with another target when the first comes back.
    ASSERT_TRUE(w.bus.select(2, true, 250 * us));
    // Longer than the reselection delay, yet no event may come while the initiator is connected to
    // target 2.
    w.wait(150 * us);
    EXPECT_TRUE(w.events.empty());
    // No disconnect privilege, since target 2 has the same configuration and would otherwise leave
    // the bus as well.
    w.say({0x80});
    w.cdb({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(w.finish(), 0);
    w.wait(50 * us);
    ASSERT_EQ(w.events, std::vector<Event>{Event::reselected});
    EXPECT_EQ(w.hear(), std::vector<uint8_t>{0x80});
    // TEST UNIT READY has no data, so status follows directly after the reselecting IDENTIFY.
    EXPECT_EQ(w.finish(), 0);
}

TEST(ScsiBus, CdbOneBytePerCommandPhase) {
    ScsiTargetConfig c;
    c.cdb_byte_phases = true;
    Wire w(c);
    ASSERT_TRUE(w.bus.select(0, true, 250 * us));
    w.say({0x80});
    std::vector<uint8_t> cdb = read10_two;
    size_t sent = 0;
    unsigned phases = 0;
    while (sent < cdb.size()) {
        ASSERT_TRUE(w.bus.req());
        ASSERT_EQ(w.bus.phase(), ScsiPhase::command);
        // All remaining bytes are offered, but the target takes one and drops REQ; the next needs
        // time to pass.
        EXPECT_EQ(w.bus.give(cdb.data() + sent, cdb.size() - sent), 1u);
        sent++;
        phases++;
        if (sent < cdb.size()) {
            EXPECT_FALSE(w.bus.req()) << "REQ drops between the bytes";
            w.wait(2 * us);
        }
    }
    EXPECT_EQ(phases, 10u);
    // One event for each return of REQ: ten bytes have nine gaps.
    EXPECT_EQ(w.events.size(), 9u);
    EXPECT_EQ(w.data().size(), 1024u);
    EXPECT_EQ(w.finish(), 0);
}

TEST(ScsiBus, AbortAndDeviceResetByMessage) {
    Wire w;
    ASSERT_TRUE(w.bus.select(0, true, 250 * us));
    w.say({0x80});
    w.cdb(read10_two);
    std::vector<uint8_t> some(100);
    // Stops 100 bytes into 1024, so ATN is raised with the target still in DATA IN.
    EXPECT_EQ(w.bus.take(some.data(), some.size()), 100u);
    w.bus.set_atn(true);
    EXPECT_EQ(w.bus.phase(), ScsiPhase::message_out);
    // ABORT ends the connection with neither status nor COMMAND COMPLETE, which is why finish() is
    // not called.
    w.say({0x06});
    EXPECT_EQ(w.bus.phase(), ScsiPhase::bus_free);
    // The unit is untouched by ABORT: its next command is good.
    EXPECT_EQ(w.ready(0), 0);
    // BUS DEVICE RESET: every LUN of the target reports the reset once.
    ASSERT_TRUE(w.bus.select(0, true, 250 * us));
    w.say({0x80, 0x0c});
    EXPECT_EQ(w.bus.phase(), ScsiPhase::bus_free);
    for (unsigned lun : {0u, 1u}) {
        // CHECK CONDITION, with UNIT ATTENTION (key 6, code 0x29) behind it. Reading it for LUN 0
        // must leave the one for LUN 1 in place.
        EXPECT_EQ(w.ready(0, lun), 0x02);
        std::vector<uint8_t> s = w.sense(0, lun);
        EXPECT_EQ(s[2], 6);
        EXPECT_EQ(s[12], 0x29);
    }
    // Target 2 was not reset.
    EXPECT_EQ(w.ready(2), 0);
}

TEST(ScsiBus, ResetEndsTheConnectionAndEveryTargetReports) {
    ScsiTargetConfig c;
    c.disconnect = true;
    Wire w(c);
    ASSERT_TRUE(w.bus.select(2, true, 250 * us));
    w.say({0xc0});
    w.cdb(read10_two);
    EXPECT_EQ(w.hear(), std::vector<uint8_t>{0x04});
    ASSERT_TRUE(w.bus.select(0, true, 250 * us));
    w.say({0x80});
    // RST strikes with target 2 disconnected in mid-command and target 0 connected, so both states
    // have to be cleared.
    w.bus.reset();
    EXPECT_EQ(w.bus.phase(), ScsiPhase::bus_free);
    w.wait(1000 * us);
    EXPECT_TRUE(w.events.empty()) << "a disconnected command is gone after RST";
    for (unsigned id : {0u, 2u}) {
        EXPECT_EQ(w.ready(id), 0x02);
        EXPECT_EQ(w.sense(id, 0)[12], 0x29);
    }
}

TEST(ScsiBus, ParityErrorIsSentAgainFromTheSavedPointer) {
    ScsiTargetConfig c;
    c.parity_every = 2;
    Wire w(c);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(w.bus.select(0, true, 250 * us));
        w.say({0x80});
        w.cdb(read10_two);
        std::vector<uint8_t> d(1024);
        size_t n = w.bus.take(d.data(), 512);
        // The bad byte itself is counted, hence 1 and not 0 in round 2; with parity_every at 2,
        // round 1 runs clean.
        EXPECT_EQ(n, round == 2 ? 1u : 512u) << "the bad byte ends the transfer";
        EXPECT_EQ(w.bus.parity_error(), round == 2);
        if (round == 2) {
            w.bus.set_atn(true);
            ASSERT_EQ(w.bus.phase(), ScsiPhase::message_out);
            w.say({0x05});   // INITIATOR DETECTED ERROR
            EXPECT_EQ(w.hear(), std::vector<uint8_t>{0x03});   // RESTORE POINTERS
            // No SAVE DATA POINTER came before the error, so restoring goes back to the start of
            // the data and the buffer is refilled from 0. In round 1 the loop continues from 512
            // instead.
            n = 0;
        }
        while (w.bus.phase() == ScsiPhase::data_in) n += w.bus.take(d.data() + n, d.size() - n);
        EXPECT_FALSE(w.bus.parity_error());
        EXPECT_EQ(n, 1024u);
        EXPECT_EQ(d[0], 5);
        EXPECT_EQ(w.finish(), 0);
    }
}

TEST(ScsiBus, MessageParityErrorGetsTheMessageAgain) {
    Wire w;
    ASSERT_TRUE(w.bus.select(0, true, 250 * us));
    w.say({0x80, 0x01, 3, 0x01, 25, 8});
    // ATN while the reply comes: a parity error on it.
    w.bus.set_atn(true);
    // The target finishes its reply despite ATN and then turns to MESSAGE OUT.
    std::vector<uint8_t> first = w.hear();
    EXPECT_EQ(first, (std::vector<uint8_t>{0x01, 3, 0x01, 25, 8}));
    ASSERT_EQ(w.bus.phase(), ScsiPhase::message_out);
    w.say({0x09});
    // MESSAGE PARITY ERROR makes the target repeat the whole reply, and the agreed period and
    // offset must survive the repeat.
    EXPECT_EQ(w.hear(), first);
    EXPECT_EQ(w.bus.phase(), ScsiPhase::command);
    EXPECT_EQ(w.bus.target(0)->sync_period(), 25);
    EXPECT_EQ(w.bus.target(0)->sync_offset(), 8);
}

TEST(ScsiBus, CdbLengthByGroup) {
    // The group is the top three bits of the opcode: 0x28 >> 5 = 1 and 0x5a >> 5 = 2 give 10
    // bytes, 0x88 is group 4 with 16, 0xa8 group 5 with 12. Group 6 is vendor specific, and 10 is
    // the length expected here.
    const std::pair<uint8_t, unsigned> cases[] = {{0x00, 6}, {0x08, 6}, {0x28, 10}, {0x5a, 10}, {0x88, 16}, {0xa8, 12}, {0xc0, 10}};
    for (auto [op, len] : cases) EXPECT_EQ(scsi_cdb_length(op), len) << int(op);
}

} // namespace
