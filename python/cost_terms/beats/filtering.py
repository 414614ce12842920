"""The optional low-pass filter applied to each beat window before it is measured."""
import math
from dataclasses import dataclass

import numpy as np

from .._internal.beat_windows import MAX_LOOKBACK, RecordingError

SECONDS_PER_UNIT = {"ms": 1e-3, "s": 1.0, "us": 1e-6}
# The samples kept on each side of a window for the filter to settle (ten
# periods of the cut-off): bounded like the splitter's diastolic lookback.
MAX_CONTEXT = MAX_LOOKBACK


@dataclass(frozen=True)
class LowPass:
    """A zero-phase Butterworth low-pass filter (scipy.signal.sosfiltfilt).

    Parameters
    ----------
    cutoff_hz : float
        Cut-off frequency in Hz.
    order : int
        Order of the Butterworth design (the response is applied forwards
        and backwards, so its attenuation is squared).
    time_unit : str
        Unit of the time axis: "ms" (default), "s" or "us".
    """
    cutoff_hz: float
    order: int = 4
    time_unit: str = "ms"

    def __post_init__(self):
        if not (math.isfinite(self.cutoff_hz) and self.cutoff_hz > 0):
            raise ValueError(f"filter: cut-off must be a positive frequency, "
                             f"got {self.cutoff_hz!r}")
        if not 1 <= int(self.order) <= 10:
            raise ValueError(f"filter: order must be 1 to 10, got {self.order!r}")
        if self.time_unit not in SECONDS_PER_UNIT:
            raise ValueError(f"filter: time unit {self.time_unit!r} is not one of "
                             f"{', '.join(SECONDS_PER_UNIT)}")

    def metadata(self):
        return {"kind": "Butterworth low-pass, zero-phase (scipy.signal.sosfiltfilt)",
                "cutoff_hz": self.cutoff_hz, "order": int(self.order)}

    def design(self, dt):
        """Second-order sections for the step dt and the context (in samples)
        kept on each side of a window so that its edges see the filter settled."""
        from scipy import signal
        fs = 1.0 / (dt * SECONDS_PER_UNIT[self.time_unit])
        if not self.cutoff_hz < fs / 2:
            raise RecordingError(f"filter: cut-off {self.cutoff_hz:g} Hz is not below half "
                                 f"the sampling rate ({fs / 2:g} Hz)")
        context = 10 * fs / self.cutoff_hz
        if not context <= MAX_CONTEXT:
            raise RecordingError(f"filter: cut-off {self.cutoff_hz:g} Hz is too low for a "
                                 f"sampling rate of {fs:g} Hz (its context would be "
                                 f"{context:.3g} samples on each side of a beat, at most "
                                 f"{MAX_CONTEXT} are kept)")
        try:
            sos = signal.butter(int(self.order), self.cutoff_hz, fs=fs, output="sos")
        except (ValueError, np.linalg.LinAlgError) as exc:
            raise RecordingError(f"filter: no Butterworth design for {self.cutoff_hz:g} Hz "
                                 f"at {fs:g} Hz ({' '.join(str(exc).split())})") from None
        return sos, int(math.ceil(context))
