"""The rule editor's check of a rules document's patterns, in the service's
own pattern dialect: what compiles passes, what would fail every report is
named with its field and check."""


def test_patterns_the_service_cannot_compile_are_named(service):
    rules = {"fields": [
        {"name": "Invoice", "validations": [{"type": "pattern", "value": r"^INV-\d+$"},
                                            {"type": "minLength", "value": 3},
                                            {"type": "pattern", "value": "(unclosed"}]},
        "Plain name",
        {"name": "Ref", "validations": [{"type": "pattern", "value": r"a\z"},
                                        {"type": "pattern", "value": 5}]},
    ]}
    r = service.post_json("/api/v1/rules/check-patterns", {"rules": rules})
    assert r.status == 200
    problems = r.json()["problems"]
    assert [(p["field"], p["check"], p["pattern"]) for p in problems] == [
        (0, 2, "(unclosed"), (2, 0, r"a\z"), (2, 1, 5)]
    assert all(p["message"] for p in problems)


def test_rules_without_patterns_have_no_problems(service):
    for rules in [{}, {"fields": "not a list"}, {"fields": [{"name": "A", "validations": "x"}]}]:
        r = service.post_json("/api/v1/rules/check-patterns", {"rules": rules})
        assert r.json() == {"problems": []}, rules
    assert service.post_json("/api/v1/rules/check-patterns", {"rules": []}).status == 422
