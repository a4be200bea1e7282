// The default line discipline's receive side: characters from the flip buffer are edited,
// echoed, turned into signals or flow control, and queued in the read buffer.
#include "n_tty_internal.h"
#include <tavek/errno.h>
#include <tavek/ctype.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/signal.h>
#include <tavek/fasync.h>
#include <tavek/timer.h>
#include <tavek/mm.h>
#include <asm/system.h>

namespace {

// Turns received characters into queued input. ntty_receive_buf is the entry: it copies whole
// blocks when real_raw is set, and otherwise sends each character by its flag to receive_char or
// to the break, parity or overrun handler. The queue is a ring in read_buf, filled at read_head
// and counted by read_cnt; canon_head marks where the unfinished line starts, canon_data counts
// finished lines and read_flags marks their ends. ntty_set_termios derives raw, real_raw and the
// map of special characters that receive_char relies on. ntty_open must supply the buffer before
// anything is queued.
void put_tty_queue_nolock(u8 c, tty* t) {
    // A full ring drops the character without telling the caller.
    if (t->read_cnt < N_TTY_BUF_SIZE) {
        t->read_buf[t->read_head] = c;
        // The mask wraps the index from the last slot to 0, which works because the size is a
        // power of two.
        t->read_head = (t->read_head + 1) & (N_TTY_BUF_SIZE - 1);
        t->read_cnt++;
    }
}

void put_tty_queue(u8 c, tty* t) {
    irq_save_guard guard;
    put_tty_queue_nolock(c, t);
}

void echo_char(u8 c, tty* t) {
    // Control characters show as a caret and a letter: flipping bit 0100 turns 3 into 'C' and 127
    // into '?'. Tab is left out so that it still moves the cursor.
    if (tty_lflag(t, ECHOCTL) && iscntrl(c) && c != '\t') {
        t->driver.put_char(t, '^');
        t->driver.put_char(t, c ^ 0100);
        t->column += 2;
    } else {
        ntty_output_char(c, t);
    }
}

void finish_erasing(tty* t) {
    if (t->erasing) {
        t->driver.put_char(t, '/');
        t->column += 2;
        t->erasing = 0;
    }
}

bool is_word_char(u8 c) { return isalnum(c) || c == '_'; }

void eraser(u8 c, tty* t) {
    enum { ERASE, WERASE, KILL } kind;
    // Nothing has been typed since the last finished line, and a finished line can no longer be
    // edited.
    if (t->read_head == (int)t->canon_head) return;
    if (c == tty_cc(t, VERASE)) {
        kind = ERASE;
    } else if (c == tty_cc(t, VWERASE)) {
        kind = WERASE;
    } else {
        // Without echo there is nothing to wipe from the screen, so the unfinished line is dropped
        // in one step.
        if (!tty_lflag(t, ECHO)) {
            irq_save_guard guard;
            // The mask gives the line's length across the wrap: canon_head 3 slots before the end
            // and read_head at 2 gives 5.
            t->read_cnt -= (t->read_head - t->canon_head) & (N_TTY_BUF_SIZE - 1);
            t->read_head = t->canon_head;
            return;
        }
        // Wiping the line from the screen needs all three flags. Otherwise the line is dropped,
        // the kill character is echoed and, with ECHOK, a new line is started.
        if (!tty_lflag(t, ECHOK) || !tty_lflag(t, ECHOKE) || !tty_lflag(t, ECHOE)) {
            {
                irq_save_guard guard;
                t->read_cnt -= (t->read_head - t->canon_head) & (N_TTY_BUF_SIZE - 1);
                t->read_head = t->canon_head;
            }
            finish_erasing(t);
            echo_char(tty_cc(t, VKILL), t);
            if (tty_lflag(t, ECHOK)) ntty_output_char('\n', t);
            return;
        }
        kind = KILL;
    }

    // Word erase first takes trailing non-word characters, then the word, and stops before
    // read_head passes the next non-word character. "ls foo" with two spaces after it becomes "ls"
    // and one space.
    bool seen_alnums = false;
    while (t->read_head != (int)t->canon_head) {
        int head = (t->read_head - 1) & (N_TTY_BUF_SIZE - 1);
        u8 ch = t->read_buf[head];
        if (kind == WERASE) {
            if (is_word_char(ch)) seen_alnums = true;
            else if (seen_alnums) break;
        }
        {
            irq_save_guard guard;
            t->read_head = head;
            t->read_cnt--;
        }
        if (tty_lflag(t, ECHO)) {
            // Printing terminals show the erased characters between a backslash and a slash:
            // erasing all of "abc" prints \cba/. The erasing flag stays set between calls until
            // finish_erasing closes the run.
            if (tty_lflag(t, ECHOPRT)) {
                if (!t->erasing) {
                    t->driver.put_char(t, '\\');
                    t->column++;
                    t->erasing = 1;
                }
                echo_char(ch, t);
            } else if (kind == ERASE && !tty_lflag(t, ECHOE)) {
                echo_char(tty_cc(t, VERASE), t);
            } else if (ch == '\t') {
                // The width of a tab depends on where it began, so the columns of the line before
                // it are added up again from canon_column. With canon_column 2 and "ab" before the
                // tab, col is 4; the tab had moved the cursor to 8, so four backspaces follow.
                unsigned col = t->canon_column;
                for (unsigned tail = t->canon_head; tail != (unsigned)head;
                     tail = (tail + 1) & (N_TTY_BUF_SIZE - 1)) {
                    u8 cc = t->read_buf[tail];
                    if (cc == '\t') col = (col | 7) + 1;
                    else if (iscntrl(cc)) col += tty_lflag(t, ECHOCTL) ? 2 : 0;
                    else col++;
                }
                if (col > 0x80000000u) col = 0;
                while (t->column > col) {
                    t->driver.put_char(t, '\b');
                    if (t->column > 0) t->column--;
                }
            } else {
                // A control character echoed with a caret fills two cells and needs two rubouts.
                int times = (iscntrl(ch) && tty_lflag(t, ECHOCTL)) ? 2 : 1;
                for (int i = 0; i < times; ++i) {
                    t->driver.put_char(t, '\b');
                    t->driver.put_char(t, ' ');
                    t->driver.put_char(t, '\b');
                    if (t->column > 0) t->column--;
                }
            }
        }
        if (kind == ERASE) break;
    }
    if (t->read_head == (int)t->canon_head) finish_erasing(t);
}

void isig(int sig, tty* t, bool flush) {
    // Without a foreground process group no signal is sent, but the flush below still happens.
    if (t->pgrp > 0) kill_pg(t->pgrp, sig, 1);
    // A break passes flush as true and so discards input and pending output even under NOFLSH;
    // signal characters respect that flag.
    if (flush || !tty_lflag(t, NOFLSH)) {
        ntty_flush(t);
        if (t->driver.flush_buffer) t->driver.flush_buffer(t);
    }
}

void receive_break(tty* t) {
    if (tty_iflag(t, IGNBRK)) return;
    if (tty_iflag(t, BRKINT)) {
        isig(SIGINT, t, true);
        return;
    }
    // With PARMRK a break is read as 0xff, 0, 0; without it, as a single 0.
    if (tty_iflag(t, PARMRK)) {
        put_tty_queue(0xff, t);
        put_tty_queue(0, t);
    }
    put_tty_queue(0, t);
    wake_up_interruptible(&t->read_wait);
}

void receive_overrun(tty* t) {
    t->num_overrun++;
    // Reports come at most once a second; overruns in between only raise the count shown by the
    // next one. The second test covers an overrun_time that lies ahead of jiffies, which would
    // otherwise silence the reports for a long time.
    if (time_after(jiffies, t->overrun_time + HZ) || time_after(t->overrun_time, jiffies)) {
        char name[64];
        printk("%s: %d input overrun(s)\n", tty_display_name(t, name), t->num_overrun);
        t->overrun_time = jiffies;
        t->num_overrun = 0;
    }
}

void receive_parity_error(tty* t, u8 c) {
    if (tty_iflag(t, IGNPAR)) return;
    // The mark 0xff, 0 before the bad character lets a reader tell it from good data. Without
    // PARMRK, INPCK replaces the character by 0, and with neither it is queued as received.
    if (tty_iflag(t, PARMRK)) {
        put_tty_queue(0xff, t);
        put_tty_queue(0, t);
        put_tty_queue(c, t);
    } else if (tty_iflag(t, INPCK)) {
        put_tty_queue(0, t);
    } else {
        put_tty_queue(c, t);
    }
    wake_up_interruptible(&t->read_wait);
}

// Echo with room check: a character that would leave no room rings the bell instead.
bool echo_or_bell(tty* t, u8 c, bool remember_column) {
    if (t->read_cnt >= N_TTY_BUF_SIZE - 1) {
        t->driver.put_char(t, '\a');
        return false;
    }
    // The first character of a line records the column it starts at, which eraser needs to undo
    // tabs.
    if (remember_column && t->canon_head == (unsigned long)t->read_head)
        t->canon_column = t->column;
    echo_char(c, t);
    return true;
}

void queue_with_parmrk(tty* t, u8 c) {
    // A genuine 0xff is doubled so that a reader doesn't take it for the start of an error mark.
    if (c == 0xff && tty_iflag(t, PARMRK)) put_tty_queue(c, t);
    put_tty_queue(c, t);
}

void end_of_line(tty* t, u8 c) {
    if (c == 0xff && tty_iflag(t, PARMRK)) put_tty_queue(c, t);
    {
        irq_save_guard guard;
        // The bit is set before queueing moves read_head on, so it marks the slot of the
        // terminator itself. canon_head is taken afterwards and points just past it. All of this
        // shares one masked section, so interrupt code can't see a half-recorded line.
        n_tty_set_bit(t->read_flags, t->read_head);
        put_tty_queue_nolock(c, t);
        t->canon_head = t->read_head;
        t->canon_data++;
    }
    ntty_kill_fasync(t, POLL_IN);
    if (waitqueue_active(&t->read_wait)) wake_up_interruptible(&t->read_wait);
}

void receive_char(tty* t, u8 c) {
    if (t->raw) {
        put_tty_queue(c, t);
        return;
    }
    // With IXANY any character restarts stopped output and is itself swallowed, unless
    // flow_stopped is set.
    if (t->stopped && !t->flow_stopped && tty_iflag(t, IXON) && tty_iflag(t, IXANY)) {
        tty_start_output(t);
        return;
    }
    if (tty_iflag(t, ISTRIP)) c &= 0x7f;
    if (tty_iflag(t, IUCLC) && tty_lflag(t, IEXTEN)) c = u8(tolower(c));

    // While the terminal closes, input is thrown away, but start and stop characters still control
    // the output that is left.
    if (t->closing) {
        if (tty_iflag(t, IXON)) {
            if (c == tty_cc(t, VSTART)) tty_start_output(t);
            else if (c == tty_cc(t, VSTOP)) tty_stop_output(t);
        }
        return;
    }

    // Most input ends here: a character outside the map has no special meaning under the current
    // settings, and one that follows VLNEXT is taken literally whatever it is.
    if (!n_tty_bit(t->process_char_map, c) || t->lnext) {
        finish_erasing(t);
        t->lnext = 0;
        if (tty_lflag(t, ECHO) && !echo_or_bell(t, c, true)) return;
        queue_with_parmrk(t, c);
        return;
    }

    // The two translations exclude each other, so a '\r' that became '\n' isn't turned back by
    // INLCR. The result goes on through the tests below as the new character.
    if (c == '\r') {
        if (tty_iflag(t, IGNCR)) return;
        if (tty_iflag(t, ICRNL)) c = '\n';
    } else if (c == '\n' && tty_iflag(t, INLCR)) {
        c = '\r';
    }

    // From here on the first match wins: a character set for both flow control and a signal acts
    // as flow control, and signals come before line editing.
    if (tty_iflag(t, IXON)) {
        if (c == tty_cc(t, VSTART)) {
            tty_start_output(t);
            return;
        }
        if (c == tty_cc(t, VSTOP)) {
            tty_stop_output(t);
            return;
        }
    }

    if (tty_lflag(t, ISIG)) {
        int sig = 0;
        if (c == tty_cc(t, VINTR)) sig = SIGINT;
        else if (c == tty_cc(t, VQUIT)) sig = SIGQUIT;
        else if (c == tty_cc(t, VSUSP)) sig = SIGTSTP;
        if (sig) {
            isig(sig, t, false);
            return;
        }
    }

    if (t->icanon) {
        bool iexten = tty_lflag(t, IEXTEN);
        if (c == tty_cc(t, VERASE) || c == tty_cc(t, VKILL) ||
            (c == tty_cc(t, VWERASE) && iexten)) {
            eraser(c, t);
            return;
        }
        if (c == tty_cc(t, VLNEXT) && iexten) {
            t->lnext = 1;
            if (tty_lflag(t, ECHO)) {
                finish_erasing(t);
                if (tty_lflag(t, ECHOCTL)) {
                    // The caret is followed by a backspace so that the echo of the literal
                    // character overwrites it.
                    t->driver.put_char(t, '^');
                    t->driver.put_char(t, '\b');
                }
            }
            return;
        }
        if (c == tty_cc(t, VREPRINT) && tty_lflag(t, ECHO) && iexten) {
            finish_erasing(t);
            echo_char(c, t);
            ntty_output_char('\n', t);
            // The unfinished line is echoed again on a fresh row; the buffer itself is unchanged.
            for (unsigned long tail = t->canon_head; tail != (unsigned long)t->read_head;
                 tail = (tail + 1) & (N_TTY_BUF_SIZE - 1))
                echo_char(t->read_buf[tail], t);
            return;
        }
        if (c == '\n') {
            if (tty_lflag(t, ECHO) || tty_lflag(t, ECHONL)) {
                if (t->read_cnt >= N_TTY_BUF_SIZE - 1) {
                    t->driver.put_char(t, '\a');
                    return;
                }
                ntty_output_char('\n', t);
            }
            end_of_line(t, c);
            return;
        }
        if (c == tty_cc(t, VEOF)) {
            // The end-of-file character is queued as a 0 that ends the line. TTYF_PUSH records
            // that typed text stands before it.
            if (t->canon_head != (unsigned long)t->read_head) tty_set_flag(t, TTYF_PUSH);
            end_of_line(t, 0);
            return;
        }
        if (c == tty_cc(t, VEOL) || (c == tty_cc(t, VEOL2) && iexten)) {
            // Unlike VEOF, these line ends are echoed and stay in the data.
            if (tty_lflag(t, ECHO) && !echo_or_bell(t, c, true)) return;
            end_of_line(t, c);
            return;
        }
    }

    finish_erasing(t);
    if (tty_lflag(t, ECHO) && !echo_or_bell(t, c, true)) return;
    queue_with_parmrk(t, c);
}

}

void ntty_kill_fasync(tty* t, int band) {
    if (t->fasync) kill_fasync(&t->fasync, SIGIO, band);
}

extern "C" void ntty_unthrottle_check(tty* t) {
    // Testing and clearing in one step means the driver's unthrottle runs once for each throttle.
    if (t->count && tty_test_and_clear_flag(t, TTYF_THROTTLED) && t->driver.unthrottle)
        t->driver.unthrottle(t);
}

extern "C" void ntty_reset_buffer(tty* t) {
    {
        irq_save_guard guard;
        t->read_head = t->read_tail = t->read_cnt = 0;
    }
    t->erasing = 0;
    t->canon_head = 0;
    t->canon_data = 0;
    memset(t->read_flags, 0, sizeof t->read_flags);
    // The buffer is empty now, so a sender that was held back may go on.
    ntty_unthrottle_check(t);
}

extern "C" void ntty_flush(tty* t) {
    if (!t->read_buf) return;
    ntty_reset_buffer(t);
    // In packet mode the other side of the pseudo-terminal is told that input was discarded.
    if (t->link && t->link->packet) {
        t->ctrl_status |= TIOCPKT_FLUSHREAD;
        wake_up_interruptible(&t->link->read_wait);
    }
}

extern "C" ssize_t ntty_chars_waiting(tty* t) {
    irq_save_guard guard;
    if (!t->icanon) return t->read_cnt;
    if (t->canon_data <= 0) return 0;
    // In canonical mode the unfinished line doesn't count, because it can still be edited; the
    // distance ends at canon_head and not at read_head.
    return (t->canon_head - t->read_tail) & (N_TTY_BUF_SIZE - 1);
}

extern "C" int ntty_receive_room(tty* t) {
    int left = N_TTY_BUF_SIZE - t->read_cnt - 1;
    // Erase and kill must always get through to a line that has no end yet.
    if (t->icanon && !t->canon_data) return N_TTY_BUF_SIZE;
    return left > 0 ? left : 0;
}

extern "C" void ntty_write_wakeup(tty* t) {
    if (t->fasync) {
        tty_set_flag(t, TTYF_WRITE_WAKEUP);
        kill_fasync(&t->fasync, SIGIO, POLL_OUT);
    }
}

extern "C" void ntty_set_termios(tty* t, struct termios*) {
    if (!t) return;
    t->icanon = tty_lflag(t, ICANON);
    // The hardware already does the input processing, so characters are queued untouched.
    if (tty_flag(t, TTYF_HW_COOK_IN)) {
        t->raw = 1;
        t->real_raw = 1;
        return;
    }
    // If one of these settings is on, characters must be looked at singly, and the map is rebuilt
    // from nothing so that old control characters leave no bits behind.
    if (tty_iflag(t, ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | PARMRK | IXON) ||
        tty_lflag(t, ICANON | ISIG | ECHO)) {
        irq_save_guard guard;
        memset(t->process_char_map, 0, sizeof t->process_char_map);
        u32* map = t->process_char_map;
        if (tty_iflag(t, IGNCR | ICRNL)) n_tty_set_bit(map, '\r');
        if (tty_iflag(t, INLCR)) n_tty_set_bit(map, '\n');
        if (tty_lflag(t, ICANON)) {
            n_tty_set_bit(map, tty_cc(t, VERASE));
            n_tty_set_bit(map, tty_cc(t, VKILL));
            n_tty_set_bit(map, tty_cc(t, VEOF));
            n_tty_set_bit(map, '\n');
            n_tty_set_bit(map, tty_cc(t, VEOL));
            if (tty_lflag(t, IEXTEN)) {
                n_tty_set_bit(map, tty_cc(t, VWERASE));
                n_tty_set_bit(map, tty_cc(t, VLNEXT));
                n_tty_set_bit(map, tty_cc(t, VEOL2));
                if (tty_lflag(t, ECHO)) n_tty_set_bit(map, tty_cc(t, VREPRINT));
            }
        }
        if (tty_iflag(t, IXON)) {
            n_tty_set_bit(map, tty_cc(t, VSTART));
            n_tty_set_bit(map, tty_cc(t, VSTOP));
        }
        if (tty_lflag(t, ISIG)) {
            n_tty_set_bit(map, tty_cc(t, VINTR));
            n_tty_set_bit(map, tty_cc(t, VQUIT));
            n_tty_set_bit(map, tty_cc(t, VSUSP));
        }
        // A control character set to 0 is disabled, yet the lines above set its bit. Clearing bit
        // 0 must come last, or a received NUL would match the disabled functions.
        n_tty_clear_bit(map, 0);
        t->raw = 0;
        t->real_raw = 0;
    } else {
        t->raw = 1;
        // Block copying skips the error flags, so it is allowed only when breaks and parity errors
        // need no handling and the driver declares support for it.
        t->real_raw = (tty_iflag(t, IGNBRK) || !tty_iflag(t, BRKINT | PARMRK)) &&
                      (tty_iflag(t, IGNPAR) || !tty_iflag(t, INPCK)) &&
                      (t->driver.flags & TDF_REAL_RAW);
    }
}

extern "C" void ntty_receive_buf(tty* t, const u8* cp, const char* fp, int count) {
    if (!t->read_buf || count <= 0) return;

    if (t->real_raw) {
        irq_save_guard guard;
        // Two passes cover the wrap: with 10 slots left before the end and 25 characters that fit,
        // the first copies 10 and the second 15 at the start. What exceeds the free space is
        // dropped.
        for (int pass = 0; pass < 2 && count > 0; ++pass) {
            int n = N_TTY_BUF_SIZE - t->read_cnt;
            if (N_TTY_BUF_SIZE - t->read_head < n) n = N_TTY_BUF_SIZE - t->read_head;
            if (count < n) n = count;
            if (n <= 0) break;
            memcpy(t->read_buf + t->read_head, cp, n);
            t->read_head = (t->read_head + n) & (N_TTY_BUF_SIZE - 1);
            t->read_cnt += n;
            cp += n;
            count -= n;
        }
    } else {
        for (int i = 0; i < count; ++i) {
            // Without a flag array every character counts as normal.
            u8 flag = fp ? u8(fp[i]) : TTY_NORMAL;
            switch (flag) {
            case TTY_NORMAL: receive_char(t, cp[i]); break;
            case TTY_BREAK: receive_break(t); break;
            case TTY_PARITY:
            case TTY_FRAME: receive_parity_error(t, cp[i]); break;
            case TTY_OVERRUN: receive_overrun(t); break;
            default: {
                char name[64];
                printk("%s: unknown flag %d\n", tty_display_name(t, name), flag);
                break;
            }
            }
        }
        // Echoes went out through put_char, which may buffer them.
        if (t->driver.flush_chars) t->driver.flush_chars(t);
    }

    // Canonical readers are woken by end_of_line instead, once a line is complete.
    if (!t->icanon && t->read_cnt >= t->minimum_to_wake) {
        ntty_kill_fasync(t, POLL_IN);
        if (waitqueue_active(&t->read_wait)) wake_up_interruptible(&t->read_wait);
    }

    // Below 128 free places the driver is asked once to hold the sender; the flag blocks repeats
    // until ntty_unthrottle_check clears it. A canonical line without an end reports the full size
    // and so doesn't throttle.
    if (ntty_receive_room(t) < TTY_THRESHOLD_THROTTLE &&
        !tty_test_and_set_flag(t, TTYF_THROTTLED) && t->driver.throttle)
        t->driver.throttle(t);
}

extern "C" int ntty_open(tty* t) {
    if (!t) return -EINVAL;
    if (!t->read_buf) {
        t->read_buf = reinterpret_cast<u8*>(
            get_zeroed_page(in_interrupt() ? gfp_atomic : gfp_kernel));
        if (!t->read_buf) return -ENOMEM;
    }
    // The page may be left from an earlier open and still hold old input.
    memset(t->read_buf, 0, N_TTY_BUF_SIZE);
    ntty_reset_buffer(t);
    t->column = 0;
    ntty_set_termios(t, nullptr);
    t->minimum_to_wake = 1;
    t->closing = 0;
    return 0;
}

extern "C" void ntty_close(tty* t) {
    ntty_flush(t);
    if (t->read_buf) {
        free_page(reinterpret_cast<unsigned long>(t->read_buf));
        // The null pointer makes ntty_receive_buf and ntty_flush return early from now on.
        t->read_buf = nullptr;
    }
}
