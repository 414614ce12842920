"""The directive ``term-definitions``: the per-trace terms as a table, read
from cost_terms.TERMS so that the site and the package say the same.

Each term's cell is its anchor (``terms.html#V_APD90``) and an object of the
domain ``ct``, so that a search for a term name lists the term reference
first and ``{ct:term}`V_APD90``` links to the definition from any page."""
from docutils import nodes
from sphinx.domains import Domain, ObjType
from sphinx.roles import XRefRole
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import make_refnode

import cost_terms

HEADER = ("V slot", "Ca slot", "V term", "Ca term", "unit", "definition")
# Priority 0 is the search's "important" class: above a heading that merely
# mentions the name (new-term.md's recipe) and above plain text.
SEARCH_PRIORITY = 0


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


class TermDefinitions(SphinxDirective):
    def run(self):
        domain = self.env.get_domain(CostTermDomain.name)
        group = nodes.tgroup(cols=len(HEADER))
        for width in (5, 5, 16, 16, 11, 47):
            group += nodes.colspec(colwidth=width)
        head = nodes.row("", *(_cell(h, False) for h in HEADER))
        group += nodes.thead("", head)
        body = nodes.tbody()
        for row in _rows():
            cells = []
            for k, text in enumerate(row):
                cell = _cell(text, k in (2, 3))
                if k in (2, 3):
                    # The anchor is the name as the CSV columns spell it, not
                    # docutils' lower-case form of it.
                    cell["ids"].append(text)
                    domain.note_term(text, self.env.docname)
                cells.append(cell)
            body += nodes.row("", *cells)
        group += body
        # colwidths-given: the writer states the widths above instead of leaving
        # the definitions the narrowest column.
        return [nodes.table("", group, classes=["term-definitions", "colwidths-given"])]


class CostTermDomain(Domain):
    name = "ct"
    label = "cost terms"
    object_types = {"term": ObjType("cost term", "term")}
    roles = {"term": XRefRole()}
    initial_data = {"terms": {}}

    def note_term(self, name, docname):
        self.data["terms"][name] = docname

    def clear_doc(self, docname):
        for name, doc in list(self.data["terms"].items()):
            if doc == docname:
                del self.data["terms"][name]

    def merge_domaindata(self, docnames, otherdata):
        for name, doc in otherdata["terms"].items():
            if doc in docnames:
                self.data["terms"][name] = doc

    def get_objects(self):
        for name, doc in self.data["terms"].items():
            yield name, name, "term", doc, name, SEARCH_PRIORITY

    def resolve_xref(self, env, fromdocname, builder, typ, target, node, contnode):
        doc = self.data["terms"].get(target)
        if doc is None:
            return None
        return make_refnode(builder, fromdocname, doc, target, contnode, target)

    def resolve_any_xref(self, env, fromdocname, builder, target, node, contnode):
        ref = self.resolve_xref(env, fromdocname, builder, "term", target, node, contnode)
        return [] if ref is None else [("ct:term", ref)]


def setup(app):
    app.add_domain(CostTermDomain)
    app.add_directive("term-definitions", TermDefinitions)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
