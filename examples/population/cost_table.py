"""The cost matrix as CSV: set index, scalings, mask, outcome, then the 60 terms."""
import csv
import math

import cost_terms


def column_names(param_names):
    return (["set"] + [f"{name}_scale" for name in param_names] + ["mask", "outcome"]
            + list(cost_terms.TERM_NAMES))


def _text(x):
    """Shortest decimal that reads back to the same double with float()."""
    if math.isnan(x):
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    return repr(x)


def write_csv(path, R, params, mask, outcome, param_names):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(column_names(param_names))
        for n, (row, scales) in enumerate(zip(R.tolist(), params.tolist())):
            writer.writerow([n] + [_text(s) for s in scales] + [int(mask[n]), int(outcome[n])]
                            + [_text(x) for x in row])
