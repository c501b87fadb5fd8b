"""POST /api/preview-pdf-text: the extracted text of an upload, cut to 10000
characters, or why there is none."""
import sys
from pathlib import Path

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "pdf"
sys.path.insert(0, str(FIXTURES))
import make_exact_pdfs as pdfs  # noqa: E402  (the fixtures' own PDF writer)

NO_PREVIEW = {"success": False, "text": "",
              "message": "PDF appears to be scanned or image-based. Preview not available."}


def preview(service, data, filename="upload.pdf"):
    return service.post_multipart("/api/preview-pdf-text", files=[("file", filename, data)])


def test_answers_the_text_with_its_length_and_the_file_name(service):
    r = preview(service, (FIXTURES / "invoice_table.pdf").read_bytes(), "invoice.pdf")
    assert r.status == 200
    body = r.json()
    assert list(body) == ["success", "text", "length", "filename"]
    assert body == {"success": True,
                    "text": "Invoice 42\nItem  Qty\nPen  3\n[TABLE_1]\nItem\tQty\nPen\t3",
                    "length": 52, "filename": "invoice.pdf"}
    assert "Preview extracted 52 chars from invoice.pdf" in service.log_text()


def test_cuts_a_long_text_at_10000_characters_not_bytes(service):
    # 30 pages of 40 lines; every line holds an "é", two bytes in UTF-8.
    lines = [f"Line {n:05d} of the long document, café au lait." for n in range(1200)]
    pages = []
    for p in range(30):
        page = pdfs.Page()
        for k in range(40):
            page.text(40, 40 + k * 18, lines[p * 40 + k], 10)
        pages.append(page)
    full = "\n".join(lines)
    assert len(full) > 25000
    r = preview(service, pdfs.document(pages), "long.pdf")
    assert r.status == 200
    body = r.json()
    assert body["length"] == 10000
    assert body["text"] == full[:10000]
    assert "Preview extracted 10000 chars from long.pdf" in service.log_text()


def test_has_no_preview_for_scans_and_for_what_is_no_pdf(service):
    for name in ["total_9_chars.pdf", "not_a_pdf.txt", "zero_pages.pdf"]:
        r = preview(service, (FIXTURES / name).read_bytes(), name)
        assert r.status == 200, name
        body = r.json()
        assert list(body) == ["success", "text", "message"], name
        assert body == NO_PREVIEW, name


def test_refuses_an_empty_upload(service):
    r = preview(service, b"", "empty.pdf")
    assert r.status == 400
    assert r.json() == {"detail": "Empty file"}


def test_wants_the_file_field(service):
    r = service.post_multipart("/api/preview-pdf-text", fields=[("other", "x")])
    assert r.status == 422
    assert isinstance(r.json()["detail"], list)
