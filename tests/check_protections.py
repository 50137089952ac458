#!/usr/bin/python3
"""Checks the protections that a review of a Windows binary looks for in a shipped binary
of the build (zenthaHost.exe, the session tool, the update kit's dlls), a line per rule (the
rule ids are those of the SDL's binary scanner).  What a toolchain or the image's kind
cannot give is skipped with the reason; everything it can give is asserted.
    check_protections.py <binary> <compiler id: GNU or Clang> [--cookie-checks N]
                         [--listed FUNCTION --pdbutil P]
--cookie-checks: the fewest calls of the cookie's failure that the code must hold (6).
--listed names a function of ours that the clang build's guard must list, found in the
build's symbols (the .pdb beside the binary) with llvm-pdbutil: the host's window
procedure, which user32 calls."""
import argparse
import re
import struct
import subprocess
import sys
import unittest
from pathlib import Path

import pefile

ARGUMENTS = argparse.ArgumentParser()
ARGUMENTS.add_argument("binary", nargs="?", default="build/bin/zenthaHost.exe")
ARGUMENTS.add_argument("compiler", nargs="?", default="GNU")
ARGUMENTS.add_argument("--listed")
ARGUMENTS.add_argument("--pdbutil", default="llvm-pdbutil")
ARGUMENTS.add_argument("--cookie-checks", type=int, default=6)
OPTIONS, UNITTEST_ARGUMENTS = ARGUMENTS.parse_known_args()
EXE = OPTIONS.binary
LLVM = OPTIONS.compiler == "Clang"
GNU_HAS_NO = "gcc and gnu ld make no {}: only clang and lld give it"
NOT_IN_32_BITS = "the 32-bit dll is gcc's in both builds: no {}"

DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT, NO_SEH = 0x0040, 0x0020, 0x0100, 0x0400
GUARD_CF, TERMINAL_SERVER_AWARE = 0x4000, 0x8000
RELOCS_STRIPPED = 0x0001
SCN_CODE, SCN_EXECUTE, SCN_WRITE = 0x00000020, 0x20000000, 0x80000000
GUARD_CF_INSTRUMENTED, GUARD_CF_FUNCTION_TABLE_PRESENT = 0x100, 0x400
GUARD_CF_LONGJUMP_TABLE_PRESENT = 0x10000
DEBUG_TYPE_EX_DLLCHARACTERISTICS, EX_DLLCHARACTERISTICS_CET_COMPAT = 20, 0x01
# the cookie that every image is linked with, which the loader replaces, by the image's width
DEFAULT_COOKIE = {True: 0x00002B992DDFA232, False: 0xBB40E64E}
# the base relocations that move an address: 64 bits wide, or 32
DIR64, HIGHLOW = 10, 3
# what the cookie check calls on failure: __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE)
FASTFAIL_STACK_COOKIE = b"\xb9\x02\x00\x00\x00\xcd\x29"

# IMAGE_LOAD_CONFIG_DIRECTORY64 as the windows sdk documents it, up to the 0x140 bytes of
# its GuardMemcpyFunctionPointer layout: (offset, size, field, what it holds), where "va"
# is an address the loader relocates and "value" a plain number
LOAD_CONFIG_64 = [
    (0x00, 4, "Size", "value"),
    (0x04, 4, "TimeDateStamp", "zero"),
    (0x08, 2, "MajorVersion", "zero"),
    (0x0A, 2, "MinorVersion", "zero"),
    (0x0C, 4, "GlobalFlagsClear", "zero"),
    (0x10, 4, "GlobalFlagsSet", "zero"),
    (0x14, 4, "CriticalSectionDefaultTimeout", "zero"),
    (0x18, 8, "DeCommitFreeBlockThreshold", "zero"),
    (0x20, 8, "DeCommitTotalFreeThreshold", "zero"),
    (0x28, 8, "LockPrefixTable", "zero"),
    (0x30, 8, "MaximumAllocationSize", "zero"),
    (0x38, 8, "VirtualMemoryThreshold", "zero"),
    (0x40, 8, "ProcessAffinityMask", "zero"),
    (0x48, 4, "ProcessHeapFlags", "zero"),
    (0x4C, 2, "CSDVersion", "zero"),
    (0x4E, 2, "DependentLoadFlags", "zero"),
    (0x50, 8, "EditList", "zero"),
    (0x58, 8, "SecurityCookie", "va"),
    (0x60, 8, "SEHandlerTable", "zero"),
    (0x68, 8, "SEHandlerCount", "zero"),
    (0x70, 8, "GuardCFCheckFunctionPointer", "va"),
    (0x78, 8, "GuardCFDispatchFunctionPointer", "va"),
    (0x80, 8, "GuardCFFunctionTable", "va"),
    (0x88, 8, "GuardCFFunctionCount", "value"),
    (0x90, 4, "GuardFlags", "value"),
    (0x94, 2, "CodeIntegrity.Flags", "zero"),
    (0x96, 2, "CodeIntegrity.Catalog", "zero"),
    (0x98, 4, "CodeIntegrity.CatalogOffset", "zero"),
    (0x9C, 4, "CodeIntegrity.Reserved", "zero"),
    (0xA0, 8, "GuardAddressTakenIatEntryTable", "va or zero"),
    (0xA8, 8, "GuardAddressTakenIatEntryCount", "value"),
    (0xB0, 8, "GuardLongJumpTargetTable", "va or zero"),
    (0xB8, 8, "GuardLongJumpTargetCount", "value"),
    (0xC0, 8, "DynamicValueRelocTable", "zero"),
    (0xC8, 8, "CHPEMetadataPointer", "zero"),
    (0xD0, 8, "GuardRFFailureRoutine", "zero"),
    (0xD8, 8, "GuardRFFailureRoutineFunctionPointer", "zero"),
    (0xE0, 4, "DynamicValueRelocTableOffset", "zero"),
    (0xE4, 2, "DynamicValueRelocTableSection", "zero"),
    (0xE6, 2, "Reserved2", "zero"),
    (0xE8, 8, "GuardRFVerifyStackPointerFunctionPointer", "zero"),
    (0xF0, 4, "HotPatchTableOffset", "zero"),
    (0xF4, 4, "Reserved3", "zero"),
    (0xF8, 8, "EnclaveConfigurationPointer", "zero"),
    (0x100, 8, "VolatileMetadataPointer", "zero"),
    (0x108, 8, "GuardEHContinuationTable", "zero"),
    (0x110, 8, "GuardEHContinuationCount", "zero"),
    (0x118, 8, "GuardXFGCheckFunctionPointer", "zero"),
    (0x120, 8, "GuardXFGDispatchFunctionPointer", "zero"),
    (0x128, 8, "GuardXFGTableDispatchFunctionPointer", "zero"),
    (0x130, 8, "CastGuardOsDeterminedFailureMode", "zero"),
    (0x138, 8, "GuardMemcpyFunctionPointer", "zero"),
]
# of IMAGE_LOAD_CONFIG_DIRECTORY32, the fields read here
LOAD_CONFIG_32 = [
    (0x00, 4, "Size", "value"),
    (0x3C, 4, "SecurityCookie", "va"),
    (0x40, 4, "SEHandlerTable", "va or zero"),
    (0x44, 4, "SEHandlerCount", "value"),
]
# the sizes of the layouts the sdk has documented, each ending after one of the fields
DOCUMENTED_SIZES = {offset + size for offset, size, _, _ in LOAD_CONFIG_64 if offset >= 0x68}


class Protections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)
        cls.base = cls.pe.OPTIONAL_HEADER.ImageBase
        cls.characteristics = cls.pe.OPTIONAL_HEADER.DllCharacteristics
        cls.wide = cls.pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
        cls.guarded = LLVM and cls.wide

    # --- helpers -----------------------------------------------------------------------
    def section_of(self, rva):
        section = self.pe.get_section_by_rva(rva)
        self.assertIsNotNone(section, f"rva {rva:#x} lies in no section")
        return section

    def name(self, section):
        return section.Name.rstrip(b"\0").decode()

    def writable(self, section):
        return bool(section.Characteristics & SCN_WRITE)

    def executable(self, section):
        return bool(section.Characteristics & (SCN_EXECUTE | SCN_CODE))

    def read(self, rva, size):
        return self.pe.get_data(rva, size)

    def qword(self, rva):
        return struct.unpack("<Q", self.read(rva, 8))[0]

    def pointer(self, rva):
        return self.qword(rva) if self.wide else struct.unpack("<I", self.read(rva, 4))[0]

    def skip_unguarded(self, what):
        if not LLVM:
            self.skipTest(GNU_HAS_NO.format(what))
        if not self.wide:
            self.skipTest(NOT_IN_32_BITS.format(what))

    def load_config(self):
        """(rva, bytes, {field: value}) of the image's load config, None without one."""
        directory = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[10]
        if directory.VirtualAddress == 0:
            return None
        size = struct.unpack("<I", self.read(directory.VirtualAddress, 4))[0]
        data = self.read(directory.VirtualAddress, size)
        fields = {}
        for offset, width, field, _ in LOAD_CONFIG_64 if self.wide else LOAD_CONFIG_32:
            if offset + width <= size:
                fields[field] = int.from_bytes(data[offset:offset + width], "little")
        return directory, data, fields

    def base_relocations(self):
        kind = DIR64 if self.wide else HIGHLOW
        return {entry.rva for block in getattr(self.pe, "DIRECTORY_ENTRY_BASERELOC", [])
                for entry in block.entries if entry.type == kind}

    # --- the rules ---------------------------------------------------------------------
    def test_ba2009_aslr(self):
        self.assertTrue(self.characteristics & DYNAMIC_BASE, "not marked for a random base")
        self.assertFalse(self.pe.FILE_HEADER.Characteristics & RELOCS_STRIPPED,
                         "relocations stripped: the image cannot move")
        self.assertTrue(self.base_relocations(), "no base relocations to move it with")

    def test_ba2015_high_entropy_va(self):
        if not self.wide:
            self.skipTest("a 32-bit image has no 64-bit address space to spread over")
        self.assertTrue(self.characteristics & HIGH_ENTROPY_VA)
        self.assertGreater(self.base, 0xFFFFFFFF, "an image base below 4 GB")

    def test_ba2016_dep(self):
        self.assertTrue(self.characteristics & NX_COMPAT)

    def test_ba2021_no_section_both_writable_and_executable(self):
        both = [self.name(s) for s in self.pe.sections if self.writable(s) and self.executable(s)]
        self.assertEqual(both, [])

    def test_ba2018_safe_seh(self):
        # a 32-bit image's exception handlers are addresses on the stack: an overrun may put
        # its own there.  the image says it has none, or lists the ones it has
        if self.wide:
            self.skipTest("64-bit exception handling is by tables in the image, never the stack")
        config = self.load_config()
        listed = config is not None and config[2].get("SEHandlerTable", 0) != 0
        self.assertTrue(self.characteristics & NO_SEH or listed,
                        "neither marked as without handlers nor with a table of its handlers")

    def test_resources_read_only(self):
        rva = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress
        if rva == 0:
            self.skipTest("it has no resources (check_resources.py asserts the host's)")
        self.assertFalse(self.writable(self.section_of(rva)), "the resources are writable")

    def test_terminal_server_aware(self):
        if self.pe.is_dll():
            self.skipTest("the mark is read from a process's executable alone")
        self.assertTrue(self.characteristics & TERMINAL_SERVER_AWARE,
                        "a remote desktop host would load its compatibility dll into every start")

    def test_ba2011_stack_protection(self):
        # the cookie check's failure is linked in, and the code calls it: the functions of
        # ours with a local array or an address-taken local check their cookie on the way out
        image = self.pe.get_memory_mapped_image()
        text = [s for s in self.pe.sections if s.Characteristics & SCN_EXECUTE]
        failures = [s.VirtualAddress + m.start() for s in text
                    for m in re.finditer(re.escape(FASTFAIL_STACK_COOKIE),
                                         self.read(s.VirtualAddress, s.Misc_VirtualSize))]
        self.assertEqual(len(failures), 1, "the stack cookie's failure is not linked in once")
        callers = 0
        for section in text:
            start, end = section.VirtualAddress, section.VirtualAddress + section.Misc_VirtualSize
            for at in range(start, end - 5):
                if image[at] == 0xE8 and at + 5 + struct.unpack_from("<i", image, at + 1)[0] == failures[0]:
                    callers += 1
        self.assertGreaterEqual(callers, OPTIONS.cookie_checks,
                                "hardly any function checks its stack cookie")
        # the cookie holds the value that the loader, or the image's own start, replaces,
        # once, where it may be written; and where the loader looks for it, if it looks
        width = 8 if self.wide else 4
        linked = DEFAULT_COOKIE[self.wide].to_bytes(width, "little")
        cookies = [s.VirtualAddress + m.start() for s in self.pe.sections if self.writable(s)
                   for m in re.finditer(re.escape(linked), s.get_data()) if m.start() % width == 0]
        self.assertEqual(len(cookies), 1, f"the linked cookie {linked.hex()} is not there once")
        config = self.load_config()
        if config is not None and "SecurityCookie" in config[2]:
            self.assertEqual(config[2]["SecurityCookie"] - self.base, cookies[0],
                             "the load config names another cookie")

    def test_ba2008_control_flow_guard(self):
        self.skip_unguarded("control flow guard")
        self.assertTrue(self.characteristics & GUARD_CF, "not marked as guarded")
        config = self.load_config()
        self.assertIsNotNone(config, "no load config: the loader would not know the guard")
        _, _, fields = config
        flags = fields["GuardFlags"]
        self.assertEqual(flags & (GUARD_CF_INSTRUMENTED | GUARD_CF_FUNCTION_TABLE_PRESENT),
                         GUARD_CF_INSTRUMENTED | GUARD_CF_FUNCTION_TABLE_PRESENT,
                         f"guard flags {flags:#x}")
        # the check and the dispatch: read-only pointers to code, the dispatch a jump to rax
        for field, first_bytes in (("GuardCFCheckFunctionPointer", b"\xc3"),
                                   ("GuardCFDispatchFunctionPointer", b"\xff\xe0")):
            with self.subTest(field=field):
                pointer = fields[field] - self.base
                self.assertFalse(self.writable(self.section_of(pointer)),
                                 f"{field} lies in a writable section")
                target = self.qword(pointer) - self.base
                self.assertTrue(self.executable(self.section_of(target)), f"{field} names no code")
                self.assertEqual(self.read(target, len(first_bytes)), first_bytes)
        # the table of call targets: read-only, in ascending order, all of them code
        table, count = fields["GuardCFFunctionTable"] - self.base, fields["GuardCFFunctionCount"]
        self.assertGreater(count, 0)
        self.assertFalse(self.writable(self.section_of(table)))
        stride = 4 + (flags >> 28 & 0xF)
        targets = [struct.unpack("<I", self.read(table + n * stride, 4))[0] for n in range(count)]
        self.assertEqual(targets, sorted(set(targets)), "the table is not in ascending order")
        for target in targets:
            self.assertTrue(self.executable(self.section_of(target)), f"{target:#x} is no code")
        # what is called from outside the image through a pointer, checked on windows
        # against this table by a caller with the guard: the entry, each export (an
        # installer calls the kit's dll by GetProcAddress), and the function named to
        # the test (user32 calls the host's window procedure: were it missing, the agent
        # would end at its first message)
        called = {"the entry": self.pe.OPTIONAL_HEADER.AddressOfEntryPoint}
        exports = self.pe.DIRECTORY_ENTRY_EXPORT.symbols if hasattr(self.pe, "DIRECTORY_ENTRY_EXPORT") else []
        for export in exports:
            called[f"the export {export.name.decode()}"] = export.address
        if OPTIONS.listed:
            called[OPTIONS.listed] = self.public_rva(OPTIONS.listed)
        for what, rva in called.items():
            self.assertTrue(rva in targets, f"{what}, at {rva:#x}, is not listed")

    def public_rva(self, function):
        """The rva of a function of ours, from the build's symbols beside the executable."""
        pdb = Path(EXE).with_suffix(".pdb")
        publics = subprocess.run([OPTIONS.pdbutil, "dump", "--publics", str(pdb)], capture_output=True,
                                 text=True, check=True).stdout
        found = re.search(r"`_Z\d+" + function + r"[^`]*`\s+flags = function, addr = (\d+):(\d+)",
                          publics)
        self.assertIsNotNone(found, f"{function} is not among the public symbols of {pdb}")
        section, offset = int(found[1]), int(found[2])
        return self.pe.sections[section - 1].VirtualAddress + offset

    def test_load_config_layout(self):
        # the loader reads every field up to the size the load config declares; wine reads
        # none of the guard's, so a wrong one would show only on windows
        self.skip_unguarded("load config")
        config = self.load_config()
        self.assertIsNotNone(config, "no load config")
        directory, data, fields = config
        size = fields["Size"]
        self.assertIn(size, DOCUMENTED_SIZES, f"size {size:#x} is no documented layout's")
        self.assertEqual(directory.Size, size, "the directory and the load config disagree")
        relocated = self.base_relocations()
        flags = fields["GuardFlags"]
        for offset, width, field, kind in LOAD_CONFIG_64:
            if offset + width > size:
                break
            value = fields[field]
            at = directory.VirtualAddress + offset
            with self.subTest(field=field):
                if kind == "zero" or (kind == "va or zero" and value == 0):
                    self.assertEqual(value, 0)
                    self.assertFalse(at in relocated, "a zero the loader would move as an address")
                elif kind in ("va", "va or zero"):
                    self.section_of(value - self.base)
                    self.assertTrue(at in relocated, "an address the loader would not move")
                else:
                    self.assertFalse(at in relocated, "a number the loader would move as an address")
        if flags & GUARD_CF_LONGJUMP_TABLE_PRESENT and fields["GuardLongJumpTargetCount"]:
            self.assertNotEqual(fields["GuardLongJumpTargetTable"], 0)

    def test_ba2025_shadow_stack(self):
        self.skip_unguarded("mark of shadow-stack compatibility")
        marks = [entry for entry in getattr(self.pe, "DIRECTORY_ENTRY_DEBUG", [])
                 if entry.struct.Type == DEBUG_TYPE_EX_DLLCHARACTERISTICS]
        self.assertEqual(len(marks), 1, "no extended dll characteristics")
        entry = marks[0].struct
        flags = struct.unpack("<I", self.read(entry.AddressOfRawData, 4))[0]
        self.assertTrue(flags & EX_DLLCHARACTERISTICS_CET_COMPAT, f"flags {flags:#x}")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *UNITTEST_ARGUMENTS], verbosity=2)
