#!/usr/bin/env python3
"""Reports events from Python through the library's C interface (ctypes).

It starts the stand-in measurement service (nuvari-service) on a free
loopback port, starts the library against it with a scratch data root,
reports a few events with attributes and a revenue event, and waits until the
service has received all of them, with their attributes. It prints each
event as it arrived and exits 0 when every one came as it was sent.

    python3 examples/python/report_events.py \\
        --library build/release/libnuvari.so \\
        --service build/release/service/nuvari-service

Without --library the system's libnuvari (as installed by the Debian
package) is used.
"""

import argparse
import ctypes
import ctypes.util
import json
import subprocess
import sys
import tempfile
import time
import urllib.request

KEY = "PY_KEY"
SECRET = "PY_SECRET"

# What the app reports: (name, attributes). The library adds
# "is_revenue_event" to every event.
EVENTS = [
    ("level_done", {"level": 3, "mode": "hard", "tags": ["a", "b"], "ratio": 0.25}),
    ("tutorial_step", {"step": "intro", "skipped": False, "player": "Zo\u00eb"}),
]
REVENUE = ("EUR", 4.99, {"item": "sword"})


class Nuvari:
    """The few C functions this example uses, with their C signatures."""

    OK = 0

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        config_p = ctypes.c_void_p
        self._signatures(lib, {
            "nuvari_status_text": (ctypes.c_char_p, [ctypes.c_int]),
            "nuvari_version": (ctypes.c_char_p, []),
            "nuvari_config_new": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(config_p)]),
            "nuvari_config_free": (None, [config_p]),
            "nuvari_config_set_data_root": (ctypes.c_int, [config_p, ctypes.c_char_p]),
            "nuvari_config_set_bundle_id": (ctypes.c_int, [config_p, ctypes.c_char_p]),
            "nuvari_config_set_api_base_urls": (ctypes.c_int, [config_p, ctypes.c_char_p, ctypes.c_char_p]),
            "nuvari_set_wrapper_name": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
            "nuvari_start": (ctypes.c_int, [config_p]),
            "nuvari_event": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
            "nuvari_revenue": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_double, ctypes.c_char_p]),
            "nuvari_session_id": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t,
                                                 ctypes.POINTER(ctypes.c_size_t)]),
        })
        self.lib = lib

    @staticmethod
    def _signatures(lib, table):
        for name, (restype, argtypes) in table.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes

    def check(self, status, what):
        if status != self.OK:
            raise RuntimeError(f"{what}: {self.lib.nuvari_status_text(status).decode()}")

    def start(self, data_root, main_base, alternate_base):
        config = ctypes.c_void_p()
        self.check(self.lib.nuvari_config_new(KEY.encode(), SECRET.encode(), ctypes.byref(config)), "config")
        try:
            self.check(self.lib.nuvari_config_set_data_root(config, data_root.encode()), "data root")
            self.check(self.lib.nuvari_config_set_bundle_id(config, b"com.example.python"), "bundle id")
            self.check(self.lib.nuvari_config_set_api_base_urls(config, main_base.encode(), alternate_base.encode()),
                       "API bases")
            self.check(self.lib.nuvari_set_wrapper_name(b"python-ctypes", sys.version.split()[0].encode()),
                       "wrapper name")
            self.check(self.lib.nuvari_start(config), "start")
        finally:
            self.lib.nuvari_config_free(config)  # the library keeps its own reference

    def event(self, name, attributes=None):
        text = json.dumps(attributes).encode() if attributes is not None else None
        self.check(self.lib.nuvari_event(name.encode(), text), f"event {name}")

    def revenue(self, currency, amount, attributes=None):
        text = json.dumps(attributes).encode() if attributes is not None else None
        self.check(self.lib.nuvari_revenue(currency.encode(), amount, text), "revenue")

    def session_id(self):
        length = ctypes.c_size_t(0)
        self.lib.nuvari_session_id(None, 0, ctypes.byref(length))
        buffer = ctypes.create_string_buffer(length.value + 1)
        self.check(self.lib.nuvari_session_id(buffer, len(buffer), None), "session id")
        return buffer.value.decode()


def start_service(binary):
    """Starts nuvari-service on a free port; gives the process and its URLs."""
    service = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--account", f"{KEY}:{SECRET}"],
                               stdout=subprocess.PIPE, text=True)
    line = service.stdout.readline().split()
    if not line or line[0] != "listening":
        service.kill()
        raise RuntimeError("nuvari-service did not start")
    urls = dict(item.split("=", 1) for item in line[1:])
    return service, urls


def received_events(control):
    with urllib.request.urlopen(control + "events", timeout=5) as answer:
        return json.load(answer)


def wait_for_events(control, count, seconds):
    deadline = time.monotonic() + seconds
    events = []
    while time.monotonic() < deadline:
        events = received_events(control)
        if len(events) >= count:
            break
        time.sleep(0.05)
    return events


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--library", default=ctypes.util.find_library("nuvari"), help="path of libnuvari.so")
    parser.add_argument("--service", default="nuvari-service", help="path of the nuvari-service program")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for delivery")
    args = parser.parse_args()
    if not args.library:
        parser.error("libnuvari was not found; give --library")

    nuvari = Nuvari(args.library)
    print(f"library {nuvari.lib.nuvari_version().decode()} from {args.library}")
    service, urls = start_service(args.service)
    try:
        with tempfile.TemporaryDirectory(prefix="nuvari-python-") as data_root:
            nuvari.start(data_root, urls["main"], urls["alternate"])
            print(f"session {nuvari.session_id()}")
            for name, attributes in EVENTS:
                nuvari.event(name, attributes)
            currency, amount, attributes = REVENUE
            nuvari.revenue(currency, amount, attributes)

            expected = len(EVENTS) + 1
            events = wait_for_events(urls["control"], expected, args.timeout)
            for event in events:
                print(f"delivered {event['name']} {json.dumps(event['arguments'], sort_keys=True)}")
            return 0 if all_arrived(events) else 1
    finally:
        service.terminate()
        service.wait(timeout=10)


def all_arrived(events):
    """True when every reported event arrived once, with its attributes."""
    ok = True
    by_name = {}
    for event in events:
        by_name.setdefault(event["name"], []).append(event["arguments"])
    for name, attributes in EVENTS:
        got = by_name.get(name, [])
        want = dict(attributes, is_revenue_event=False)
        if got != [want]:
            print(f"missing or changed: {name}: got {got}, wanted {want}", file=sys.stderr)
            ok = False
    currency, amount, attributes = REVENUE
    want = dict(attributes, pcc=currency, r=amount, is_revenue_event=True)
    if by_name.get("__iap__", []) != [want]:
        print(f"missing or changed: revenue: got {by_name.get('__iap__')}, wanted {want}", file=sys.stderr)
        ok = False
    return ok


if __name__ == "__main__":
    sys.exit(main())
