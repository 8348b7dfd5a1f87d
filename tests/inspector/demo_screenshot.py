#!/usr/bin/env python3
"""Takes the README's screenshot of the inspector after the demo run: runs
nuvari-host on the shipped scenario with --keep-serving, opens the printed
inspector address in headless Chromium, selects an event request and
saves the picture; then presses Enter for the host, which stops the service.

  python3 tests/inspector/demo_screenshot.py --host build/release/host/nuvari-host \\
      --scenario examples/first-launch.scenario --out docs/inspector.png"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser, find_chromium  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--view", choices=["requests", "sessions"], default="requests")
    parser.add_argument("--select", default="gem_pack", help="the event whose request is shown in full")
    args = parser.parse_args()
    chromium = find_chromium()
    if not chromium:
        sys.exit("chromium not found (PATH or NUVARI_CHROMIUM)")
    with tempfile.TemporaryDirectory(prefix="nuvari-demo-") as data:
        host = subprocess.Popen([args.host, "--data-dir", data, "--time-scale", "20", "--keep-serving", args.scenario],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        url = None
        for line in host.stderr:
            sys.stderr.write(line)
            found = re.search(r"stays up: open (\S+)", line)
            if found:
                url = found.group(1)
                break
        if not url:
            sys.exit("the host did not keep the service up")
        browser = Browser(chromium, width=1440, height=820)
        try:
            browser.navigate(url)
            browser.wait_for("document.querySelectorAll('#spacer .row[data-id]').length > 3", what="the rows")
            if args.view == "sessions":
                browser.evaluate("document.getElementById('tab-sessions').click()")
                browser.wait_for("!!document.querySelector('#installs tr.clickable')", what="an install")
                browser.evaluate("document.querySelector('#installs tr.clickable').click()")
                browser.wait_for("!!document.querySelector('#install-detail .session')", what="the sessions")
            else:
                browser.evaluate("(() => { const rows = [...document.querySelectorAll('#spacer .row[data-id]')];"
                                 f" const pick = rows.find(n => n.querySelector('.c-what').textContent === {json.dumps(args.select)})"
                                 " || rows.find(n => n.querySelector('.c-ep').textContent.endsWith('event'));"
                                 " pick.click(); })()")
                browser.wait_for("!!document.querySelector('#detail h2')", what="the detail")
            browser.evaluate("new Promise(r => setTimeout(r, 300))")
            browser.screenshot(args.out)
        finally:
            browser.close()
            host.stdin.write("\n")
            host.stdin.flush()
            host.wait(timeout=30)
    print("saved", args.out)


if __name__ == "__main__":
    main()
