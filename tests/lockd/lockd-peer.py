#!/usr/bin/python3
"""The lock manager against the host's lock servers, in a network namespace of the test's own
with the emulator's Ethernet port on a TAP:

    lockd-peer.py --ruze R --kernel K --userland U --case NAME

  ganesha-locks, ganesha-locks-tcp
               nfs-ganesha's NLM version 4 on a version-3 mount, the host's rpc.statd beside it
               (rpcbind, ganesha and statd under a private mount namespace with fresh /run and
               /var/lib/nfs, and an /etc/hosts that names the guest): the guest program
               lockd-locks with rpcmap and statmon; F_GETLK on free and held ranges, F_SETLK
               refused, F_SETLKW granted once a host process lets go, the locks seen from the
               host; every packet checked by tshark.
NFS_PEER_LOG=FILE keeps the console, the server's log and the capture.
"""
import fcntl, importlib.util, os, re, shutil, signal, struct, subprocess, sys, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import netns, peer


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


nfs_peer = load("nfs_peer", os.path.join(HERE, "..", "nfs", "nfs-peer.py"))
nfs_v3 = load("nfs_v3", os.path.join(HERE, "..", "nfs", "nfs-v3.py"))

NODENAME = "nfsguest"


class LockServer:
    """nfs-ganesha with its NLM, rpcbind and rpc.statd, as nfs-v3.py's server with statd added:
    ganesha asks statd to monitor the guest, and statd must find the guest's name."""

    def __init__(self, work):
        self.export = os.path.join(work, "export")
        os.makedirs(self.export, exist_ok=True)
        self.logfile = os.path.join(work, "ganesha.log")
        conf = os.path.join(work, "ganesha.conf")
        with open(conf, "w") as f:
            f.write(nfs_v3.GANESHA_CONF % {"path": self.export, "squash": "No_Root_Squash", "privileged": "true"})
        hosts = os.path.join(work, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s nfshost\n%s %s\n" % (netns.HOST, netns.GUEST, NODENAME))
        self.pids = [os.path.join(work, n) for n in ("rpcbind.pid", "statd.pid")]
        self.statd_log = os.path.join(work, "statd.log")
        script = ("mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib/nfs && mount --bind %s /etc/hosts && "
                  "mkdir -p /run/rpcbind /var/lib/nfs/ganesha /var/lib/nfs/sm /var/lib/nfs/sm.bak && "
                  "{ rpcbind -f -w & echo $! > %s; } && sleep 0.5 && "
                  "{ rpc.statd -F -d --no-notify 2> %s & echo $! > %s; } && sleep 0.5 && "
                  "exec ganesha.nfsd -F -f %s -L %s -p /run/ganesha.pid") % (hosts, self.pids[0], self.statd_log, self.pids[1], conf,
                                                                            self.logfile)
        peer.check(shutil.which("ganesha.nfsd") and shutil.which("rpc.statd"), "nfs-ganesha and rpc.statd are installed")
        self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(150):
            r = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True)
            if r.returncode == 0 and all(re.search(p, r.stdout) for p in
                                         (r"100003\s+3\s+udp", r"100005\s+3\s+tcp", r"100021\s+4\s+udp",
                                          r"100021\s+4\s+tcp", r"100024\s+1\s+udp")):
                break
            time.sleep(0.2)
        else:
            self.stop()
            peer.check(False, "ganesha registers NFS 3, MOUNT 3 and NLM 4, and statd 100024: %s" % r.stdout, self.log())
        self.rpcinfo = r.stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for p in self.pids:
            try:
                with open(p) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
            except (OSError, ValueError):
                pass

    def log(self):
        text = ""
        for name in (self.logfile, self.statd_log):
            try:
                with open(name) as f:
                    text += f.read()[-3000:]
            except OSError:
                pass
        return text


FLOCK = "hh4xqqi4x"


def host_lock_state(path, start, length):
    """The lock type a host process's F_GETLK sees on the range (F_UNLCK when free)."""
    fd = os.open(path, os.O_RDWR)
    try:
        got = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack(FLOCK, fcntl.F_WRLCK, os.SEEK_SET, start, length, 0))
    finally:
        os.close(fd)
    return struct.unpack(FLOCK, got)[0]


HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, int(sys.argv[3]), int(sys.argv[2]))
print("held", flush=True)
sys.stdin.read()
"""


def lock_actions(srv):
    exp = srv.export
    holders = []

    def hold(name, start, length):
        h = subprocess.Popen([sys.executable, "-c", HOLDER, os.path.join(exp, name), start, length],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = h.stdout.readline().decode()
        holders.append(h)
        if line.strip() != "held":
            return "the host could not lock %s %s+%s: %s" % (name, start, length, line)

    def release_later(name, secs):
        def release():
            for h in holders:
                h.stdin.close()
                h.wait()
            holders.clear()
        threading.Timer(float(secs), release).start()

    def held(name, start, length):
        t = host_lock_state(os.path.join(exp, name), int(start), int(length))
        if t == fcntl.F_UNLCK:
            return "%s %s+%s is free on the host" % (name, start, length)

    def free(name, start, length):
        # An exiting process's unlock goes out without waiting: give it a moment.
        for _ in range(50):
            t = host_lock_state(os.path.join(exp, name), int(start), int(length))
            if t == fcntl.F_UNLCK:
                return None
            time.sleep(0.1)
        return "%s %s+%s is still locked on the host (type %d)" % (name, start, length, t)

    return {"hold": hold, "release-later": release_later, "held": held, "free": free}


def nlm_calls(pcap, src):
    return nfs_peer.per_call(nfs_peer.tshark(pcap, "nlm.procedure_v4", filt="nlm && rpc.msgtyp == 0 && ip.src == %s" % src))


def case_ganesha_locks(a, work, tcp=False):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = LockServer(work)
    with open(os.path.join(srv.export, "lk"), "wb") as f:
        f.write(b"x" * 4096)
    os.chmod(os.path.join(srv.export, "lk"), 0o666)
    proto = "tcp" if tcp else "udp"
    try:
        log, pcap = nfs_peer.boot(a, work, "lockd-locks", srv, timeout=900, virtual=800, opts="vers=3,%s" % proto,
                                  bins=("mount", "rpcmap", "statmon"), actions=lock_actions(srv))
    finally:
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    m = re.search(r"lockd-locks: mounts: (.*)", log)
    peer.check(m and ",v3," in m.group(1) and "nolock" not in m.group(1), "a version-3 mount with locks: %r" % (m and m.group(1)))
    peer.check(re.search(r"statmon: monitoring %s for %s \(100021/4/16\)" % (re.escape(netns.HOST), NODENAME), log),
               "the guest's status monitor was asked to watch the server at the first lock", log)
    peer.check(re.search(r"Received SM_MON for (%s|%s) " % (re.escape(netns.GUEST), NODENAME), srv.log()),
               "the server's statd was asked to watch the guest", srv.log())
    nfs_peer.wire_clean(pcap, "the lock traffic")
    calls = nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.time_relative", "nlm.procedure_v4", "nlm.cookie", "rpc.xid",
                                              filt="nlm && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
    sent = {int(c[1]) for c in calls if c[1]}
    # TEST, LOCK, CANCEL, UNLOCK, all in version 4.
    peer.check({1, 2, 3, 4} <= sent, "the guest's NLM version-4 calls: %s" % sorted(sent))
    v1 = nfs_peer.tshark(pcap, "frame.number", filt="(nlm.procedure_v1 || nlm.procedure_v3) && ip.src == %s" % netns.GUEST)
    peer.check(not v1, "no NLM version 1 or 3 call from the guest on a version-3 mount")
    # The server's grace period: the first TEST is asked again every 15 s.
    first = [c for c in calls if c[1] == "1" and calls and c[2] == calls[0][2]]
    gaps = [float(b[0]) - float(a_[0]) for a_, b in zip(first, first[1:])]
    peer.check(len(first) >= 2 and all(14.5 <= g <= 16.5 for g in gaps),
               "a request refused in the server's grace period is sent again every 15 s: %s" % gaps)
    # The server's grant callback carries a cookie of its own choosing, longer than the ones
    # the guest issues (24 bytes): it is taken, the wait ends at once, and GRANTED_RES brings
    # the cookie back.
    grants = nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.time_relative", "nlm.cookie",
                                               filt="nlm.procedure_v4 == 10 && rpc.msgtyp == 0 && ip.src == %s" % netns.HOST))
    peer.check(grants and len(grants[0][1].replace(":", "")) // 2 > 8,
               "the server sent GRANTED_MSG, with a long cookie, when the host let go: %s" % grants)
    peer.check("bad cookie size" not in log, "the server's cookie is taken", log)
    results = nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.time_relative", "nlm.cookie",
                                                filt="nlm.procedure_v4 == 15 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
    peer.check(grants and any(r[1] == grants[0][1] and 0 <= float(r[0]) - float(grants[0][0]) < 3 for r in results),
               "GRANTED_RES carries the server's cookie back at once: grants %s, results %s" % (grants[:2], results[:4]))
    res = nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.time_relative", "nlm.cookie", "nlm.stat",
                                            filt="nlm.procedure_v4 == 2 && rpc.msgtyp == 1 && ip.src == %s" % netns.HOST))
    blocked = [r for r in res if r[2] == "3"]
    again = [r for r in res if blocked and r[1] == blocked[-1][1] and float(r[0]) > float(blocked[-1][0])]
    peer.check(blocked and grants and not again and 0 <= float(grants[-1][0]) - float(blocked[-1][0]) < 25,
               "the blocked LOCK is granted by the callback, without being sent again: blocked %s, grants %s, "
               "answers after %s" % (blocked[-1:], grants[-1:], again[:2]))


CASES = {"ganesha-locks": case_ganesha_locks, "ganesha-locks-tcp": lambda a, w: case_ganesha_locks(a, w, tcp=True)}

if __name__ == "__main__":
    peer.case_main(CASES, "lockd-")
