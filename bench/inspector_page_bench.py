#!/usr/bin/env python3
"""The inspector page in headless Chromium with many recorded requests
(100,000 by default): how long until the first rows show, a jump to the
middle and to the end of the list, a filter over all of them, how many row
elements the page holds, and how soon a new request appears. Prints figures;
asserts nothing.

  python3 bench/inspector_page_bench.py --service build/release/service/nuvari-service [--requests N]"""

import argparse
import hashlib
import http.client
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "inspector"))
from browser import Browser, find_chromium  # noqa: E402

KEY, SECRET = "page-key", "page-secret"


def signed_event(i, secret=SECRET):
    install = f"install-{i % 200}"
    query = urllib.parse.urlencode({"a": KEY, "nuvari_install_id": install, "n": f"level_{i % 40}",
                                    "s": "S-" + install, "t": "1.5", "rt": "json", "event_index": str(i // 200)})
    query += "&h=" + hashlib.sha1((secret + "?" + query).encode()).hexdigest()
    payload = json.dumps({"e": json.dumps({"level": i % 40})})
    body = json.dumps({"payload": payload, "signature": hashlib.sha1((secret + payload).encode()).hexdigest()})
    return query, body


def fill(port, count, threads=8):
    next_i = iter(range(count))
    lock = threading.Lock()

    def sender():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        while True:
            with lock:
                i = next(next_i, None)
            if i is None:
                return
            query, body = signed_event(i, SECRET if i % 100 else "wrong")
            conn.request("POST", "/main/api/v1/event?" + query, body, {"Content-Type": "application/json"})
            conn.getresponse().read()

    workers = [threading.Thread(target=sender) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def timed(browser, expression, timeout=60):
    start = time.monotonic()
    browser.wait_for(expression, timeout=timeout)
    return (time.monotonic() - start) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", required=True)
    parser.add_argument("--requests", type=int, default=100000)
    args = parser.parse_args()
    chromium = find_chromium()
    if not chromium:
        sys.exit("chromium not found (PATH or NUVARI_CHROMIUM)")
    service = subprocess.Popen([args.service, "--listen", "127.0.0.1:0", "--account", f"{KEY}:{SECRET}"],
                               stdout=subprocess.PIPE, text=True)
    line = service.stdout.readline()
    urls = dict(part.split("=", 1) for part in line.split()[1:])
    port = int(urllib.parse.urlparse(urls["inspector"]).port)
    browser = None
    try:
        start = time.monotonic()
        fill(port, args.requests)
        print(f"recorded {args.requests} requests in {time.monotonic() - start:.1f} s")
        browser = Browser(chromium)
        start = time.monotonic()
        browser.call("Page.navigate", url=urls["inspector"])
        browser.wait_for("document.querySelectorAll('#spacer .row[data-id]').length > 10", timeout=60)
        print(f"first rows shown after      {(time.monotonic() - start) * 1000:7.0f} ms (page load and the first look)")
        rows = "document.querySelectorAll('#spacer .row').length"
        print(f"row elements in the page    {browser.evaluate(rows):7d}")
        middle = args.requests // 2
        ms = timed(browser, f"""(() => {{ const v = document.getElementById('viewport');
            if (!window.__jumped) {{ v.scrollTop = {middle} * 28; window.__jumped = true; }}
            return [...document.querySelectorAll('#spacer .row[data-id]')]
                   .some(r => Math.abs(Number(r.dataset.index) - {middle}) < 30); }})()""")
        print(f"jump to the middle          {ms:7.0f} ms")
        ms = timed(browser, """(() => { const v = document.getElementById('viewport');
            if (!window.__bottom) { v.scrollTop = v.scrollHeight; window.__bottom = true; }
            return [...document.querySelectorAll('#spacer .row[data-id]')].length > 5 &&
                   v.scrollTop + v.clientHeight >= v.scrollHeight - 60; })()""")
        print(f"jump to the end             {ms:7.0f} ms")
        query, body = signed_event(args.requests + 1)
        start = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("POST", "/main/api/v1/event?" + query, body, {"Content-Type": "application/json"})
        new_id = conn.getresponse().getheader("X-Nuvari-Request-Id")
        browser.wait_for(f"!!document.querySelector('#spacer .row[data-id=\"{new_id}\"]')", timeout=30)
        print(f"a new request shown after   {(time.monotonic() - start) * 1000:7.0f} ms (the page looks every second)")
        expected = f"{sum(1 for i in range(args.requests) if i % 40 == 7):,} shown"
        ms = timed(browser, """(() => { const f = document.querySelector('#filters input[name=name]');
            if (!window.__filtered) { f.value = 'level_7'; f.dispatchEvent(new Event('change', {bubbles: true}));
                                     window.__filtered = true; }
            return document.getElementById('shown').textContent.startsWith(%s) &&
                   document.querySelectorAll('#spacer .row[data-id]').length > 5; })()""" % json.dumps(expected))
        shown = browser.evaluate("document.getElementById('shown').textContent")
        print(f"filter by event name        {ms:7.0f} ms ({shown})")
        heap = browser.evaluate("performance.memory ? performance.memory.usedJSHeapSize : 0")
        print(f"script heap in use          {heap / 1e6:7.1f} MB")
    finally:
        if browser:
            browser.close()
        service.terminate()
        service.wait(timeout=20)


if __name__ == "__main__":
    main()
