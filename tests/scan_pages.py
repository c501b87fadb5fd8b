"""Scanned copies of PDF pages, for the tests and the OCR bench.

A text PDF is written from lines of Helvetica text; its pages are drawn to
grey images with mutool (mupdf-tools), given what a scanner adds (a slight
turn, skew, noise, JPEG artefacts) with Pillow (python3-pil), and wrapped
as an image-only PDF with img2pdf. Nothing here reads the text back.
"""

import io
import os
import random
import subprocess
import tempfile

from PIL import Image, ImageFilter

import img2pdf

PAGE_WIDTH, PAGE_HEIGHT = 612, 792  # US Letter, in points


def _pdf_string(text):
    out = []
    for ch in text:
        if ch in "\\()":
            out.append("\\" + ch)
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            out.append("?")
    return "(" + "".join(out) + ")"


def text_pdf(pages):
    """A PDF of Helvetica text: `pages` is a list of pages, each a list of
    (x, y, size, text) with y from the top of the page, in points."""
    objects = []
    page_ids = []
    font_id = 3 + 2 * len(pages)
    for i, lines in enumerate(pages):
        ops = []
        for x, y, size, text in lines:
            ops.append("BT /F1 %g Tf %g %g Td %s Tj ET" % (size, x, PAGE_HEIGHT - y, _pdf_string(text)))
        stream = "\n".join(ops).encode("latin-1")
        page_id = 3 + 2 * i
        page_ids.append(page_id)
        objects.append((page_id, (
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /Font << /F1 %d 0 R >> >> "
            "/Contents %d 0 R >>" % (PAGE_WIDTH, PAGE_HEIGHT, font_id, page_id + 1)).encode()))
        objects.append((page_id + 1, b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"))
    objects.append((1, b"<< /Type /Catalog /Pages 2 0 R >>"))
    kids = " ".join("%d 0 R" % p for p in page_ids)
    objects.append((2, ("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(pages))).encode()))
    objects.append((font_id, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"))
    objects.sort()
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for num, body in objects:
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    xref = len(out)
    count = len(objects) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % count
    for num in range(1, count):
        out += b"%010d 00000 n \n" % offsets[num]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, xref)
    return bytes(out)


def draw_pages(pdf_bytes, dpi):
    """The pages of a PDF as grey Pillow images at `dpi`."""
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "in.pdf")
        with open(src, "wb") as f:
            f.write(pdf_bytes)
        subprocess.run(["mutool", "draw", "-q", "-r", str(dpi), "-c", "gray",
                        "-o", os.path.join(work, "page%d.png"), src],
                       check=True, stderr=subprocess.DEVNULL)
        images = []
        n = 1
        while os.path.exists(os.path.join(work, "page%d.png" % n)):
            with Image.open(os.path.join(work, "page%d.png" % n)) as im:
                images.append(im.convert("L"))
            n += 1
        return images


def scanner_effects(image, angle=0.0, skew=0.0, noise=0.0, blur=0.0, seed=1):
    """What a scanner does to a page: turned by `angle` degrees (counter-
    clockwise), sheared by `skew` degrees, speckled with `noise` (the share
    of pixels flipped at random), softened by `blur` pixels."""
    rng = random.Random(seed)
    if skew:
        import math
        shear = math.tan(math.radians(skew))
        w, h = image.size
        image = image.transform((w, h), Image.AFFINE, (1, shear, -shear * h / 2, 0, 1, 0),
                                resample=Image.BILINEAR, fillcolor=255)
    if angle:
        image = image.rotate(angle, resample=Image.BILINEAR, expand=False, fillcolor=255)
    if blur:
        image = image.filter(ImageFilter.GaussianBlur(blur))
    if noise:
        px = image.load()
        w, h = image.size
        for _ in range(int(w * h * noise)):
            x, y = rng.randrange(w), rng.randrange(h)
            px[x, y] = 255 - px[x, y] if rng.random() < 0.5 else rng.randrange(256)
    return image


def image_pdf(images, dpi, jpeg_quality=75):
    """An image-only PDF: each image a JPEG page at `dpi`."""
    blobs = []
    for im in images:
        buf = io.BytesIO()
        im.save(buf, format="JPEG", quality=jpeg_quality, dpi=(dpi, dpi))
        blobs.append(buf.getvalue())
    return img2pdf.convert(blobs)


def scanned_pdf(pdf_bytes, dpi=200, angle=0.0, skew=0.0, noise=0.0, blur=0.0, jpeg_quality=75,
                seed=1, turn=0):
    """The scanned copy of every page of `pdf_bytes`; `turn` puts each page
    on its side (90, 270) or head (180), clockwise."""
    pages = []
    for k, im in enumerate(draw_pages(pdf_bytes, dpi)):
        im = scanner_effects(im, angle, skew, noise, blur, seed + k)
        if turn:
            im = im.rotate(-turn, expand=True)
        pages.append(im)
    return image_pdf(pages, dpi, jpeg_quality)
