"""A misbehaving RPC test server for the kernel's client, written from RFC 1057: program
300100 version 1 on UDP ports 4100 to 4105 and TCP port 4100, in the test's namespace.

Procedures: 0 NULL; 1 ECHO (a word, answered with the word plus one, or as the current mode
says); 2 BIG (ECHO with 4,000 bytes of result); 3 SCRIPT (a word: the mode for the next ECHO
and BIG calls; resets the counters); 4 COUNT (transmissions of ECHO/BIG since SCRIPT times
256, plus the distinct XIDs among them); 5 CONNS (TCP connections accepted since SCRIPT);
6 OBJ (a byte count n: an opaque object of n bytes 0, 1, 2, ... then the string "peer", or
as the mode says); 7 BLOB (an opaque object, answered with the same object).

The modes are numbered as in tests/ktest/rpc_peer.cpp. The UDP ports differ only in what the
test's nftables rules do to them.
"""
import select, socket, struct, threading, time

PROGRAM, VERSION = 300100, 1
UDP_PORTS = (4100, 4101, 4102, 4103, 4104, 4105)
TCP_PORT = 4100

MODES = ("echo garbage_args proc_unavail prog_unavail prog_mismatch system_err rejected_cred "
         "bad_cred too_weak rpc_mismatch verf_flavor3 verf_404 verf_huge short_11 short_12 "
         "cut_in_verifier cut_in_accept cut_in_result not_reply wrong_xid duplicate late "
         "bad_checksum drop_first fragments bytewise close_once huge_header tiny_header netobj_past_end "
         "string_past_end close_always tiny_always").split()
M = {name: i for i, name in enumerate(MODES)}


def w(*words):
    return struct.pack("!%dI" % len(words), *words)


class Server:
    def __init__(self, address):
        self.address = address
        self.lock = threading.Lock()
        self.mode = M["echo"]
        self.sends = []         # XIDs of the ECHO/BIG transmissions since SCRIPT
        self.connections = 0
        self.previous_xid = 0
        self.log = []           # (time, transport, port, xid, proc, mode) of every call
        self.stopping = False
        self.udp = []
        for port in UDP_PORTS:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            self.udp.append(s)
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, TCP_PORT))
        self.listener.listen(8)
        self.threads = [threading.Thread(target=self.serve_udp, daemon=True),
                        threading.Thread(target=self.serve_tcp, daemon=True)]
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping = True
        for s in self.udp + [self.listener, self.raw]:
            s.close()

    # What to send for one call: a list of (delay in seconds, bytes, how) where how is
    # "plain", "bad_checksum", "fragments", "bytewise", "huge_header", "tiny_header" or
    # "close"; empty for no answer.
    def answer(self, call, tcp):
        if len(call) < 24:
            return []
        xid, mtype, rpcvers, prog, vers, proc = struct.unpack("!6I", call[:24])
        at = 24
        for _ in range(2):  # credential and verifier
            if at + 8 > len(call):
                return []
            length = struct.unpack("!I", call[at + 4:at + 8])[0]
            if length > 400:
                return []
            at += 8 + (length + 3) // 4 * 4
        args = call[at:]
        arg = struct.unpack("!I", args[:4])[0] if len(args) >= 4 else 0
        with self.lock:
            mode = self.mode
            self.log.append((time.time(), "tcp" if tcp else "udp", xid, proc, mode))
            ok = w(xid, 1, 0, 0, 0, 0)
            if mtype != 0 or rpcvers != 2 or prog != PROGRAM or vers != VERSION:
                return [(0, w(xid, 1, 0, 0, 0, 1), "plain")]
            if proc == 0:
                return [(0, ok, "plain")]
            if proc == 3:
                self.mode = arg
                self.sends = []
                self.connections = 0
                return [(0, ok, "plain")]
            if proc == 4:
                return [(0, ok + w(len(self.sends) * 256 + len(set(self.sends))), "plain")]
            if proc == 5:
                return [(0, ok + w(self.connections), "plain")]
            if proc == 7:
                return [(0, ok + args, "plain")]
            if proc not in (1, 2, 6):
                return [(0, w(xid, 1, 0, 0, 0, 3), "plain")]
            first = xid not in self.sends
            self.sends.append(xid)
            previous, self.previous_xid = self.previous_xid, xid
        result = w((arg + 1) & 0xffffffff)
        if proc == 2:
            result += bytes(3996)
        if proc == 6:
            n = min(arg, 1024)
            body = bytes(i & 0xff for i in range(n)) + bytes(-n % 4)
            if mode == M["netobj_past_end"]:
                result = w(n + 400) + body  # and no string
            elif mode == M["string_past_end"]:
                result = w(n) + body + w(12) + b"peer"
            else:
                result = w(n) + body + w(4) + b"peer"
            mode = M["echo"]
        good = ok + result
        name = MODES[mode] if mode < len(MODES) else "echo"
        accepted = lambda status: w(xid, 1, 0, 0, 0, status)
        denied = lambda *why: w(xid, 1, 1, *why)
        table = {
            "garbage_args": accepted(4), "proc_unavail": accepted(3), "prog_unavail": accepted(1),
            "prog_mismatch": accepted(2) + w(2, 3), "system_err": accepted(5),
            "rejected_cred": denied(1, 2), "bad_cred": denied(1, 1), "too_weak": denied(1, 5),
            "rpc_mismatch": denied(0, 2, 2),
            "verf_flavor3": w(xid, 1, 0, 3, 0, 0) + result,
            "verf_404": w(xid, 1, 0, 1, 404) + bytes(404) + w(0) + result,
            "verf_huge": w(xid, 1, 0, 1, 0xfffffff0, 0, 0),
            "short_11": w(xid, 1, 0)[:11], "short_12": w(xid, 1, 0),
            "cut_in_verifier": w(xid, 1, 0, 0), "cut_in_accept": w(xid, 1, 0, 0, 0),
            "cut_in_result": ok, "not_reply": w(xid, 0, 0, 0, 0, 0) + result,
            "wrong_xid": w(xid + 1, 1, 0, 0, 0, 0) + result,
        }
        if name in table:
            return [(0, table[name], "plain")]
        if name == "duplicate":
            # A stale answer to the previous call first, then the right one twice.
            stale = w(previous, 1, 0, 0, 0, 0, 0xdead)
            return [(0, stale, "plain"), (0, good, "plain"), (0.05, good, "plain")]
        if name == "late":
            return [(0.6, good, "plain")] if first else [(0, good, "plain")]
        if name == "bad_checksum" and not tcp:
            wrong = ok + w(0xbad)
            return [(0, wrong, "bad_checksum")] if first else [(0, good, "plain")]
        if name == "drop_first":
            return [] if first else [(0, good, "plain")]
        if tcp and name in ("huge_header", "tiny_header"):
            # Once: the client drops the connection and sends again on a new one.
            with self.lock:
                self.mode = M["echo"]
            return [(0, good, name)]
        if tcp and name in ("fragments", "bytewise"):
            return [(0, good, name)]
        if tcp and name == "close_once":
            with self.lock:
                self.mode = M["echo"]
            return [(0, b"", "close")]
        # Every call breaks the stream: closed unanswered, or answered with a fragment header
        # too short for an XID and then closed.
        if tcp and name == "close_always":
            return [(0, b"", "close")]
        if tcp and name == "tiny_always":
            return [(0, good, "tiny_header"), (0, b"", "close")]
        return [(0, good, "plain")]

    def serve_udp(self):
        while not self.stopping:
            try:
                ready, _, _ = select.select(self.udp, [], [], 0.5)
            except (OSError, ValueError):
                return
            for s in ready:
                try:
                    call, peer = s.recvfrom(65536)
                except OSError:
                    continue
                for delay, data, how in self.answer(call, False):
                    self.later(delay, self.send_udp, s, peer, data, how)

    def later(self, delay, fn, *args):
        if delay:
            threading.Timer(delay, fn, args).start()
        else:
            fn(*args)

    def send_udp(self, s, peer, data, how):
        try:
            if how == "bad_checksum":
                port = s.getsockname()[1]
                header = struct.pack("!HHHH", port, peer[1], 8 + len(data), 0x1234)
                self.raw.sendto(header + data, peer)
            else:
                s.sendto(data, peer)
        except OSError:
            pass

    def serve_tcp(self):
        while not self.stopping:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.serve_connection, args=(c,), daemon=True).start()

    def serve_connection(self, c):
        try:
            while True:
                call = b""
                while True:
                    head = recv_all(c, 4)
                    marker = struct.unpack("!I", head)[0]
                    call += recv_all(c, marker & 0x7fffffff)
                    if marker & 0x80000000:
                        break
                for delay, data, how in self.answer(call, True):
                    time.sleep(delay)
                    if how == "close":
                        return
                    send_record(c, data, how)
        except (OSError, EOFError):
            pass
        finally:
            c.close()


def recv_all(c, n):
    data = b""
    while len(data) < n:
        piece = c.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def send_record(c, data, how):
    if how == "fragments":
        for i in range(0, len(data), 8):
            piece = data[i:i + 8]
            last = 0x80000000 if i + 8 >= len(data) else 0
            c.sendall(w(last | len(piece)) + piece)
    elif how == "bytewise":
        # Fragments of 12 bytes, every byte its own segment.
        for i in range(0, len(data), 12):
            piece = data[i:i + 12]
            last = 0x80000000 if i + 12 >= len(data) else 0
            for b in w(last | len(piece)) + piece:
                c.send(bytes([b]))
                time.sleep(0.003)
    elif how == "huge_header":
        c.sendall(w(0xfffffffd) + data)
    elif how == "tiny_header":
        c.sendall(w(0x80000002) + data[:2])
    else:
        c.sendall(w(0x80000000 | len(data)) + data)
