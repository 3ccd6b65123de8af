#!/usr/bin/env python3
"""Writes an update package (.tar.gz) for the updater's tests: make_package.py OUT KIND TEXT.
Kinds: good (quor-app/bin/quor executable holding TEXT, the marker, a data file), no-marker,
link (a symbolic link entry), escape (an entry named ../outside), two-tops, not-exec,
many (400 more files)."""
import io
import sys
import tarfile


def add(tar, name, data=b"", mode=0o644, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    else:
        tar.addfile(info)


def main():
    out, kind, text = sys.argv[1], sys.argv[2], sys.argv[3].encode()
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        add(tar, "quor-app", kind=tarfile.DIRTYPE, mode=0o755)
        add(tar, "quor-app/bin/quor", b"#!/bin/sh\necho " + text + b"\n",
            0o644 if kind == "not-exec" else 0o755)
        if kind != "no-marker":
            add(tar, "quor-app/share/quor/self-update", b"")
        add(tar, "quor-app/share/quor/data.txt", text)
        if kind == "link":
            add(tar, "quor-app/share/quor/link", kind=tarfile.SYMTYPE, link="/etc/passwd")
        if kind == "escape":
            add(tar, "quor-app/../outside", b"x")
        if kind == "many":
            for i in range(400):
                add(tar, "quor-app/share/quor/many/%04d.txt" % i, text * 512)
        if kind == "two-tops":
            add(tar, "other/file", b"x")


if __name__ == "__main__":
    main()
