"""Installs, upgrades and removes the sample product with one kind of its installers under
Wine, in a Wine prefix of its own, and checks what each step left, never an exit code alone.

    installer_test.py msi|nsis|nsis-x86|inno BUILD_DIR STATE_DIR

(nsis-x86: the 32-bit nsis installers of the same 64-bit product, which need Wine's 32-bit
half, as Inno Setup's do.)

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
import re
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
RUN_VALUE = "zentha Palvero Host"
# another product with the host, whose run value is its own (its inno setup installer)
OTHER_FOLDER = r"C:\Program Files\Another Palvero Host"
OTHER_RUN_VALUE = "Another product's Palvero Host"
OTHER_RUN_COMMAND = '"' + OTHER_FOLDER + r'\zenthaHost.exe" --tray'
PRODUCT_FILES = ("zenthaHost.exe", "zenthaHost-ui.exe", "libtandrel.dll")
LOCK_FILE = "zentha-update-session.lock"
# a bound for one installer's run, far beyond what one takes: a few seconds, and some tens
# of seconds for one that waits out its bound for an agent that does not end
INSTALLER_SECONDS = 150
# an agent ends within half a second of a session's begin; its icon's removal may take the
# shell a moment more
AGENT_END_SECONDS = 10
# an inno setup installer and its uninstaller, silent, no message box, no restart
INNO_SILENT = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"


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
    temp_folder: pathlib.Path | None = None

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

    def temp(self) -> pathlib.Path:
        """The user's %TEMP%, where installers unpack themselves, as Wine has it: wine 8
        and wine 10 put it in different places of the user's profile."""
        if self.temp_folder:
            return self.temp_folder
        out = self.next_file("temp.out")
        with open(out, "wb") as stdout:
            subprocess.run(["sh", str(TOOLS / "wine-session.sh"), "text", str(self.state), "cmd",
                            "/c", "echo %TEMP%"], stdin=subprocess.DEVNULL, stdout=stdout,
                           stderr=subprocess.DEVNULL, check=False, timeout=60)
        said = out.read_text(errors="replace").strip()
        expect(said[:3].upper() == "C:\\", f"no %TEMP% on drive C: {said!r}")
        temp = self.state / "prefix" / "drive_c" / said[3:].replace("\\", "/")
        expect(temp.is_dir(), f"%TEMP% is {said!r}, which is no folder of the prefix")
        self.temp_folder = temp
        return temp

    def pending_operations(self) -> list[tuple[str, str]]:
        """What waits for the next boot (PendingFileRenameOperations): pairs of a name and
        its new one, empty for a deletion, as lower-case Windows paths.  Wine carries them
        out when a session starts, so they are read in this one."""
        out = self.next_file("pending.out")
        with open(out, "wb") as stdout:
            subprocess.run(["sh", str(TOOLS / "wine-session.sh"), "text", str(self.state), "reg",
                            "query", r"HKLM\System\CurrentControlSet\Control\Session Manager",
                            "/v", "PendingFileRenameOperations"],
                           stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.STDOUT,
                           check=False, timeout=60)
        match = re.search(r"PendingFileRenameOperations\s+REG_MULTI_SZ\s+(.*)",
                          out.read_text(errors="replace"))
        if not match:
            return []
        # REG_MULTI_SZ, its strings joined by \0; a pair whose name is empty asks for nothing
        names = [name.removeprefix("\\??\\").lower()
                 for name in match.group(1).strip().split("\\0")]
        return [(names[index], names[index + 1])
                for index in range(0, len(names) - 1, 2) if names[index]]

    def pending_deletions(self) -> set[str]:
        """The names that the next boot deletes."""
        return {name for name, new_name in self.pending_operations() if new_name == ""}

    def run_values(self) -> dict[str, str]:
        """Every value of the machine's run key, in the 64-bit view: its name and command."""
        out = self.next_file("run-values.out")
        with open(out, "wb") as stdout:
            subprocess.run(["sh", str(TOOLS / "wine-session.sh"), "text", str(self.state), "reg",
                            "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run",
                            "/reg:64"], stdin=subprocess.DEVNULL, stdout=stdout,
                           stderr=subprocess.STDOUT, check=False, timeout=60)
        found = re.findall(r"^\s+(.+?)\s+REG_SZ\s+(.*)$", out.read_text(errors="replace"),
                           re.MULTILINE)
        return {name: command.strip() for name, command in found}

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


@dataclass
class HeldInstallation:
    """An installation that the probe runs in its own process, which lives on after it as
    Windows' installer service does: the session tool that the package runs has that
    process for its installer, so a session that only its installer's end would end stays
    until the probe is let go."""

    background: Background
    release: pathlib.Path

    def exit_code(self) -> int:
        expect(wait_until(lambda: bool(self.background.lines()), INSTALLER_SECONDS),
               f"the installation did not return within {INSTALLER_SECONDS} s")
        first = self.background.lines()[0]
        expect(first[0] == "exit", f"the probe's installation: {first}")
        return int(first[1])

    def let_go(self) -> None:
        self.release.touch()
        lines = self.background.finish(30)
        expect(self.background.process.returncode == 0, f"the probe's installation: {lines}")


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
        ending = {"msi": ".msi", "nsis": "-setup.exe", "nsis-x86": "-setup-x86.exe",
                  "inno": "-inno.exe"}[self.kind]
        name = f"zentha-host-sample-{version}" + ending
        return self.installers / ("tests" if "fails" in version else "") / name

    def install_command(self, version: str) -> str:
        if self.kind == "msi":
            log = self.wine.next_file(f"msiexec-i-{version}.log")
            return (f'msiexec /i "{windows_path(self.package(version))}" /qn '
                    f'/l*v "{windows_path(log)}"')
        if self.kind == "inno":
            log = self.wine.next_file(f"setup-{version}.log")
            return f'"{windows_path(self.package(version))}" {INNO_SILENT} /LOG="{windows_path(log)}"'
        return f'"{windows_path(self.package(version))}" /S'

    def install(self, version: str) -> int:
        return self.run(self.install_command(version))

    def remove(self) -> int:
        entries = look(self.wine).uninstall_entries
        expect(len(entries) == 1, f"no one uninstall entry to remove by: {entries}")
        if self.kind == "msi":
            log = self.wine.next_file("msiexec-x.log")
            return self.run(f'msiexec /x {entries[0][0]} /qn /l*v "{windows_path(log)}"')
        if self.kind == "inno":
            return self.remove_inno()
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

    def held(self, command: str, *arguments: str) -> HeldInstallation:
        """An installation in the probe's process (msi-repair PRODUCT_CODE, msi-install
        PACKAGE PROPERTIES), held once it has returned."""
        log = self.wine.next_file(f"{command}.log")
        report = self.wine.next_file(f"{command}.txt")
        release = self.wine.next_file("release")
        return HeldInstallation(self.wine.start(command, windows_path(log), windows_path(report),
                                                windows_path(release), str(INSTALLER_SECONDS * 2),
                                                *arguments, report=report), release)


    def remove_inno(self, folder: str = FOLDER) -> int:
        """Inno Setup's uninstaller copies itself to %TEMP% and runs the copy, which does the
        removal; the first returns that one's exit code once the removal is done, and the
        copy then deletes the uninstaller, its data and the folder.  its log says when all
        has ended."""
        log = self.wine.next_file("uninstall.log")
        code = self.run(f'"{folder}\\unins000.exe" {INNO_SILENT} /LOG="{windows_path(log)}"')

        def text() -> str:
            return log.read_text(encoding="utf-8-sig", errors="replace") if log.exists() else ""
        expect(wait_until(lambda: "Log closed." in text(), INSTALLER_SECONDS),
               f"the uninstaller did not end within {INSTALLER_SECONDS} s: {text()[-400:]}")
        succeeded = "Uninstallation process succeeded." in text()
        expect(succeeded == (code == 0), f"the uninstaller ended with {code}: {text()[-400:]}")
        return code

    def own_files(self) -> set[str]:
        """What an installation holds beside the product's files: the nsis uninstaller, and
        inno setup's with its data, and the kit's dll that it runs from a copy."""
        own: dict[str, set[str]] = {
            "msi": set(), "nsis": {"uninstall.exe"},
            "inno": {"unins000.exe", "unins000.dat", "zentha_update_session.dll"}}
        return own[family(self.kind)]

    def refused(self, step: str = "") -> int:
        """The exit code of a refused installation: windows installer's fatal error, and an
        nsis installer that its script aborted.  inno setup's tells the step: 1 for one that
        InitializeSetup refused (a downgrade), 7 for PrepareToInstall's (the session), 5 for
        an installation aborted on its way, and 1 for a removal that its code stopped"""
        if self.kind == "inno":
            return {"downgrade": 1, "prepare": 7, "failed": 5, "removal": 1}[step]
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
        self.expect_temp_clean(why)

    def expect_no_session(self, why: str) -> None:
        folder = self.wine.folder()
        expect(not (folder / LOCK_FILE).exists(), f"{why}: the lock file stays")
        copies = sorted(path.name for path in folder.glob("*.update-*")) if folder.is_dir() else []
        expect(not copies, f"{why}: copies of a replacement stay: {copies}")
        self.expect_temp_clean(why)

    def expect_temp_clean(self, why: str) -> None:
        """inno setup's setup unpacks itself and the kit's dll into %TEMP%\\is-*.tmp, and
        takes it away at its end, the dll unloaded; its uninstaller leaves the copy of itself
        that it ran, %TEMP%\\iu-*.tmp\\_unins.tmp, to be deleted at the next boot.  anything
        else left there, or not scheduled so, is a fault"""
        if self.installers.kind != "inno":
            return
        drive = self.wine.state / "prefix" / "drive_c"
        left = sorted(self.wine.temp().rglob("*"))
        if not left:
            return
        pending = self.wine.pending_deletions()
        stray = [path for path in left
                 if "c:\\" + str(path.relative_to(drive)).replace("/", "\\").lower() not in pending]
        expect(not stray, f"{why}: %TEMP% holds what no one deletes: "
                          f"{[str(path.relative_to(drive)) for path in stray]}")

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


def family(kind: str) -> str:
    """The kind whose cases a kind runs: a 32-bit nsis installer runs the 64-bit one's."""
    return "nsis" if kind == "nsis-x86" else kind


def temp_folders(wine: Wine) -> list[pathlib.Path]:
    """The users' %TEMP% of the prefix, where an installer unpacks its plug-ins: in the
    profile's root up to Wine 8, under AppData\\Local in newer ones, as on Windows."""
    users = wine.state / "prefix" / "drive_c" / "users"
    return sorted(path for pattern in ("*/Temp", "*/AppData/Local/Temp")
                  for path in users.glob(pattern) if path.is_dir())


def temp_entries(wine: Wine) -> set[str]:
    return {str(path.relative_to(wine.state)) for folder in temp_folders(wine)
            for path in folder.iterdir()}


def leaves_nothing_behind(run: Run, before: set[str],
                          steps: Callable[[], None]) -> Callable[[], None]:
    """The steps of an nsis case, and then no plug-ins folder of any of its installers in
    %TEMP% and nothing scheduled for the next boot: the kit's dll was unloaded by its last
    call, so its folder went when each installer ended."""
    def checked() -> None:
        steps()
        left = sorted(temp_entries(run.wine) - before)
        pending = run.wine.pending_operations()
        expect(not left and not pending,
               f"left in %TEMP%: {left}; scheduled for the next boot: {pending}")
    return checked


def cases(run: Run) -> list[tuple[str, Callable[[], None]]]:
    """The cases in their order, each a sentence and its steps."""
    wine, installers = run.wine, run.installers
    msi = installers.kind == "msi"
    inno = installers.kind == "inno"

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

    def exported(version: str, table: str) -> list[list[str]]:
        """A table of a package as msitools reads it: its rows after the three lines of
        names, types and keys."""
        text = subprocess.run(["msiinfo", "export", str(installers.package(version)), table],
                              check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in text.splitlines()[3:] if line]

    def session_actions_have_their_types_and_places() -> None:
        # wixl writes the types otherwise, and wixl-finish.sh sets them: read back from each
        # package as windows installer reads them.  the base type 2 with no source bits is
        # an exe from the Binary table; 0x400 deferred, 0x800 without impersonation, 0x100
        # a rollback action, 0x40 its exit code ignored
        # each session: its begin, its end on rollback and its end, and the actions between
        # which the end stands.  a replacement's ends after the product's own deferred
        # actions as well; a removal's before RemoveFolders, which takes the empty folder
        sessions = (("ZenthaHostSessionBegin", "ZenthaHostSessionEndOnRollback", "ZenthaHostSessionEnd",
                     "InstallFiles", "InstallFinalize", True),
                    ("ZenthaHostSessionBeginRemoval", "ZenthaHostSessionEndRemovalOnRollback",
                     "ZenthaHostSessionEndRemoval", "RemoveFiles", "RemoveFolders", False))
        for version in ("1", "2", "2-fails"):
            types = {row[0]: int(row[1]) for row in exported(version, "CustomAction")}
            steps = {row[0]: (row[1], int(row[2])) for row in exported(version, "InstallExecuteSequence")}
            own = [steps[name][1] for name, type_ in types.items()
                   if type_ & 0x400 and not name.startswith("ZenthaHostSession") and name in steps]
            for begin, rollback, end, last_file, next_step, after_own in sessions:
                for action, wanted in ((begin, 2 | 0x400 | 0x800), (rollback, 2 | 0x400 | 0x800 | 0x100 | 0x40),
                                       (end, 2 | 0x400 | 0x800 | 0x40)):
                    found = types.get(action)
                    expect(found == wanted, f"{version}: {action} has the type {found if found is None else hex(found)}, "
                           f"not {wanted:#x}")
                    expect(action in steps, f"{version}: {action} is not in the sequence")
                condition, began = steps[begin]
                # the rollback's end comes right after its begin, so that it is in the script
                # once that begin has succeeded, and only then; the end after the last file
                # and after every deferred action of the product's own
                expect(steps[rollback] == (condition, began + 1),
                       f"{version}: {rollback} is {steps[rollback]}, not right after {begin} {steps[begin]}")
                expect(steps[end][0] == condition, f"{version}: {end} runs when {steps[end][0]!r}")
                after = [steps[last_file][1], *(own if after_own else [])]
                expect(max(after) < steps[end][1] < steps[next_step][1],
                       f"{version}: {end} at {steps[end][1]}, not after {after} and before {next_step}")

    def repair_in_a_process_that_outlives_it() -> None:
        held = installers.held("msi-repair", look(wine).uninstall_entries[0][0])
        try:
            code = held.exit_code()
            expect(code == 0, f"the repair ended with {code}")
            run.agent().expect_ended_by_itself()
            run.expect_installed(2, "after a repair whose installer runs on")
            run.start_agent()
        finally:
            held.let_go()

    def failed_repair_ends_its_session() -> None:
        log = wine.next_file("msiexec-i-2-fails-passes.log")
        code = installers.run(f'msiexec /i "{windows_path(installers.package("2-fails"))}" '
                              f'ZENTHASAMPLEPASSES=1 /qn /l*v "{windows_path(log)}"')
        expect(code == 0, f"version 2 of the failing package, told to pass, ended with {code}")
        run.expect_installed(2, "after version 2 of the failing package")
        run.start_agent()
        held = installers.held("msi-repair", look(wine).uninstall_entries[0][0])
        try:
            code = held.exit_code()
            expect(code == 1603, f"the failing repair ended with {code}")
            run.agent().expect_ended_by_itself()
            # wine's msi runs no rollback script for a reinstallation, so the end on
            # rollback never runs there: the session holds until its installer ends.
            # windows rolls the repair back, and its end on rollback ends the session while
            # the installer service runs on (the release guide's checklist).  the package's
            # rollback end, right after its begin, is read back from it in a case above
            expect((wine.folder() / LOCK_FILE).exists(),
                   "the session ended although wine's msi runs no rollback of a repair")
        finally:
            held.let_go()
        expect(wait_until(lambda: not (wine.folder() / LOCK_FILE).exists(), AGENT_END_SECONDS),
               f"the session stays {AGENT_END_SECONDS} s after the failed repair's installer ended")
        run.expect_no_session("after a failed repair whose installer has ended")
        run.expect_installed(2, "after a failed repair")
        run.start_agent()
        expect(installers.remove() == 0, "the removal after a failed repair failed")
        run.agent().expect_ended_by_itself()
        run.expect_nothing("after the removal")

    def downgrade_is_refused() -> None:
        code = installers.install("1")
        expect(code == installers.refused("downgrade"), f"version 1 over version 2 ended with {code}")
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
        expect(code == installers.refused("failed"), f"the failing upgrade ended with {code}")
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
            # nsis has no rollback, and inno setup's takes away only the files that were not
            # there before: version 2's files are in place, each whole, with version 1's
            # uninstall entry until the next installation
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
            expected = 1627 if msi else installers.refused("removal")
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
            expect(code == installers.refused("prepare"),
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
            second = time.monotonic()
            code = installers.install("2")
            expect(code == installers.refused("prepare"), f"the second installer ended with {code}")
            # it waits out its bound for the first one's lock, then fails: the guide's figure
            print(f"    the second installer failed after {time.monotonic() - second:.1f} s",
                  flush=True)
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

    def removal_after_the_host_was_deleted() -> None:
        # a user deleted the host by hand: there is nothing of it to end, and the removal
        # takes the rest
        version_1_installs()
        (wine.folder() / "zenthaHost.exe").unlink()
        expect(installers.remove() == 0, "the removal without the host failed")
        run.expect_nothing("after the removal without the host")

    def two_products_keep_their_run_values() -> None:
        # another product with the host, of a run value's name of its own: installed beside
        # the sample and removed again, it leaves the sample's value, and so its agents'
        # start at logon, as it was
        version_1_installs()
        other = installers.installers / "tests" / "zentha-host-other-product-inno.exe"
        log = wine.next_file("setup-other.log")
        code = installers.run(f'"{windows_path(other)}" {INNO_SILENT} /LOG="{windows_path(log)}"')
        expect(code == 0, f"the other product did not install: {code}")
        values = wine.run_values()
        expect(values.get(OTHER_RUN_VALUE) == OTHER_RUN_COMMAND and
               values.get(RUN_VALUE) == RUN_COMMAND, f"the run values are {values}")
        expect(installers.remove_inno(OTHER_FOLDER) == 0, "the other product's removal failed")
        values = wine.run_values()
        expect(OTHER_RUN_VALUE not in values, f"the other product's run value stays: {values}")
        run.expect_installed(1, "after the other product's removal")
        expect(installers.remove() == 0, "the removal failed")
        run.expect_nothing("after the removal")

    both, msi_only, nsis_only = ("msi", "nsis", "inno"), ("msi",), ("nsis", "inno")
    inno_only = ("inno",)
    table: list[tuple[tuple[str, ...], str, Callable[[], None]]] = [
        (both, "version 1 installs its files, the run value and one uninstall entry, and "
               "leaves no lock file", version_1_installs),
        # the agent runs at the rights of whoever starts it; wine has no elevation, so that
        # it is not elevated shows only on windows (the release guide's checklist)
        (both, "the run value's command, started as a logon starts it, runs an agent",
         run.start_agent),
        (msi_only, "the package turns the restart manager off", the_restart_manager_is_off),
        (msi_only, "each package's session actions run the tool from the Binary table, "
                   "deferred and without impersonation, the ends on rollback as rollback "
                   "actions right after their begins, the ends' exit codes ignored and each end after "
                   "the last file", session_actions_have_their_types_and_places),
        (both, "version 2 over version 1 ends the running agent, which exits with 0 by itself; "
               "version 2 is in place byte for byte, with one uninstall entry; a new agent "
               "starts", upgrade_ends_the_agent),
        (msi_only, "a repair of version 2, which installs every file again, ends the running "
                   "agent, which exits with 0; a new agent starts", repair_ends_the_agent),
        (msi_only, "a repair run in a process that outlives it, as windows' installer "
                   "service does, ends its session by its own end: the agent exits with 0, "
                   "and a new agent runs while that process still runs",
         repair_in_a_process_that_outlives_it),
        (both, "version 1 over version 2 is refused, and version 2 and its agent stay",
         downgrade_is_refused),
        (both, "a removal ends the running agent, which exits with 0, and leaves nothing of "
               "the product", removal_ends_the_agent),
        (msi_only, "a repair that fails after its files ends the agent, which exits with 0, "
                   "and no session is left once its installer has ended; the product is "
                   "removed again", failed_repair_ends_its_session),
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
        (inno_only, "a removal after the host was deleted by hand takes the rest and leaves "
                    "nothing", removal_after_the_host_was_deleted),
        (inno_only, "another product with the host, installed beside it and removed, leaves "
                    "its run value: each names its own", two_products_keep_their_run_values),
    ]
    chosen = [(sentence, steps) for kinds, sentence, steps in table
              if family(installers.kind) in kinds]
    if family(installers.kind) == "nsis":
        expect(bool(temp_folders(wine)), "the prefix has no %TEMP% to look at")
        before = temp_entries(wine)
        chosen = [(sentence, leaves_nothing_behind(run, before, steps))
                  for sentence, steps in chosen]
    return chosen


def load_versions(installers: pathlib.Path) -> dict[int, Version]:
    return {number: Version(number, {name: (installers / f"sample-{number}" / name).read_bytes()
                                     for name in PRODUCT_FILES})
            for number in (1, 2)}


def stop(signal_number: int, frame: FrameType | None) -> None:
    """ctest's timeout: the session goes down as at any other end"""
    raise SystemExit(f"stopped by signal {signal_number}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=("msi", "nsis", "nsis-x86", "inno"))
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("state", type=pathlib.Path)
    arguments = parser.parse_args()
    signal.signal(signal.SIGTERM, stop)
    started = time.monotonic()
    wine = Wine(arguments.state.resolve(), arguments.build / "bin" / "installer-probe.exe")
    passed = False
    try:
        wine.up()
        print(f"a fresh prefix in {time.monotonic() - started:.1f} s", flush=True)
        installers = Installers(arguments.kind, wine, arguments.build / "installers")
        run = Run(wine, installers, load_versions(arguments.build / "installers"))
        for sentence, steps in cases(run):
            run.case(sentence, steps)
        passed = True
    except Failure as failure:
        sys.exit(f"FAILED {failure}\n(the probe's output and the installers' logs are in "
                 f"{wine.state})")
    finally:
        # a passed run's prefix (over a gigabyte) goes; a failed one's stays for reading
        wine.down(passed)
    print(f"{len(run.timings)} cases in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
