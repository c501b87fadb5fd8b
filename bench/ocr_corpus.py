#!/usr/bin/python3
"""The OCR bench's corpus, made afresh on every run: text pages of invoices,
letters and tables, each scanned under every condition (tests/scan_pages.py:
drawn with mutool, turned, sheared, speckled and JPEG-compressed with Pillow,
wrapped as image-only PDFs with img2pdf), and the known text of each page.

Usage: ocr_corpus.py OUT_DIR [PAGES_PER_KIND]
Writes OUT_DIR/truth/NAME.txt, OUT_DIR/CONDITION/NAME.pdf and
OUT_DIR/conditions.txt (one condition a line).
"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import scan_pages  # noqa: E402

CONDITIONS = {
    "300dpi_clean": dict(dpi=300, jpeg_quality=90),
    "300dpi_scanned": dict(dpi=300, angle=1.2, skew=0.4, noise=0.0004, jpeg_quality=60),
    "200dpi_clean": dict(dpi=200, jpeg_quality=90),
    "200dpi_noisy": dict(dpi=200, angle=-1.0, skew=0.5, noise=0.0008, blur=0.3, jpeg_quality=50),
}

FIRST = ["Anna", "Boris", "Clara", "David", "Elena", "Farid", "Greta", "Hugo", "Ines", "Jonas"]
LAST = ["Larsen", "Moreau", "Novak", "Okafor", "Petrov", "Quinn", "Rossi", "Schmidt", "Tanaka"]
COMPANIES = ["Northwind Offices", "Blue Harbor Trading", "Castle & Sons", "Orchard Lane Bakery",
             "Delta Freight Services", "Summit Legal Partners", "Riverside Clinic"]
ITEMS = ["Standing desk", "Monitor arm", "Printer paper, 20 boxes", "Desk lamp", "USB-C cable",
         "Office chair", "Whiteboard markers", "Filing cabinet", "Laptop stand", "Paper shredder"]
WORDS = ("the of and to in is that for it as with was on be by this are from at an which not "
         "have has had but or all were their we one your can more if will would about there "
         "delivery payment contract agreement invoice account service period notice terms "
         "schedule parties signed received balance order goods amount due date month year "
         "review quality report office team project meeting request confirm attached").split()


def money(rng):
    return "{:,.2f}".format(rng.randrange(500, 500000) / 100)


def invoice(rng, k):
    number = "INV-%05d" % rng.randrange(10000, 99999)
    lines = [(72, 80, 22, "INVOICE"),
             (72, 130, 12, "Invoice No: " + number),
             (72, 150, 12, "Invoice Date: %02d/%02d/2024" % (rng.randrange(1, 29), rng.randrange(1, 13))),
             (72, 170, 12, "Customer: " + rng.choice(COMPANIES)),
             (72, 230, 12, "Description"), (330, 230, 12, "Qty"), (430, 230, 12, "Amount")]
    y = 252
    for _ in range(rng.randrange(3, 8)):
        lines += [(72, y, 12, rng.choice(ITEMS)), (330, y, 12, str(rng.randrange(1, 20))),
                  (430, y, 12, money(rng))]
        y += 22
    lines += [(72, y + 20, 12, "Total Due: " + money(rng)),
              (72, y + 50, 12, "Payment within %d days to account %04d %04d." % (
                  rng.choice([7, 14, 30]), rng.randrange(1000, 9999), rng.randrange(1000, 9999))),
              (72, y + 90, 12, "Thank you for your order.")]
    return lines


def sentence(rng, n):
    words = [rng.choice(WORDS) for _ in range(n)]
    return " ".join(words).capitalize() + "."


def letter(rng, k):
    who = "%s %s" % (rng.choice(FIRST), rng.choice(LAST))
    lines = [(72, 80, 12, rng.choice(COMPANIES)),
             (72, 96, 12, "%d Market Street, Springfield" % rng.randrange(1, 300)),
             (72, 140, 12, "Dear %s," % who)]
    y = 170
    for _ in range(rng.randrange(14, 22)):
        text = ""
        while len(text) < 70:
            text = (text + " " + sentence(rng, rng.randrange(4, 9))).strip()
        lines.append((72, y, 11, text[:84].rstrip()))
        y += 16
    lines += [(72, y + 20, 12, "Yours sincerely,"), (72, y + 60, 12, "%s %s" % (
        rng.choice(FIRST), rng.choice(LAST)))]
    return lines


def table(rng, k):
    lines = [(72, 80, 16, "Quarterly report %d" % (2020 + k % 5)),
             (72, 130, 11, "Region"), (200, 130, 11, "Q1"), (290, 130, 11, "Q2"),
             (380, 130, 11, "Q3"), (470, 130, 11, "Q4")]
    y = 150
    for _ in range(rng.randrange(12, 24)):
        lines.append((72, y, 11, rng.choice(["North", "South", "East", "West", "Central",
                                             "Coastal", "Highlands", "Metro"])))
        for x in (200, 290, 380, 470):
            lines.append((x, y, 11, "{:,}".format(rng.randrange(100, 99999))))
        y += 18
    return lines


def truth_text(lines):
    """The page's words in reading order: rows from the top, each from the left."""
    rows = {}
    for x, y, size, text in lines:
        rows.setdefault(y, []).append((x, text))
    return "\n".join(" ".join(t for _, t in sorted(rows[y])) for y in sorted(rows))


def main():
    out = sys.argv[1]
    per_kind = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    rng = random.Random(2024)
    os.makedirs(os.path.join(out, "truth"), exist_ok=True)
    pages = []
    for kind, make in (("invoice", invoice), ("letter", letter), ("table", table)):
        for k in range(per_kind):
            pages.append(("%s_%02d" % (kind, k + 1), make(rng, k)))
    for name, lines in pages:
        with open(os.path.join(out, "truth", name + ".txt"), "w") as f:
            f.write(truth_text(lines))
    for cond, how in CONDITIONS.items():
        os.makedirs(os.path.join(out, cond), exist_ok=True)
        for i, (name, lines) in enumerate(pages):
            pdf = scan_pages.scanned_pdf(scan_pages.text_pdf([lines]), seed=i, **how)
            with open(os.path.join(out, cond, name + ".pdf"), "wb") as f:
                f.write(pdf)
    with open(os.path.join(out, "conditions.txt"), "w") as f:
        f.write("\n".join(CONDITIONS) + "\n")


if __name__ == "__main__":
    main()
