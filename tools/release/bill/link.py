"""What the link took: lld's log, the archives' members, import stubs, sources and symbols, by llvm's tools."""
# what the link took: lld's --verbose log, the archives and objects it names, the members
# taken out of them with llvm-ar, which of them are import stubs (llvm-readobj), the sources
# their debug information names (llvm-dwarfdump), and what depends on what (llvm-nm)
import concurrent.futures
import os
import re
import shutil
import subprocess

from common import fail, run

LINE_PREFIX = re.compile(r"^([^\s:]+): (.*)$")
LOADED = re.compile(r"^Loaded (.+?)\(([^()]+)\) for ")
MEMBER = re.compile(r"^(.+)\(([^()]+)\)$")


class Tools:
    """The llvm tools of the link's llvm, by their version suffix ("-19")."""

    def __init__(self, suffix):
        self.suffix = suffix
        for name in ("ar", "readobj", "dwarfdump", "nm"):
            tool = "llvm-%s%s" % (name, suffix)
            if not shutil.which(tool):
                fail("%s is not installed (package llvm%s)" % (tool, suffix))
            setattr(self, name, tool)

    def paths(self):
        return [shutil.which(tool) for tool in (self.ar, self.readobj, self.dwarfdump, self.nm)]


def read_link_log(path):
    # lld's messages start with its own name ("ld.lld-19: "); the first line is the
    # lld-link command that lld's mingw driver made of the link
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    linker = None
    read, loaded, command = [], [], []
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
                loaded.append(member.groups())
            linker = linker or tool
    if not read and not loaded:
        fail("%s holds no lld --verbose output (no 'Reading' or 'Loaded' lines)" % path)
    return linker, read, loaded, command


def linker_suffix(linker):
    match = re.search(r"(-\d+)$", linker or "")
    return match.group(1) if match else ""


def is_archive(path):
    with open(path, "rb") as f:
        return f.read(8) in (b"!<arch>\n", b"!<thin>\n")


def link_inputs(read, loaded, command):
    # lld names a loaded member by its archive's file name alone: the archive's path is
    # that of the file of the same name that it read, or else that on the command line
    # (a whole archive is read without a line of its own); one file may be named by two
    # paths ("lib/../lib/libx.a")
    read = [os.path.normpath(name) for name in read]
    candidates = {}
    for name in read:
        candidates.setdefault(os.path.basename(name), set()).add(name)
    for token in command:
        token = token.split(":", 1)[1] if token.startswith("-wholearchive:") else token
        if not token.startswith("-"):
            candidates.setdefault(os.path.basename(token), set()).add(os.path.normpath(token))
    members = {}
    for archive, member in loaded:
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
    taken = {path: None for path in read if os.path.isabs(path) and not is_archive(path)}
    taken.update((path, sorted(set(names))) for path, names in members.items())
    return {path: names for path, names in sorted(taken.items()) if os.path.isabs(path)}


def extract_members(tools, archive, wanted, folder):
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


def import_stubs(tools, paths):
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


def dwarf_sources(tools, paths):
    # for each file: the sources its debug information names, and whether they were read
    # off the line table's strings alone (an object with no compile unit, such as gcc's
    # empty crtbegin.o of mingw-w64 10, may still name its source there); an import stub
    # names none
    def shown(path):
        result = subprocess.run([tools.dwarfdump, "--show-sources", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        return result.returncode == 0 and sorted(set(line.strip() for line in result.stdout.splitlines()
                                                    if line.strip()))
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        found = dict(zip(paths, pool.map(shown, paths)))
    stubs = import_stubs(tools, [path for path in paths if not found[path]])
    result = {}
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


def dependencies(tools, components):
    # a component depends on those that define what its files leave undefined
    files = [path for component in components for path in component["files"]]
    owner = {path: component["ref"] for component in components for path in component["files"]}
    defined = {path: set() for path in files}
    undefined = {path: set() for path in files}
    for line in run([tools.nm, "-A", "-g", "--format=posix"] + files).splitlines() if files else []:
        path, _, rest = line.partition(": ")
        fields = rest.split()
        if path not in defined or len(fields) < 2:
            continue
        (undefined if fields[1] in ("U", "w", "v") else defined)[path].add(fields[0])
    definers = {}
    for path, names in defined.items():
        for name in names:
            definers.setdefault(name, set()).add(owner[path])
    depends = {component["ref"]: set() for component in components}
    for path, names in undefined.items():
        for name in names:
            depends[owner[path]].update(ref for ref in definers.get(name, ()) if ref != owner[path])
    return depends
