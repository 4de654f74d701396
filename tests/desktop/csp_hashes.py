"""Prints, as JSON, the content-policy hashes of a page output folder, computed apart from the
asset generator: {"scripts": [one per .js/.mjs file, by key], "pages": {key: [one per inline
script]}}. Each hash is "'sha256-" + Base64 of the SHA-256 digest + "'".

    csp_hashes.py <folder>"""

import base64
import hashlib
import html.parser
import json
import os
import sys


def csp_hash(data):
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"


class InlineScripts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.scripts = []
        self.current = None

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self.current = None if any(name == "src" for name, _ in attrs) else ""

    def handle_data(self, data):
        if self.current is not None:
            self.current += data

    def handle_endtag(self, tag):
        if tag == "script":
            if self.current is not None:
                self.scripts.append(self.current)
            self.current = None


def main():
    root = sys.argv[1]
    keys = []
    for folder, _, files in os.walk(root):
        for name in files:
            keys.append("/" + os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    keys.sort(key=lambda k: k.encode())
    scripts, pages = [], {}
    for key in keys:
        with open(os.path.join(root, key[1:]), "rb") as f:
            data = f.read()
        if key.endswith((".js", ".mjs")):
            scripts.append(csp_hash(data))
        if key.endswith(".html"):
            parser = InlineScripts()
            parser.feed(data.decode("utf-8"))
            pages[key] = [csp_hash(s.encode("utf-8")) for s in parser.scripts]
    print(json.dumps({"scripts": scripts, "pages": pages}))


if __name__ == "__main__":
    main()
