"""The text summary of a calibrated population."""
import numpy as np

import cost_terms

from examples.population import simulation

# Terms whose spread the summary shows, with their units.
KEY_TERMS = (
    ("V_trough", "mV"), ("V_peak", "mV"), ("V_dVdt_max", "mV/ms"), ("V_APD50", "ms"),
    ("V_APD90", "ms"), ("Ca_peak", "µM"), ("Ca_decay_20_80", "ms"),
)


def _spread(values):
    values = values[np.isfinite(values)]
    if values.size == 0:
        return "        -        -        -"
    low, mid, high = np.percentile(values, [5, 50, 95])
    return f"{low:9.4g}{mid:9.4g}{high:9.4g}"


def _beats(info):
    if info["beats"] == "auto":
        spread = info["beats_paced"]
        return (f"beats until steady: {spread['min']} to {spread['max']}, "
                f"median {spread['median']}")
    return f"{info['beats']} beat{'s' if info['beats'] != 1 else ''}"


def summary_lines(pop, R, accepted, ranges, seconds, where):
    info = pop.info
    count = R.shape[0]
    masked = int(np.count_nonzero(pop.mask == 1))
    evaluated = count - masked
    counts = simulation.outcome_counts(pop.outcome)
    failed = ", ".join(f"{counts[name]} {simulation.outcome_label(name)}"
                       for name in simulation.OUTCOMES[1:])
    n_acc = int(np.count_nonzero(accepted))
    share = f" ({100.0 * n_acc / evaluated:.1f} % of evaluated)" if evaluated else ""
    lines = [
        f"{info.get('model', 'model')} ({info.get('variant', 'paper')} constants): "
        f"{count} parameter sets ({info['sampler']}), "
        f"cycle length {info['bcl_ms']:g} ms, "
        f"{_beats(info)}, last beat {pop.t.size} samples",
        f"simulated and evaluated in {seconds:.2f} s {where}",
        f"outcomes: {counts['ok']} ok; failed: {failed}",
        f"evaluated {evaluated} with all_cost_terms, masked {masked} (rows of inf)",
        "calibration: " + "; ".join(map(str, ranges)),
        f"accepted {n_acc}{share}",
        "",
        f"{'':<32}   {'evaluated sets':^27}   {'accepted sets':^27}".rstrip(),
        (f"{'term':<16}{'unit':<7}{'control':>9}   "
         + 2 * f"{'5%':>9}{'median':>9}{'95%':>9}   ").rstrip(),
    ]
    evaluated_rows = pop.mask != 1
    for name, unit in KEY_TERMS:
        k = cost_terms.TERM_NAMES.index(name)
        control = f"{R[0, k]:9.4g}" if pop.mask[0] != 1 else f"{'masked':>9}"
        lines.append(f"{name:<16}{unit:<7}{control}   {_spread(R[evaluated_rows, k])}   "
                     f"{_spread(R[accepted, k])}")
    return lines
