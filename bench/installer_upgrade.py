"""The bench's upgrade figure: version 2 of the sample product installed silently over
version 1 while an agent of version 1 runs, against an installer of the same kind without
the update kit's steps, under Wine, for each kind of the sample's installers.

    installer_upgrade.py [--quick] [--rounds N] BUILD_DIR STATE_DIR

BUILD_DIR holds installers/ (the sample product's installers and payloads), bench-installers/
(the same installers without the kit's steps, bench/CMakeLists.txt) and bin/installer-probe.exe
(tests/installers), which starts the agent as a logon starts it and watches it end. STATE_DIR
gets a fresh prefix and an X server of its own, which go again at the end, and what each
upgrade was seen to do (NNN-KIND-VARIANT.seen). It prints the figure's rows in the table of
bench/run.sh; --quick measures one round of the NSIS installers alone, to show that it works.

Each upgrade is watched from Linux: the installation folder in the prefix's drive_c is looked
at every few milliseconds from the installer's start to its end, on the clock that started
it. An agent cannot run while the folder's zenthaHost.exe is missing or not whole (not one
version's bytes), nor while the update session's lock file is there (an agent that starts
then ends at its first look). docs/benchmarks.md says why it is measured so, and what it found.
Every run is checked as installer_test.py checks an upgrade; a run that did not do what the
figure measures ends it with what was found, after the rows measured so far.

This file reads the command line and runs the kinds in their order; bench/upgrade/ holds
the rest, a module each: drive.py what it drives (the kinds of installers, an entry each,
and their variants, rounds and checks), measure.py what it measures (the looks at the
folder and the times of an upgrade), report.py what it prints (the table's rows).
"""
import argparse
import pathlib
import signal
import subprocess
import sys
from types import FrameType

# the sample's test driver (its prefix, its probe's agent, its installers and its checks),
# which the figure's modules in bench/upgrade/ build on
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "installers"))
import installer_test as sample  # noqa: E402

from upgrade.drive import KINDS, Kind, measure_kind  # noqa: E402
from upgrade.report import print_rows, text_row  # noqa: E402


def stop(signal_number: int, frame: FrameType | None) -> None:
    """ctest's timeout: the session goes down as at any other end"""
    raise SystemExit(f"stopped by signal {signal_number}")


def wine32_missing() -> str:
    """Why a 32-bit installer cannot run here, as the tests' names say it: Debian's
    wine32:i386 is not installed (without it a 32-bit installer exits 0 having done
    nothing); empty where it is."""
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "wine32:i386"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            check=False)
    return "" if "install ok installed" in status.stdout else "no 32-bit wine (wine32:i386)"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("state", type=pathlib.Path)
    arguments = parser.parse_args()
    signal.signal(signal.SIGTERM, stop)
    build = arguments.build.resolve()
    wine = sample.Wine(arguments.state.resolve(), build / "bin" / "installer-probe.exe")
    kinds: list[Kind] = []
    skipped: list[tuple[Kind, str]] = []
    for entry in KINDS:
        packages = [sample.Installers(entry.name, wine, build / folder).package("2")
                    for folder in ("installers", "bench-installers")]
        if not all(package.exists() for package in packages):
            skipped.append((Kind(entry), "its installers are not built"))
        elif entry.wine32 and wine32_missing():
            skipped.append((Kind(entry), wine32_missing()))
        elif arguments.quick and not entry.quick:
            skipped.append((Kind(entry), "not in a quick run"))
        else:
            kinds.append(Kind(entry))
    done: list[Kind] = []
    failure = None
    try:
        if kinds:
            wine.up()
        for kind in kinds:
            measure_kind(wine, build, kind, 1 if arguments.quick else arguments.rounds,
                         arguments.quick, kind is kinds[-1])
            done.append(kind)
    except sample.Failure as found:
        failure = found
    finally:
        # the failure is caught here: down is told of it
        wine.down(failure is None and sys.exc_info()[1] is None)
    print_rows(done)
    for kind, why in skipped:
        text_row(("7 upgrade under an agent: not measured" if not done else "  not measured")
                 if kind is skipped[0][0] else "", kind.name(), why)
    sys.stdout.flush()
    if failure is not None:
        sys.exit(f"bench: the upgrade figure: {failure}\n(what each step printed and what "
                 f"each upgrade was seen to do are in {wine.state})")


if __name__ == "__main__":
    main()
