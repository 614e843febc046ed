#!/usr/bin/env python3
"""Checks a universal macOS executable the way a player's Mac would see it,
and fails on any miss:

- it holds exactly the arm64 and x86_64 slices;
- each slice says it runs on macOS 13.0 and later (LC_BUILD_VERSION);
- each slice loads only the allowed system libraries;
- every symbol a slice leaves undefined is bound (two-level namespace) to one
  of those libraries, and those of a stubbed library are among its exports;
- the arm64 slice carries an ad-hoc code signature whose page hashes match
  the slice (macOS runs no unsigned arm64 code; x86_64 needs none).

  check-binary.py --llvm-suffix -16 --allow /usr/lib/libSystem.B.dylib ...
                  [--stub STUB.tbd ...] BINARY...
"""
import argparse
import hashlib
import re
import struct
import subprocess
import sys

ARCHS = {"arm64", "x86_64"}
MIN_MACOS = "13.0"
PLATFORM_MACOS = "macos"
# How the Mach-O header names the CPU of each slice.
CPU_NAMES = {"arm64": "ARM64", "x86_64": "X86_64"}


def tool(args, name, *argv):
    return subprocess.run([f"llvm-{name}{args.llvm_suffix}", *argv],
                          check=True, capture_output=True, text=True).stdout


def stub_exports(path):
    """{install name: set of symbols} of a .tbd stub."""
    text = open(path).read()
    install_name = re.search(r"^install-name:\s*'([^']+)'", text, re.M).group(1)
    return install_name, set(re.findall(r"[\[,]\s*'?(_[A-Za-z0-9_$.]+)'?", text))


def short_name(install_name):
    """What llvm-nm -m prints for a library: its file name up to the first dot."""
    return install_name.rsplit("/", 1)[-1].split(".", 1)[0]


def private_headers(args, binary, arch):
    """The slice's Mach-O header fields, and its load commands as a list of
    {field: value} dicts."""
    # llvm-objdump, not llvm-otool: the latter shows one slice whatever
    # -arch asks for.
    listing = tool(args, "objdump", "--macho", "--private-headers", f"--arch={arch}", binary)
    header = next((line.split() for line in listing.splitlines() if line.startswith("MH_MAGIC")), [])
    commands, current = [], None
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] == "cmd":
            current = {"cmd": fields[1]}
            commands.append(current)
        elif current is not None and len(fields) >= 2:
            current.setdefault(fields[0], " ".join(fields[1:]))
    return header, commands


def check_header(header, arch):
    if len(header) < 2 or header[1] != CPU_NAMES[arch]:
        return [f"the slice read for {arch} has the header {' '.join(header) or '(none)'}"]
    if "TWOLEVEL" not in header:
        return ["not linked with a two-level namespace: imports are looked up in any library"]
    return []


def check_deployment(commands):
    misses = []
    builds = [c for c in commands if c["cmd"] == "LC_BUILD_VERSION"]
    if len(builds) != 1:
        misses.append(f"{len(builds)} LC_BUILD_VERSION commands, expected one")
    for build in builds:
        if build.get("platform") != PLATFORM_MACOS or build.get("minos") != MIN_MACOS:
            misses.append(f"built for {build.get('platform')} {build.get('minos')} and later, "
                          f"expected {PLATFORM_MACOS} {MIN_MACOS}")
    if any(c["cmd"] == "LC_VERSION_MIN_MACOSX" for c in commands):
        misses.append("an LC_VERSION_MIN_MACOSX command beside LC_BUILD_VERSION")
    return misses


def check_libraries(args, binary, arch, allowed):
    listing = tool(args, "objdump", "--macho", "--dylibs-used", f"--arch={arch}", binary).splitlines()[1:]
    libraries = [line.split(" (")[0].strip() for line in listing if line.strip()]
    misses = [f"loads {lib}, which is not allowed" for lib in libraries if lib not in allowed]
    # Every program loads libSystem; a list without it was misread.
    if not any(short_name(lib) == "libSystem" for lib in libraries):
        misses.append(f"does not load libSystem (objdump listed: {', '.join(libraries) or 'nothing'})")
    return libraries, misses


def check_imports(args, binary, arch, allowed, stubs):
    misses = []
    by_short = {short_name(lib): lib for lib in allowed}
    imports = 0
    for line in tool(args, "nm", "-arch", arch, "-u", "-m", binary).splitlines():
        match = re.search(r"external (\S+) \((?:from )?([^)]*)\)\s*$", line)
        if not match:
            misses.append(f"an import nm does not place: {line.strip()}")
            continue
        symbol, source = match.groups()
        imports += 1
        library = by_short.get(source)
        if library is None:
            misses.append(f"{symbol} is looked up in {source}")
        elif library in stubs and symbol not in stubs[library]:
            misses.append(f"{symbol} is not exported by {library}")
    if imports == 0:
        misses.append("no imports found: the symbol table was misread")
    return imports, misses


def slice_bytes(binary, cpu_type):
    """The bytes of the slice of that CPU type in a universal binary (or the
    whole of a single-architecture one)."""
    data = open(binary, "rb").read()
    magic, count = struct.unpack_from(">II", data, 0)
    if magic != 0xCAFEBABE:
        return data
    for index in range(count):
        cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * index)
        if cpu == cpu_type:
            return data[offset:offset + size]
    raise ValueError(f"no slice of CPU type {cpu_type:#x}")


def check_adhoc_signature(macho):
    """Misses of the code signature of one 64-bit little-endian Mach-O."""
    _, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", macho, 0)
    offset, signature = 32, None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", macho, offset)
        if cmd == 0x1D:  # LC_CODE_SIGNATURE
            signature = struct.unpack_from("<II", macho, offset + 8)
        offset += size
    if signature is None:
        return None, ["no code signature (macOS runs no unsigned arm64 code)"]
    dataoff, datasize = signature
    blob = macho[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != 0xFADE0CC0:
        return None, [f"code signature blob has magic {magic:#x}, not an embedded signature"]
    slots = dict(struct.unpack_from(">II", blob, 12 + 8 * i) for i in range(count))
    misses = []
    if 0 not in slots:
        return None, ["code signature without a code directory"]
    cms = slots.get(0x10000)
    if cms is not None and struct.unpack_from(">I", blob, cms + 4)[0] > 8:
        misses.append("signed with a certificate, expected ad hoc")
    cd = slots[0]
    (magic, _, _, flags, hash_offset, ident_offset, _, code_slots, code_limit,
     hash_size, hash_type, _, page_log2) = struct.unpack_from(">IIIIIIIIIBBBB", blob, cd)
    if magic != 0xFADE0C02:
        return None, [f"code directory has magic {magic:#x}"]
    identifier = blob[cd + ident_offset:blob.index(b"\0", cd + ident_offset)].decode()
    if not flags & 0x2:  # CS_ADHOC
        misses.append(f"code directory flags {flags:#x} lack the ad-hoc flag")
    if code_limit != dataoff:
        misses.append(f"signature covers {code_limit} bytes, the code ends at {dataoff}")
    algorithms = {1: ("sha1", 20), 2: ("sha256", 32)}
    if algorithms.get(hash_type, (None, None))[1] != hash_size:
        return identifier, misses + [f"unknown hash type {hash_type} of size {hash_size}"]
    page = 1 << page_log2
    if code_slots != (code_limit + page - 1) // page:
        misses.append(f"{code_slots} page hashes for {code_limit} bytes of {page}-byte pages")
    for index in range(code_slots):
        start = index * page
        digest = hashlib.new(algorithms[hash_type][0], macho[start:min(start + page, code_limit)]).digest()
        recorded = blob[cd + hash_offset + index * hash_size:cd + hash_offset + (index + 1) * hash_size]
        if digest[:hash_size] != recorded:
            misses.append(f"page {index} does not match its signed hash")
            break
    return identifier, misses


def check_slice(args, binary, arch, allowed, stubs):
    """Misses of one slice, and a line saying what it holds."""
    header, commands = private_headers(args, binary, arch)
    misses = check_header(header, arch) + check_deployment(commands)
    libraries, library_misses = check_libraries(args, binary, arch, allowed)
    imports, import_misses = check_imports(args, binary, arch, allowed, stubs)
    misses += library_misses + import_misses
    note = f"{arch}: macOS {MIN_MACOS}, {imports} imports from {' '.join(map(short_name, libraries))}"
    if arch == "arm64":
        try:
            identifier, signature_misses = check_adhoc_signature(slice_bytes(binary, 0x0100000C))
        except (struct.error, ValueError) as error:
            identifier, signature_misses = None, [f"unreadable code signature ({error})"]
        misses += signature_misses
        note += f", signed ad hoc as {identifier}"
    return misses, note


def check(args, binary, allowed, stubs):
    """Whether BINARY passes; prints what it holds, or each miss to stderr."""
    misses, notes = [], []
    try:
        archs = set(tool(args, "lipo", "-archs", binary).split())
        if archs != ARCHS:
            misses.append(f"architectures {' '.join(sorted(archs))}, expected {' '.join(sorted(ARCHS))}")
        for arch in sorted(archs & ARCHS):
            slice_misses, note = check_slice(args, binary, arch, allowed, stubs)
            misses += [f"{arch}: {miss}" for miss in slice_misses]
            notes.append(note)
    except subprocess.CalledProcessError as error:
        misses.append(f"unreadable: {' '.join(error.cmd)}: {error.stderr.strip()}")
    for miss in misses:
        print(f"{binary}: {miss}", file=sys.stderr)
    if not misses:
        print(f"{binary}: " + "; ".join(notes))
    return not misses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--llvm-suffix", default="")
    parser.add_argument("--allow", action="append", default=[], help="a library the binary may load")
    parser.add_argument("--stub", action="append", default=[], help="the stub a library was linked against")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    stubs = dict(stub_exports(path) for path in args.stub)
    allowed = set(args.allow) | set(stubs)
    results = [check(args, binary, allowed, stubs) for binary in args.binaries]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
