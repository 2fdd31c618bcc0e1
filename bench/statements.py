"""The pages' statements, read from the program's own source so that the ceilings run
exactly what the pages run."""

import os
import re

SOURCE = os.path.join("internal", "database", "articles.cpp")
NAMES = {"home": "kArticlesForDayQuery", "article": "kArticleByIDQuery"}


def parse(cpp_text):
    """Each `constexpr std::string_view NAME = R"(...)";` of the file: name -> statement, its
    lines joined by single spaces."""
    out = {}
    for m in re.finditer(r'constexpr\s+std::string_view\s+(\w+)\s*=\s*R"\((.*?)\)"\s*;', cpp_text, re.S):
        out[m.group(1)] = " ".join(m.group(2).split())
    return out


def literal(value):
    return "'" + str(value).replace("'", "''") + "'"


def bind(statement, params):
    """The statement with $1, $2, ... replaced by quoted literals (pgbench's scripts take no
    parameters of the extended protocol from outside)."""
    def sub(m):
        i = int(m.group(1))
        if not 1 <= i <= len(params):
            raise ValueError(f"${i} has no value among {len(params)} parameters")
        return literal(params[i - 1])
    return re.sub(r"\$(\d+)", sub, statement)


def load(root):
    with open(os.path.join(root, SOURCE), encoding="utf-8") as f:
        found = parse(f.read())
    missing = [n for n in NAMES.values() if n not in found]
    if missing:
        raise SystemExit(f"{SOURCE} no longer defines {', '.join(missing)}")
    return {page: found[name] for page, name in NAMES.items()}
