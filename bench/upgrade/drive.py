"""What the upgrade figure drives: the kinds of the sample's installers, a line each, and
for each the variants that it upgrades with, in rounds, each upgrade installed, watched
and checked as the installer tests check one."""
import pathlib
import time
from collections.abc import Callable
from dataclasses import dataclass, field

import installer_test as sample

from upgrade.measure import HOST, Folder, Upgrade, agent_process, watch

# the agent's timer: it looks for a session twice a second
AGENT_TICK_MS = 500


@dataclass(frozen=True)
class InstallerKind:
    """A kind of the sample's installers: its name to the installer tests' driver, its
    name in the table, its silent upgrade's command line for version 2's package and a log
    file (Windows paths; the log for an installer that writes one whatever it is told),
    whether a quick run measures it, and whether its installers are 32-bit
    programs, which need Wine's 32-bit half."""

    name: str
    shown: str
    upgrade: Callable[[str, str], list[str]]
    quick: bool
    wine32: bool = False


# one entry a kind, in the table's order; no log where the installer can do without: one
# that writes a log takes longer, and not by as much with each variant.  the sample's inno
# setup installers log whatever they are told (SetupLogging=yes), the baseline as the kit's,
# into %TEMP% unless /LOG names the file
KINDS = (
    InstallerKind("nsis", "NSIS", lambda package, log: [package, "/S"], quick=True),
    InstallerKind("nsis-x86", "NSIS x86", lambda package, log: [package, "/S"], quick=False,
                  wine32=True),
    InstallerKind("msi", "MSI", lambda package, log: ["msiexec", "/i", package, "/qn"],
                  quick=False),
    InstallerKind("inno", "Inno",
                  lambda package, log: [package, *sample.INNO_SILENT.split(), f"/LOG={log}"],
                  quick=False, wine32=True),
)


@dataclass(frozen=True)
class Variant:
    """One way of upgrading: with the kind's installers, the sample's or those without the
    kit, and whether an agent of version 1 runs."""

    name: str
    run: sample.Run
    agent: bool

    def installers(self) -> sample.Installers:
        return self.run.installers

    def upgrade_command(self, log: pathlib.Path) -> list[str]:
        """Version 2's installer, as its kind runs it silent."""
        kind = next(kind for kind in KINDS if kind.name == self.installers().kind)
        return kind.upgrade(sample.windows_path(self.installers().package("2")),
                            sample.windows_path(log))


@dataclass
class Kind:
    """The runs of one kind of installers: a list of upgrades for each variant's name."""

    kind: InstallerKind
    upgrades: dict[str, list[Upgrade]] = field(default_factory=dict)

    def name(self) -> str:
        return self.kind.shown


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
    upgrade = watch(wine, variant.upgrade_command(wine.next_file(f"{name}.log")),
                    folder, agent, wine.next_file(f"{name}.out"))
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
        return sample.Run(wine, sample.Installers(measured.kind.name, wine, build / installers),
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
