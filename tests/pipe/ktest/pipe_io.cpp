// Pipes and FIFOs: the ring, atomic and partial writes, end of file and broken pipes, blocking
// readers and writers, poll, FIONREAD, and the FIFO open rules.
#include "pipe_fixture.h"
#include "tests/fork/ktest/fork_fixture.h"
#include <tavek/syscalls.h>

namespace {

constexpr unsigned int FIONREAD = 0x4004667f;
constexpr unsigned long SHARED_THREAD =
    CLONE_SHARE_MAP | CLONE_SHARE_FS | CLONE_SHARE_FILES | 17;

struct pipe_job {
    test_pipe* p;
    long result;
    char data[64];
};

wait_queue_head* pipe_wait(test_pipe& p) {
    file* f = fget(unsigned(p.fd[0] >= 0 ? p.fd[0] : p.fd[1]));
    wait_queue_head* q = &f->f_dentry->d_inode->i_pipe->wait;
    fput(f);
    return q;
}

// Lets the thread run until it sleeps on the pipe; false when it never does, so that a case
// about a blocked end cannot pass with nothing blocked.
bool until_asleep(long pid, test_pipe& p) {
    wait_queue_head* q = pipe_wait(p);
    return test_run_until([&] {
        task_struct* t = task_of(pid);
        return t && t->state == TASK_INTERRUPTIBLE && waitqueue_active(q);
    });
}

// Lets the thread run until its call has returned; false when it stays asleep (the wake-up
// it waits for was lost). Closing both ends then wakes it, so the case can end.
bool until_done(pipe_job& job) {
    if (test_run_until([&] { return job.result != -1; })) return true;
    job.p->close_end(0);
    job.p->close_end(1);
    return false;
}

int reader_thread(void* arg) {
    auto* job = static_cast<pipe_job*>(arg);
    job->result = job->p->read(0, job->data, sizeof job->data);
    return 0;
}

int big_writer_thread(void* arg) {
    auto* job = static_cast<pipe_job*>(arg);
    job->result = job->p->fill(1, 4096);
    return 0;
}

}  // namespace

KTEST(pipe, bytes_come_out_in_order_across_the_ring_end) {
    test_pipe p;
    KT_EXPECT_EQ(p.error, 0);
    KT_EXPECT(p.fd[0] >= 0 && p.fd[1] > p.fd[0]);
    static char out[4096];
    // Move the start near the page's end, so the next data wraps round.
    KT_EXPECT_EQ(p.fill(1, 4000), 4000);
    KT_EXPECT_EQ(p.read(0, out, 4000), 4000);
    KT_EXPECT_EQ(p.write(1, "0123456789abcdefghij", 20), 20);
    KT_EXPECT_EQ(p.fill(1, 100), 100);
    char small[8];
    KT_EXPECT_EQ(p.read(0, small, 5), 5);
    KT_EXPECT(!memcmp(small, "01234", 5));
    // A read larger than the data returns what is there.
    KT_EXPECT_EQ(p.read(0, out, sizeof out), 115);
    KT_EXPECT(!memcmp(out, "56789abcdefghijxx", 17));
}

KTEST(pipe, wrong_ends_positions_and_seeks_are_refused) {
    test_pipe p;
    char c;
    KT_EXPECT_EQ(p.read(1, &c, 1), -EBADF);
    KT_EXPECT_EQ(p.write(0, "a", 1), -EBADF);
    KT_EXPECT_EQ(sys_lseek(unsigned(p.fd[0]), 0, 0), -ESPIPE);
    KT_EXPECT_EQ(sys_pread(unsigned(p.fd[0]), &c, 1, 0, 0, 0), -ESPIPE);
    KT_EXPECT_EQ(sys_pwrite(unsigned(p.fd[1]), "a", 1, 0, 0, 0), -ESPIPE);
    KT_EXPECT_EQ(p.read(0, &c, 0), 0);
    KT_EXPECT_EQ(p.write(1, "", 0), 0);
}

KTEST(pipe, poll_and_fionread_follow_the_data) {
    test_pipe p;
    KT_EXPECT_EQ(p.poll(0), POLLOUT | POLLWRNORM);
    KT_EXPECT_EQ(p.poll(1), POLLOUT | POLLWRNORM);
    KT_EXPECT_EQ(p.write(1, "0123456789", 10), 10);
    KT_EXPECT_EQ(p.poll(0), POLLIN | POLLRDNORM);
    int n = -1;
    KT_EXPECT_EQ(sys_ioctl(unsigned(p.fd[0]), FIONREAD, reinterpret_cast<unsigned long>(&n)), 0);
    KT_EXPECT_EQ(n, 10);
    KT_EXPECT_EQ(sys_ioctl(unsigned(p.fd[0]), 0x5401, 0), -EINVAL);
    p.close_end(1);
    KT_EXPECT_EQ(p.poll(0), POLLIN | POLLRDNORM | POLLHUP);
}

KTEST(pipe, nonblocking_writes_are_whole_up_to_a_page_and_partial_beyond) {
    test_pipe p;
    KT_EXPECT_EQ(sys_fcntl(unsigned(p.fd[0]), F_SETFL, O_NONBLOCK), 0);
    KT_EXPECT_EQ(sys_fcntl(unsigned(p.fd[1]), F_SETFL, O_NONBLOCK), 0);
    static char buf[8192];
    KT_EXPECT_EQ(p.read(0, buf, 1), -EAGAIN);
    KT_EXPECT_EQ(p.write(1, "a", 1), 1);
    KT_EXPECT_EQ(p.fill(1, 4096), -EAGAIN);  // atomic: needs the whole page
    KT_EXPECT_EQ(p.fill(1, 4097), 4095);     // not atomic: starts with what fits
    KT_EXPECT_EQ(p.write(1, "b", 1), -EAGAIN);
    KT_EXPECT_EQ(p.read(0, buf, sizeof buf), 4096);
    KT_EXPECT_EQ(p.read(0, buf, 1), -EAGAIN);
}

KTEST(pipe, last_writer_gone_is_end_of_file_last_reader_gone_is_sigpipe) {
    test_pipe p;
    char c;
    KT_EXPECT_EQ(p.write(1, "z", 1), 1);
    p.close_end(1);
    KT_EXPECT_EQ(p.read(0, &c, 1), 1);
    KT_EXPECT_EQ(p.read(0, &c, 1), 0);
    test_pipe q;
    q.close_end(0);
    flush_signals(current);
    KT_EXPECT_EQ(q.write(1, "z", 1), -EPIPE);
    KT_EXPECT(signal_is_pending(SIGPIPE));
    flush_signals(current);
}

KTEST(pipe, a_blocked_reader_wakes_with_the_data) {
    test_pipe p;
    pipe_job job = {&p, -1, {}};
    long pid = spawn(reader_thread, &job, SHARED_THREAD);
    KT_EXPECT(pid > 0);
    KT_EXPECT(until_asleep(pid, p));
    KT_EXPECT_EQ(job.result, -1);
    KT_EXPECT_EQ(p.write(1, "hello", 5), 5);
    KT_EXPECT(until_done(job));
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(job.result, 5);
    KT_EXPECT(!memcmp(job.data, "hello", 5));
}

KTEST(pipe, closing_the_writer_wakes_a_blocked_reader_with_end_of_file) {
    test_pipe p;
    pipe_job job = {&p, -1, {}};
    long pid = spawn(reader_thread, &job, SHARED_THREAD);
    KT_EXPECT(until_asleep(pid, p));
    p.close_end(1);
    KT_EXPECT(until_done(job));
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(job.result, 0);
}

KTEST(pipe, a_page_write_behind_one_byte_waits_then_goes_in_whole) {
    test_pipe p;
    KT_EXPECT_EQ(p.write(1, "a", 1), 1);
    pipe_job job = {&p, -1, {}};
    long pid = spawn(big_writer_thread, &job, SHARED_THREAD);
    KT_EXPECT(until_asleep(pid, p));
    KT_EXPECT_EQ(job.result, -1);
    int n = -1;
    sys_ioctl(unsigned(p.fd[0]), FIONREAD, reinterpret_cast<unsigned long>(&n));
    KT_EXPECT_EQ(n, 1);  // nothing of the page went in beside the byte
    char c;
    KT_EXPECT_EQ(p.read(0, &c, 1), 1);
    KT_EXPECT(until_done(job));
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(job.result, 4096);
    sys_ioctl(unsigned(p.fd[0]), FIONREAD, reinterpret_cast<unsigned long>(&n));
    KT_EXPECT_EQ(n, 4096);
}

// A writer asleep on a full pipe is woken by the reader that makes room: the read's own
// wake-up, with no writer call of its own to wake it.
KTEST(pipe, a_writer_blocked_on_a_full_pipe_wakes_when_a_reader_makes_room) {
    test_pipe p;
    KT_EXPECT_EQ(p.fill(1, 4096), 4096);
    pipe_job job = {&p, -1, {}};
    long pid = spawn(big_writer_thread, &job, SHARED_THREAD);
    KT_EXPECT(pid > 0);
    KT_EXPECT(until_asleep(pid, p));
    KT_EXPECT_EQ(job.result, -1);
    static char out[4096];
    KT_EXPECT_EQ(p.read(0, out, sizeof out), 4096);
    KT_EXPECT(until_done(job));
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(job.result, 4096);
}

KTEST(pipe, fifo_open_rules) {
    pipe_layer_ready();
    sys_unlink("/fifo");
    KT_EXPECT_EQ(sys_mknod("/fifo", S_IFIFO | 0644, 0), 0);
    KT_EXPECT_EQ(sys_open("/fifo", O_WRONLY | O_NONBLOCK, 0), -ENXIO);
    long reader = sys_open("/fifo", O_RDONLY | O_NONBLOCK, 0);
    KT_EXPECT(reader >= 0);
    // No writer has come yet: no hang-up.
    KT_EXPECT_EQ(file_poll(reader), POLLOUT | POLLWRNORM);
    long writer = sys_open("/fifo", O_WRONLY | O_NONBLOCK, 0);
    KT_EXPECT(writer >= 0);
    KT_EXPECT_EQ(sys_write(unsigned(writer), "fifo", 4), 4);
    char buf[8] = {};
    KT_EXPECT_EQ(sys_read(unsigned(reader), buf, sizeof buf), 4);
    KT_EXPECT_STREQ(buf, "fifo");
    sys_close(unsigned(writer));
    KT_EXPECT_EQ(file_poll(reader), POLLOUT | POLLWRNORM | POLLHUP);
    sys_close(unsigned(reader));
    // Read-write never waits for a partner, and the buffer goes with the last close.
    long both = sys_open("/fifo", O_RDWR, 0);
    KT_EXPECT(both >= 0);
    KT_EXPECT_EQ(sys_write(unsigned(both), "x", 1), 1);
    sys_close(unsigned(both));
    dentry* d = vfs_walk("/fifo");
    KT_EXPECT(!IS_ERR(d) && d->d_inode->i_pipe == nullptr);
    KT_EXPECT_EQ(sys_unlink("/fifo"), 0);
}

// A file_ref drops its reference at its end unless handed over; dup and dup2 hand theirs to
// the new slot, and a dup2 that fails or names its own descriptor leaves the count as it was.
KTEST(pipe, file_refs_and_dup_hold_one_reference_per_slot) {
    test_pipe p;
    KT_EXPECT_EQ(p.error, 0);
    if (p.error) return;
    file* f = fget(unsigned(p.fd[0]));
    fput(f);
    int base = f->f_count;  // the descriptor's own hold
    {
        file_ref ref(unsigned(p.fd[0]));
        KT_EXPECT(ref.f == f);
        KT_EXPECT_EQ(f->f_count, base + 1);
    }
    KT_EXPECT_EQ(f->f_count, base);
    {
        file_ref ref(unsigned(p.fd[0]));
        KT_EXPECT(ref.hand_over() == f);
        KT_EXPECT(ref.f == nullptr);
    }
    KT_EXPECT_EQ(f->f_count, base + 1);
    fput(f);
    KT_EXPECT(file_ref(9999u).f == nullptr);

    long d = sys_dup(unsigned(p.fd[0]));
    KT_EXPECT(d >= 0);
    KT_EXPECT_EQ(f->f_count, base + 1);
    KT_EXPECT_EQ(sys_dup2(unsigned(p.fd[0]), unsigned(p.fd[0])), long(p.fd[0]));
    KT_EXPECT_EQ(f->f_count, base + 1);
    KT_EXPECT_EQ(sys_dup2(unsigned(p.fd[0]), 1u << 30), -EBADF);
    KT_EXPECT_EQ(f->f_count, base + 1);
    // dup2 onto a slot holding the same file: the slot's old hold goes, the new one stays.
    long d2 = sys_dup2(unsigned(p.fd[0]), unsigned(d));
    KT_EXPECT_EQ(d2, d);
    KT_EXPECT_EQ(f->f_count, base + 1);
    if (d >= 0) sys_close(unsigned(d));
    KT_EXPECT_EQ(f->f_count, base);
}
