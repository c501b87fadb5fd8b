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
