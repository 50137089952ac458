"""What the link took: lld's log, the archives' members, import stubs, sources and symbols, by llvm's tools."""
# what the link took: lld's --verbose log, the archives and objects it names, the members
# taken out of them with llvm-ar, which of them are import stubs (llvm-readobj), the sources
# their debug information names (llvm-dwarfdump), and what depends on what (llvm-nm)
import concurrent.futures
import os
import re
import shutil
import subprocess
from collections.abc import Sequence
from dataclasses import dataclass

from common import fail, run
from component import Component

LINE_PREFIX = re.compile(r"^([^\s:]+): (.*)$")
LOADED = re.compile(r"^Loaded (.+?)\(([^()]+)\) for ")
MEMBER = re.compile(r"^(.+)\(([^()]+)\)$")
# gnu ld's trace (--trace twice) names each archive member it loaded as "(archive)member"
TRACED_MEMBER = re.compile(r"^\(([^()]+)\)([^()]+)$")


# the sources that each file's debug information names, and whether they were read off the
# line table's strings alone
DebugSources = dict[str, tuple[list[str], bool]]


@dataclass(frozen=True)
class LinkLog:
    """What lld's log says: the linker's name, the files it read, the members it loaded (by
    archive and member) and the lld-link command that its mingw driver made of the link."""
    linker: str | None
    read: tuple[str, ...]
    loaded: tuple[tuple[str, str], ...]
    command: tuple[str, ...]


@dataclass(frozen=True)
class Tools:
    """The llvm tools of the link's llvm, by their names with its version suffix."""
    ar: str
    readobj: str
    dwarfdump: str
    nm: str

    def paths(self) -> list[str]:
        return [shutil.which(tool) or tool for tool in (self.ar, self.readobj, self.dwarfdump, self.nm)]


def llvm_tools(suffix: str) -> Tools:
    # the tools of the llvm whose version suffix is given ("-19")
    def tool(name: str) -> str:
        command = "llvm-%s%s" % (name, suffix)
        if not shutil.which(command):
            fail("%s is not installed (package llvm%s)" % (command, suffix))
        return command
    return Tools(ar=tool("ar"), readobj=tool("readobj"), dwarfdump=tool("dwarfdump"), nm=tool("nm"))


def read_gnu_trace(lines: list[str]) -> LinkLog:
    # gnu ld's trace: a line a file it read, and "(archive)member" for each member it
    # loaded; its own messages say who speaks ("ld: warning: ...") and are no file
    read: list[str] = []
    loaded: list[tuple[str, str]] = []
    for line in lines:
        line = line.strip()
        if not line or ": " in line:
            continue
        member = TRACED_MEMBER.match(line)
        if member:
            loaded.append((os.path.basename(member.group(1)), member.group(2)))
            read.append(member.group(1))
        else:
            read.append(line)
    return LinkLog(linker=None, read=tuple(dict.fromkeys(read)), loaded=tuple(loaded), command=())


def read_link_log(path: str) -> LinkLog:
    # lld's messages start with its own name ("ld.lld-19: "); the first line is the
    # lld-link command that lld's mingw driver made of the link.  a log without them is
    # gnu ld's trace
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    if not any(re.match(r"^ld\.lld(-\d+)?: ", line) for line in lines) and \
            any(TRACED_MEMBER.match(line.strip()) for line in lines):
        return read_gnu_trace(lines)
    linker = None
    read: list[str] = []
    loaded: list[tuple[str, str]] = []
    command: list[str] = []
    for line in lines:
        if line.startswith("lld-link ") and not command:
            command = line.split()[1:]
            continue
        match = LINE_PREFIX.match(line)
        if not match:
            continue
        tool, message = match.groups()
        if message.startswith("Reading "):
            name = message[len("Reading "):]
            if not MEMBER.match(name):
                read.append(name)
            linker = linker or tool
        elif message.startswith("Loaded "):
            member = LOADED.match(message)
            if member:
                loaded.append((member.group(1), member.group(2)))
            linker = linker or tool
    if not read and not loaded:
        fail("%s holds no lld --verbose output (no 'Reading' or 'Loaded' lines)" % path)
    return LinkLog(linker=linker, read=tuple(read), loaded=tuple(loaded), command=tuple(command))


def linker_suffix(linker: str | None) -> str:
    match = re.search(r"(-\d+)$", linker or "")
    return match.group(1) if match else ""


def is_archive(path: str) -> bool:
    with open(path, "rb") as f:
        return f.read(8) in (b"!<arch>\n", b"!<thin>\n")


def link_inputs(log: LinkLog) -> dict[str, list[str] | None]:
    # lld names a loaded member by its archive's file name alone: the archive's path is
    # that of the file of the same name that it read, or else that on the command line
    # (a whole archive is read without a line of its own); one file may be named by two
    # paths ("lib/../lib/libx.a")
    read = [os.path.normpath(name) for name in log.read]
    candidates: dict[str, set[str]] = {}
    for name in read:
        candidates.setdefault(os.path.basename(name), set()).add(name)
    for token in log.command:
        token = token.split(":", 1)[1] if token.startswith("-wholearchive:") else token
        if not token.startswith("-"):
            candidates.setdefault(os.path.basename(token), set()).add(os.path.normpath(token))
    members: dict[str, list[str]] = {}
    for archive, member in log.loaded:
        paths = sorted(candidates.get(archive, []))
        if not paths:
            fail("the link log says a member %s(%s) was loaded, but not where %s was read from" %
                 (archive, member, archive))
        if len(paths) > 1:
            fail("the link log names two archives %s (%s): which one a member came from is not said" %
                 (archive, ", ".join(paths)))
        members.setdefault(paths[0], []).append(member)
    for name in read:
        if os.path.isabs(name) and not os.path.exists(name):
            fail("the link read %s, which is not on this machine: run this where the link ran" % name)
    # objects read directly are taken whole, an archive only for the members it loaded;
    # archives and objects named by a relative path are the build's own
    taken: dict[str, list[str] | None] = {path: None for path in read if os.path.isabs(path) and not is_archive(path)}
    taken.update((path, sorted(set(names))) for path, names in members.items())
    return {path: names for path, names in sorted(taken.items()) if os.path.isabs(path)}


def extract_members(tools: Tools, archive: str, wanted: Sequence[str], folder: str) -> list[str]:
    # the members the link took, as files of a folder of their own: a member's name is
    # all that the log gives, so two members of that name leave it unsaid which one it was
    names = run([tools.ar, "t", archive]).splitlines()
    twice = sorted({n for n in wanted if names.count(n) > 1})
    if twice:
        fail("%s holds two members named %s: which one the link took is not said" % (archive, ", ".join(twice)))
    missing = sorted(set(wanted) - set(names))
    if missing:
        fail("%s has no member %s, which the link log says was loaded from it" % (archive, ", ".join(missing)))
    os.makedirs(folder)
    run([tools.ar, "x", os.path.abspath(archive)] + list(wanted), cwd=folder)
    return [os.path.join(folder, name) for name in wanted]


def import_stubs(tools: Tools, paths: list[str]) -> set[str]:
    # an import library's member: the short import form, or a coff object with the
    # .idata$N sections that dlltool gives an import (llvm-objdump reads no short form)
    if not paths:
        return set()
    stubs = set()
    current = None
    for line in run([tools.readobj, "--sections"] + paths).splitlines():
        line = line.strip()
        if line.startswith("File: "):
            current = line[len("File: "):]
        elif current and (line == "Format: COFF-import-file" or line.startswith("Name: .idata$")):
            stubs.add(current)
    return stubs


def dwarf_sources(tools: Tools, paths: list[str]) -> tuple[DebugSources, set[str]]:
    # for each file: the sources its debug information names, and whether they were read
    # off the line table's strings alone (an object with no compile unit, such as gcc's
    # empty crtbegin.o of mingw-w64 10, may still name its source there); an import stub
    # names none
    def shown(path: str) -> list[str]:
        result = subprocess.run([tools.dwarfdump, "--show-sources", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            return []
        return sorted(set(line.strip() for line in result.stdout.splitlines() if line.strip()))
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        found = dict(zip(paths, pool.map(shown, paths)))
    stubs = import_stubs(tools, [path for path in paths if not found[path]])
    result: DebugSources = {}
    for path in paths:
        if found[path]:
            result[path] = (found[path], False)
        elif path in stubs:
            result[path] = ([], False)
        else:
            # an object without that section says nothing, which is no failure
            output = subprocess.run([tools.dwarfdump, "--debug-line-str", path], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True).stdout
            strings = re.findall(r'^0x[0-9a-f]+: "(.*)"$', output, flags=re.M)
            result[path] = (sorted(set(s for s in strings if "." in os.path.basename(s))), True)
    return result, stubs


def dependencies(tools: Tools, components: list[Component]) -> dict[str, set[str]]:
    # a component depends on those that define what its files leave undefined
    files = [path for component in components for path in component.files]
    owner = {path: component.ref for component in components for path in component.files}
    defined: dict[str, set[str]] = {path: set() for path in files}
    undefined: dict[str, set[str]] = {path: set() for path in files}
    for line in run([tools.nm, "-A", "-g", "--format=posix"] + files).splitlines() if files else []:
        path, _, rest = line.partition(": ")
        fields = rest.split()
        if path not in defined or len(fields) < 2:
            continue
        (undefined if fields[1] in ("U", "w", "v") else defined)[path].add(fields[0])
    definers: dict[str, set[str]] = {}
    for path, names in defined.items():
        for name in names:
            definers.setdefault(name, set()).add(owner[path])
    depends: dict[str, set[str]] = {component.ref: set() for component in components}
    for path, names in undefined.items():
        for name in names:
            depends[owner[path]].update(ref for ref in definers.get(name, ()) if ref != owner[path])
    return depends
