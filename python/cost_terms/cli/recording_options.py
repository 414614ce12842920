"""The options that name a recording's columns or channels, shared by the
commands that read recordings (beats, plot-beats)."""
from ..recordings import open_recording


def add_recording_options(parser):
    parser.add_argument("recording", metavar="RECORDING",
                        help="text or CSV (.csv .txt .dat .tsv .asc), or a lab format "
                             "that neo reads (.abf .wcp .edr .smr .axgd .mat ...)")
    parser.add_argument("--dt", type=float, metavar="MS",
                        help="sampling step of a text recording without a time column")
    parser.add_argument("--time-column", metavar="NAME", help="text: the time column")
    parser.add_argument("--v-column", metavar="NAME", help="text: the voltage column")
    parser.add_argument("--ca-column", metavar="NAME",
                        help="text: a calcium column (none by default: V only)")
    parser.add_argument("--channel", metavar="NAME|K",
                        help="lab formats: the voltage channel (default the first)")
    parser.add_argument("--ca-channel", metavar="NAME|K", help="lab formats: a calcium channel")
    parser.add_argument("--sweep", type=int, metavar="K", help="lab formats: the sweep (default 0)")
    parser.add_argument("--trust-pickle", action="store_true",
                        help="read a pickled neo file (.pkl, .pickle): the file is Python "
                             "code and runs with your rights; only for files you made "
                             "yourself (refused without this option)")


def recording_of(args):
    return open_recording(args.recording, dt=args.dt, time_column=args.time_column,
                          v_column=args.v_column, ca_column=args.ca_column,
                          channel=args.channel, ca_channel=args.ca_channel, sweep=args.sweep,
                          trust_pickle=args.trust_pickle)
