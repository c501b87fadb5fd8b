"""Rules documents with a locale through the real service: tags that name no
locale are refused where rules are stored or submitted, naming the tag."""
import json
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
ALPHA = (ROOT / "tests" / "fixtures" / "batch" / "alpha.pdf").read_bytes()
RULESETS = "/api/v1/rulesets/"

REFUSED = [
    ({"locale": "xx-YY"}, "Invalid locale of the rules: unknown locale 'xx-YY'"),
    ({"locale": "de_DE"},
     "Invalid locale of the rules: 'de_DE' is not a BCP 47 locale tag such as de-DE"),
    ({"locale": 49}, "Invalid locale of the rules: 49 is not a BCP 47 locale tag such as de-DE"),
    ({"fields": [{"name": "total", "type": "number", "locale": "en-XX"}]},
     "Invalid locale of field 'total': unknown locale 'en-XX'"),
]


def result_dirs(svc):
    root = svc.base / "results"
    return sorted(p.name for p in root.iterdir()) if root.exists() else []


@pytest.mark.parametrize("rules, detail", REFUSED)
def test_storing_rules_with_a_bad_locale_is_refused_naming_the_tag(service, rules, detail):
    r = service.post_json(RULESETS, {"name": "bad " + detail, "rules": rules})
    assert (r.status, r.json()) == (400, {"detail": detail})
    assert all(s["name"] != "bad " + detail for s in service.get(RULESETS).json())

    created = service.post_json(RULESETS, {"name": "good " + detail, "rules": {"locale": "de-DE"}})
    assert created.status == 200
    ruleset_id = created.json()["id"]
    r = service.put_json(RULESETS + str(ruleset_id), {"name": "good " + detail, "rules": rules})
    assert (r.status, r.json()) == (400, {"detail": detail})
    assert service.get(RULESETS + str(ruleset_id)).json()["rules"] == {"locale": "de-DE"}
    assert f"Refused rules: {detail}" in service.log_text()


@pytest.mark.parametrize("rules, detail", REFUSED)
def test_submitting_rules_with_a_bad_locale_is_refused_naming_the_tag(service, rules, detail):
    before = result_dirs(service)
    r = service.post_multipart("/api/v1/submit", fields=[("rules", json.dumps(rules))],
                               files=[("files", "a.pdf", ALPHA)])
    assert (r.status, r.json()) == (400, {"detail": detail})
    assert result_dirs(service) == before


def test_good_locales_are_stored_as_sent(service):
    rules = {"locale": "fr-CH", "fields": [{"name": "total", "type": "number", "locale": "en-IN"}]}
    r = service.post_json(RULESETS, {"name": "Swiss invoices", "rules": rules})
    assert r.status == 200
    assert r.json()["rules"] == rules


def test_the_locale_list_names_every_locale_the_rules_may_use(service):
    r = service.get("/api/v1/locales")
    assert r.status == 200
    locales = r.json()["locales"]
    tags = {l["tag"]: l["name"] for l in locales}
    assert tags["de-CH"] == "German (Switzerland)"
    assert tags["en-IN"] == "English (India)"
    assert len(tags) == len(locales) > 100
    names = [l["name"] for l in locales]
    assert names == sorted(names)
    for tag in ("de-DE", "fr-CH", "ja-JP", "sv-SE"):
        rules = {"locale": tag}
        created = service.post_json(RULESETS, {"name": "listed " + tag, "rules": rules})
        assert created.status == 200, tag


# ---- invoices of three locales, end to end through the batch API ----

import csv
import io
import re
import time
import zipfile

PDF = ROOT / "tests" / "fixtures" / "pdf"

GERMAN = {
    "locale": "de-DE",
    "validations": {"dated": True, "must_contain": {"text": "Rechnung"}},
    "fields": [
        {"name": "invoice_number", "lookFor": "Rechnungsnummer:"},
        {"name": "invoice_date", "lookFor": "Rechnungsdatum:", "type": "date",
         "validations": [{"type": "max", "value": "today"}]},
        {"name": "due", "lookFor": "Zahlbar bis:", "type": "date",
         "validations": [{"type": "days_after", "field": "invoice_date", "max": 30}]},
        {"name": "net", "lookFor": "Nettobetrag", "type": "number",
         "validations": [{"type": "min", "value": 1000}]},
        {"name": "vat", "lookFor": "zzgl. 19 % USt.", "type": "number"},
        {"name": "total", "lookFor": "Gesamtbetrag", "type": "number",
         "validations": [{"type": "equals", "value": 4641.6}]},
    ],
    "calculations": [{"name": "gross_check", "formula": "Net + Vat"}],
}
SWISS = {
    "locale": "fr-CH",
    "fields": [
        {"name": "invoice_number", "lookFor": "Facture n°"},
        {"name": "invoice_date", "lookFor": "Date de facture", "type": "date"},
        {"name": "due", "lookFor": "Échéance", "type": "date",
         "validations": [{"type": "days_after", "field": "invoice_date", "max": 30}]},
        {"name": "subtotal", "lookFor": "Sous-total", "type": "number"},
        {"name": "vat_amount", "lookFor": "Montant TVA", "type": "number"},
        {"name": "total", "lookFor": "Total à payer", "type": "number",
         "validations": [{"type": "equals", "value": 2940.3}]},
    ],
    "calculations": [{"name": "total_check", "formula": "Subtotal + Vat Amount"}],
}
INDIAN = {
    "locale": "en-IN",
    "validations": {"signed": True},
    "fields": [
        {"name": "invoice_no", "lookFor": "Invoice No.:"},
        {"name": "invoice_date", "lookFor": "Invoice Date:", "type": "date"},
        {"name": "due_date", "lookFor": "Due Date:", "type": "date",
         "validations": [{"type": "days_after", "field": "invoice_date", "max": 15}]},
        {"name": "taxable_value", "lookFor": "Taxable Value", "type": "number"},
        {"name": "cgst", "lookFor": "CGST @ 9%", "type": "number"},
        {"name": "sgst", "lookFor": "SGST @ 9%", "type": "number"},
        {"name": "grand_total", "lookFor": "Grand Total", "type": "number",
         "validations": [{"type": "equals", "value": 147500}]},
    ],
    "calculations": [{"name": "computed_total", "formula": "Taxable Value + Cgst + Sgst"}],
}

# Each invoice: its rules, and its fields' raw texts beside what they mean.
INVOICES = [
    ("invoice_de.pdf", GERMAN, [
        ("Invoice Number", "2024-0417", None),
        ("Invoice Date", "12. März 2024", "2024-03-12"),
        ("Due", "11.04.2024", "2024-04-11"),
        ("Net", "3.900,50 €", 3900.5),
        ("Vat", "741,10 €", 741.1),
        ("Total", "4.641,60 €", 4641.6),
        ("Gross Check", "4.641,60\u00a0€", 4641.6),
    ]),
    ("invoice_fr_ch.pdf", SWISS, [
        ("Invoice Number", "2024-0892", None),
        ("Invoice Date", "1er mars 2024", "2024-03-01"),
        ("Due", "31.03.2024", "2024-03-31"),
        ("Subtotal", "CHF 2'720.00", 2720),
        ("Vat Amount", "CHF 220.30", 220.3),
        ("Total", "CHF 2'940.30", 2940.3),
        ("Total Check", "2\u202f940.30\u00a0CHF", 2940.3),
    ]),
    ("invoice_en_in.pdf", INDIAN, [
        ("Invoice No", "INV/2024-25/0193", None),
        ("Invoice Date", "05-Apr-2024", "2024-04-05"),
        ("Due Date", "20/04/2024", "2024-04-20"),
        ("Taxable Value", "₹ 1,25,000.00", 125000),
        ("Cgst", "₹ 11,250.00", 11250),
        ("Sgst", "₹ 11,250.00", 11250),
        ("Grand Total", "Rs.1,47,500/-", 147500),
        ("Computed Total", "₹1,47,500.00", 147500),
    ]),
]


def run_batch(svc, name, rules):
    r = svc.post_multipart("/api/v1/submit", fields=[("rules", json.dumps(rules))],
                           files=[("files", name, (PDF / name).read_bytes())])
    assert r.status == 200, r.text
    task_id = r.json()["task_id"]
    deadline = time.time() + 120
    while time.time() < deadline:
        state = svc.get(f"/api/v1/tasks/{task_id}").json()
        if state["state"] in ("SUCCESS", "FAILURE"):
            assert state["state"] == "SUCCESS", state
            return task_id, state
        time.sleep(0.05)
    raise AssertionError("the batch did not finish")


def as_written(value):
    """A normalised value as the CSV writes it: 3900.5, 2720, 2024-03-12."""
    return "" if value is None else str(value)


class Workbook:
    """The Details sheet of a workbook, read from its XML: cell values and formats."""

    def __init__(self, data):
        z = zipfile.ZipFile(io.BytesIO(data))
        self.sheet = z.read("xl/worksheets/sheet2.xml").decode()
        styles = z.read("xl/styles.xml").decode()
        self.strings = [re.sub(r"<[^>]+>", "", si) for si in
                        re.findall(r"<si>(.*?)</si>", z.read("xl/sharedStrings.xml").decode(), re.S)]
        formats = dict(re.findall(r'<numFmt numFmtId="(\d+)" formatCode="([^"]*)"', styles))
        xfs = re.search(r"<cellXfs[^>]*>(.*?)</cellXfs>", styles, re.S).group(1)
        self.xf_formats = [formats.get(m, m) for m in re.findall(r'<xf numFmtId="(\d+)"', xfs)]

    def cell(self, ref):
        m = re.search(rf'<c r="{ref}"([^>]*?)(?:/>|>(.*?)</c>)', self.sheet, re.S)
        attrs, body = m.group(1), m.group(2) or ""
        v = re.search(r"<v>(.*?)</v>", body)
        kind = re.search(r't="(\w+)"', attrs)
        style = re.search(r's="(\d+)"', attrs)
        value = v.group(1) if v else None
        if kind and kind.group(1) == "s" and value is not None:
            value = self.strings[int(value)]
        return value, self.xf_formats[int(style.group(1))] if style else "0"


def column_letter(index):
    letters = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        letters = chr(65 + rest) + letters
    return letters


def excel_day(iso):
    """The spreadsheet's day number of an ISO date (day 1 is 1900-01-01, leap bug kept)."""
    import datetime
    return str((datetime.date.fromisoformat(iso) - datetime.date(1899, 12, 30)).days)


@pytest.mark.parametrize("name, rules, expected", INVOICES, ids=[i[0] for i in INVOICES])
def test_an_invoice_of_each_locale_has_its_normalised_values_in_every_result_file(
        service, name, rules, expected):
    task_id, state = run_batch(service, name, rules)
    report = state["info"]["files"][0]["report"]
    for entry in report["extraction_log"]:
        assert entry.get("validation", {"valid": True})["valid"], entry

    # The CSV: each field's raw text, and its normalised value in the column beside it.
    text = service.get(f"/api/v1/tasks/{task_id}/result.csv").body.decode("utf-8-sig")
    rows = list(csv.reader(io.StringIO(text)))
    header, row = rows[0], rows[1]
    for column, raw, normalised in expected:
        at = header.index(column)
        assert row[at] == raw, column
        if normalised is None:
            assert header[at + 1] != f"{column} - Normalised"
        else:
            assert header[at + 1] == f"{column} - Normalised", column
            assert row[at + 1] == as_written(normalised), column

    # report.json: the same, numbers as numbers.
    results = service.get(f"/api/v1/tasks/{task_id}/report.json").json()["results"]
    for column, raw, normalised in expected:
        assert results[0][column] == raw
        if normalised is not None:
            assert results[0][f"{column} - Normalised"] == normalised, column

    # The package: the workbook's cells, the extraction log, the PDF summary.
    package = zipfile.ZipFile(io.BytesIO(service.get(f"/api/v1/tasks/{task_id}/results.zip").body))
    members = package.namelist()
    workbook = Workbook(package.read(next(m for m in members if m.endswith(".xlsx"))))
    for column, raw, normalised in expected:
        if normalised is None:
            continue
        ref = column_letter(header.index(column) + 1) + "2"
        value, number_format = workbook.cell(ref)
        if isinstance(normalised, str):
            assert (value, number_format) == (excel_day(normalised), "yyyy-mm-dd"), column
        else:
            assert float(value) == normalised and number_format == "#,##0.00", column
    log = package.read("extraction_log.txt").decode()
    for column, raw, normalised in expected:
        if normalised is not None and not column.endswith("Check") and column != "Computed Total":
            assert f"  Normalised Value: {normalised}" in log, column
    summary = next(m for m in members if m.startswith("norvex_summary_"))
    r = service.post_multipart("/api/preview-pdf-text", files=[("file", "summary.pdf", package.read(summary))])
    summary_text = re.sub(r"\s+", " ", r.json()["text"])
    for column, raw, normalised in expected:
        if normalised is not None:
            assert f"{column} - Normalised: {normalised}" in summary_text, column
