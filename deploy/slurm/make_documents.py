#!/usr/bin/env python3
"""Makes a batch of invoices for trying norvex-batch on a cluster.

    make_documents.py --count N --out DIR [--pages P] [--seed S]

Writes DIR/inputs/ (N documents: PDFs in a few folders, a share of them
packed in ZIP archives, a damaged file and a broken archive among them) and
DIR/rules.json (checks and fields that every part of the batch run uses).
The same arguments always give the same bytes.
"""

import argparse
import io
import os
import random
import zipfile

RULES = """{
  "validations": {
    "signed": true,
    "dated": true,
    "must_contain": {"text": "Invoice", "case_sensitive": true},
    "must_not_contain": {"text": "DRAFT"},
    "page_count": {"operator": ">=", "value": 1}
  },
  "fields": [
    {"name": "invoice_no", "lookFor": "Invoice No:"},
    {"name": "customer", "lookFor": "Customer:"},
    {"name": "reference", "lookFor": "Ref:", "strategy": "all"},
    {"name": "subtotal", "lookFor": "Subtotal:"},
    {"name": "tax", "lookFor": "Tax:"},
    {"name": "total", "lookFor": "Total due:"}
  ],
  "calculations": [
    {"name": "check_total", "formula": "subtotal + tax"}
  ]
}
"""


def pdf_text(s):
    return s.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def page_content(rng, doc, page, pages):
    out = []
    y = 740

    def line(text, size=10):
        nonlocal y
        out.append("BT /F1 %d Tf 72 %d Td (%s) Tj ET" % (size, y, pdf_text(text)))
        y -= size + 4

    line("Invoice INV-%05d" % doc, 14)
    line("Invoice No: INV-%05d" % (10000 + doc))
    line("Customer: Example Trading Company %d" % (doc % 17))
    line("Date: %02d/%02d/2024" % (1 + doc % 28, 1 + doc % 12))
    line("Ref: PO-%d-%d" % (doc, page))
    if doc % 7 == 0:
        line("Ref: PO-%d-%d-B" % (doc, page))
    line("Page %d of %d: the items delivered under this order are listed below." % (page + 1, pages))
    top, row_h, col_w, cols, rows = y - 10, 18, 110, 4, 8
    for r in range(rows + 1):
        out.append("72 %d m %d %d l S" % (top - r * row_h, 72 + cols * col_w, top - r * row_h))
    for c in range(cols + 1):
        out.append("%d %d m %d %d l S" % (72 + c * col_w, top, 72 + c * col_w, top - rows * row_h))
    header = ["Item", "Quantity", "Unit price", "Amount"]
    for r in range(rows):
        for c in range(cols):
            if r == 0:
                cell = header[c]
            elif c == 0:
                cell = "Part %d" % (page * 10 + r + rng.randrange(100))
            elif c == 1:
                cell = str(r + 1)
            elif c == 2:
                cell = "%d.00" % (10 + r)
            else:
                cell = "%d.00" % ((r + 1) * (10 + r))
            out.append("BT /F1 9 Tf %d %d Td (%s) Tj ET" % (76 + c * col_w, top - r * row_h - 13, pdf_text(cell)))
    y = top - rows * row_h - 24
    for k in range(6):
        line("Delivery note %d: goods received in good order, checked against the order by the warehouse." % k)
    if page == pages - 1:
        sub = 100 + doc % 900
        line("Subtotal: %d.00" % sub)
        line("Tax: %d.00" % (sub // 5))
        line("Total due: %d.00" % (sub + sub // 5))
        if doc % 3 != 0:
            line("Signed by: A. Smith, Accounts")
    return "\n".join(out)


def pdf_file(pages_content):
    objects = ["<< /Type /Catalog /Pages 2 0 R >>"]
    n = len(pages_content)
    kids = " ".join("%d 0 R" % (4 + 2 * i) for i in range(n))
    objects.append("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, n))
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    for i, content in enumerate(pages_content):
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                       "/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (5 + 2 * i))
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = []
    for i, obj in enumerate(objects):
        offsets.append(out.tell())
        out.write(("%d 0 obj\n%s\nendobj\n" % (i + 1, obj)).encode("latin-1"))
    xref = out.tell()
    out.write(("xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)).encode())
    for off in offsets:
        out.write(("%010d 00000 n \n" % off).encode())
    out.write(("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)).encode())
    return out.getvalue()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=2400)
    ap.add_argument("--out", required=True)
    ap.add_argument("--pages", type=int, default=3)
    ap.add_argument("--seed", type=int, default=28)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    inputs = os.path.join(args.out, "inputs")
    os.makedirs(inputs, exist_ok=True)
    with open(os.path.join(args.out, "rules.json"), "w") as f:
        f.write(RULES)
    archives = {}
    for doc in range(args.count):
        pages = 1 + (doc * 7919) % args.pages if args.pages > 1 else 1
        data = pdf_file([page_content(rng, doc, p, pages) for p in range(pages)])
        region = ["north", "south", "east", "west"][doc % 4]
        month = "2024-%02d" % (1 + doc % 12)
        name = "inv_%05d.pdf" % doc
        if doc % 20 == 19:
            # One in twenty comes in the month's archive of its region.
            archives.setdefault((region, month), []).append((month + "/" + name, data))
            continue
        folder = os.path.join(inputs, region, month)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    for (region, month), members in sorted(archives.items()):
        path = os.path.join(inputs, region, "archive_%s.zip" % month)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for member, data in members:
                info = zipfile.ZipInfo(member, date_time=(2024, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, data)
    # What a real intake holds too: a PDF cut short and an archive that is none.
    with open(os.path.join(inputs, "north", "truncated.pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog")
    with open(os.path.join(inputs, "south", "broken.zip"), "wb") as f:
        f.write(b"PK\x03\x04 not really an archive")


if __name__ == "__main__":
    main()
