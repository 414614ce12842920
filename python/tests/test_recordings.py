"""Reading recordings: text and CSV as lab software and simulators write them,
and lab formats through neo, written by writers other than the reader."""
import os
import re
from pathlib import Path

import numpy as np
import pytest

from beat_recordings import calcium, recording
from conftest import bits
from cost_terms import beats, recordings
from cost_terms.recordings import RecordingFileError, open_recording

T, V = recording(2000, [(0, 250), (1000, 250)])
CA = calcium(T, [0, 1000])


def read_all(rec):
    parts = list(rec.blocks())
    t = np.concatenate([p[0] for p in parts])
    v = np.concatenate([p[1] for p in parts])
    ca = None if parts[0][2] is None else np.concatenate([p[2] for p in parts])
    return t, v, ca


def _lines(header, columns, sep):
    rows = [sep.join(repr(float(x)) for x in row) for row in zip(*columns)]
    return "\n".join(([header] if header else []) + rows) + "\n"


# name, file text, options, (t scale, V scale) from the file to ms and mV, has Ca
TEXT_CASES = [
    ("csv with units in the header", "r.csv",
     _lines("Time(ms),membrane_voltage(mV)", (T, V), ","), {}, (1, 1), False),
    ("whitespace, three columns, no header", "r.dat",
     _lines(None, (T, V, CA), "  "), {}, (1, 1), True),
    ("tab-separated with units in brackets, in s and V", "r.tsv",
     _lines("time [s]\tVm [V]", (T / 1000, V / 1000), "\t"), {}, (1000, 1000), False),
    ("one column of V with a step", "r.txt", _lines(None, (V,), ","), {"dt": 0.125},
     (1, 1), False),
    ("named columns in another order", "r.csv",
     _lines("cai,stim,Vm,t", (CA, 0 * T, V, T), ","), {"ca_column": "cai"}, (1, 1), True),
    ("comment lines first", "r.csv",
     "# exported by a lab program\n# rate 8 kHz\n" + _lines("t,V", (T, V), ","), {},
     (1, 1), False),
]


@pytest.mark.parametrize("name, filename, text, options, scale, has_ca", TEXT_CASES,
                         ids=[c[0] for c in TEXT_CASES])
def test_text_recordings(tmp_path, name, filename, text, options, scale, has_ca):
    path = tmp_path / filename
    path.write_text(text)
    rec = open_recording(path, **options)
    t, v, ca = read_all(rec)
    assert rec.has_ca == has_ca
    if scale == (1, 1):
        assert (bits(t) == bits(T)).all() and (bits(v) == bits(V)).all()
    else:
        np.testing.assert_allclose(t, T, rtol=1e-15)
        np.testing.assert_allclose(v, V, rtol=1e-15)
        assert rec.units == {"t": "s", "V": "V"}
    if has_ca:
        assert (bits(ca) == bits(CA)).all()


def test_numpy_and_neo_writers_are_read(tmp_path, lib):
    """Files of numpy.savetxt and of neo's AsciiSignalIO give the same beats."""
    neo = pytest.importorskip("neo")
    import quantities as pq
    np.savetxt(tmp_path / "np.txt", np.column_stack((T, V)), header="Time(ms) V(mV)",
               comments="")
    signal = neo.AnalogSignal(V[:, None] * pq.mV, sampling_period=0.125 * pq.ms)
    segment = neo.Segment()
    segment.analogsignals.append(signal)
    block = neo.Block()
    block.segments.append(segment)
    neo.io.AsciiSignalIO(str(tmp_path / "neo.txt")).write_block(block)
    tables = []
    for rec in (open_recording(tmp_path / "np.txt"),
                open_recording(tmp_path / "neo.txt", dt=0.125)):
        tables.append(beats.terms_of_blocks(rec.blocks(), has_ca=False, library=lib))
    names = beats.V_TERMS
    assert (bits(tables[0][names].to_numpy()) == bits(tables[1][names].to_numpy())).all()


def write_winedr(path, channels, dt_ms):
    """A WinEDR file as WinEDR lays it out: a 2048-byte text header of
    KEY=VALUE lines, then interleaved 16-bit samples.  channels: (name,
    unit, values, scale) with values = raw * scale."""
    adcmax, ad = 2047, 5.0
    raw = np.stack([np.round(values / scale) for _, _, values, scale in channels], axis=1)
    lines = [f"NC={len(channels)}", f"NP={raw.size}", "NBH=2048", f"ADCMAX={adcmax}",
             f"AD={ad}", f"DT={dt_ms / 1000!r}"]
    for c, (name, unit, _, scale) in enumerate(channels):
        # value = raw * AD / (YCF * YAG * (ADCMAX + 1)) - YZ * that
        ycf = ad / (scale * (adcmax + 1))
        lines += [f"YN{c}={name}", f"YU{c}={unit}", f"YO{c}={c}", f"YCF{c}={ycf!r}",
                  f"YAG{c}=1.0", f"YZ{c}=0"]
    header = "\r\n".join(lines).encode("ascii") + b"\r\n"
    with open(path, "wb") as f:
        f.write(header.ljust(2048, b"\0"))
        f.write(raw.astype("<i2").tobytes())
    return raw


@pytest.fixture
def winedr(tmp_path):
    pytest.importorskip("neo")
    path = tmp_path / "cell.EDR"
    raw = write_winedr(path, [("Im", "pA", V * 10, 0.5), ("Vm", "mV", V, 0.0625)], 0.125)
    return path, raw


def test_lab_format_channels_units_and_sampling(winedr, lib):
    path, raw = winedr
    rec = open_recording(path, channel="Vm")
    t, v, _ = read_all(rec)
    np.testing.assert_allclose(v, raw[:, 1] * 0.0625, rtol=1e-12)
    np.testing.assert_allclose(np.diff(t), 0.125, rtol=1e-9)
    frame = beats.terms_of_blocks(rec.blocks(), has_ca=False, library=lib)
    assert frame["status"].astype(str).tolist() == ["complete", "complete"]
    assert abs(frame["V_APD90"][0] - beats.terms(V, T)["V_APD90"][0]) < 0.2


@pytest.mark.parametrize("options, message", [
    (dict(channel="Im"), r"in pA, not a voltage"),
    (dict(channel="Ca"), r"no V channel 'Ca'; channels: 0 \(Im\), 1 \(Vm\)"),
    (dict(channel="Vm", sweep=3), r"--sweep 3: the file holds sweeps 0 to 0"),
    (dict(dt=0.1), r"--dt and the column options are for text files"),
])
def test_lab_format_refusals(winedr, options, message):
    with pytest.raises(RecordingFileError, match=message):
        open_recording(winedr[0], **options)


@pytest.mark.parametrize("kind", ["NeoMatlabIO", "PickleIO"])
def test_neo_written_formats(tmp_path, kind):
    neo = pytest.importorskip("neo")
    import quantities as pq
    if kind == "NeoMatlabIO":
        pytest.importorskip("scipy.io")
    block = neo.Block()
    for sweep in range(2):
        segment = neo.Segment()
        segment.analogsignals.append(neo.AnalogSignal(
            np.column_stack((V + sweep, CA)) * pq.mV, sampling_period=0.125 * pq.ms))
        block.segments.append(segment)
    path = tmp_path / ("r.mat" if kind == "NeoMatlabIO" else "r.pkl")
    getattr(neo.io, kind)(str(path)).write_block(block)
    if kind == "PickleIO":  # unpickling runs code: read only when told the file is trusted
        with pytest.raises(RecordingFileError, match=r"r.pkl: a pickled file is Python code"):
            open_recording(path, sweep=1, ca_channel=1)
    t, v, ca = read_all(open_recording(path, sweep=1, ca_channel=1,
                                       trust_pickle=kind == "PickleIO"))
    np.testing.assert_allclose(v, V + 1, rtol=1e-12)
    np.testing.assert_allclose(ca, CA, rtol=1e-12)
    np.testing.assert_allclose(t[:3], [0, 0.125, 0.25], atol=1e-12)


@pytest.mark.parametrize("text, options, message", [
    ("t,I(pA)\n0,1\n1,2\n", {"v_column": "I"}, r"the voltage unit 'pA' is not one of"),
    ("0,1,2,3\n1,2,3,4\n", {}, r"4 columns without a header"),
    ("t,V\n0,1\n", {"dt": 0.5}, r"has a time column \('t'\); --dt is not used"),
    ("1\n2\n", {}, r"no time column; give the sampling step with --dt"),
    ("t,V,Ca\n0,1\n", {}, r"the header names 3 columns but the data has 2"),
    ("# only a comment\n", {}, r"no data"),
    ("t,V\n0,1\n1,x\n", {}, r"not a table of numbers"),
    ("time,pressure\n0,1\n", {}, r"no V column among time, pressure"),
])
def test_bad_text_recordings(tmp_path, text, options, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(RecordingFileError, match=message) as caught:
        read_all(open_recording(path, **options))
    assert str(path) in str(caught.value) or "--dt" in str(caught.value)


def test_stimulus_file(tmp_path):
    (tmp_path / "s.csv").write_text("stimulus_ms\n100\n1100.5\n")
    assert recordings.read_times(tmp_path / "s.csv").tolist() == [100.0, 1100.5]
    (tmp_path / "s.csv").write_text("100\n90\n")
    with pytest.raises(RecordingFileError, match=r"s.csv: stimulus times must increase"):
        recordings.read_times(tmp_path / "s.csv")


def test_lab_file_through_the_command_line(capsys, winedr, tmp_path):
    from helpers import run
    path, _ = winedr
    code, out, err = run(capsys, "beats", path, "--channel", "Vm", "--cycle-length", "1000",
                         "-o", tmp_path / "b.csv")
    assert code == 0, err
    assert "2 beats (2 complete" in out
    code, _, err = run(capsys, "beats", path, "--channel", "Im", "-o", tmp_path / "c.csv")
    assert code == 2 and err.count("\n") == 1 and "not a voltage" in err and str(path) in err
    assert not (tmp_path / "c.csv").exists()


# Real ABF files written by pClamp in labs (neuronal and voltage-clamp
# recordings: for the reader, not for the cardiac terms).
LAB_FILES = Path(os.environ.get("COST_TERMS_LAB_FILES", "/work/shared/data/lab-files"))

LAB_CASES = [
    ("17o05027_ic_ramp.abf", [], 0, r"6 beats \(6 complete, 0 incomplete, 0 no_ap\)"),
    ("17o05027_ic_ramp.abf", ["--sweep", "2"], 2, r"--sweep 2: the file holds sweeps 0 to 1"),
    ("File_axon_5.abf", ["--sweep", "9"], 2, r"--sweep 9: the file holds sweeps 0 to 8"),
    ("18807005.abf", [], 2, r"channel 0 is in pA, not a voltage"),
    ("invalidDate-abf1.abf", [], 2, r"neo cannot read it \(ValueError: second must be in 0..59\)"),
]


@pytest.mark.parametrize("name, options, code, fragment", LAB_CASES,
                         ids=[f"{c[0]} {' '.join(c[1])}" for c in LAB_CASES])
def test_real_lab_files(capsys, tmp_path, name, options, code, fragment):
    pytest.importorskip("neo")
    from helpers import run
    path = LAB_FILES / name
    if not path.exists():
        pytest.skip(f"no lab file {path}")
    got, out, err = run(capsys, "beats", path, *options, "--no-progress",
                        "-o", tmp_path / "b.csv")
    assert got == code, err
    assert re.search(fragment, out if code == 0 else err), (out, err)
    if code:
        assert err.count("\n") == 1 and name in err
        assert not (tmp_path / "b.csv").exists()


def test_real_lab_file_samples_and_units():
    pytest.importorskip("neo")
    path = LAB_FILES / "17o05027_ic_ramp.abf"
    if not path.exists():
        pytest.skip(f"no lab file {path}")
    rec = open_recording(path, sweep=1)
    t, v, ca = read_all(rec)
    assert rec.units == {"t": "s", "V": "mV"} and ca is None
    assert t.shape == (20000,) and rec.columns == {"sweep": "1", "sweeps": "2"}
    np.testing.assert_allclose(np.diff(t), 0.05, rtol=1e-9)  # 20 kHz, in ms
    # The second sweep continues the first's clock (1 s per sweep).
    assert t[0] == 1000.0 and t[-1] == pytest.approx(1999.95, abs=1e-9)
    assert v.min() == -48.88916015625 and v.max() == 31.18896484375
