#!/usr/bin/env python3
"""The table of the indexes the migrations make, in docs/deploy.md between
the markers <!-- migrations: begin --> and <!-- migrations: end -->, read
from the "up" scripts of migrations/: every createIndexes command, with its
migration, collection, keys and options. Other commands are listed by name.

  index_table.py SOURCE_DIR           rewrites the table in docs/deploy.md
  index_table.py SOURCE_DIR --check   exits 1, showing the difference, when
                                      the committed table is not the one the
                                      migrations make (CTest packaging/indexes)
"""
import difflib
import json
import os
import re
import sys

BEGIN = "<!-- migrations: begin (made by cmake --build build --target deploy_docs) -->"
END = "<!-- migrations: end -->"
SCRIPT = re.compile(r"^(\d+)_(.+)\.up\.json$")


def keys_text(key):
    return "{" + ", ".join("%s: %s" % (k, json.dumps(v)) for k, v in key.items()) + "}"


def options_text(index):
    options = [k if v is True else "%s: %s" % (k, json.dumps(v))
               for k, v in index.items() if k not in ("key", "name")]
    return ", ".join(options) if options else ""


def rows(migrations):
    scripts = []
    for name in os.listdir(migrations):
        m = SCRIPT.match(name)
        if m:
            scripts.append((int(m.group(1)), m.group(2), name))
    out = []
    for version, title, name in sorted(scripts):
        with open(os.path.join(migrations, name), encoding="utf-8") as f:
            commands = json.load(f)
        for command in commands:
            if "createIndexes" in command:
                for index in command.get("indexes", []):
                    out.append((version, title, command["createIndexes"], keys_text(index["key"]),
                                options_text(index)))
            else:
                verb = next(iter(command), "?")
                out.append((version, title, str(command.get(verb, "")), "(%s)" % verb, ""))
    return out


def table(migrations):
    lines = [BEGIN,
             "| migration | collection | index | options |",
             "|---|---|---|---|"]
    for version, title, collection, keys, options in rows(migrations):
        lines.append("| %d `%s` | `%s` | `%s` | %s |" % (version, title, collection, keys, options))
    lines.append(END)
    return "\n".join(lines)


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--check"):
        sys.exit(__doc__)
    src = sys.argv[1]
    doc_path = os.path.join(src, "docs", "deploy.md")
    with open(doc_path, encoding="utf-8") as f:
        doc = f.read()
    start, end = doc.find(BEGIN), doc.find(END)
    if start < 0 or end < start:
        sys.exit("%s: no markers %s ... %s" % (doc_path, BEGIN, END))
    made = doc[:start] + table(os.path.join(src, "migrations")) + doc[end + len(END):]
    if len(sys.argv) == 3:
        if made != doc:
            sys.stdout.writelines(difflib.unified_diff(
                doc.splitlines(True), made.splitlines(True), "docs/deploy.md (committed)",
                "docs/deploy.md (from migrations/)"))
            print("FAIL: the index table differs from migrations/: "
                  "cmake --build build --target deploy_docs")
            sys.exit(1)
        print("docs/deploy.md: the index table is the one migrations/ makes (%d rows)" %
              len(rows(os.path.join(src, "migrations"))))
        return
    if made != doc:
        with open(doc_path, "w", encoding="utf-8") as f:
            f.write(made)


if __name__ == "__main__":
    main()
