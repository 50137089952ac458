"""Installs, upgrades and removes the sample product with one kind of its installers under
Wine, in a Wine prefix of its own, and checks what each step left, never an exit code alone.

    installer_test.py msi|nsis BUILD_DIR STATE_DIR

BUILD_DIR holds installers/ (the sample product's installers and payloads) and
bin/installer-probe.exe, the test's eyes on the Windows side: whole exit codes, the
registry, the agent as a logon starts it. STATE_DIR gets a fresh prefix and an X server of
its own, which go again at the end, and the installers' logs. The cases run in their order,
each from what the one before left, and print a line each as they pass; the first that fails
ends the run with what it found. Where Wine does not do what Windows does, the case says so,
and the release guide's checklist has it for a Windows machine.
"""
import argparse
import pathlib
import shutil
import signal
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from types import FrameType

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
FOLDER = r"C:\Program Files\Palvero Host"
RUN_COMMAND = '"' + FOLDER + r'\zenthaHost.exe" --tray'
PRODUCT_FILES = ("zenthaHost.exe", "zenthaHost-ui.exe", "libtandrel.dll")
LOCK_FILE = "zentha-update-session.lock"
# a bound for one installer's run, far beyond what one takes: a few seconds, and some tens
# of seconds for one that waits out its bound for an agent that does not end
INSTALLER_SECONDS = 150
# an agent ends within half a second of a session's begin; its icon's removal may take the
# shell a moment more
AGENT_END_SECONDS = 10


class Failure(Exception):
    """What a case found that it must not: the message says what."""


def expect(condition: bool, message: str) -> None:
    if not condition:
        raise Failure(message)


def windows_path(path: pathlib.Path) -> str:
    """Wine's drive Z: is the root of the file system."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


def wait_until(done: Callable[[], bool], seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@dataclass
class Background:
    """A probe that runs beside the test, and what it has written so far: an installer it
    waits for, or an agent it watches."""

    process: "subprocess.Popen[bytes]"
    out: pathlib.Path

    def lines(self) -> list[list[str]]:
        text = self.out.read_text(encoding="utf-8") if self.out.exists() else ""
        return [line.split("\t") for line in text.splitlines()]

    def finish(self, seconds: float) -> list[list[str]]:
        try:
            self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure(f"the probe did not end within {seconds} s: {self.lines()}") from None
        return self.lines()


@dataclass
class Wine:
    """A Wine session of the test's own (tools/wine-session.sh): a fresh prefix, a virtual
    desktop on a headless X server, one wineserver for the whole run; and the probe in it.
    Output goes through files, never pipes: Wine's helper processes may hold a pipe open
    after the program has ended."""

    state: pathlib.Path
    probe: pathlib.Path
    outputs: int = 0

    def up(self) -> None:
        shutil.rmtree(self.state, ignore_errors=True)
        self.state.mkdir(parents=True)
        subprocess.run(["sh", str(TOOLS / "wine-session.sh"), "up", str(self.state)], check=True,
                       stdin=subprocess.DEVNULL)

    def down(self, passed: bool | None = None) -> None:
        """The session goes, and with it the prefix when the run passed; a failed run's stays
        for reading. Unless told, the run passed when no exception is on its way: called in
        a finally, down sees the failure that ends the run."""
        if passed is None:
            passed = sys.exc_info()[1] is None
        subprocess.run(["sh", str(TOOLS / "wine-session.sh"), "down", str(self.state),
                        "0" if passed else "1"], check=False, stdin=subprocess.DEVNULL)

    def folder(self) -> pathlib.Path:
        return self.state / "prefix" / "drive_c" / "Program Files" / "Palvero Host"

    def next_file(self, name: str) -> pathlib.Path:
        self.outputs += 1
        return self.state / f"{self.outputs:03}-{name}"

    def _probe(self, arguments: tuple[str, ...], out: pathlib.Path) -> "subprocess.Popen[bytes]":
        with open(out, "wb") as stdout:
            return subprocess.Popen(["sh", str(TOOLS / "wine-session.sh"), "text", str(self.state),
                                     windows_path(self.probe), *arguments],
                                    stdin=subprocess.DEVNULL, stdout=stdout,
                                    stderr=subprocess.STDOUT)

    def ask(self, *arguments: str, seconds: float = 60) -> list[list[str]]:
        """What the probe prints, a line each, split at its tabs."""
        out = self.next_file(f"probe-{arguments[0]}.out")
        asked = Background(self._probe(arguments, out), out)
        lines = asked.finish(seconds)
        expect(asked.process.returncode == 0,
               f"installer-probe {' '.join(arguments)} failed: {lines}")
        return lines

    def start(self, *arguments: str, report: pathlib.Path | None = None) -> Background:
        out = self.next_file(f"probe-{arguments[0]}.out")
        return Background(self._probe(arguments, out), report or out)


@dataclass
class Agent:
    """The agent that the run value starts, as a logon starts it, watched by the probe,
    which writes down when and with what exit code it ends."""

    watch: Background
    pid: str

    @staticmethod
    def start(wine: Wine) -> "Agent":
        report = wine.next_file("agent.txt")
        watch = wine.start("logon", windows_path(report), str(INSTALLER_SECONDS * 4),
                           report=report)
        expect(wait_until(lambda: bool(watch.lines()), 30), "the probe reported no agent")
        first = watch.lines()[0]
        expect(first[0] == "agent", f"the run value's command ran no agent: {first}")
        agent = Agent(watch, first[1])
        # an agent looks twice a second: one that found a session would have ended by now
        time.sleep(1.2)
        expect(agent.running(), f"the agent ended at once: {watch.lines()}")
        return agent

    def running(self) -> bool:
        return len(self.watch.lines()) == 1

    def expect_ended_by_itself(self) -> None:
        expect(wait_until(lambda: not self.running(), AGENT_END_SECONDS),
               f"the agent {self.pid} still runs {AGENT_END_SECONDS} s later")
        last = self.watch.lines()[-1]
        expect(last == ["ended", "0"], f"the agent did not end by itself with 0: {last}")


@dataclass(frozen=True)
class Version:
    """One version of the sample product's files, as its installers install them."""

    number: int
    files: dict[str, bytes]


@dataclass(frozen=True)
class Installed:
    """What is there: the folder's files, the run value, and the product's uninstall
    entries, each its key and the version it names."""

    files: dict[str, bytes]
    run_value: str | None
    uninstall_entries: list[tuple[str, str]]

    def versions(self) -> list[str]:
        return [version for _, version in self.uninstall_entries]


def look(wine: Wine) -> Installed:
    folder = wine.folder()
    files = ({path.name: path.read_bytes() for path in folder.iterdir() if path.is_file()}
             if folder.is_dir() else {})
    run_value = None
    entries = []
    for line in wine.ask("registry"):
        if line[0] == "run":
            run_value = line[1]
        elif line[0] == "uninstall":
            # a 64-bit installer writes the 64-bit view
            expect(line[1] == "64", f"an uninstall entry in the 32-bit view: {line}")
            entries.append((line[2], line[4]))
    return Installed(files, run_value, entries)


@dataclass
class Installers:
    """One kind of the sample product's installers, run as a user or an administrator runs
    them, silent, each run's exit code read on the Windows side."""

    kind: str
    wine: Wine
    installers: pathlib.Path

    def package(self, version: str) -> pathlib.Path:
        name = f"zentha-host-sample-{version}" + (".msi" if self.kind == "msi" else "-setup.exe")
        return self.installers / ("tests" if "fails" in version else "") / name

    def install_command(self, version: str) -> str:
        if self.kind == "msi":
            log = self.wine.next_file(f"msiexec-i-{version}.log")
            return (f'msiexec /i "{windows_path(self.package(version))}" /qn '
                    f'/l*v "{windows_path(log)}"')
        return f'"{windows_path(self.package(version))}" /S'

    def install(self, version: str) -> int:
        return self.run(self.install_command(version))

    def remove(self) -> int:
        entries = look(self.wine).uninstall_entries
        expect(len(entries) == 1, f"no one uninstall entry to remove by: {entries}")
        if self.kind == "msi":
            log = self.wine.next_file("msiexec-x.log")
            return self.run(f'msiexec /x {entries[0][0]} /qn /l*v "{windows_path(log)}"')
        # run from a copy elsewhere, as the uninstaller runs itself, so that it can remove
        # its own file; _?= names the folder, and makes it run in this process, waited for
        copy = self.wine.next_file("uninstall.exe")
        shutil.copyfile(self.wine.folder() / "uninstall.exe", copy)
        return self.run(f'"{windows_path(copy)}" /S _?={FOLDER}')

    def run(self, command_line: str) -> int:
        output = self.wine.next_file("installer.out")
        lines = self.wine.ask("run", str(INSTALLER_SECONDS), windows_path(output), command_line,
                              seconds=INSTALLER_SECONDS + 30)
        expect(len(lines) == 1 and lines[0][0] == "exit",
               f"{command_line}: {lines}; it printed: {output.read_text(errors='replace')}")
        return int(lines[0][1])

    def own_files(self) -> set[str]:
        """What an installation holds beside the product's files: the nsis uninstaller."""
        return set() if self.kind == "msi" else {"uninstall.exe"}

    def refused(self) -> int:
        """The exit code of a refused installation: windows installer's fatal error, and an
        nsis installer that its script aborted."""
        return 1603 if self.kind == "msi" else 2


@dataclass
class Run:
    """The cases of one kind of installer, and what they check after each step."""

    wine: Wine
    installers: Installers
    versions: dict[int, Version]
    agents: list[Agent] = field(default_factory=list)
    timings: list[tuple[str, float]] = field(default_factory=list)

    def expect_files_of(self, number: int, why: str) -> Installed:
        found = look(self.wine)
        for name, data in self.versions[number].files.items():
            expect(found.files.get(name) == data, f"{why}: {name} is not version {number}'s")
        return found

    def expect_installed(self, number: int, why: str) -> None:
        found = self.expect_files_of(number, why)
        names = set(self.versions[number].files) | self.installers.own_files()
        expect(set(found.files) == names,
               f"{why}: the folder holds {sorted(found.files)}, not {sorted(names)}")
        expect(found.run_value == RUN_COMMAND, f"{why}: the run value is {found.run_value!r}")
        expect(found.versions() == [f"{number}.0.0"],
               f"{why}: uninstall entries {found.uninstall_entries}")
        self.expect_no_session(why)

    def expect_nothing(self, why: str) -> None:
        found = look(self.wine)
        expect(not self.wine.folder().exists(),
               f"{why}: the folder stays, holding {sorted(found.files)}")
        expect(found.run_value is None, f"{why}: the run value stays: {found.run_value!r}")
        expect(not found.uninstall_entries, f"{why}: uninstall entries {found.uninstall_entries}")

    def expect_no_session(self, why: str) -> None:
        folder = self.wine.folder()
        expect(not (folder / LOCK_FILE).exists(), f"{why}: the lock file stays")
        copies = sorted(path.name for path in folder.glob("*.update-*")) if folder.is_dir() else []
        expect(not copies, f"{why}: copies of a replacement stay: {copies}")

    def agent(self) -> Agent:
        return self.agents[-1]

    def start_agent(self) -> None:
        self.agents.append(Agent.start(self.wine))

    def hanging_agent(self, steps: Callable[[], None]) -> None:
        """The steps with the agent hanging: it takes no look, so no session ends it, and
        its executable stays in use.  then it runs again."""
        pid = self.agent().pid
        self.wine.ask("suspend", pid)
        try:
            steps()
        finally:
            self.wine.ask("resume", pid)

    def expect_agent_runs_on(self) -> None:
        time.sleep(1.2)
        expect(self.agent().running(), "the agent ended once it ran again: a session stayed")

    def case(self, sentence: str, steps: Callable[[], None]) -> None:
        started = time.monotonic()
        try:
            steps()
        except Failure as failure:
            raise Failure(f"{self.installers.kind}: {sentence}: {failure}") from None
        seconds = time.monotonic() - started
        self.timings.append((sentence, seconds))
        print(f"ok  {self.installers.kind}: {sentence} ({seconds:.1f} s)", flush=True)


def cases(run: Run) -> list[tuple[str, Callable[[], None]]]:
    """The cases in their order, each a sentence and its steps."""
    wine, installers = run.wine, run.installers
    msi = installers.kind == "msi"

    def version_1_installs() -> None:
        expect(installers.install("1") == 0, "version 1 did not install")
        run.expect_installed(1, "after version 1")

    def the_restart_manager_is_off() -> None:
        # wine's msiexec has no restart manager: what the package asks for is read from it
        properties = subprocess.run(["msiinfo", "export", str(installers.package("2")),
                                     "Property"], check=True, capture_output=True, text=True)
        expect("MSIRESTARTMANAGERCONTROL\tDisable" in properties.stdout.splitlines(),
               "the package leaves the restart manager on")

    def upgrade_ends_the_agent() -> None:
        expect(installers.install("2") == 0, "version 2 did not install")
        run.agent().expect_ended_by_itself()
        run.expect_installed(2, "after version 2")
        run.start_agent()

    def repair_ends_the_agent() -> None:
        # a repair as properties ask for it: wine's msiexec does not take /fa (with the
        # product code it ends with 1, with the package with 1605)
        log = wine.next_file("msiexec-repair.log")
        code = installers.run(f'msiexec /i "{windows_path(installers.package("2"))}" '
                              f'REINSTALL=ALL REINSTALLMODE=amus /qn /l*v "{windows_path(log)}"')
        expect(code == 0, f"the repair ended with {code}")
        run.agent().expect_ended_by_itself()
        run.expect_installed(2, "after a repair")
        run.start_agent()

    def downgrade_is_refused() -> None:
        code = installers.install("1")
        expect(code == installers.refused(), f"version 1 over version 2 ended with {code}")
        expect(run.agent().running(), "the agent of version 2 ended")
        run.expect_installed(2, "after a downgrade")

    def removal_ends_the_agent() -> None:
        expect(installers.remove() == 0, "the removal failed")
        run.agent().expect_ended_by_itself()
        run.expect_nothing("after the removal")

    def failed_upgrade_ends_its_session() -> None:
        version_1_installs()
        run.start_agent()
        code = installers.install("2-fails")
        expect(code == installers.refused(), f"the failing upgrade ended with {code}")
        run.agent().expect_ended_by_itself()
        run.expect_no_session("after a failed upgrade")
        if msi:
            # wine's msiexec removes the older version at RemoveExistingProducts as an
            # installation of its own, outside the new one's transaction, and rolls the
            # failed one back by removing what its components name: nothing is left.
            # windows rolls the removal back with the rest and leaves version 1 whole (the
            # release guide's checklist)
            run.expect_nothing("after a failed upgrade, under wine's msiexec")
            version_1_installs()
        else:
            # nsis has no rollback: version 2's files are in place, each whole, with version
            # 1's uninstall entry until the next installation
            found = run.expect_files_of(2, "after a failed upgrade")
            expect(found.versions() == ["1.0.0"], f"uninstall entries {found.uninstall_entries}")
            expect(installers.install("1") == 0, "version 1 did not install over them")
            run.expect_installed(1, "after version 1 over a failed upgrade")
        run.start_agent()

    def removal_with_a_hanging_agent_fails() -> None:
        def removal() -> None:
            code = installers.remove()
            # wine's msiexec ends with 1627 when an exe of the Binary table fails, the
            # session tool's begin here; windows ends with 1603
            expected = 1627 if msi else installers.refused()
            expect(code == expected, f"the removal beside an agent that did not end: {code}")
        run.hanging_agent(removal)
        run.expect_agent_runs_on()
        if not msi:
            run.expect_installed(1, "after a removal that could not end the agent")
            return
        # wine's msiexec rolls a failed removal back by installing the product's files and
        # registry values again, but not its registration: version 1's files and run value
        # are back, its uninstall entry is not.  windows stops the removal at the failed
        # begin, before anything has changed (the release guide's checklist).  for the
        # cases after this one the user closes the agent and installs version 1 again, a
        # first installation to windows installer
        found = run.expect_files_of(1, "after a removal that could not end the agent")
        expect(found.run_value == RUN_COMMAND, f"the run value is {found.run_value!r}")
        expect(found.uninstall_entries == [],
               f"wine's msiexec kept the uninstall entry: {found.uninstall_entries}")
        run.expect_no_session("after a removal that could not end the agent")
        wine.ask("close", run.agent().pid)
        run.agent().expect_ended_by_itself()
        version_1_installs()
        run.start_agent()

    def upgrade_with_a_hanging_agent_fails() -> None:
        def upgrade() -> None:
            code = installers.install("2")
            expect(code == installers.refused(),
                   f"version 2 beside an agent that did not end: exit code {code}")
        run.hanging_agent(upgrade)
        run.expect_agent_runs_on()
        run.expect_installed(1, "after an upgrade that could not end the agent")

    def twice_at_once() -> None:
        first: list[Background] = []

        def both() -> None:
            first.append(wine.start("run", str(INSTALLER_SECONDS),
                                    windows_path(wine.next_file("installer.out")),
                                    installers.install_command("2")))
            # the first one's session holds, and waits for the hanging agent
            expect(wait_until((wine.folder() / LOCK_FILE).exists, 30),
                   "the first installer's session did not begin")
            code = installers.install("2")
            expect(code == installers.refused(), f"the second installer ended with {code}")
            expect(first[0].process.poll() is None, "the first installer did not wait")
        run.hanging_agent(both)
        lines = first[0].finish(INSTALLER_SECONDS + 30)
        expect(lines[-1] == ["exit", "0"], f"the first installer: {lines}")
        run.agent().expect_ended_by_itself()
        run.expect_installed(2, "after two installers at once")
        run.start_agent()

    def a_killed_updater_is_cleaned_up() -> None:
        # the file is closed to all but administrators and SYSTEM, which wine does not
        # check: what it shows is that the next session takes the file over and deletes it
        wine.ask("killed-updater", FOLDER)
        expect((wine.folder() / LOCK_FILE).exists(), "no lock file was left")
        expect(installers.remove() == 0, "the removal failed")
        run.agent().expect_ended_by_itself()
        run.expect_nothing("after the removal")

    both, msi_only, nsis_only = ("msi", "nsis"), ("msi",), ("nsis",)
    table: list[tuple[tuple[str, ...], str, Callable[[], None]]] = [
        (both, "version 1 installs its files, the run value and one uninstall entry, and "
               "leaves no lock file", version_1_installs),
        # the agent runs at the rights of whoever starts it; wine has no elevation, so that
        # it is not elevated shows only on windows (the release guide's checklist)
        (both, "the run value's command, started as a logon starts it, runs an agent",
         run.start_agent),
        (msi_only, "the package turns the restart manager off", the_restart_manager_is_off),
        (both, "version 2 over version 1 ends the running agent, which exits with 0 by itself; "
               "version 2 is in place byte for byte, with one uninstall entry; a new agent "
               "starts", upgrade_ends_the_agent),
        (msi_only, "a repair of version 2, which installs every file again, ends the running "
                   "agent, which exits with 0; a new agent starts", repair_ends_the_agent),
        (both, "version 1 over version 2 is refused, and version 2 and its agent stay",
         downgrade_is_refused),
        (both, "a removal ends the running agent, which exits with 0, and leaves nothing of "
               "the product", removal_ends_the_agent),
        (both, "a failed upgrade ends its session: the agent exits with 0, each file is one "
               "version's, and an agent starts again", failed_upgrade_ends_its_session),
        (both, "a removal that cannot end a hanging agent within its bound fails, and the "
               "agent runs on", removal_with_a_hanging_agent_fails),
        # not with wine's msiexec, which shows neither as windows does it.  it goes on with
        # an upgrade whose removal of the older version failed at RemoveExistingProducts,
        # and its rollback of the upgrade that then fails removes the files of the product's
        # components, the older version's too; windows ends the upgrade there and leaves
        # version 1 whole.  and it runs two installations at once, where windows refuses the
        # second with 1618 while the first is in its execute phase; it also runs a rollback
        # action whether or not the script had reached it, so that a second installation's
        # rollback would end the first one's session (the release guide's checklist)
        (nsis_only, "an upgrade that cannot end a hanging agent within its bound fails and "
                    "replaces nothing", upgrade_with_a_hanging_agent_fails),
        (nsis_only, "an installer started twice at once: the second fails, the first "
                    "installs, and no session is left", twice_at_once),
        (both, "the copy and the closed lock file that killed updaters left: the next "
               "session, a removal, takes both and succeeds", a_killed_updater_is_cleaned_up),
    ]
    return [(sentence, steps) for kinds, sentence, steps in table if installers.kind in kinds]


def load_versions(installers: pathlib.Path) -> dict[int, Version]:
    return {number: Version(number, {name: (installers / f"sample-{number}" / name).read_bytes()
                                     for name in PRODUCT_FILES})
            for number in (1, 2)}


def stop(signal_number: int, frame: FrameType | None) -> None:
    """ctest's timeout: the session goes down as at any other end"""
    raise SystemExit(f"stopped by signal {signal_number}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=("msi", "nsis"))
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("state", type=pathlib.Path)
    arguments = parser.parse_args()
    signal.signal(signal.SIGTERM, stop)
    started = time.monotonic()
    wine = Wine(arguments.state.resolve(), arguments.build / "bin" / "installer-probe.exe")
    try:
        wine.up()
        print(f"a fresh prefix in {time.monotonic() - started:.1f} s", flush=True)
        installers = Installers(arguments.kind, wine, arguments.build / "installers")
        run = Run(wine, installers, load_versions(arguments.build / "installers"))
        for sentence, steps in cases(run):
            run.case(sentence, steps)
    except Failure as failure:
        sys.exit(f"FAILED {failure}\n(the probe's output and the installers' logs are in "
                 f"{wine.state})")
    finally:
        wine.down()
    print(f"{len(run.timings)} cases in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
