"""The driver's command line.  Standard library only: `--help` and the
checks of the options answer before numpy or the build exist."""
import argparse
import math
import os
import sys
from pathlib import Path

from examples.population import models
from examples.population import run_folder

REPO = Path(__file__).resolve().parents[2]
PROGRAM = "run_population"
# The default model's scalings; parameters(args) gives those of --model.
PARAMETERS = models.MODELS[models.DEFAULT].parameters
SAMPLERS = ("log-uniform", "lhs", "sobol")

# term, default low, high, unit; each has its own option.
NAMED_RANGES = (
    ("--apd90", "V_APD90", 320.0, 400.0, "ms"),
    ("--v-peak", "V_peak", 35.0, 50.0, "mV"),
    ("--ca-peak", "Ca_peak", 4.0, 9.0, "µM"),
)

DESCRIPTION = """\
Simulate a population of Luo-Rudy 1991 cells, compute the cost terms of
every parameter set with all_cost_terms, and keep the sets whose terms fall
within the calibration ranges.

Set 0 is the control cell; the others scale GNa, Gsi, GK, GK1, GKp and Gb
log-uniformly within their ranges (default [0.5, 2]), drawn by --sampler.
The output folder is replaced as a whole when the run completes.
"""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write(f"{PROGRAM}: {message} (--help lists the options)\n")
        sys.exit(2)


class UsageError(Exception):
    """A bad option: one line, exit status 2."""


def _number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if math.isnan(value):
        raise argparse.ArgumentTypeError("NaN is not a bound")
    return value


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value}: at least 1")
    return value


def _positive(text):
    value = _number(text)
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"{text}: expected a positive number")
    return value


def _non_negative(text):
    value = _number(text)
    if not 0 <= value < math.inf:
        raise argparse.ArgumentTypeError(f"{text}: expected a number of at least 0")
    return value


# The solver's tolerances: the steady-state APD90 of every set of the default
# population within 0.1 ms of a tight solve (docs/population.md, measured by
# examples/luo_rudy/speed.py).
DEFAULT_RTOL = models.MODELS[models.DEFAULT].rtol
DEFAULT_ATOL = models.MODELS[models.DEFAULT].atol


UNTIL_STEADY = "auto"  # --beats UNTIL_STEADY: pace each set until it is steady
# The simulator's cap on the beats paced until steady (lr91_population --help);
# a test holds the two equal.
MAX_BEATS_UNTIL_STEADY = 1000


def _beats(text):
    return UNTIL_STEADY if text == UNTIL_STEADY else _positive_int(text)


def _tolerance(text):
    value = _number(text)
    if not 1e-14 <= value < 1:
        raise argparse.ArgumentTypeError(f"{text}: expected 1e-14 to 1")
    return value


def parser():
    p = _Parser(prog=PROGRAM, description=DESCRIPTION,
                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sets", type=_positive_int, default=1000, metavar="N",
                   help="parameter sets, set 0 is the control cell (default 1000)")
    p.add_argument("--seed", type=int, default=1, metavar="S",
                   help="seed of the conductance scalings (default 1)")
    p.add_argument("--sampler", choices=SAMPLERS, default="log-uniform",
                   help="how the scalings are drawn: independent log-uniform (default), "
                        "Latin hypercube or scrambled Sobol, all in log space")
    p.add_argument("--param-range", nargs=3, action="append", default=[],
                   metavar=("NAME", "LO", "HI"),
                   help=f"scaling range of one of {', '.join(PARAMETERS)} (default 0.5 2)")
    p.add_argument("--model", choices=tuple(models.MODELS), default=models.DEFAULT,
                   help="cell model: lr91 (default) or ord (O'Hara-Rudy 2011, scalings "
                        f"{', '.join(models.MODELS['ord'].parameters)})")
    p.add_argument("--variant", default=None,
                   help="lr91: the 1991 paper's constants (paper, default) or the later "
                        "variant's (later: GNa 16, Nai 10 mM, Esi with Cao 1.8 mM); ord: the "
                        "cell type endo (default), epi or mid from the published initial "
                        "state, or TYPE-clCL (endo-cl1000: from the control cell paced 1000 "
                        "beats at CL 400, 500, 1000 or 2000 ms)")
    p.add_argument("--beats", type=_beats, default=5, metavar="B|auto",
                   help="paced beats per set, the last recorded, outcomes judged over the last "
                        "8; auto: until steady, see the simulator's --help (default 5)")
    p.add_argument("--max-beats", type=_positive_int, metavar="M",
                   help="with --beats auto, the most beats paced (default 1000)")
    # None until check_variant: the model's own.
    p.add_argument("--rtol", type=_tolerance, default=None, metavar="R",
                   help=f"relative tolerance of the solver (default {DEFAULT_RTOL:g}; "
                        f"ord: {models.MODELS['ord'].rtol:g})")
    p.add_argument("--atol", type=_tolerance, default=None, metavar="A",
                   help="absolute tolerance of the solver for V in mV, the gates and Ca in µM "
                        f"(default {DEFAULT_ATOL:g}; ord: {models.MODELS['ord'].atol:g})")
    # --bcl: the name this option had before the package's commands named it.
    p.add_argument("--cycle-length", "--bcl", dest="bcl", type=_positive, default=1000.0,
                   metavar="MS", help="cycle length in ms (default 1000; --bcl is the same)")
    p.add_argument("--dt-record", type=_positive, default=0.5, metavar="MS",
                   help="sampling interval in ms (default 0.5)")
    p.add_argument("--dt-upstroke", type=_non_negative, default=0.01, metavar="MS",
                   help="sampling interval over the first 10 ms, 0 for none (default 0.01)")
    p.add_argument("--out", type=Path, default=REPO / "out", metavar="DIR",
                   help="output folder, replaced as a whole (default out/)")
    p.add_argument("--simulator", type=Path, metavar="PATH",
                   help="lr91_population binary "
                        "(default: $LR91_POPULATION, else the release build)")
    p.add_argument("--threads", type=_positive_int, metavar="T",
                   help="simulation threads per simulator run (default: the usable cores; "
                        "1 with --scheduler)")
    p.add_argument("--workers", type=_positive_int, default=1, metavar="K",
                   help="evaluation threads on one machine (default 1)")
    p.add_argument("--scheduler", metavar="local:N|tcp://HOST:PORT",
                   help="farm chunks of sets to Dask workers: a local cluster of N "
                        "worker processes, or a running scheduler")
    p.add_argument("--chunk", type=_positive_int, default=250, metavar="SETS",
                   help="sets per task with --scheduler (default 250)")
    p.add_argument("--keep-traces", action="store_true",
                   help="store the traces in population.zarr too")
    for flag, term, low, high, unit in NAMED_RANGES:
        p.add_argument(flag, nargs=2, type=_number, metavar=("LO", "HI"), default=(low, high),
                       help=f"accepted {term} range in {unit} (default {low:g} {high:g})")
    p.add_argument("--range", nargs=3, action="append", default=[],
                   metavar=("TERM", "LO", "HI"),
                   help="a further accepted range, for any of the term names")
    p.add_argument("--no-figure", action="store_true",
                   help="write no population.png (and drop an earlier one)")
    p.add_argument("--check", action="store_true",
                   help="check the options and exit")
    return p


def _bounds(label, low, high):
    try:
        low, high = _number(low), _number(high)
    except argparse.ArgumentTypeError as exc:
        raise UsageError(f"{label}: {exc}") from None
    if low > high:
        raise UsageError(f"{label}: LO {low:g} is above HI {high:g}")
    return low, high


def _memory_available():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def samples_per_trace(args):
    """The simulator's recorded samples per trace, for the memory estimate."""
    window = 10.0 if args.dt_upstroke > 0 else 0.0
    fine = math.ceil(window / args.dt_upstroke) if window else 0
    return fine + math.ceil((args.bcl - window) / args.dt_record)


def model_of(args):
    """The models.CellModel of --model (the default one without the option)."""
    return models.MODELS[getattr(args, "model", models.DEFAULT)]


def parameters(args):
    """The scalings of --model, in the order of its --params header."""
    return model_of(args).parameters


def check_variant(args):
    """Sets a missing --variant, --rtol and --atol to the model's defaults;
    UsageError on a variant it has not."""
    model = model_of(args)
    for name in ("rtol", "atol"):
        if getattr(args, name, 0) is None:
            setattr(args, name, getattr(model, name))
    if args.variant is None:
        args.variant = model.variants[0]
    elif args.variant not in model.variants:
        raise UsageError(f"--variant {args.variant}: {model.key} has "
                         f"{', '.join(model.variants)}")


def check_sampling(args):
    """{parameter: (low, high)} of --param-range; UsageError on a bad seed or range."""
    if args.seed < 0:
        raise UsageError(f"--seed {args.seed}: expected a whole number of at least 0")
    names = parameters(args)
    if hasattr(args, "variant"):
        check_variant(args)
    param_ranges = {}
    for name, low, high in args.param_range:
        if name not in names:
            raise UsageError(f"--param-range: unknown parameter {name!r}; "
                             f"expected one of {', '.join(names)}")
        low, high = _bounds(f"--param-range {name}", low, high)
        if not 0 < low <= high < math.inf:
            raise UsageError(f"--param-range {name}: scalings must be positive and finite")
        param_ranges[name] = (low, high)
    return param_ranges


def check_beats(args):
    """Past the parser, --beats is a number and a flag: args.beats the beats
    paced (until steady: the most paced), args.until_steady.  UsageError on a
    --max-beats that does not go with it."""
    if args.beats == UNTIL_STEADY:
        if args.max_beats is not None and args.max_beats < 11:
            raise UsageError("--max-beats: at least 11 (the judged beats, then the recorded one)")
        args.until_steady = True
        args.beats = MAX_BEATS_UNTIL_STEADY if args.max_beats is None else args.max_beats
    else:
        if args.max_beats is not None:
            raise UsageError("--max-beats: only with --beats auto")
        args.until_steady = False
    del args.max_beats


def check(args, term_names):
    """Raises UsageError on options that parse but make no sense together."""
    ranges = []
    for flag, term, _, _, unit in NAMED_RANGES:
        low, high = getattr(args, flag[2:].replace("-", "_"))
        ranges.append((term, *_bounds(flag, low, high), unit))
    for term, low, high in args.range:
        if term not in term_names:
            raise UsageError(f"--range: unknown term {term!r}; "
                             "`python3 -m cost_terms terms` lists them")
        ranges.append((term, *_bounds(f"--range {term}", low, high), ""))
    param_ranges = check_sampling(args)
    _check_out(args.out)
    check_beats(args)
    if args.dt_upstroke > 10.0:
        raise UsageError("--dt-upstroke: at most the 10 ms upstroke window")
    if args.scheduler:
        _check_scheduler(args.scheduler)
    # The driver holds the costs, scalings, mask and outcome of every set; the
    # traces of the whole population on one machine, of a chunk with workers.
    need = args.sets * ((len(term_names) + len(parameters(args))) * 8 + 2)
    if not args.scheduler or args.keep_traces:
        need += 2 * (args.chunk if args.scheduler else args.sets) * samples_per_trace(args) * 8
    available = _memory_available()
    if available is not None and need > available:
        raise UsageError(f"--sets {args.sets}: needs {need / 2**30:.1f} GiB, more than the "
                         f"{available / 2**30:.1f} GiB of memory available")
    return ranges, param_ranges


# Every run writes its cost table; a folder without one is not replaced.
COST_TABLE = "population_costs.csv"


def _check_out(out):
    """The run replaces its folder as a whole: only an empty one or an earlier run's."""
    try:
        run_folder.check_place(out, earlier_run_file=COST_TABLE)
    except run_folder.PlaceError as exc:
        raise UsageError(f"--out {exc}") from None


def _check_scheduler(text):
    if text.startswith("local:"):
        count = text[len("local:"):]
        if not count.isdigit() or int(count) < 1:
            raise UsageError(f"--scheduler {text}: expected local:N with N at least 1")
        cores = len(os.sched_getaffinity(0))
        if int(count) > cores:
            raise UsageError(f"--scheduler {text}: more workers than the {cores} cores "
                             f"this process may use; at most local:{cores}")
        return
    scheme, _, rest = text.partition("://")
    if scheme not in ("tcp", "tls"):
        raise UsageError(f"--scheduler {text}: expected local:N or tcp://HOST:PORT")
    host, _, port = rest.rpartition(":")
    if not host.strip("[]") or not port.isdigit() or not 0 < int(port) < 65536:
        raise UsageError(f"--scheduler {text}: expected tcp://HOST:PORT with a port "
                         "from 1 to 65535")
