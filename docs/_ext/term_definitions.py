"""The directive ``term-definitions``: the per-trace terms as a table, read
from cost_terms.TERMS so that the site and the package say the same."""
from docutils import nodes
from docutils.parsers.rst import Directive

import cost_terms

HEADER = ("V slot", "Ca slot", "V term", "Ca term", "unit", "definition")


def _rows():
    terms = cost_terms.TERMS
    half = len(terms) // 2
    for v, ca in zip(terms[:half], terms[half:]):
        meaning = v.meaning.split(": ", 1)[1]
        yield (str(v.slot), str(ca.slot), v.name, ca.name, v.unit.replace("[V]", "[trace]"),
               meaning)


def _cell(text, literal):
    return nodes.entry("", nodes.paragraph("", "", nodes.literal(text, text) if literal
                                           else nodes.Text(text)))


class TermDefinitions(Directive):
    def run(self):
        group = nodes.tgroup(cols=len(HEADER))
        for width in (6, 6, 14, 14, 10, 50):
            group += nodes.colspec(colwidth=width)
        head = nodes.row("", *(_cell(h, False) for h in HEADER))
        group += nodes.thead("", head)
        body = nodes.tbody()
        for row in _rows():
            body += nodes.row("", *(_cell(text, k in (2, 3)) for k, text in enumerate(row)))
        group += body
        return [nodes.table("", group, classes=["term-definitions"])]


def setup(app):
    app.add_directive("term-definitions", TermDefinitions)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
