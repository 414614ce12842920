"""The cost matrix as CSV: set index, scalings, mask, outcome, then the cost terms."""
import csv

import cost_terms
from cost_terms.files import format_double


def column_names(param_names):
    return (["set"] + [f"{name}_scale" for name in param_names] + ["mask", "outcome"]
            + list(cost_terms.TERM_NAMES))


def write_csv(path, R, params, mask, outcome, param_names):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(column_names(param_names))
        for n, (row, scales) in enumerate(zip(R.tolist(), params.tolist())):
            writer.writerow([n] + [format_double(s) for s in scales]
                            + [int(mask[n]), int(outcome[n])]
                            + [format_double(x) for x in row])
