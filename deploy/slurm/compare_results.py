#!/usr/bin/env python3
"""Compares two norvex-batch result folders: what a sharded run and its
merge must share with one run over the same inputs.

    compare_results.py FOLDER_A FOLDER_B

The time stamps a run writes (in file names, in report.json and the
extraction log, in the summary's and the workbook's "Generated on" lines,
the workbook's properties, the ZIP members' dates) are set aside; everything
else must be equal: the CSV, report.json and the extraction log byte for
byte, the ZIP package and the workbook member by member, the PDF summary by
its text and page count (its compressed streams hold the date). Exits 0 when
the folders agree, 1 with the first differences when they do not.
"""

import io
import os
import re
import subprocess
import sys
import tempfile
import zipfile

STAMP = re.compile(rb"\d{8}_\d{6}")
TIMES = [
    re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z?"),
    re.compile(rb"(January|February|March|April|May|June|July|August|September|October|"
               rb"November|December) \d\d, \d{4}( at \d\d:\d\d [AP]M UTC)?"),
]


def normal(data):
    data = STAMP.sub(b"STAMP", data)
    for pattern in TIMES:
        data = pattern.sub(b"TIME", data)
    return data


def same_text(a, b):
    """Whether a and b are equal with their time stamps set aside; line by
    line, so that only the lines that differ are searched for them."""
    if a == b:
        return True
    la, lb = a.split(b"\n"), b.split(b"\n")
    return len(la) == len(lb) and all(x == y or normal(x) == normal(y) for x, y in zip(la, lb))


class Text:
    """A text compared with its time stamps set aside."""

    def __init__(self, data):
        self.data = data

    def __eq__(self, other):
        return isinstance(other, Text) and same_text(self.data, other.data)


def zip_members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {normal(i.filename.encode()).decode(): (i.compress_type, z.read(i.filename))
                for i in z.infolist()}


def pdf_text(data):
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        text = subprocess.run(["pdftotext", "-layout", f.name, "-"], check=True,
                              capture_output=True).stdout
        info = subprocess.run(["pdfinfo", f.name], check=True, capture_output=True).stdout
    pages = re.search(rb"Pages:\s+(\d+)", info).group(1)
    return b"pages " + pages + b"\n" + text


def comparable(name, data):
    """The file's content with its time stamps set aside, as (kind, value)."""
    if name.endswith((".zip", ".xlsx")):
        members = {}
        for member, (method, content) in zip_members(data).items():
            inner = comparable(member, content) if member.endswith(
                (".zip", ".xlsx", ".pdf")) else Text(content)
            members[member] = (method, inner)
        return members
    if name.endswith(".pdf"):
        return Text(pdf_text(data))
    return Text(data)


def folder(path):
    files = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            files[normal(name.encode()).decode()] = f.read()
    return files


def first_difference(a, b):
    la, lb = a.data.split(b"\n"), b.data.split(b"\n")
    for i, (x, y) in enumerate(zip(la, lb)):
        if x != y and normal(x) != normal(y):
            at = next((k for k, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
            start = max(0, at - 60)
            return "at line %d: %r against %r" % (i + 1, x[start:at + 60], y[start:at + 60])
    return "one has %d lines, the other %d" % (len(la), len(lb))


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    a, b = folder(sys.argv[1]), folder(sys.argv[2])
    problems = []
    if sorted(a) != sorted(b):
        problems.append("the folders hold other files: %s against %s" % (sorted(a), sorted(b)))
    for name in sorted(set(a) & set(b)):
        x, y = comparable(name, a[name]), comparable(name, b[name])
        if x == y:
            continue
        if isinstance(x, dict):
            if sorted(x) != sorted(y):
                problems.append("%s: other members: %s against %s" % (name, sorted(x), sorted(y)))
            for member in sorted(set(x) & set(y)):
                if x[member] != y[member]:
                    problems.append("%s, member %s differs" % (name, member))
        else:
            problems.append("%s differs %s" % (name, first_difference(x, y)))
    if problems:
        for p in problems:
            print("compare_results: " + p, file=sys.stderr)
        return 1
    print("compare_results: %d files agree: %s" % (len(a), ", ".join(sorted(a))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
