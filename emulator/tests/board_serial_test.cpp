// Paula's serial port through the custom-chip registers: transmit with the buffer flags
// and character times, receive paced by the guest taking each byte.
#include <gtest/gtest.h>
#include <deque>
#include <string>
#include <unistd.h>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <cstring>
#include "board/custom_chips.h"
#include "backend/serial_backend.h"
#include "backend/serial_record.h"
#include "host/board_ports.h"
#include "host/options.h"

using namespace ruze;

namespace {

// Five times the PAL E clock of 709379 Hz: 3546895 Hz.
constexpr uint64_t colorclock = 5 * 709379;

// A serial port wired to Paula, the timeline and the custom-chip registers, with the host's end
// replaced by a string and a queue. The members refer to one another and are built in the order
// they are declared, so paula, timeline and chip must stay above their users.
struct Port {
    Timeline timeline;
    PaulaInterrupts paula;
    PaulaSerial serial{paula, timeline, colorclock};
    // Audio keeps company with this memory through a bare pointer and a size, so the length here
    // must match the 0x1000 given to it.
    std::vector<uint8_t> chip = std::vector<uint8_t>(0x1000);
    PaulaAudio audio{paula, timeline, colorclock, chip.data(), 0x1000};
    CustomChips custom{ChipIdentity{}, timeline, paula, serial, audio, colorclock};
    std::string sent;
    std::deque<int> host_input;
    Port() {
        // Both callbacks hold this Port's address, so a Port must not be copied or moved.
        serial.on_transmit = [this](uint8_t b) { sent += char(b); };
        serial.fetch_input = [this]() {
            // -1 stands for no byte waiting, which no value from 0 to 255 can be mistaken for.
            if (host_input.empty()) return -1;
            int b = host_input.front();
            host_input.pop_front();
            return b;
        };
    }
    uint16_t serdatr() { return custom.read_register(CustomChips::serdatr); }
    // Moving the clock and running what has fallen due are two steps; without the second, no
    // character would finish.
    void run_for(Picoseconds t) {
        timeline.advance(t);
        timeline.run_due();
    }
};

} // namespace

TEST(Serial, TransmitEmptiesBufferThenShiftRegister) {
    Port p;
    // A bit lasts 368 + 1 colour clocks: 3546895 / 369 is about 9612 baud. Ten bits then take
    // 1.0403 ms against the ideal 1.0417 ms, well inside the tolerance of 0.01 ms.
    p.custom.write_register(CustomChips::serper, 368);     // 9600 baud
    Picoseconds char_time = p.serial.character_time();
    EXPECT_NEAR(double(char_time) / double(ps_per_second), 10.0 / 9600, 1e-5);
    // 0x2000 says the transmit buffer is empty, 0x1000 that the shift register is too.
    EXPECT_EQ(p.serdatr() & 0x3000, 0x3000);
    // Bit 8 is the stop bit, which the guest supplies above the eight data bits.
    p.custom.write(CustomChips::serdat, 2, 'h' | 0x100);
    // The shift register took it at once: buffer empty again, shift register busy.
    EXPECT_EQ(p.serdatr() & 0x3000, 0x2000);
    EXPECT_EQ(p.paula.intreqr() & 0x0001, 0x0001);          // TBE requested
    p.custom.write(CustomChips::serdat, 2, 'i' | 0x100);
    EXPECT_EQ(p.serdatr() & 0x2000, 0);                     // now the buffer waits
    // A byte reaches the host as it enters the shift register, not when its last bit is out: h has
    // been sent already, while i still waits.
    EXPECT_EQ(p.sent, "h");
    p.run_for(char_time);
    EXPECT_EQ(p.sent, "hi");
    EXPECT_EQ(p.serdatr() & 0x2000, 0x2000);
    // The first character time moved i into the shift register; this second one empties it.
    p.run_for(char_time);
    EXPECT_EQ(p.serdatr() & 0x3000, 0x3000);
}

TEST(Serial, DebugConsoleLoopNeedsNoSerper) {
    // The kernel's early console never programs SERPER and polls TBE after each byte.
    Port p;
    for (char c : std::string("Tavek\n")) {
        p.custom.write(CustomChips::serdat, 2, uint8_t(c) | 0x100);
        // The poll has to move virtual time, or the buffer would never empty. At 1 us a step it
        // gives up after about 1 ms.
        int polls = 0;
        while (!(p.serdatr() & 0x2000) && polls++ < 1000) p.run_for(ps_per_second / 1000000);
        EXPECT_LT(polls, 1000);
    }
    EXPECT_EQ(p.sent, "Tavek\n");
}

TEST(Serial, ReceiveWaitsForTheGuestToTakeEachByte) {
    Port p;
    p.host_input = {'o', 'k'};
    p.serial.start_receiver();
    p.run_for(ps_per_second / 100);
    uint16_t v = p.serdatr();
    EXPECT_EQ(v & 0x4000, 0x4000);                          // RBF
    // The eight data bits come with the stop bit above them in bit 8.
    EXPECT_EQ(v & 0x1ff, 0x100 | 'o');
    EXPECT_EQ(p.paula.intreqr() & 0x0800, 0x0800);
    // Not taken yet: the next byte waits instead of overrunning.
    p.run_for(ps_per_second / 100);
    EXPECT_EQ(p.serdatr() & 0xff, 'o');
    // Clearing the request bit is what makes room for the next byte. Reading SERDATR does not: it
    // has been read twice by now and still held o.
    p.custom.write_register(CustomChips::intreq, 0x0800);   // the driver acknowledges RBF
    EXPECT_EQ(p.serdatr() & 0x4000, 0);
    p.run_for(ps_per_second / 100);
    EXPECT_EQ(p.serdatr() & 0xff, 'k');
    EXPECT_TRUE(p.host_input.empty());
}

TEST(CustomChips, IdentificationAndDmaControl) {
    struct Case { ChipIdentity id; uint16_t agnus; uint16_t denise; };
    const Case cases[] = {
        {{0x22, 0x00f8, true, 50}, 0x22, 0x00f8},   // AGA PAL: Alice, Lisa
        {{0x30, 0xfffc, false, 60}, 0x30, 0xfffc},  // ECS NTSC
        {{0x00, 0xffff, true, 50}, 0x00, 0xffff},   // OCS: no Denise register
    };
    for (const Case& c : cases) {
        Timeline tl;
        PaulaInterrupts paula;
        PaulaSerial serial(paula, tl, colorclock);
        std::vector<uint8_t> chip(0x1000);
        PaulaAudio audio(paula, tl, colorclock, chip.data(), 0x1000);
        CustomChips custom(c.id, tl, paula, serial, audio, colorclock);
        // The Agnus number sits in bits 8 to 14 of VPOSR; the mask leaves out bit 15, the
        // long-frame flag.
        EXPECT_EQ((custom.read(CustomChips::vposr, 2) >> 8) & 0x7f, c.agnus);
        EXPECT_EQ(custom.read(CustomChips::deniseid, 2), c.denise);
        // Bit 15 chooses set or clear: the first write clears the low nine bits, the second sets
        // 0x0200 alone. The mask on reading leaves out the blitter's status bits.
        custom.write(CustomChips::dmacon, 2, 0x01ff);
        custom.write(CustomChips::dmacon, 2, 0x8200);
        EXPECT_EQ(custom.read(CustomChips::dmaconr, 2) & 0x07ff, 0x0200);
        // Write-only registers read as the open bus, with no effect.
        EXPECT_EQ(custom.read(CustomChips::intena, 2), 0xffff);
        // A 32-bit access is the two registers, high first.
        custom.write(CustomChips::intena, 4, 0xc0208020);   // INTENA, then INTREQ
        // 0xc020 sets 0x4020 in INTENA and 0x8020 sets 0x0020 in INTREQ. The read pairs INTENAR
        // with INTREQR in the same order.
        EXPECT_EQ(custom.read(CustomChips::intenar, 4), 0x40200020u);
    }
}

TEST(CustomChips, VerticalBlankAtTheFrameRate) {
    Port p;
    p.custom.start_frames();
    p.paula.write_intena(0xc020);
    int frames = 0;
    // A hundred steps of 10 ms make one second. At 50 Hz a frame lasts 20 ms, so no step can hide
    // two frames behind one request bit.
    for (int i = 0; i < 100; i++) {
        p.run_for(ps_per_second / 100);
        // The request stays set until cleared, so without this write a frame would be counted
        // again in the next step.
        if (p.paula.intreqr() & 0x0020) { frames++; p.paula.write_intreq(0x0020); }
    }
    EXPECT_EQ(frames, 50);
}

TEST(SerialBackend, FileAndErrors) {
    // The process number keeps test runs that share a directory apart.
    std::string path = ::testing::TempDir() + "ruze-serial-" + std::to_string(getpid()) + ".txt";
    std::string error;
    {
        // The backend lives in this inner block, so it is closed before the file is read back.
        auto b = open_serial_backend("file:" + path, error);
        ASSERT_TRUE(b) << error;
        for (char c : std::string("console\n")) b->write(uint8_t(c));
        EXPECT_EQ(b->read(), -1);
    }
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    // Zeroed, so that the eight bytes read are followed by the NUL that the string comparison
    // needs.
    char buf[32] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 8u);
    fclose(f);
    unlink(path.c_str());
    EXPECT_STREQ(buf, "console\n");
    // An unknown kind, a TCP address with a host name, a port above 65535 and a file whose
    // directory does not exist.
    const char* bad[] = {"telnet:23", "tcp:example.org:80", "tcp:99999", "file:/nonexistent/dir/x"};
    for (const char* backend : bad) {
        // Emptied first, so that the last case's message cannot stand in for a missing one.
        error.clear();
        EXPECT_FALSE(open_serial_backend(backend, error)) << backend;
        EXPECT_FALSE(error.empty()) << backend;
    }
    EXPECT_TRUE(open_serial_backend("none", error));
}

namespace {

// The far end of a recorded line: bytes the machine sends collect, bytes to receive wait.
struct LineEnd final : SerialBackend {
    // The test owns both ends; they are held by pointer so that it can still look at them once
    // this object has been handed over.
    std::string* sent;
    std::deque<int>* input;
    LineEnd(std::string* s, std::deque<int>* in) : sent(s), input(in) {}
    void write(uint8_t b) override { *sent += char(b); }
    int read() override {
        if (input->empty()) return -1;
        int b = input->front();
        input->pop_front();
        return b;
    }
};

// A file that cannot be opened reads as empty, so callers compare sizes or contents and not mere
// success. The int keeps a 0xff byte distinct from EOF.
std::string read_all(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    for (int c; (c = fgetc(f)) != EOF;) out += char(c);
    fclose(f);
    return out;
}

} // namespace

TEST(SerialRecord, BothDirectionsWithVirtualTimeSteps) {
    std::string path = ::testing::TempDir() + "ruze-record-" + std::to_string(getpid());
    std::string sent, error;
    std::deque<int> input;
    Picoseconds now = 0;
    {
        // The record asks this function for the time, so the test sets the clock by changing now.
        auto rec = open_serial_record(path, [&] { return now; }, 1714979289, error);
        ASSERT_TRUE(rec) << error;
        auto b = record_serial_backend(std::make_unique<LineEnd>(&sent, &input), std::move(rec));
        // Two bytes in the same direction at the same time share one run.
        b->write('a');
        b->write('b');
        EXPECT_EQ(b->read(), -1);   // nothing to receive: nothing recorded
        input = {'x'};
        EXPECT_EQ(b->read(), 'x');
        // Steps are written in tenths of a second, so 0.35 s is recorded as 3.
        now = ps_per_second * 35 / 100;
        b->write('c');
        // 40 s is tenth 400, and 400 - 3 = 397, or 0x18d. Counting from the exact 0.35 s would
        // give 396, so the dropped fraction is carried over and does not build up into drift.
        now = ps_per_second * 40;
        input = {'y'};
        EXPECT_EQ(b->read(), 'y');
        b->flush();
        // What is flushed is on disk while the run goes on.
        EXPECT_EQ(read_all(path).size(), 29u);
    }
    EXPECT_EQ(sent, "abc");
    // Tag 7 carries the start time in four bytes, high byte first; 1 and 2 are sent and received
    // runs with a two-byte length; 6 is a time step in one byte and 5 one in four. The literals
    // are split before letters because a hex escape would swallow a following a or b, and the
    // length of 29 is given because the data holds zero bytes.
    const std::string want("\x07\x66\x38\x81\xd9"          // start time
                           "\x01\x00\x02" "ab"              // sent at 0
                           "\x02\x00\x01" "x"               // received at 0
                           "\x06\x03\x01\x00\x01" "c"       // 0.3 s later
                           "\x05\x00\x00\x01\x8d\x02\x00\x01" "y", 29);  // 39.7 s later
    EXPECT_EQ(read_all(path), want);
    unlink(path.c_str());
    EXPECT_FALSE(open_serial_record("/nonexistent/dir/x", [] { return Picoseconds(0); }, 0, error));
    EXPECT_NE(error.find("/nonexistent/dir/x"), std::string::npos);
}

TEST(SerialRecord, LongRunsSplitAtTheLengthField) {
    std::string path = ::testing::TempDir() + "ruze-record-long-" + std::to_string(getpid());
    std::string sent, error;
    std::deque<int> input;
    {
        auto rec = open_serial_record(path, [] { return Picoseconds(0); }, 0, error);
        ASSERT_TRUE(rec) << error;
        auto b = record_serial_backend(std::make_unique<LineEnd>(&sent, &input), std::move(rec));
        // The length field has two bytes, so a run ends at 65535. The remaining 70000 - 65535 =
        // 4465 bytes, 0x1171, go into a second run with no time step between them.
        for (int i = 0; i < 70000; i++) b->write(uint8_t(i));
    }
    std::string got = read_all(path);
    // Removed before the checks, so that a failing one leaves no file behind.
    unlink(path.c_str());
    ASSERT_EQ(got.size(), 5u + 3 + 65535 + 3 + 4465);
    EXPECT_EQ(got.substr(5, 3), std::string("\x01\xff\xff", 3));
    // The last byte of the first run and the first of the second are neighbours, 0xfe and 0xff:
    // nothing is lost or doubled at the split.
    EXPECT_EQ(uint8_t(got[5 + 3 + 65535 - 1]), uint8_t(65534));
    EXPECT_EQ(got.substr(5 + 3 + 65535, 3), std::string("\x01\x11\x71", 3));
    EXPECT_EQ(uint8_t(got[5 + 3 + 65535 + 3]), uint8_t(65535));
}

// A record whose file stops taking bytes says so once and stops; the line goes on.
TEST(SerialRecord, AFileThatFillsUpStopsTheRecordNotTheLine) {
    std::string error;
    // /dev/full opens but refuses writes. The header is written during the open, so the error
    // comes back from there.
    EXPECT_FALSE(open_serial_record("/dev/full", [] { return Picoseconds(0); }, 0, error));
    EXPECT_NE(error.find("/dev/full: " + std::string(strerror(ENOSPC))), std::string::npos) << error;

    // A pipe whose reader went away fails on the first write after the header.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // By default SIGPIPE would end the test process; ignored, it lets the write fail with EPIPE.
    auto old_pipe = signal(SIGPIPE, SIG_IGN);
    // Gives the pipe's write end a path, since the record opens files by name.
    std::string path = "/dev/fd/" + std::to_string(fds[1]);
    std::string sent;
    std::deque<int> input;
    Picoseconds now = 0;
    auto rec = open_serial_record(path, [&] { return now; }, 0, error);
    ASSERT_TRUE(rec) << error;
    // The reader is closed after the open, because the header needs a pipe that still has one.
    close(fds[0]);
    auto b = record_serial_backend(std::make_unique<LineEnd>(&sent, &input), std::move(rec));
    ::testing::internal::CaptureStderr();
    // A second between bytes forces a new run each time, so a record that did not stop would have
    // many chances to repeat its message.
    for (int i = 0; i < 100; i++) {
        now = ps_per_second * i;   // each byte a run of its own
        b->write(uint8_t('a' + i % 26));
    }
    b->flush();
    std::string said = ::testing::internal::GetCapturedStderr();
    // Destroyed while SIGPIPE is still ignored, in case closing writes once more.
    b.reset();
    signal(SIGPIPE, old_pipe);
    close(fds[1]);
    EXPECT_EQ(sent.size(), 100u);
    EXPECT_NE(said.find(path + ": " + strerror(EPIPE)), std::string::npos) << said;
    // The first and last places found are the same, so the message is not repeated.
    EXPECT_EQ(said.find("recording stopped"), said.rfind("recording stopped")) << said;
}

TEST(SerialRecord, OptionsAndStartTime) {
    RunOptions o;
    // The commas inside both file names show that the value is split at ,record= and not at the
    // first comma.
    ASSERT_EQ(parse_options({"-kernel", "k", "-ioblix", "-port", "ioblix.0.1=file:/tmp/a,b,record=/tmp/r,1",
                             "-serial-record", "/tmp/p", "-rtc-base", "2024-05-06T07:08:09"}, o), "");
    ASSERT_EQ(o.port_backends.size(), 1u);
    EXPECT_EQ(o.port_backends[0].backend, "file:/tmp/a,b");
    EXPECT_EQ(o.port_backends[0].record, "/tmp/r,1");
    EXPECT_EQ(o.serial_record, "/tmp/p");
    EXPECT_EQ(record_start_seconds(o.machine), 1714979289u);
    RunOptions host_clock;
    ASSERT_EQ(parse_options({"-kernel", "k"}, host_clock), "");
    // With the host's clock there is no fixed start time to record, and 0 stands for that.
    EXPECT_EQ(record_start_seconds(host_clock.machine), 0u);
    // An empty record name and an empty backend are both refused.
    for (const char* bad : {"ioblix.0.0=pty,record=", "ioblix.0.0=,record=/tmp/r"}) {
        RunOptions b;
        EXPECT_NE(parse_options({"-kernel", "k", "-ioblix", "-port", bad}, b), "") << bad;
    }
    RunOptions no_name;
    EXPECT_NE(parse_options({"-kernel", "k", "-serial-record", ""}, no_name), "");
}
