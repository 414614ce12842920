"""The population job: draw the sets, simulate and evaluate them on this
machine or on Dask workers, calibrate, and write the output folder."""
import json
import time

import cost_terms

from examples.population import calibration
from examples.population import class_traces
from examples.population import cost_table
from examples.population import interrupts
from examples.population import options
from examples.population import population_store
from examples.population import run_folder
from examples.population import sampling
from examples.population import simulation
from examples.population import summary


class BadInput(Exception):
    """Exit status 2."""


class EnvironmentFault(Exception):
    """Exit status 1."""


def _protocol(args):
    return simulation.Protocol(beats=args.beats, bcl=args.bcl, dt_record=args.dt_record,
                               dt_upstroke=args.dt_upstroke, variant=args.variant,
                               until_steady=args.until_steady, rtol=args.rtol, atol=args.atol,
                               model=args.model)


def _one_machine(args, design, simulator, stage):
    from tqdm import tqdm

    params = design.rows()
    start = time.perf_counter()
    with tqdm(total=len(params), unit="set", desc="simulate") as bar:
        def progress(done, total):
            bar.update(done - bar.n)
        simulation.simulate(stage, params, _protocol(args), simulator=simulator,
                            threads=args.threads, progress=progress)
    pop = simulation.load(stage)
    R = cost_terms.evaluate(pop.traces, pop.t, mask=pop.mask, workers=args.workers,
                            progress=True)
    seconds = time.perf_counter() - start
    with run_folder.writing(stage / population_store.NAME):
        store = population_store.PopulationStore(
            stage / population_store.NAME, len(params), pop.param_names, pop.t,
            chunk=args.chunk, keep_traces=args.keep_traces)
        store.write(0, R, pop.params, pop.mask, pop.outcome,
                    pop.traces if args.keep_traces else None, beats=pop.beats)
        class_traces.write(store.group, class_traces.pick(pop.outcome, pop.traces))
    where = f"on one machine ({pop.info.get('threads', '?')} simulation threads)"
    return pop, R, seconds, where


def _on_cluster(args, design, simulator, stage):
    from examples.population import cluster_run

    try:
        with interrupts.deferred():
            client, cluster = cluster_run.connect(args.scheduler)
    except cluster_run.SchedulerUnreachable as exc:
        raise BadInput(exc) from None
    except cluster_run.NoWorkers as exc:
        raise EnvironmentFault(exc) from None
    try:
        workers = len(client.scheduler_info()["workers"])
        start = time.perf_counter()
        pop, R = cluster_run.simulate_and_evaluate(
            client, design, _protocol(args), simulator=simulator, threads=args.threads or 1,
            chunk=args.chunk, store_path=stage / population_store.NAME,
            keep_traces=args.keep_traces)
        seconds = time.perf_counter() - start
    except cluster_run.ChunkFailed as exc:
        raise EnvironmentFault(exc) from None
    finally:
        with interrupts.deferred():
            client.close()
            if cluster is not None:
                cluster.close()
    # The simulator's merged record, and how the run was farmed out.
    pop.info.update({"scheduler": args.scheduler, "chunk": args.chunk,
                     "workers": workers, "simulator_seconds": pop.info["seconds"],
                     "seconds": seconds})
    where = f"on {workers} Dask workers ({args.scheduler}, {args.chunk} sets per task)"
    return pop, R, seconds, where


def _write_results(stage, args, pop, R, accepted, ranges):
    """simulation.json, the CSV and the figure; the names of what the folder holds."""
    with run_folder.writing(stage / "simulation.json"):
        (stage / "simulation.json").write_text(json.dumps(pop.info, indent=2) + "\n")
    with run_folder.writing(stage / options.COST_TABLE):
        cost_table.write_csv(stage / options.COST_TABLE, R, pop.params, pop.mask,
                             pop.outcome, pop.param_names)
    written = [population_store.NAME, options.COST_TABLE]
    if not args.no_figure:
        from examples.population import population_figure
        with run_folder.writing(stage / "population.png"):
            population_figure.draw(stage / "population.png", pop, R, accepted, ranges)
        written.append("population.png")
    return written


def run(args, ranges, param_ranges):
    ranges = [calibration.Range(*r) for r in ranges]
    try:
        simulator = simulation.find_simulator(args.simulator)
        cost_terms.load_library()
    except OSError as exc:  # FileNotFoundError included
        raise EnvironmentFault(exc) from None
    design = sampling.Design(args.sampler, args.seed, args.sets, tuple(param_ranges.items()),
                             options.parameters(args))
    try:
        with interrupts.noted(), run_folder.replaced_as_a_whole(args.out) as stage:
            simulate = _on_cluster if args.scheduler else _one_machine
            pop, R, seconds, where = simulate(args, design, simulator, stage)
            pop.info.update({
                "sampler": args.sampler, "seed": args.seed,
                "param_ranges": {name: list(param_ranges.get(name, sampling.DEFAULT_RANGE))
                                 for name in design.parameters},
                "outcomes": simulation.outcome_counts(pop.outcome),
            })
            accepted = cost_terms.calibration.accepted(R, ranges, mask=pop.mask)
            lines = summary.summary_lines(pop, R, accepted, ranges, seconds, where)
            written = _write_results(stage, args, pop, R, accepted, ranges)
            interrupts.raise_if_received()
    except simulation.SimulatorRefused as exc:
        raise BadInput(exc) from None
    except (simulation.SimulatorFailed, simulation.SimulatorMismatch) as exc:
        raise EnvironmentFault(exc) from None
    except OSError as exc:  # writing the output: a missing folder, a full disk
        raise EnvironmentFault(f"{exc.filename or args.out}: {exc.strerror or exc}") from None
    # Printed once the folder is in place: a closed stdout cannot cost the run.
    print("\n".join(lines))
    print(f"\nwrote {args.out}/: " + ", ".join(written))
    return 0
