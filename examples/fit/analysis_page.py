#!/usr/bin/python3
"""The numbers of docs/analysis.md, rendered from the stored study outputs.

Usage: PYTHONPATH=python /usr/bin/python3 -m examples.fit.analysis_page [--write | --check]

Reads docs/analysis/study.json (population_study.py),
docs/analysis/coverage.json (coverage_study.py) and
docs/analysis/posterior-fit.json (the fit of POSTERIOR_COMMAND) and writes each table of
the page between its markers ``<!-- analysis:NAME:begin -->`` and
``<!-- analysis:NAME:end -->`` (--write, also the default); with --check it
writes nothing and fails when the page differs from what the stored outputs give.
"""
import argparse
import json
import re
import sys
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
PAGE = REPO / "docs" / "analysis.md"
STORED = REPO / "docs" / "analysis"
# The commands are modules of the study, run from the top of the checkout.
RUN_MODULE = "PYTHONPATH=python /usr/bin/python3 -m "
POSTERIOR_COMMAND = ("examples.fit.fit_conductances --noise 0.01 --seed 1 --posterior 300 "
                     "--out /tmp/post --threads 6 --no-progress")


def _ci(value, low, high):
    return f"{value:+.2f} [{low:+.2f}, {high:+.2f}]"


def regression_table(study, key="regression"):
    names = study["conductances"]
    rows = ["| term | R² | " + " | ".join(names) + " |",
            "|---|---|" + "---|" * len(names)]
    for term in study["terms"]:
        r = study["population"][key][term]
        cells = [_ci(*v) for v in zip(r["coefficient"], r["ci_low"], r["ci_high"])]
        rows.append(f"| {term} | {r['r2']:.3f} | " + " | ".join(cells) + " |")
    return "\n".join(rows)


def sobol_table(study):
    names = study["conductances"]
    sob = study["sobol"]
    rows = ["| term | index | " + " | ".join(names) + " |",
            "|---|---|" + "---|" * len(names)]
    for k, term in enumerate(study["terms"]):
        for label, values in (("S1 Martinez", sob["martinez"]["S1"][k]),
                              ("S1 Saltelli", sob["saltelli"]["S1"][k]),
                              ("ST Martinez", sob["martinez"]["ST"][k]),
                              ("S1 from the regression", study["implied_S1"][k])):
            rows.append(f"| {term} | {label} | " + " | ".join(f"{v:.2f}" for v in values)
                        + " |")
    return "\n".join(rows)


def _top_two(names, values):
    order = np.argsort(-np.abs(np.asarray(values)), kind="stable")[:2]
    return ", ".join(f"{names[j]} ({values[j]:.2f})" for j in order)


def dominance_table(study):
    names = study["conductances"]
    rows = ["| term | regression: largest \\|b\\| | Sobol: largest S1 | Sobol: largest ST |",
            "|---|---|---|---|"]
    agree = 0
    for k, term in enumerate(study["terms"]):
        b = study["population"]["regression"][term]["coefficient"]
        s1 = study["sobol"]["martinez"]["S1"][k]
        st = study["sobol"]["martinez"]["ST"][k]
        rows.append(f"| {term} | {_top_two(names, b)} | {_top_two(names, s1)} | "
                    f"{_top_two(names, st)} |")
        top = {names[int(np.argmax(np.abs(b)))], names[int(np.argmax(s1))]}
        agree += len(top) == 1
    pop, sob = study["population"], study["sobol"]
    sentence = (f"The regression's largest coefficient and the largest first-order index "
                f"name the same conductance for {agree} of the {len(study['terms'])} terms. "
                f"Population: {pop['unmasked']} of {pop['sets']} cells repolarised, "
                f"{pop['accepted']} accepted by {'; '.join(pop['ranges'])}. "
                f"Sobol design: N = {sob['n']}, {sob['sets']} cells, "
                f"{sob['capped_at_cycle']} durations taken as the cycle length, "
                f"{sob['bootstrap']} bootstrap resamples.")
    return "\n".join(rows) + "\n\n" + sentence


def inverse_table(study):
    inv = study["population"]["inverse"]
    names = study["conductances"]
    rows = ["| | " + " | ".join(names) + " |", "|---|" + "---|" * len(names),
            "| prediction error | " + " | ".join(f"{100 * (np.exp(e) - 1):.1f} %"
                                                for e in inv["rmse_log"]) + " |",
            "| Q² | " + " | ".join(f"{q:.3f}" for q in inv["q2"]) + " |"]
    return ("\n".join(rows) + f"\n\nPLS with {inv['components']} components on "
            f"{inv['terms']} log terms of {inv['sets']} cells, {inv['folds']}-fold "
            "cross-validated; the error is the root mean square of log(predicted / true).")


def outcomes_table(study):
    out = study["outcomes"]
    names = study["conductances"]
    rows = ["| outcome (cells) | " + " | ".join(names) + " |",
            "|---|" + "---|" * len(names)]
    for m in out["models"]:
        if m["separated"]:
            cells = [f"{b:+.2f}" for b in m["coefficient"]]
            label = f"{m['label']} ({m['sets']}, separated: ridge fit)"
        else:
            cells = [_ci(b, lo, hi) for b, lo, hi in zip(m["coefficient"], m["ci_low"],
                                                         m["ci_high"])]
            label = f"{m['label']} ({m['sets']})"
        rows.append(f"| {label} | " + " | ".join(cells) + " |")
    counts = ", ".join(f"{label} {n}" for label, n in out["counts"].items())
    return ("\n".join(rows) + f"\n\n{out['sets']} cells with scalings in "
            f"[{out['box'][0]:g}, {out['box'][1]:g}]: {counts}. Coefficients are changes "
            "of the log-odds per doubling of a conductance.")


def coverage_table(coverage):
    names = coverage["conductances"]
    rows = ["| seed | intervals | cost (terms) | " + " | ".join(f"{n} error" for n in names)
            + " |", "|---|---|---|" + "---|" * len(names)]
    for f in coverage["fits"]:
        cells = [f"{e:+.2f} % ({z:+.1f} sd)" + ("" if inside else " ✗")
                 for e, z, inside in zip(f["error_percent"], f["error_in_sd"], f["within_95"])]
        rows.append(f"| {f['seed']} | {f['method']} | {f['cost']:.1f} ({f['terms']}) | "
                    + " | ".join(cells) + " |")
    covered = sum(sum(f["within_95"]) for f in coverage["fits"])
    total = sum(len(f["within_95"]) for f in coverage["fits"])
    local = sum(sum(f["within_95_local"]) for f in coverage["fits"])
    seeds = coverage["seeds"]
    sentence = (f"Seeds {seeds[0]} to {seeds[-1]}. {covered} of {total} errors "
                f"({100 * coverage['coverage_95']:.0f} %) lie inside the reported 95 % "
                f"interval, RMS z {coverage['rms_z']:.2f}; the local intervals of the "
                f"Jacobian alone hold {local} ({100 * coverage['coverage_95_local']:.0f} %), "
                f"RMS z {coverage['rms_z_local']:.2f}. {coverage['converged']} of "
                f"{len(coverage['fits'])} fits are fits by the verdict's rule. Noise: "
                f"{100 * coverage['noise']:g} % of each trace's amplitude, "
                f"{coverage['replicates']} beats per cell. ✗ marks an error outside its "
                "interval.")
    return "\n".join(rows) + "\n\n" + sentence


def mismatch_table(coverage):
    m = coverage["mismatch"]
    names = coverage["conductances"]
    rows = ["| | " + " | ".join(names) + " |", "|---|" + "---|" * len(names),
            "| true | " + " | ".join(f"{v:.3f}" for v in m["true"]) + " |",
            "| recovered | " + " | ".join(f"{v:.3f}" for v in m["recovered"]) + " |",
            "| error | " + " | ".join(f"{100 * (r / t - 1):+.0f} %"
                                     for r, t in zip(m["recovered"], m["true"])) + " |"]
    said = "\n".join(f"- warning: {w}" for w in m["warnings"]) or "- (no warning)"
    return (f"Cost {m['cost']:.4g} over {m['terms']} terms.\n\n" + "\n".join(rows)
            + "\n\nThe fit says:\n\n" + said)


def posterior_table(fit):
    names = fit["conductances"]
    post = fit["posterior"]

    def percent(log2):
        return " | ".join(f"{100 * (2 ** v - 1):.2f} %" for v in log2)

    rows = ["| uncertainty (1 sd) | " + " | ".join(names) + " |",
            "|---|" + "---|" * len(names),
            "| from the Jacobian | " + percent(fit["uncertainty_log2"]["others_free"]) + " |",
            "| posterior sample | " + percent(post["sd_log2"]) + " |"]
    return ("\n".join(rows) + f"\n\n{post['walkers']} walkers, {post['steps']} steps "
            f"(the first half discarded), acceptance {post['acceptance']:.2f}.")


def blocks(study, coverage, posterior):
    return {"regression": regression_table(study),
            "regression-accepted": regression_table(study, "regression_accepted"),
            "sobol": sobol_table(study), "dominance": dominance_table(study),
            "inverse": inverse_table(study), "outcomes": outcomes_table(study),
            "coverage": coverage_table(coverage), "mismatch": mismatch_table(coverage),
            "posterior": posterior_table(posterior),
            "commands": "```\n" + "\n".join(RUN_MODULE + c for c in (
                study["command"], coverage["command"], POSTERIOR_COMMAND)) + "\n```"}


def _pattern(name):
    return re.compile(rf"(<!-- analysis:{re.escape(name)}:begin -->\n)(.*?)(<!-- analysis:"
                      rf"{re.escape(name)}:end -->)", re.DOTALL)


def rendered(text, parts):
    for name, body in parts.items():
        pattern = _pattern(name)
        if not pattern.search(text):
            raise ValueError(f"{PAGE}: no markers for {name}")
        text = pattern.sub(lambda m: m.group(1) + body + "\n" + m.group(3), text)
    return text


def stored():
    return tuple(json.loads((STORED / name).read_text())
                 for name in ("study.json", "coverage.json", "posterior-fit.json"))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--write", action="store_true", help="rewrite the page's tables (the default)")
    mode.add_argument("--check", action="store_true",
                      help="write nothing; exit 1 when the page differs")
    args = p.parse_args(argv)
    text = PAGE.read_text()
    new = rendered(text, blocks(*stored()))
    if args.check:
        if new != text:
            print(f"{PAGE}: differs from the stored outputs; run {Path(__file__).name}",
                  file=sys.stderr)
            return 1
        return 0
    PAGE.write_text(new)
    return 0


if __name__ == "__main__":
    sys.exit(main())
