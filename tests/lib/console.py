"""The emulator in the background, its console read line by line with the host time of each
line: for host-peer tests that act while the guest runs.

    run = console.Run(cmd)
    run.wait_for(r"ready", 60)        # the host time of the first matching line, or None
    status, log = run.finish(60)
"""
import re, subprocess, threading, time


class Run:
    def __init__(self, cmd, trace=None):
        """With trace (a file), the emulator's own messages go there, apart from the console."""
        self.lines = []
        self.trace = open(trace, "w") if trace else None
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=self.trace or subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.p.stdout:
            self.lines.append((time.monotonic(), raw.decode("latin-1").replace("\r", "").rstrip("\n")))

    def log(self):
        return "\n".join(l for _, l in list(self.lines))

    def wait_for(self, pattern, timeout, after=0.0):
        """The host time of the first line matching pattern (seen after the host time after)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for t, l in list(self.lines):
                if t >= after and re.search(pattern, l):
                    return t
            if self.p.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.02)
        return None

    def finish(self, timeout):
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.reader.join(5)
        if self.trace:
            self.trace.close()
        return self.p.returncode, self.log()
