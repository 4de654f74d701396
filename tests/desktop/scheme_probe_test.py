"""The scheme probe under Xvfb: the fixture page served through the vantrel scheme under the
production policy runs its own scripts (both chunks), reaches the loopback API with the scheme's
origin, reads back its files with the served types, and runs no script outside the policy.

    scheme_probe_test.py <scheme_probe program> <artifact folder>"""

import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

EXPECTED_TYPES = {
    "/index.html": "200 text/html; charset=utf-8",
    "/main.js": "200 text/javascript",
    "/style.css": "200 text/css",
    "/icon.svg": "200 image/svg+xml",
    "/favicon.ico": "200 image/x-icon",
    "/fonts/probe.woff2": "200 font/woff2",
    "/assets/a%20b%20%C3%A9.txt": "200 text/plain; charset=utf-8",
    "/data.bin": "200 application/octet-stream",
    "/empty": "200 text/plain; charset=utf-8",
}
BODY_COLOUR = "#2a7f3f"  # the fixture's style sheet paints the body in it


def body_share(shot):
    """The share of the screenshot's pixels in the body colour."""
    return float(subprocess.run(
        ["convert", shot, "-fill", "black", "+opaque", BODY_COLOUR, "-fill", "white", "-opaque", BODY_COLOUR,
         "-format", "%[fx:mean]", "info:"], capture_output=True, text=True, check=True).stdout)


def facts(records):
    """The reports of the page as (name, value) pairs, in order."""
    out = []
    for r in records:
        parsed = urllib.parse.urlsplit(r["path"])
        if parsed.path.startswith("/fixture/"):
            out.append((parsed.path[len("/fixture/"):], urllib.parse.unquote(parsed.query)))
    return out


def main():
    probe, artifacts = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(artifacts, exist_ok=True)
    failures = []

    def check(condition, what):
        print(("ok   " if condition else "FAIL ") + what)
        if not condition:
            failures.append(what)

    with harness.Display() as display, harness.Home(display) as home, harness.Stub() as stub:
        address = f"vantrel://localhost/index.html#port={stub.port}"
        log_path = os.path.join(artifacts, "scheme_probe.log")
        with open(log_path, "wb") as log:
            process = home.start([probe, address, "90"], stdout=log, stderr=subprocess.STDOUT)
            try:
                done = stub.wait_for(lambda rs: any(n in ("done", "error") for n, _ in facts(rs)), 60)
                shot = os.path.join(artifacts, "scheme_probe.png")
                # The page has run to its end; the window shows it at a later frame, which a loaded
                # machine may put off.
                shares = []

                def painted():
                    display.screenshot(shot)
                    shares.append(body_share(shot))
                    return shares[-1] > 0.05

                harness.wait(painted, 30, step=0.5)
            finally:
                harness.stop(process)
        with stub.changed:
            records = list(stub.records)
        reported = facts(records)
        print("reports:", reported)
        check(done, "the page reported to its end")
        check(("error", ) not in [(n,) for n, _ in reported], "the page reported no error")
        check(len(records) > 0 and all(r["origin"] == "vantrel://localhost" for r in records),
              "every request carries Origin: vantrel://localhost")
        check(len(records) > 0 and all(r["host"] == f"127.0.0.1:{stub.port}" for r in records),
              "every request carries Host: 127.0.0.1:<port>")
        values = dict((n, v) for n, v in reported if n != "type")
        check(values.get("ran") == "module", "the module script ran")
        check(values.get("chunk") == "second chunk", "the imported chunk ran")
        check(values.get("marker") == "absent", "no data-desktop marker without a bridge")
        check(values.get("inserted") == "blocked", "an inserted inline script did not run")
        check(values.get("eval") == "blocked", "eval did not run")
        types = dict(v.split(" ", 1) for n, v in reported if n == "type")
        for path, expected in EXPECTED_TYPES.items():
            check(types.get(path) == expected, f"{path} reads back as {expected} (got {types.get(path)})")
        with open(log_path, errors="replace") as f:
            refused = [line for line in f if "Refused to execute" in line]
        # The page's hash-listed inline script runs; only the script the module inserted is refused.
        check(len(refused) == 1, f"exactly one script refused by the policy (got {len(refused)})")
        check(shares[-1] > 0.05, f"the style sheet painted the window (share of the body colour {shares[-1]})")
        if failures:
            print("probe output in", log_path)
            with open(log_path, errors="replace") as f:
                print(f.read()[-4000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
