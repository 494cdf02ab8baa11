#!/usr/bin/env python3
"""Checks mihomo configuration documents the way the engine would read them.

  mihomo_check.py check SCHEMA FILE...
      For each YAML file: the published configuration schema (JSON Schema,
      Draft 7) and the references between its parts: every name used by a
      rule, a proxy group, a listener or a "dialer-proxy" is a proxy or a
      group of the document (or a built-in target), and no name is defined
      twice. Prints one JSON list of problem lists, one per file, in order;
      an empty list means the document is valid. Exit status 0 unless the
      check itself could not run.

  mihomo_check.py load FILE
      Loads one YAML file with a YAML 1.1 reader (PyYAML) and a YAML 1.2
      reader (ruamel.yaml) and prints {"yaml11": tree, "yaml12": tree} as
      JSON. A value that JSON cannot hold (a date, say) is printed as
      {"$python": repr}, so it never compares equal to a text.
"""

import io
import json
import sys

BUILTIN_TARGETS = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"}


def _plain(value):
    if isinstance(value, dict):
        return {k if isinstance(k, str) else "$python:" + repr(k): _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, float) and (value != value or value in (float("inf"), float("-inf"))):
        return {"$python": repr(value)}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return {"$python": repr(value)}


def _load_both(text):
    import yaml
    from ruamel.yaml import YAML
    out = {}
    try:
        out["yaml11"] = _plain(yaml.safe_load(text))
    except Exception as e:  # the reader's refusal is the finding
        out["yaml11"] = {"$error": str(e)}
    try:
        reader = YAML(typ="safe", pure=True)
        reader.version = (1, 2)
        out["yaml12"] = _plain(reader.load(io.StringIO(text)))
    except Exception as e:
        out["yaml12"] = {"$error": str(e)}
    return out


def _split_rule(rule):
    """Fields of a rule text split at commas outside parentheses."""
    fields, depth, cur = [], 0, ""
    for ch in rule:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            fields.append(cur.strip())
            cur = ""
        else:
            cur += ch
    fields.append(cur.strip())
    return fields


def _reference_problems(doc):
    problems = []
    if not isinstance(doc, dict):
        return ["document is not a map"]
    proxies = doc.get("proxies") or []
    groups = doc.get("proxy-groups") or []
    providers = doc.get("proxy-providers") or {}
    defined = set()
    for kind, items in (("proxy", proxies), ("proxy group", groups)):
        for item in items:
            name = item.get("name") if isinstance(item, dict) else None
            if not isinstance(name, str) or not name:
                problems.append("%s without a name" % kind)
                continue
            if name in defined or name in BUILTIN_TARGETS:
                problems.append("name %r defined twice" % name)
            defined.add(name)
    known = defined | BUILTIN_TARGETS

    def need(name, where):
        if not isinstance(name, str) or name not in known:
            problems.append("%s names %r, which is not defined" % (where, name))

    for item in proxies:
        if isinstance(item, dict) and "dialer-proxy" in item:
            need(item["dialer-proxy"], "dialer-proxy of %r" % item.get("name"))
    for group in groups:
        if not isinstance(group, dict):
            continue
        for member in group.get("proxies") or []:
            need(member, "proxy group %r" % group.get("name"))
        for provider in group.get("use") or []:
            if provider not in providers:
                problems.append("proxy group %r uses provider %r, which is not defined" % (group.get("name"), provider))
    for listener in doc.get("listeners") or []:
        if isinstance(listener, dict) and listener.get("proxy"):
            need(listener["proxy"], "listener %r" % listener.get("name"))
    for rule in doc.get("rules") or []:
        if not isinstance(rule, str):
            problems.append("rule %r is not a text" % (rule,))
            continue
        fields = _split_rule(rule)
        if fields[0] == "SUB-RULE":
            continue
        if fields[0] == "MATCH":
            target = fields[1] if len(fields) > 1 else None
        else:
            target = fields[2] if len(fields) > 2 else None
        need(target, "rule %r" % rule)
    return problems


def _check(schema_path, files):
    import yaml
    from jsonschema import Draft7Validator
    with open(schema_path, encoding="utf-8") as f:
        validator = Draft7Validator(json.load(f))
    results = []
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            doc = yaml.safe_load(text)
        except Exception as e:
            results.append(["YAML: %s" % e])
            continue
        problems = []
        for err in sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in err.absolute_path)
            problems.append("schema at %s: %s" % (where or "top", err.message[:300]))
            # Inside anyOf (one branch per proxy type) the branches of other
            # types all fail on "type"; the rest says what this entry lacks.
            seen = set()
            for sub in err.context or []:
                path = list(sub.absolute_path)
                if path and path[-1] == "type":
                    continue
                line = "  because at %s: %s" % ("/".join(str(p) for p in path), sub.message[:200])
                if line not in seen:
                    seen.add(line)
                    problems.append(line)
        problems += _reference_problems(doc)
        results.append(problems)
    print(json.dumps(results, ensure_ascii=False))


def main(argv):
    if len(argv) >= 4 and argv[1] == "check":
        _check(argv[2], argv[3:])
        return 0
    if len(argv) == 3 and argv[1] == "load":
        with open(argv[2], encoding="utf-8") as f:
            print(json.dumps(_load_both(f.read()), ensure_ascii=False))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
