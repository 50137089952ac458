"""What the upgrade figure prints: its rows in the table of bench/run.sh, a line for each
measure and on it a row for each kind, the median of its runs against the baseline's."""
import statistics
from collections.abc import Callable

from upgrade.drive import Kind
from upgrade.measure import Upgrade


def row(figure: str, kind: str, measured: float, baseline: float) -> None:
    """No ratio against a baseline of nothing: an installer whose folder always had a whole
    host in it is never without an agent"""
    ratio = f"{measured / baseline:6.3f}" if baseline > 0 else " " * 6
    print(f"| {figure:<50} | {kind:<8} | {measured:10.1f} ms  | {baseline:10.1f} ms  | {ratio} |")


def text_row(figure: str, kind: str, text: str) -> None:
    print(f"| {figure:<50} | {kind:<8} | {text:<40} |")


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
