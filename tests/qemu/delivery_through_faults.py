#!/usr/bin/env python3
"""A press delivered on QEMU through faults that pass, as the host's delivery cases do.

  delivery_through_faults.py QEMU_IMAGE HOST_BUILD [--only TEXT] [--with-both-targets]

Each case starts a world of its own, its bridge and the image, breaks the world,
presses S2, mends the world (or lets a timed fault run out) and checks the run's lines
in order, exactly one SMS at the gateway, the duplicates the gateway did not keep again,
and that the next press is an ordinary one. Each case prints a line with the run's
lines beyond those of a run whose first try succeeds, the SMS and the time from the
fault's end to the SMS's arrival, in the world's seconds.

The gateway's 429, 503, stale-token, lost-answer and no-answer cases run in
qemu.e2e_both_targets (consoles compared with the host's); --with-both-targets runs
them here too, for their times.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_harness as h  # noqa: E402

TRY_AGAIN = b"SMS not delivered, trying again in "
ACCEPTED = b"SMS accepted, HTTP Status 201\n\r"
NTP_RETRY = b"Failed to get time from SNTP server. Retrying.\n\r"
START = b"******** Button Pressed Start ********\n\r"
RESUMED = b"Press from before the reset, delivering it.\n\r"
DNS_FAILED = b"DNS lookup failed."
WAIT = 60  # real seconds: the bound on each event a case waits for


class Bell:
    """A world, its bridge and the QEMU image joined to it, buttons armed."""

    def __init__(self, host_build, image, scale, conf):
        self.world = h.World(host_build, scale)
        # The names a case's world change may hold: {ssid}, {gateway}, {ntp}.
        self.names = {"ssid": self.world.ssid, "gateway": conf["gateway_host"], "ntp": conf["ntp_server"]}
        self.scale = scale
        self.bridge = self.img = None
        try:
            self.bridge = h.Bridge(host_build, self.world)
            self.img = h.Image(image, link=self.bridge.sock, scale=scale)
            if self.img.wait_for("console", h.JOINED, 30) is None or not self.img.wait_armed():
                raise RuntimeError("no join: " + self.img.why_silent())
        except Exception:
            self.stop()
            raise
        self.runs = 0

    def ctl(self, *words):
        return self.world.ctl(*[w.format(**self.names) for w in words])

    def press(self):
        self.img.send("s2")
        self.runs += 1

    def wait_messages(self, n):
        """True once the gateway holds n messages (bounded)."""
        r = subprocess.run([self.world.launcher, "ctl", self.world.path, "wait-messages", str(n), "--timeout",
                            str(WAIT)], capture_output=True)
        return r.returncode == 0

    def duplicates(self):
        return int(self.ctl("duplicates").strip() or "0")

    def world_sleep(self, seconds):
        """A fault that lasts this many world seconds (the world's clock, not an event)."""
        time.sleep(seconds * self.scale)

    def press_and_finish(self):
        self.press()
        return self.img.wait_count(h.END, self.runs, WAIT)

    def stop(self):
        h.stop_all(self.img, self.bridge, self.world)


def last_run(console):
    at = console.rfind(START)
    return console if at < 0 else console[at:]


def missing_in_order(text, lines):
    at = 0
    for line in lines:
        found = text.find(line, at)
        if found < 0:
            return line
        at = found + len(line)
    return None


def lines_of(console):
    return [l for l in h.normal(console).replace(b"\r", b"").split(b"\n") if l.strip()]


def beyond(run, plain):
    """The run's lines that a run whose first try succeeds does not print, each once in
    the order first seen, with its count: "line (xN)"."""
    known = set(lines_of(plain))
    counts = {}
    for line in lines_of(run):
        if line not in known:
            counts[line] = counts.get(line, 0) + 1
    return [l.decode(errors="replace").strip() + (f" (x{n})" if n > 1 else "") for l, n in counts.items()]


def world(*words):
    return lambda bell: bell.ctl(*words)


def for_world_seconds(seconds, *then):
    """A mend after the fault has lasted this many world seconds from its line."""
    def mend(bell):
        bell.world_sleep(seconds)
        for words in then:
            bell.ctl(*words)
    return mend


def ap_down_then_up(bell):
    bell.ctl("ap", "{ssid}", "down")
    bell.ctl("ntp", "normal")
    for_world_seconds(60, ("ap", "{ssid}", "up"))(bell)


# name, break, the line after which the fault is mended (or runs out by itself `lasts`
# world seconds after it first shows), mend, lasts, lines in order within the run, lines
# never within it, duplicates, whether a run before the fault set the clock, time scale,
# and the row of qemu.e2e_both_targets that covers it already (run only with
# --with-both-targets).
CASES = [
    dict(name="SMS answered 500 for 20 s", brk=world("gateway", "sms-500", "20"),
         seen=b"SMS refused, HTTP Status 500\n\r", lasts=20,
         lines=[b"SMS refused, HTTP Status 500\n\r", b"HTTP POST failed.\n\r", TRY_AGAIN, ACCEPTED],
         absent=[b"given up", b"not tried"]),
    dict(name="reset before the answer (SMS kept)", brk=world("gateway", "sms-lost-answer"), seen=TRY_AGAIN,
         lines=[b"No answer to the SMS request, error(", b"HTTP POST failed.\n\r", TRY_AGAIN, ACCEPTED],
         absent=[b"given up"], duplicates=1, covered="SMS kept, its answer lost"),
    dict(name="SMS not answered (silent), then answered", brk=world("gateway", "sms-silent"), seen=TRY_AGAIN,
         mend=world("gateway", "normal"),
         lines=[b"No answer to the SMS request, error(-104)\n\r", b"HTTP POST failed.\n\r", TRY_AGAIN, ACCEPTED],
         absent=[b"given up"], covered="SMS not answered within the receive time-out"),
    dict(name="429 with Retry-After 5", brk=world("gateway", "sms-429", "5"),
         seen=b"SMS refused, HTTP Status 429\n\r", lasts=5,
         lines=[b"SMS refused, HTTP Status 429\n\r", TRY_AGAIN, ACCEPTED], absent=[b"given up"],
         covered="429 with Retry-After 5"),
    dict(name="503 with an HTTP-date Retry-After (5 s)", brk=world("gateway", "sms-503", "5"),
         seen=b"SMS refused, HTTP Status 503\n\r", lasts=5,
         lines=[b"SMS refused, HTTP Status 503\n\r", TRY_AGAIN, ACCEPTED], absent=[b"given up"],
         covered="503 with an HTTP-date Retry-After"),
    dict(name="401 with a stale token", brk=world("gateway", "sms-401-stale"),
         seen=b"SMS refused, HTTP Status 401\n\r",
         lines=[b"SMS refused, HTTP Status 401\n\r",
                b"SMS refused as unauthorised, trying again with a fresh token.\n\r", b"HTTP Status 200\n\r",
                ACCEPTED],
         absent=[b"not tried again", TRY_AGAIN], covered="401 with a stale token"),
    dict(name="gateway name not found for 30 s", brk=world("name", "{gateway}", "absent"), seen=TRY_AGAIN,
         mend=for_world_seconds(30, ("name", "{gateway}", "present")),
         lines=[b"ConnectHTTPServer Failed.\n\r", TRY_AGAIN, b"Connection to server created successfully\r\n",
                ACCEPTED],
         absent=[b"given up", b"HTTP GET failed"]),
    dict(name="NTP silent for 2 min (fresh device)", brk=world("ntp", "silent"), seen=NTP_RETRY,
         mend=for_world_seconds(120, ("ntp", "normal")),
         lines=[NTP_RETRY, b"Server Get Time Successful - RTC Updated\n\n\r", ACCEPTED],
         absent=[b"going on with the device clock", b"given up"]),
    dict(name="NTP name retired after an earlier run set the clock", brk=world("name", "{ntp}", "absent"),
         seen=b"No time from SNTP server, going on with the device clock.\n\r",
         lines=[DNS_FAILED, b"No time from SNTP server, going on with the device clock.\n\r", ACCEPTED],
         absent=[b"given up"], earlier=True),
    dict(name="access point down 60 s during a press", brk=world("ntp", "silent"),
         seen=b"Fetching Time From SNTP Server", mend=ap_down_then_up,
         lines=[b"[WLAN ERROR]Device disconnected from the AP", b"[WLAN EVENT] STA Connected to the AP", ACCEPTED],
         absent=[b"given up"]),
    dict(name="access point down 60 s before a press (clock set)", brk=world("ap", "{ssid}", "down"),
         seen=DNS_FAILED, mend=for_world_seconds(60, ("ap", "{ssid}", "up")),
         lines=[DNS_FAILED, b"[WLAN EVENT] STA Connected to the AP", ACCEPTED], absent=[b"given up"],
         earlier=True),
]


def settings(host_build):
    with open(os.path.join(host_build, "doorbell-settings.json"), encoding="utf-8") as f:
        return json.load(f)["doorbell"]


class Failed(Exception):
    pass


def expect(ok, what, bell=None):
    if not ok:
        raise Failed(what + (f" ({bell.img.why_silent()})" if bell is not None and bell.img is not None else ""))


def check_run(bell, run, lines, absent):
    gone = missing_in_order(run, lines)
    expect(gone is None, f"missing, in order: {gone!r} in {h.visible(run[-3000:])}")
    for a in absent:
        expect(a not in run, f"{a!r} in {h.visible(run[-3000:])}")


def then_an_ordinary_press(bell, before):
    """The buttons work again at once: the next press is delivered on its first try.
    Its console (a first try's), for the lines beside it."""
    expect(bell.press_and_finish(), "the next press did not end", bell)
    expect(bell.wait_messages(before + 2), "the next press sent no SMS", bell)
    plain = last_run(bell.img.idle() or b"")
    expect(TRY_AGAIN not in plain and ACCEPTED in plain, f"the next press was not a first try's: {h.visible(plain)}")
    return plain


def run_case(c, args, conf):
    bell = Bell(args.host_build, args.image, c.get("scale", 0.05), conf)
    try:
        earlier = None
        if c.get("earlier"):
            expect(bell.press_and_finish() and bell.wait_messages(1), "the earlier run did not deliver", bell)
            earlier = last_run(bell.img.idle() or b"")
        before = len(bell.world.messages())
        seen_before = bell.img.console().count(c["seen"])
        mend = c.get("mend")
        c["brk"](bell)
        bell.press()
        expect(bell.img.wait_count(c["seen"], seen_before + 1, WAIT), f"never saw {c['seen']!r}", bell)
        fault_end = time.monotonic() + c.get("lasts", 0) * bell.scale
        if mend is not None:
            mend(bell)
            fault_end = time.monotonic()
        expect(bell.wait_messages(before + 1), "no SMS", bell)
        after_s = (time.monotonic() - fault_end) / bell.scale
        expect(bell.img.wait_count(h.END, bell.runs, WAIT), "the run did not end", bell)
        console = bell.img.idle()
        expect(console is not None, "the image did not come to rest", bell)
        run = last_run(console)
        check_run(bell, run, c["lines"], c.get("absent", []))
        sms = len(bell.world.messages()) - before
        dups = bell.duplicates()
        expect(sms == 1, f"{sms} SMS at the gateway for one press")
        expect(dups == c.get("duplicates", 0), f"{dups} duplicates, expected {c.get('duplicates', 0)}")
        # The SMS step's tries: the first, and one for each announced again.
        tries = 1 + run.count(TRY_AGAIN) + run.count(b"trying again with a fresh token")
        # Beside a first try's lines: the earlier run's, else the next press's.
        plain = then_an_ordinary_press(bell, before)
        extra = beyond(run, earlier or plain)
        return (f"tries {tries} | SMS at the gateway {sms} | duplicates {dups} | fault end to SMS {after_s:.1f} s"
                f" (scale {bell.scale})\n    lines beyond a first try's: " + " / ".join(extra))
    finally:
        bell.stop()


def ntp_retired_on_a_fresh_device(args, conf):
    """Without a clock set since power-up and no NTP server to be found, the press ends
    with the window, the buttons armed again; the name back, the next press delivers."""
    bell = Bell(args.host_build, args.image, 0.01, conf)
    try:
        bell.ctl("name", conf["ntp_server"], "absent")
        started = time.monotonic()
        expect(bell.press_and_finish(), "the run did not end", bell)
        window_s = (time.monotonic() - started) / bell.scale
        run = last_run(bell.img.console())
        given_up = f"No time from SNTP server within {conf['delivery_window_s']} s, press given up.\n\r".encode()
        check_run(bell, run, [DNS_FAILED, NTP_RETRY, given_up, h.END], [b"Connection to server"])
        expect(not bell.world.messages(), "an SMS without a time")
        expect(bell.img.wait_armed(), "the buttons were not armed again", bell)
        bell.ctl("name", conf["ntp_server"], "present")
        fault_end = time.monotonic()
        expect(bell.press_and_finish() and bell.wait_messages(1), "the next press did not deliver", bell)
        after_s = (time.monotonic() - fault_end) / bell.scale
        return (f"press given up after {window_s:.0f} world s | SMS at the gateway 0, then 1 for the next press"
                f" | name back to the next press's SMS {after_s:.1f} s (scale {bell.scale})\n"
                f"    lines: {NTP_RETRY.decode().strip()} (x{run.count(NTP_RETRY)}) / {given_up.decode().strip()}")
    finally:
        bell.stop()


def a_call_that_never_returns(args, conf):
    """The gateway's lookup (the press's second) never comes back: the board's watchdog
    resets the device, which boots, joins and delivers the press it kept, with its key."""
    bell = Bell(args.host_build, args.image, 0.01, conf)
    try:
        boots = bell.img.console().count(h.STATION)
        # A fault of the host channel: the reset forgets it, as the chip forgets a hung call.
        # A line the table cannot take is refused and adds nothing.
        at = len(bell.img.channel())
        bell.img.send("fault sl_NetAppDnsGetHostByName=stuck@2")
        expect(bell.img.wait_for("channel", b"error expected fault OPERATION=STATUS[@CALL]", 10, at) is not None,
               "a bad fault line was not refused", bell)
        at = len(bell.img.channel())
        bell.img.send("fault sl_NetAppDnsGetHostByName=hang@2")
        expect(bell.img.wait_for("channel", b"faults 1\n", 10, at) is not None, "the fault was not taken", bell)
        pressed = time.monotonic()
        bell.press()
        expect(bell.img.wait_count(RESUMED, 1, WAIT), "no delivery after a reset", bell)
        reset_s = (time.monotonic() - pressed) / bell.scale
        expect(bell.wait_messages(1), "no SMS after the reset", bell)
        press_to_sms = (time.monotonic() - pressed) / bell.scale
        expect(bell.img.wait_count(h.END, 1, WAIT), "the resumed run did not end", bell)
        console = bell.img.idle()
        expect(console is not None, "the image did not come to rest", bell)
        expect(console.count(h.STATION) == boots + 1, f"{console.count(h.STATION) - boots} boots more, expected 1")
        first = console[:console.rfind(h.STATION)]
        expect(START in first and ACCEPTED not in first and h.END not in first,
               f"the first boot's run: {h.visible(last_run(first))}")
        after = console[console.rfind(h.STATION):]
        check_run(bell, after, [h.JOINED, RESUMED, START, ACCEPTED, h.END], [TRY_AGAIN])
        expect(len(bell.world.messages()) == 1 and bell.duplicates() == 0,
               f"{len(bell.world.messages())} SMS, {bell.duplicates()} duplicates")
        # Nothing is left to resume: the next press is an ordinary one.
        plain = then_an_ordinary_press(bell, 0)
        expect(bell.img.console().count(RESUMED) == 1, "a press resumed twice")
        return (f"SMS at the gateway 1 | duplicates 0 | press to the resumed run {reset_s:.1f} s, press to SMS"
                f" {press_to_sms:.1f} s (bound {conf['watchdog_s']} s, scale {bell.scale})\n"
                "    lines beyond a first try's: " + " / ".join(beyond(after, plain)))
    finally:
        bell.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("host_build")
    ap.add_argument("--only", help="only the cases whose name holds this text")
    ap.add_argument("--with-both-targets", action="store_true",
                    help="also the cases that qemu.e2e_both_targets runs, for their times")
    args = ap.parse_args()
    # Ended from outside (ctest's time-out): leave through the normal path, which stops
    # what the case started by its pid.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(143))
    if h.shutil.which(h.QEMU) is None:
        print(f"{h.QEMU} is not installed: the QEMU tests are skipped (scripts/install-deps.sh installs it)")
        return h.SKIP
    conf = settings(args.host_build)
    table = [(c["name"], lambda c=c: run_case(c, args, conf)) for c in CASES
             if args.with_both_targets or "covered" not in c]
    table += [("NTP name retired on a fresh device", lambda: ntp_retired_on_a_fresh_device(args, conf)),
              ("a call that never returns (watchdog)", lambda: a_call_that_never_returns(args, conf))]
    failures = 0
    for name, run in table:
        if args.only and args.only not in name:
            continue
        try:
            print(f"ok   {name} | {run()}", flush=True)
        except (Failed, RuntimeError, subprocess.CalledProcessError) as e:
            failures += 1
            print(f"FAIL {name}: {e}", flush=True)
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
