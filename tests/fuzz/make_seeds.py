#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, one file per input.

The URL, URL-pattern and menu-path seeds are taken from the conformance data
in tests/data/wpt (see its SOURCES.md); the request seeds are the shapes the
page API writes, from portal, local and foreign pages.

usage: make_seeds.py <wpt dir> <out dir> <production origin> <staging origin>
"""
import hashlib
import json
import os
import sys


def write(out_dir, name, items):
    folder = os.path.join(out_dir, name)
    os.makedirs(folder, exist_ok=True)
    seen = set()
    for item in items:
        data = item.encode("utf-8", "surrogatepass") if isinstance(item, str) else item
        digest = hashlib.sha1(data).hexdigest()
        if digest in seen:
            continue
        seen.add(digest)
        with open(os.path.join(folder, digest), "wb") as f:
            f.write(data)


def main():
    wpt, out, production, staging = sys.argv[1:5]
    with open(os.path.join(wpt, "urltestdata.json"), encoding="utf-8") as f:
        urls = [c for c in json.load(f) if isinstance(c, dict)]
    with open(os.path.join(wpt, "toascii.json"), encoding="utf-8") as f:
        hosts = [c["input"] for c in json.load(f) if isinstance(c, dict)]
    with open(os.path.join(wpt, "urlpatterntestdata.json"), encoding="utf-8") as f:
        patterns = [c for c in json.load(f) if isinstance(c, dict)]

    # URL: "<input>\0<base>\0<setter><value>".
    url_seeds = []
    for c in urls:
        base = c.get("base")
        url_seeds.append(c["input"] + ("\0" + base if base else ""))
    url_seeds += ["https://" + h + "/" for h in hosts]
    setters = [("0", "https://example.com/"), ("1", "wss"), ("2", "us:er"), ("3", "p@ss"),
               ("4", "example.net:8080"), ("5", "[::1]"), ("6", "65535"), ("7", "/a/../b c"),
               ("8", "?q=1 2"), ("9", "#frag ment")]
    for c in urls[:200]:
        if c.get("failure") or c.get("base"):
            continue
        for code, value in setters:
            url_seeds.append(c["input"] + "\0\0" + code + value)
    write(out, "url", url_seeds)

    # URL pattern: "<pattern>\0<url>\0<base>", "~" first for ignoring case.
    pattern_seeds = []
    for c in patterns:
        args = c.get("pattern", [])
        if not args or not isinstance(args[0], str):
            continue
        base = args[1] if len(args) > 1 and isinstance(args[1], str) else ""
        options = [a for a in args[1:] if isinstance(a, dict)]
        prefix = "~" if options and options[0].get("ignoreCase") else ""
        inputs = [i for i in c.get("inputs", []) if isinstance(i, str)] or [""]
        pattern_seeds.append(prefix + args[0] + "\0" + inputs[0] + ("\0" + base if base else ""))
    write(out, "url_pattern", pattern_seeds)

    # Requests: "<request>\0<origin>\0<page url>\0<window label>".
    requests = [
        {"id": 1, "op": "app.version"},
        {"id": 2, "op": "event.emit", "args": {"event": "cart/updated", "payload": {"items": 3}}},
        {"id": 3, "op": "event.listen", "args": {"event": "apns-token"}},
        {"id": 4, "op": "event.emit_to", "args": {"target": "main", "event": "x", "payload": [1, "é", None, 2.5]}},
        {"id": 5, "op": "register_for_remote_notifications"},
        {"id": 6, "op": "path.join", "args": {"paths": ["a", "../b"]}},
        {"id": 7.5, "op": "window.title", "args": {"label": "main"}},
    ]
    pages = [
        (production, production + "/cards?x=1#top"),
        (staging, staging + "/settings/profile"),
        ("http://portal.quilby.app", "http://portal.quilby.app/"),
        ("null", "about:srcdoc"),
        ("quilby://localhost", "quilby://localhost/index.html"),
        ("https://evil.example", "https://evil.example/" + production),
    ]
    wire_seeds = []
    for r in requests:
        text = json.dumps(r, ensure_ascii=False, separators=(",", ":"))
        for origin, page in pages:
            wire_seeds.append(text + "\0" + origin + "\0" + page)
        wire_seeds.append(text + "\0" + staging + "\0" + staging + "/\0other")
    wire_seeds += ['{"id":1,"op":"x","args":[[[[[[[[[[[]]]]]]]]]]]}', '{"id":1e400,"op":"x"}',
                   '{"id":1,"op":"a\\u0000b"}', '{"id":-0,"op":"\\ud83d\\ude00"}', "[]", "{"]
    # Messages as the relay posts them.
    wire_seeds += ['request\nhttp://127.0.0.1:1420\nhttp://127.0.0.1:1420/a\n{"id":1,"op":"app.version","args":null}',
                   'probe\nnull\nabout:blank\n{"id":2,"op":"x","args":null}']
    write(out, "wire", wire_seeds)

    # Menu paths: the paths and the inputs of the URL data, and texts that
    # need escaping.
    path_seeds = [c["pathname"] for c in urls if "pathname" in c]
    path_seeds += [c["input"] for c in urls]
    path_seeds += [b"/a\x00" + b"1", b"\xff\xfe/\xed\xa0\x80", "/\u2028\u2029\u200b\u0301\"\\'",
                   "/caf\u00e9?q=\t\r\n", "\U0001F600/\ue000"]
    write(out, "menu_path", path_seeds)


if __name__ == "__main__":
    main()
