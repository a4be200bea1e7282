"""The test network: a private network namespace of the test's own, the TAP the emulator's
Ethernet port opens, a bridge, and the recipes for delay, loss and drops between the host's
stack and the guest.

    import netns
    netns.isolate()                     # first thing: re-runs the script in a new namespace
    netns.tap("tap0", "192.0.2.1/24")   # the emulator runs with -net BOARD,tap=tap0

The namespace is anonymous (unshare -n): it goes with its last process, so parallel tests
never see each other and a crash leaves nothing behind. Creating a TAP needs root.
"""
import os, shutil, subprocess, sys, tempfile

HOST, GUEST, PREFIX = "192.0.2.1", "192.0.2.2", 24
_MARK = "TAVEK_NETNS"
_cleanups = []


def isolate():
    """Runs the calling script again inside a new network namespace (once), with the loopback up."""
    if os.environ.get(_MARK) == str(os.getpid()):
        ip("link", "set", "lo", "up")
        return
    if shutil.which("unshare") is None:
        sys.exit("netns: unshare is not installed")
    env = dict(os.environ)
    # exec keeps the process id: the child knows it is the one that was isolated.
    env[_MARK] = str(os.getpid())
    try:
        os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, env)
    except OSError as e:
        sys.exit("netns: cannot run unshare: %s" % e)


def sh(*cmd, check=True, **kw):
    r = subprocess.run(list(cmd), capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), (r.stderr or r.stdout).strip()))
    return r


def ip(*args, check=True):
    return sh("ip", *args, check=check)


def up(name):
    ip("link", "set", name, "up")


def tap(name="tap0", address=None):
    """A TAP device for the emulator to open, up, with the host's address when given."""
    ip("tuntap", "add", "dev", name, "mode", "tap")
    up(name)
    if address:
        ip("addr", "add", address, "dev", name)
    return name


def bridge(name, members, address=None):
    ip("link", "add", name, "type", "bridge")
    for m in members:
        ip("link", "set", m, "master", name)
    up(name)
    if address:
        ip("addr", "add", address, "dev", name)
    return name


def delay(emulator_tap, ms, extra=(), address="%s/%d" % (HOST, PREFIX)):
    """The host's address behind a wirefilter that delays each frame by ms in each direction
    (so the round trip is 2 ms more), and optionally drops or duplicates (extra: wirefilter
    options such as "-l", "5"). The kernel's netem is not available here, so a VDE hub with a
    TAP of its own (tapA, bridged with the emulator's TAP) is joined through wirefilter to a
    second TAP (tapB) that holds the host's address. Returns the host-side device."""
    work = tempfile.mkdtemp(prefix="netns-vde-")
    sock, pid_sw, pid_wf = (os.path.join(work, n) for n in ("switch", "switch.pid", "wirefilter.pid"))
    sh("vde_switch", "--daemon", "--hub", "--tap", "tapA", "--sock", sock, "-p", pid_sw)
    _cleanups.append(lambda: _kill_pidfile(pid_sw))
    sh("wirefilter", "-v", sock + ":tap://tapB", "-d", str(ms), *extra, "--daemon", "-p", pid_wf)
    _cleanups.append(lambda: _kill_pidfile(pid_wf))
    _cleanups.append(lambda: shutil.rmtree(work, ignore_errors=True))
    _wait_for_link("tapA")
    _wait_for_link("tapB")
    bridge("brdelay", ["tapA", emulator_tap])
    up("tapA")
    up("tapB")
    if address:
        ip("addr", "add", address, "dev", "tapB")
    return "tapB"


def drop_guest_frames(emulator_tap, rule, table="guestdrop"):
    """Drops the guest's frames as they leave the emulator, before the host's stack sees them:
    at the netdev ingress hook of its TAP. rule is nft's match, e.g. "ip protocol udp numgen
    random mod 10 0" (with the verdict added here)."""
    ingress(emulator_tap, rule + " drop", table)


def ingress(device, statement, table):
    """One nft statement (match and action) at the netdev ingress hook of device."""
    sh("nft", "-f", "-", input="table netdev %s {\n chain in {\n  type filter hook ingress device %s priority 0;\n"
       "  %s\n }\n}\n" % (table, device, statement))


def mark_ce(device, rule, table="markce"):
    """Marks the frames that arrive on device and match rule as congestion experienced, as a
    router on the path would (with host_via_veth, "vwire" for the host's frames)."""
    ingress(device, rule + " ip ecn set ce", table)


def host_via_veth(emulator_tap, address="%s/%d" % (HOST, PREFIX)):
    """The host's address on one end of a veth pair whose other end is bridged with the
    emulator's TAP, so that the host's frames can be dropped after they left its stack (at the
    far end's ingress, see drop_host_frames). Returns the host-side device."""
    ip("link", "add", "vhost", "type", "veth", "peer", "name", "vwire")
    bridge("brveth", [emulator_tap, "vwire"])
    up("vwire")
    up("vhost")
    ip("addr", "add", address, "dev", "vhost")
    return "vhost"


def drop_host_frames(rule, table="hostdrop"):
    """With host_via_veth: drops the host's frames at the ingress of the wire end, where for the
    host's stack they are sent and lost (a drop in an inet output chain would fail the send)."""
    drop_guest_frames("vwire", rule, table)


def _wait_for_link(name, tries=50):
    import time
    for _ in range(tries):
        if ip("link", "show", name, check=False).returncode == 0:
            return
        time.sleep(0.05)
    raise RuntimeError("netns: %s did not appear" % name)


def _kill_pidfile(path):
    try:
        with open(path) as f:
            os.kill(int(f.read().strip()), 15)
    except (OSError, ValueError):
        pass


def cleanup():
    """Ends the helper daemons started here (the namespace itself goes with the process)."""
    while _cleanups:
        _cleanups.pop()()
