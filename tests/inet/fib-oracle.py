#!/usr/bin/env python3
"""Feeds one generated route list to the kernel's FIB (the in-kernel suite fib_oracle, which
reads the list from the RAM disk) and to the host's own routing table in a network namespace
of its own (table 100, looked up by a rule after the local table), asks both the same
addresses and compares the answers: the gateway of a unicast route, a local route, or the
error of a reject route (blackhole EINVAL, unreachable EHOSTUNREACH, prohibit EACCES) or of no
route (ENETUNREACH). Some routes carry type of service 0x10, which the kernel's tables keep
no record of: every address is asked with TOS 0x10, where the host matches them as well,
and without, compared only where the host's answer is the same both ways; the guest's two
answers must always be the same. The namespace holds nothing but "lo"."""
import os, random, re, socket, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer

TOS = 0x10
KINDS = {"u": "", "l": "local ", "b": "blackhole ", "r": "unreachable ", "p": "prohibit "}
ERRORS = {"Invalid argument": 22, "No route to host": 113, "Permission denied": 13,
          "Network is unreachable": 101}


def dotted(a):
    return "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)


def mask(length):
    return (0xffffffff << (32 - length)) & 0xffffffff if length else 0


def usable(a):
    """An address both sides answer for from the table alone (no loopback, zero net,
    multicast or class E, and none of the gateways' ranges)."""
    first = a >> 24
    return 1 <= first <= 223 and first != 127 and (a >> 8) not in (0xcb0071, 0xc63364)


def generate(seed, count):
    rnd = random.Random(seed)
    routes, taken = [], set()
    while len(routes) < count:
        length = rnd.choice(list(range(6, 33)) + [8, 16, 24] * 4)
        a = rnd.randrange(1 << 24, 224 << 24)
        # A few short prefixes, all in the upper half, so that the lower half keeps holes.
        if rnd.random() < 0.02:
            length, a = rnd.randrange(1, 6), rnd.randrange(128 << 24, 224 << 24)
        dst = a & mask(length)
        kind = rnd.choices("ulbrp", weights=(60, 10, 10, 10, 10))[0]
        metric = rnd.choice((0, 0, 0, 1, 5, 20))
        tos = TOS if kind != "l" and rnd.random() < 0.15 else 0
        if (dst, length, metric) in taken:
            continue
        taken.add((dst, length, metric))
        gw = (0xcb007100 | rnd.randrange(1, 255)) if kind == "u" else 0
        routes.append((kind, dst, length, gw, metric, tos))
        # A second route for the same prefix at another metric, so that priority decides.
        if kind == "u" and rnd.random() < 0.15 and (dst, length, metric + 3) not in taken:
            taken.add((dst, length, metric + 3))
            routes.append(("u", dst, length, 0xc6336400 | rnd.randrange(1, 255), metric + 3, tos))
    asks = []
    for kind, dst, length, gw, metric, tos in routes:
        a = dst | (rnd.randrange(0, 1 << 32) & ~mask(length) & 0xffffffff)
        if usable(a):
            asks.append(a)
    while len(asks) < len(routes) + 100:
        a = rnd.randrange(1 << 24, 224 << 24)
        if usable(a):
            asks.append(a)
    return routes, [(a, t) for a in asks for t in (0, TOS)]


def asked(a, tos):
    """An address asked, as both sides print it: with "/TOS" when it has one."""
    return dotted(a) + ("/%d" % tos if tos else "")


def guest_list(routes, asks):
    lines = ["add %s %s %d %s %d %d" % (k, dotted(d), l, dotted(g), m, t) for k, d, l, g, m, t in routes]
    lines += ["get %s %d" % (dotted(a), t) for a, t in asks]
    return ("\n".join(lines) + "\n").encode() + b"\0"


def host_answers(routes, asks, work):
    batch = os.path.join(work, "routes.batch")
    with open(batch, "w") as f:
        for k, d, l, g, m, t in routes:
            line = "route add %s%s/%d" % (KINDS[k], dotted(d), l)
            if t:
                line += " tos 0x%02x" % t
            if k == "u":
                line += " via %s dev lo onlink" % dotted(g)
            elif k == "l":
                line += " dev lo"
            if m:
                line += " metric %d" % m
            f.write(line + " table 100\n")
        f.write("rule add lookup 100 pref 100\n")
    script = "set -e\nip link set lo up\nip -batch %s\nset +e\n" % batch
    for a, t in asks:
        script += "echo '== %s'; ip route get %s%s 2>&1\n" % (asked(a, t), dotted(a), " tos 0x%02x" % t if t else "")
    script += "true\n"
    p = subprocess.run(["unshare", "-rn", "sh", "-c", script], capture_output=True, text=True, timeout=300)
    peer.check(p.returncode == 0, "the host namespace takes the route list: " + (p.stderr + p.stdout)[-2000:])
    answers = {}
    for block in p.stdout.split("== ")[1:]:
        addr, _, text = block.partition("\n")
        text = text.strip()
        m = re.search(r"RTNETLINK answers: (.*)", text)
        if m:
            answers[addr] = "error %d" % ERRORS.get(m.group(1).strip(), -1)
        elif text.startswith("local "):
            answers[addr] = "local"
        else:
            g = re.search(r" via (\S+)", text)
            answers[addr] = "unicast " + (g.group(1) if g else "?")
    return answers


def main():
    a = peer.arguments("--ruze", "--kernel").parse_args()
    routes, asks = generate(20261228, 300)
    with tempfile.TemporaryDirectory(prefix="fib-oracle-") as work:
        blob = os.path.join(work, "routes.txt")
        with open(blob, "wb") as f:
            f.write(guest_list(routes, asks))
        log = peer.ktest_boot(a, blob, "fib_oracle", "", 300, faults=peer.FAULTS)
        peer.check("ktest: 1 passed, 0 failed" in log, "the in-kernel suite ran cleanly", log)
        guest = dict(re.findall(r"^fib: (\d+\.\d+\.\d+\.\d+(?:/\d+)?) (.*)$", log, re.M))
        host = host_answers(routes, asks, work)
    peer.check(len(guest) == len(set(asked(*x) for x in asks)), "the guest answered every address", log)
    wrong = []
    for addr in sorted(set(dotted(a) for a, _ in asks)):
        plain, with_tos = addr, asked(*struct.unpack("!I", socket.inet_aton(addr)), TOS)
        if guest.get(plain) != guest.get(with_tos):
            wrong.append("%s: the guest answers %s, with TOS %s" % (addr, guest.get(plain), guest.get(with_tos)))
        keys = [with_tos] + ([plain] if host.get(plain) == host.get(with_tos) else [])
        for k in keys:
            if host.get(k) != guest.get(k):
                wrong.append("%s: host %s, guest %s" % (k, host.get(k), guest.get(k)))
    peer.check(not wrong, "guest and host agree on every address:\n" + "\n".join(wrong[:30]))
    seen = {h if h.startswith("error") else h.split(" ")[0] for h in host.values()}
    for want in ("unicast", "local", "error 22", "error 113", "error 13", "error 101"):
        peer.check(want in seen, "the list reaches a '%s' answer" % want)
    differ = [k for k in host if "/" in k and host[k] != host.get(k.split("/")[0])]
    peer.check(len(differ) >= 10, "the type of service changes the answer for %d addresses" % len(differ))
    print("%d routes, %d addresses compared" % (len(routes), len(host)))
    if peer.FAILURES:
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
