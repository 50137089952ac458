"""Lays out one version of the sample product's files as its installers take them.

The host, the stand-in client as zenthaHost-ui.exe and the stand-in core as libtandrel.dll,
the names an installation gives them. A version after the first is a build of its own: each
of its files carries bytes of its own after its image, which the loader does not read, so
that the two versions differ in every file.

    payload.py VERSION FOLDER HOST CLIENT CORE
"""
import argparse
import pathlib
from dataclasses import dataclass


@dataclass(frozen=True)
class Payload:
    """One version's files: where each comes from, and the name it is installed under."""

    version: int
    files: dict[str, pathlib.Path]

    def lay_out(self, folder: pathlib.Path) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        own_bytes = b"" if self.version == 1 else f"version {self.version}".encode()
        for name, source in self.files.items():
            (folder / name).write_bytes(source.read_bytes() + own_bytes)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("version", type=int)
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("host", type=pathlib.Path)
    parser.add_argument("client", type=pathlib.Path)
    parser.add_argument("core", type=pathlib.Path)
    arguments = parser.parse_args()
    payload = Payload(arguments.version, {"zenthaHost.exe": arguments.host,
                                          "zenthaHost-ui.exe": arguments.client,
                                          "libtandrel.dll": arguments.core})
    payload.lay_out(arguments.folder)


if __name__ == "__main__":
    main()
