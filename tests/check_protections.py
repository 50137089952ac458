#!/usr/bin/python3
"""Checks the protections that a review of a Windows binary looks for in a built
zenthaHost.exe, a line per rule (the rule ids are those of the SDL's binary scanner).
What a toolchain cannot give is skipped with the reason; everything it can give is
asserted.
    check_protections.py <exe> <compiler id: GNU or Clang> [<llvm-pdbutil>]
The clang build's symbols (zenthaHost.pdb beside the executable) tell where its window
procedure lies, which its guard must list."""
import re
import struct
import subprocess
import sys
import unittest
from pathlib import Path

import pefile

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zenthaHost.exe"
COMPILER = sys.argv.pop(1) if len(sys.argv) > 1 else "GNU"
PDBUTIL = sys.argv.pop(1) if len(sys.argv) > 1 else "llvm-pdbutil"
LLVM = COMPILER == "Clang"
GNU_HAS_NO = "gcc and gnu ld make no {}: only the clang build carries it"

DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT = 0x0040, 0x0020, 0x0100
GUARD_CF, TERMINAL_SERVER_AWARE = 0x4000, 0x8000
RELOCS_STRIPPED = 0x0001
SCN_CODE, SCN_EXECUTE, SCN_WRITE = 0x00000020, 0x20000000, 0x80000000
GUARD_CF_INSTRUMENTED, GUARD_CF_FUNCTION_TABLE_PRESENT = 0x100, 0x400
GUARD_CF_LONGJUMP_TABLE_PRESENT = 0x10000
DEBUG_TYPE_EX_DLLCHARACTERISTICS, EX_DLLCHARACTERISTICS_CET_COMPAT = 20, 0x01
# the cookie that every image is linked with, which the loader replaces
DEFAULT_COOKIE = 0x00002B992DDFA232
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
# the sizes of the layouts the sdk has documented, each ending after one of the fields
DOCUMENTED_SIZES = {offset + size for offset, size, _, _ in LOAD_CONFIG_64 if offset >= 0x68}


class Protections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)
        cls.base = cls.pe.OPTIONAL_HEADER.ImageBase
        cls.characteristics = cls.pe.OPTIONAL_HEADER.DllCharacteristics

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

    def load_config(self):
        """(rva, bytes, {field: value}) of the image's load config, None without one."""
        directory = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[10]
        if directory.VirtualAddress == 0:
            return None
        size = struct.unpack("<I", self.read(directory.VirtualAddress, 4))[0]
        data = self.read(directory.VirtualAddress, size)
        fields = {}
        for offset, width, field, _ in LOAD_CONFIG_64:
            if offset + width <= size:
                fields[field] = int.from_bytes(data[offset:offset + width], "little")
        return directory, data, fields

    def base_relocations(self):
        return {entry.rva for block in getattr(self.pe, "DIRECTORY_ENTRY_BASERELOC", [])
                for entry in block.entries if entry.type == 10}  # IMAGE_REL_BASED_DIR64

    # --- the rules ---------------------------------------------------------------------
    def test_ba2009_aslr(self):
        self.assertTrue(self.characteristics & DYNAMIC_BASE, "not marked for a random base")
        self.assertFalse(self.pe.FILE_HEADER.Characteristics & RELOCS_STRIPPED,
                         "relocations stripped: the image cannot move")
        self.assertTrue(self.base_relocations(), "no base relocations to move it with")

    def test_ba2015_high_entropy_va(self):
        self.assertTrue(self.characteristics & HIGH_ENTROPY_VA)
        self.assertGreater(self.base, 0xFFFFFFFF, "an image base below 4 GB")

    def test_ba2016_dep(self):
        self.assertTrue(self.characteristics & NX_COMPAT)

    def test_ba2021_no_section_both_writable_and_executable(self):
        both = [self.name(s) for s in self.pe.sections if self.writable(s) and self.executable(s)]
        self.assertEqual(both, [])

    def test_resources_read_only(self):
        rva = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress
        self.assertNotEqual(rva, 0, "no resources")
        self.assertFalse(self.writable(self.section_of(rva)), "the resources are writable")

    def test_terminal_server_aware(self):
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
        self.assertGreater(callers, 5, "hardly any function checks its stack cookie")
        # and the cookie is where the loader looks for it, holding the value it replaces
        config = self.load_config()
        if config is not None:
            cookie = config[2]["SecurityCookie"] - self.base
            self.assertTrue(self.writable(self.section_of(cookie)))
            self.assertEqual(self.qword(cookie), DEFAULT_COOKIE)

    def test_ba2008_control_flow_guard(self):
        if not LLVM:
            self.skipTest(GNU_HAS_NO.format("control flow guard"))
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
        # user32 calls the window procedure, and on windows that call is checked against
        # this table: were it missing, the agent would end at its first message
        procedure = self.public_rva("tray_window_proc")
        self.assertTrue(procedure in targets, f"the window procedure, at {procedure:#x}, is not listed")

    def public_rva(self, function):
        """The rva of a function of ours, from the build's symbols beside the executable."""
        pdb = Path(EXE).with_suffix(".pdb")
        publics = subprocess.run([PDBUTIL, "dump", "--publics", str(pdb)], capture_output=True,
                                 text=True, check=True).stdout
        found = re.search(r"`_Z\d+" + function + r"[^`]*`\s+flags = function, addr = (\d+):(\d+)",
                          publics)
        self.assertIsNotNone(found, f"{function} is not among the public symbols of {pdb}")
        section, offset = int(found[1]), int(found[2])
        return self.pe.sections[section - 1].VirtualAddress + offset

    def test_load_config_layout(self):
        # the loader reads every field up to the size the load config declares; wine reads
        # none of the guard's, so a wrong one would show only on windows
        if not LLVM:
            self.skipTest(GNU_HAS_NO.format("load config"))
        directory, data, fields = self.load_config()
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
        if not LLVM:
            self.skipTest(GNU_HAS_NO.format("mark of shadow-stack compatibility"))
        marks = [entry for entry in getattr(self.pe, "DIRECTORY_ENTRY_DEBUG", [])
                 if entry.struct.Type == DEBUG_TYPE_EX_DLLCHARACTERISTICS]
        self.assertEqual(len(marks), 1, "no extended dll characteristics")
        entry = marks[0].struct
        flags = struct.unpack("<I", self.read(entry.AddressOfRawData, 4))[0]
        self.assertTrue(flags & EX_DLLCHARACTERISTICS_CET_COMPAT, f"flags {flags:#x}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
