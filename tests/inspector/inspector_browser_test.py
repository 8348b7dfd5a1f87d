#!/usr/bin/env python3
"""The inspector page in a real browser against a real service run: the
stand-in service as a process, the host (the library in a stand-in app)
reporting to it, and headless Chromium showing the page. Checks that the page
shows events by name, a refusal with its reason, a batch expanded into its
members, a hostile event name as plain text, the sessions view, a filter,
and a request that arrives after the page loaded, without a reload.

Exit status: 0 passed, 1 failed, 77 skipped (no chromium outside CI)."""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import traceback
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser, find_chromium  # noqa: E402

KEY, SECRET = "browser-key", "browser-secret"
HOSTILE = "<img src=x onerror=alert(1)>"


def start_service(binary):
    process = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--account", f"{KEY}:{SECRET}"],
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    fields = dict(part.split("=", 1) for part in line.split()[1:] if "=" in part)
    if not line.startswith("listening ") or "inspector" not in fields:
        process.kill()
        raise RuntimeError("unexpected first line from the service: " + line)
    return process, fields


def run_host(binary, api, alt, data_dir, scenario):
    result = subprocess.run([binary, "--api-base", api, "--alt-api-base", alt, "--key", KEY, "--secret", SECRET,
                             "--data-dir", data_dir, "--time-scale", "20", "--no-summary", "-"],
                            input=scenario, text=True, capture_output=True, timeout=120)
    if result.returncode != 0:
        raise RuntimeError(f"host failed ({result.returncode}): {result.stderr[-2000:]}")


def post_forged_event(api):
    """A well-formed event request signed with the wrong secret."""
    query = urllib.parse.urlencode({"a": KEY, "nuvari_install_id": "forger", "n": "forged", "rt": "json"})
    query += "&h=" + hashlib.sha1(("not-the-secret?" + query).encode()).hexdigest()
    request = urllib.request.Request(api + "event?" + query, data=b"{}", method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        urllib.request.urlopen(request, timeout=10)
        raise AssertionError("the forged request was accepted")
    except urllib.error.HTTPError as e:
        assert e.code == 403, e.code


def texts(selector):
    return f"[...document.querySelectorAll({json.dumps(selector)})].map(n => n.textContent)"


def check(name, condition):
    if not condition:
        raise AssertionError(name)
    print("ok -", name)


def run(args, chromium):
    service, urls = start_service(args.service)
    data_dir = tempfile.mkdtemp(prefix="nuvari-browser-app-")
    browser = None
    try:
        api, alt, inspector = urls["main"], urls["alternate"], urls["inspector"]
        run_host(args.host, api, alt, data_dir,
                 f'start\nevent level_done level=3\nevent "{HOSTILE}"\nwait-delivered\n'
                 "batching on\nevent m_one\nevent m_two\nevent m_three\nflush\nwait-delivered\n")
        post_forged_event(api)

        browser = Browser(chromium)
        browser.navigate(inspector)
        browser.evaluate("window.__sameLoad = true")

        rows = texts("#spacer .row .c-what")
        browser.wait_for(f"{rows}.includes('level_done')", what="the level_done row")
        check("an event is shown by its name", True)

        browser.wait_for(f"{rows}.includes('bad query signature h')", what="the refused row")
        verdicts = browser.evaluate(texts("#spacer .row .c-verdict"))
        check("a refusal is shown with its reason", "rejected" in verdicts)

        check("a hostile event name is shown as text", HOSTILE in browser.evaluate(rows))
        check("no recorded value became markup",
              browser.evaluate("document.querySelectorAll('img, script:not([src])').length") == 0
              and not browser.dialogs())

        # The three events go as one batch; on a slow machine the first may
        # meet a batch deadline that passed already and go alone, and the
        # other two as the batch.
        size = browser.wait_for(f"(() => {{ const b = {rows}.find(t => t.startsWith('batch of 3') || t.startsWith('batch of 2'));"
                                " return b && parseInt(b.slice('batch of '.length), 10); })()", what="the batch row")
        browser.evaluate("[...document.querySelectorAll('#spacer .row')]"
                         f".find(n => n.querySelector('.c-what').textContent.startsWith('batch of {size}')).click()")
        members = browser.wait_for(f"(() => {{ const m = {texts('#detail table.batch .member-name')};"
                                   f" return m.length === {size} && m; }})()", what="the batch members")
        check("a batch is expanded into its members", members == ["m_one", "m_two", "m_three"][3 - size:])
        detail = browser.evaluate("document.getElementById('detail').textContent")
        check("the detail shows the decoded query and the answer sent",
              "Query parameters" in detail and "Answer sent" in detail and '"status": "ok"' in detail)
        if args.screenshot:
            browser.screenshot(args.screenshot)

        # A request that arrives after the page loaded shows without a reload.
        run_host(args.host, api, alt, data_dir, "start\nevent arrived_later\nwait-delivered\n")
        browser.wait_for(f"{rows}.includes('arrived_later')", what="the request that arrived later")
        check("a later request appears without a reload", browser.evaluate("window.__sameLoad === true"))

        browser.evaluate("""(() => { const f = document.querySelector('#filters input[name=name]');
                                     f.value = 'm_two'; f.dispatchEvent(new Event('change', {bubbles: true})); })()""")
        shown = browser.wait_for("(() => { const t = document.getElementById('shown').textContent;"
                                 " return t.startsWith('1 shown') && t; })()", what="the filtered count")
        check("the event-name filter narrows the list", shown.startswith("1 shown"))

        browser.evaluate("document.getElementById('tab-sessions').click()")
        browser.wait_for("document.querySelectorAll('#installs tr.clickable').length === 1", what="the install")
        browser.evaluate("document.querySelector('#installs tr.clickable').click()")
        # Sessions are listed newest first, each with its events in index order.
        sessions = browser.wait_for(
            "(() => { const s = [...document.querySelectorAll('#install-detail .session')].map(b =>"
            " [...b.querySelectorAll('.arrival-name')].map(n => n.textContent).filter(t => t));"
            " return s.flat().includes('arrived_later') && s; })()", what="the install's sessions")
        names = [n for session in reversed(sessions) for n in session]
        check("the sessions view lists the install's events in order",
              names == ["level_done", HOSTILE, "m_one", "m_two", "m_three", "arrived_later"])
        check("still no dialog opened", not browser.dialogs())
        return 0
    finally:
        if browser:
            browser.close()
        service.terminate()
        service.wait(timeout=20)
        subprocess.run(["rm", "-rf", data_dir])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--screenshot", help="also save a screenshot of the page here")
    args = parser.parse_args()
    chromium = find_chromium()
    if not chromium:
        print("chromium not found (PATH or NUVARI_CHROMIUM); `bash scripts/dev.sh test` installs it")
        return 1 if os.environ.get("CI") else 77
    try:
        status = run(args, chromium)
    except Exception:
        traceback.print_exc()
        print("0 passed, 1 failed")
        return 1
    print("1 passed, 0 failed")
    return status


if __name__ == "__main__":
    sys.exit(main())
