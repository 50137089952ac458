"""What the upgrade figure measures: the installation folder as each look finds it, the
agent's Linux process, and an upgrade run from Linux and watched until it has ended, with
the times that the figure's rows take from it (docs/benchmarks.md says why so)."""
import pathlib
import subprocess
import time
from dataclasses import dataclass

import installer_test as sample

HOST = "zenthaHost.exe"
# how long the figure waits between two looks at the folder
LOOK_SECONDS = 0.002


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
        lock file, as the installer left it: the end of the last stretch in which none could,
        or, for an installer that never left the folder so (one that renames the new host
        over the old, as inno setup's does), version 2's coming."""
        dark = [index for index, seen in enumerate(self.timeline) if seen.dark()]
        return max(self.timeline[dark[-1] + 1].ms if dark else 0.0, self.in_place_ms())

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
