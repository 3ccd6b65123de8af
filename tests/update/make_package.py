#!/usr/bin/env python3
"""Writes an update package (.tar.gz) for the updater's tests: make_package.py OUT KIND TEXT [ARG].
Kinds: good (quor-app/bin/quor executable holding TEXT, the marker, a data file), no-marker,
escape (an entry named quor-app/../outside), two-tops, not-exec, many (400 more files);
links (good plus symbolic links as the built-in TeX Live has them, absolute, relative, to a
folder, dangling, with a long target, and a hard link);
refused link cases, where ARG is a folder outside the app: beneath-link (a file beneath a link to
ARG), link-then-file (a link to ARG/planted, then a file of the same name), absolute (an entry
named ARG/planted), quor-link (bin/quor a link to ARG/quor), bin-link (bin a link to ARG),
hardlink-up and hardlink-absolute (hard links to quor-app/../x and to ARG/quor),
hardlink-through-link (a hard link to a file reached through a link to ARG), twice (one file
given twice), case-clash (data.txt and Data.txt);
long-names (good plus COUNT empty files whose paths are LENGTH bytes long, ARG "COUNT,LENGTH")."""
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
    arg = sys.argv[4] if len(sys.argv) > 4 else ""
    q = "quor-app/share/quor/"
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        add(tar, "quor-app", kind=tarfile.DIRTYPE, mode=0o755)
        if kind == "bin-link":
            add(tar, "quor-app/bin", kind=tarfile.SYMTYPE, link=arg)
        elif kind == "quor-link":
            add(tar, "quor-app/bin/quor", kind=tarfile.SYMTYPE, link=arg + "/quor")
        else:
            add(tar, "quor-app/bin/quor", b"#!/bin/sh\necho " + text + b"\n",
                0o644 if kind == "not-exec" else 0o755)
        if kind != "no-marker":
            add(tar, q + "self-update", b"")
        add(tar, q + "data.txt", text)
        if kind == "links":
            tex = q + "texlive/"
            add(tar, tex + "bin/x86_64-linux/env", kind=tarfile.SYMTYPE, link="/usr/bin/env")
            add(tar, tex + "texmf-dist", kind=tarfile.SYMTYPE, link="/usr/share")
            add(tar, tex + "data", kind=tarfile.SYMTYPE, link="../data.txt")
            add(tar, tex + "dangling", kind=tarfile.SYMTYPE, link="no/such/file")
            add(tar, tex + "long", kind=tarfile.SYMTYPE, link="/usr/" + "x" * 150)
            add(tar, q + "data-again.txt", kind=tarfile.LNKTYPE, link=q + "data.txt")
        if kind == "beneath-link":
            add(tar, q + "out", kind=tarfile.SYMTYPE, link=arg)
            add(tar, q + "out/planted", b"planted")
        if kind == "link-then-file":
            add(tar, q + "over", kind=tarfile.SYMTYPE, link=arg + "/planted")
            add(tar, q + "over", b"planted")
        if kind == "absolute":
            add(tar, arg + "/planted", b"planted")
        if kind == "hardlink-up":
            add(tar, q + "hard", kind=tarfile.LNKTYPE, link="quor-app/../x")
        if kind == "hardlink-absolute":
            add(tar, q + "hard", kind=tarfile.LNKTYPE, link=arg + "/quor")
        if kind == "hardlink-through-link":
            add(tar, q + "out", kind=tarfile.SYMTYPE, link=arg)
            add(tar, q + "hard", kind=tarfile.LNKTYPE, link=q + "out/quor")
        if kind == "twice":
            add(tar, q + "data.txt", b"again")
        if kind == "case-clash":
            add(tar, q + "Data.txt", b"other")
        if kind == "escape":
            add(tar, "quor-app/../outside", b"x")
        if kind == "many":
            for i in range(400):
                add(tar, q + "many/%04d.txt" % i, text * 512)
        if kind == "two-tops":
            add(tar, "other/file", b"x")
        if kind == "long-names":
            count, length = (int(v) for v in arg.split(","))
            # Folders of 200-byte names down to the length, then the files side by side.
            folder = q + "long"
            while len(folder) + 1 + 200 + 1 + 12 < length:
                folder += "/" + "d" * 200
            stem = "f" * (length - len(folder) - 1 - 12)
            for i in range(count):
                add(tar, "%s/%s%012d" % (folder, stem, i))


if __name__ == "__main__":
    main()
