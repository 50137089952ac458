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
"""
import argparse
import pathlib
import signal
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from types import FrameType

# the sample's test driver: its prefix, its probe's agent, its installers and its checks
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "installers"))
import installer_test as sample  # noqa: E402

HOST = "zenthaHost.exe"
# how long the figure waits between two looks at the folder
LOOK_SECONDS = 0.002
# the agent's timer: it looks for a session twice a second
AGENT_TICK_MS = 500
KIND_NAMES = {"nsis": "NSIS", "msi": "MSI"}


@dataclass(frozen=True)
class Seen:
    """The folder as one look found it, so many ms after the installer's start: which
    version its host is (1 or 2, missing, or partial: neither version whole), whether the
    update session's lock file is there, and whether the agent of version 1 still runs."""

    ms: float
    host: str
    lock: bool
    agent: bool

    def dark(self) -> bool:
        """No agent can run: one that starts ends at its first look, or none can start."""
        return self.lock or self.host not in ("1", "2")

    def same(self, other: "Seen") -> bool:
        return (self.host, self.lock, self.agent) == (other.host, other.lock, other.agent)

    def __str__(self) -> str:
        return (f"{self.ms:.1f} ms: host {self.host}{', lock file' if self.lock else ''}"
                f"{', agent' if self.agent else ''}")


@dataclass(frozen=True)
class Folder:
    """The installation folder in the prefix's drive_c, and the host's bytes of each
    version. Wine keeps no file data of its own: what a Windows program of the prefix has
    written, and not yet deleted, is in the Linux file."""

    path: pathlib.Path
    hosts: dict[str, bytes]

    def look(self, ms: float, agent: pathlib.Path | None) -> Seen:
        lock = (self.path / sample.LOCK_FILE).exists()
        host = "missing"
        try:
            size = (self.path / HOST).stat().st_size
            host = "partial"
            for version, data in self.hosts.items():
                # the installers write a file from its start: one on its way is shorter
                # than its version, and no version's length holds other bytes
                if size == len(data) and (self.path / HOST).read_bytes() == data:
                    host = version
        except FileNotFoundError:
            host = "missing"
        return Seen(ms, host, lock, agent is not None and running(agent))


def running(process: pathlib.Path) -> bool:
    """A process of /proc that has not ended: its state, after the name in parentheses,
    is neither a zombie's (an ended process whose parent has not yet waited for it) nor
    a dead one's"""
    try:
        state = (process / "stat").read_text(encoding="utf-8").rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def agent_process(prefix: pathlib.Path) -> pathlib.Path:
    """The agent's Linux process, as /proc has it: the one whose command line names the
    host of the installation folder, in this prefix (another copy of the bench has a
    folder of the same Windows path)"""
    program = (sample.FOLDER + "\\" + HOST).encode()
    own_prefix = b"\0WINEPREFIX=" + str(prefix).encode() + b"\0"
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (program in (entry / "cmdline").read_bytes() and
                    own_prefix in b"\0" + (entry / "environ").read_bytes()):
                return entry
        except OSError:
            continue
    raise sample.Failure("the agent's process is not to be found in /proc")


@dataclass(frozen=True)
class Upgrade:
    """What one upgrade was seen to do: the first look and each that found the folder
    changed, how many looks were taken and the longest time between two, and when the
    installer ended."""

    timeline: list[Seen]
    looks: int
    longest_gap_ms: float
    exit_ms: float

    def in_place_ms(self) -> float:
        """Start to version 2's host whole in its place."""
        return next(seen.ms for seen in self.timeline if seen.host == "2")

    def back_ms(self) -> float:
        """Start to the moment from which on an agent can run again, version 2 whole and no
        lock file, as the installer left it."""
        dark = [index for index, seen in enumerate(self.timeline) if seen.dark()]
        return self.timeline[dark[-1] + 1].ms if dark else 0.0

    def dark_ms(self) -> float:
        """The time, within the installer's run, in which no agent could run."""
        ends = [seen.ms for seen in self.timeline[1:]] + [self.exit_ms]
        return sum(end - seen.ms for seen, end in zip(self.timeline, ends) if seen.dark())

    def lock_to_agent_exit_ms(self) -> float:
        """From the lock file's coming to the agent's process gone."""
        lock = next(seen.ms for seen in self.timeline if seen.lock)
        return next(seen.ms for seen in self.timeline if not seen.agent) - lock

    def __str__(self) -> str:
        return "\n".join(str(seen) for seen in self.timeline) + f"\nexit at {self.exit_ms:.1f} ms"


def watch(wine: sample.Wine, command: list[str], folder: Folder, agent: pathlib.Path | None,
          log: pathlib.Path) -> Upgrade:
    """Runs an installer in the prefix, from Linux, and looks at the folder until it has
    ended; the times count from the moment it is started."""
    with open(log, "wb") as out:
        started = time.monotonic()
        process = subprocess.Popen(["sh", str(sample.TOOLS / "wine-session.sh"), "run",
                                    str(wine.state), *command],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    timeline: list[Seen] = []
    looks = 0
    longest = 0.0
    last = 0.0
    while True:
        ended = process.poll() is not None
        ms = 1000 * (time.monotonic() - started)
        seen = folder.look(ms, agent)
        looks += 1
        longest = max(longest, ms - last)
        last = ms
        if not timeline or not seen.same(timeline[-1]):
            timeline.append(seen)
        if ended:
            break
        if ms > sample.INSTALLER_SECONDS * 1000:
            process.kill()
            process.wait()
            raise sample.Failure(f"{' '.join(command)} did not end within "
                                 f"{sample.INSTALLER_SECONDS} s")
        time.sleep(LOOK_SECONDS)
    # wine's exit status keeps 8 bits of the installer's: no failure of theirs gives 0
    sample.expect(process.returncode == 0,
                  f"{' '.join(command)} ended with {process.returncode} (its low 8 bits)")
    return Upgrade(timeline, looks, longest, ms)


@dataclass(frozen=True)
class Variant:
    """One way of upgrading: with the kind's installers, the sample's or those without the
    kit, and whether an agent of version 1 runs."""

    name: str
    run: sample.Run
    agent: bool

    def installers(self) -> sample.Installers:
        return self.run.installers

    def upgrade_command(self) -> list[str]:
        """Version 2's installer, silent, and with no log: one that writes a log takes
        longer, and not by as much with each variant."""
        package = sample.windows_path(self.installers().package("2"))
        if self.installers().kind == "msi":
            return ["msiexec", "/i", package, "/qn"]
        return [package, "/S"]


@dataclass
class Kind:
    """The runs of one kind of installers: a list of upgrades for each variant's name."""

    kind: str
    upgrades: dict[str, list[Upgrade]] = field(default_factory=dict)

    def name(self) -> str:
        return KIND_NAMES[self.kind]


def one_upgrade(wine: sample.Wine, variant: Variant, folder: Folder, phase_ms: float) -> Upgrade:
    """Version 1 installed by the variant's installer and, if the variant has one, its
    agent started, version 2 installed over it and watched at phase_ms into the agent's
    tick (as near as a start can be placed), then checked."""
    run, installers = variant.run, variant.installers()
    why = f"{variant.name}, version 1"
    sample.expect(installers.install("1") == 0, f"{why} did not install")
    run.expect_installed(1, why)
    agent = None
    if variant.agent:
        run.start_agent()
        agent = agent_process(wine.state / "prefix")
        time.sleep(phase_ms / 1000)
    name = f"{installers.kind}-{variant.name.replace(' ', '-')}"
    upgrade = watch(wine, variant.upgrade_command(), folder, agent, wine.next_file(f"{name}.out"))
    wine.next_file(f"{name}.seen").write_text(f"{upgrade}\n", encoding="utf-8")
    why = f"{variant.name}, version 2 over version 1 (seen: {upgrade})"
    first, last = upgrade.timeline[0], upgrade.timeline[-1]
    sample.expect(first.host == "1" and not first.lock and first.agent == variant.agent,
                  f"{why}: the first look did not find version 1 as it was left")
    sample.expect(last.host == "2" and not last.lock and not last.agent,
                  f"{why}: the last look did not find version 2 alone")
    if variant.agent:
        run.agent().expect_ended_by_itself()
    run.expect_installed(2, why)
    return upgrade


def measure_kind(wine: sample.Wine, build: pathlib.Path, measured: Kind, rounds: int,
                 quick: bool, last: bool) -> None:
    """The kind's variants in rounds, the order within a round turning from one round to
    the next so that drift falls on each alike, and the agent's tick at another point in
    each round"""
    versions = sample.load_versions(build / "installers")
    folder = Folder(wine.folder(), {str(number): version.files[HOST]
                                    for number, version in versions.items()})

    def run_of(installers: str) -> sample.Run:
        return sample.Run(wine, sample.Installers(measured.kind, wine, build / installers),
                          versions)

    variants = [Variant("host", run_of("installers"), True),
                Variant("baseline", run_of("bench-installers"), False)]
    if not quick:
        variants.append(Variant("kit alone", run_of("installers"), False))
    measured.upgrades = {variant.name: [] for variant in variants}

    for turn in range(rounds):
        order = variants[turn % len(variants):] + variants[:turn % len(variants)]
        for variant in order:
            try:
                measured.upgrades[variant.name].append(
                    one_upgrade(wine, variant, folder, AGENT_TICK_MS * turn / rounds))
                # the next run, or the next kind, begins with nothing installed; after the
                # last of all, the prefix goes
                if not (last and turn == rounds - 1 and variant is order[-1]):
                    sample.expect(variant.installers().remove() == 0,
                                  f"{variant.name}: version 2's removal failed")
                    variant.run.expect_nothing(f"{variant.name}, after version 2's removal")
            except sample.Failure as failure:
                raise sample.Failure(f"{measured.name()}, round {turn + 1}: {failure}") from None


def row(figure: str, kind: str, measured: float, baseline: float) -> None:
    print(f"| {figure:<50} | {kind:<5} | {measured:10.1f} ms  | {baseline:10.1f} ms  | "
          f"{measured / baseline if baseline > 0 else 0.0:6.3f} |")


def text_row(figure: str, kind: str, text: str) -> None:
    print(f"| {figure:<50} | {kind:<5} | {text:<40} |")


def print_rows(kinds: list[Kind]) -> None:
    """A line of the figure for each measure, on it a row for each kind; the figure's name
    on the first kind's row alone, as the table has it"""

    def lines(label: str, variant: str, measure: Callable[[Upgrade], float]) -> None:
        shown = [kind for kind in kinds if kind.upgrades.get(variant)]
        for kind in shown:
            row(label if kind is shown[0] else "", kind.name(),
                statistics.median(map(measure, kind.upgrades[variant])),
                statistics.median(map(measure, kind.upgrades["baseline"])))

    lines("7 upgrade under an agent: start to v2 in place", "host", Upgrade.in_place_ms)
    lines("  start to the agents' return (v2, no lock file)", "host", Upgrade.back_ms)
    lines("  time in which no agent can run", "host", Upgrade.dark_ms)
    lines("  the kit, no agent running: start to v2 in place", "kit alone", Upgrade.in_place_ms)
    lines("  the kit, no agent running: no agent can run", "kit alone", Upgrade.dark_ms)
    for kind in kinds:
        ends = [upgrade.lock_to_agent_exit_ms() for upgrade in kind.upgrades["host"]]
        text_row("  of it, the lock file to the agent's exit" if kind is kinds[0] else "",
                 kind.name(), f"median {statistics.median(ends):6.1f}, max {max(ends):6.1f} ms")
    for kind in kinds:
        every = [upgrade for upgrades in kind.upgrades.values() for upgrade in upgrades]
        spacing = statistics.median(upgrade.exit_ms / upgrade.looks for upgrade in every)
        longest = max(upgrade.longest_gap_ms for upgrade in every)
        text_row("  runs of each; the folder looked at every" if kind is kinds[0] else "",
                 kind.name(), f"{len(kind.upgrades['host'])}; {spacing:.1f} ms, "
                              f"at most {longest:.1f} ms apart")


def stop(signal_number: int, frame: FrameType | None) -> None:
    """ctest's timeout: the session goes down as at any other end"""
    raise SystemExit(f"stopped by signal {signal_number}")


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
    kinds, skipped = [], []
    for name in KIND_NAMES:
        packages = [sample.Installers(name, wine, build / folder).package("2")
                    for folder in ("installers", "bench-installers")]
        if not all(package.exists() for package in packages):
            skipped.append((Kind(name), "its installers are not built"))
        elif arguments.quick and name != "nsis":
            skipped.append((Kind(name), "not in a quick run"))
        else:
            kinds.append(Kind(name))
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
