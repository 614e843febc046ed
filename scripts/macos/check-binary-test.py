#!/usr/bin/env python3
"""Shows that check-binary.py refuses each fault it is there to catch: it
copies a universal binary that passes, plants one fault in each copy (an
architecture gone, an older macOS, a library from outside /usr/lib, ...),
and expects the check to fail with that fault's miss.

  check-binary-test.py --llvm-suffix -16 --allow ... --stub ... BINARY
"""
import argparse
import contextlib
import importlib.util
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

located = importlib.util.spec_from_file_location(
    "check_binary", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-binary.py"))
check_binary = importlib.util.module_from_spec(located)
located.loader.exec_module(check_binary)

ARM64, X86_64 = 0x0100000C, 0x01000007
LC_CODE_SIGNATURE, LC_BUILD_VERSION = 0x1D, 0x32
MH_TWOLEVEL = 0x80


def slice_offset(data, cpu_type):
    _, count = struct.unpack_from(">II", data, 0)
    for index in range(count):
        cpu, _, offset, _, _ = struct.unpack_from(">iiIII", data, 8 + 20 * index)
        if cpu == cpu_type:
            return offset
    raise LookupError(f"no slice of CPU type {cpu_type:#x}")


def load_command(data, base, wanted):
    """The file offset of the slice's first load command of type WANTED."""
    ncmds = struct.unpack_from("<I", data, base + 16)[0]
    offset = base + 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd == wanted:
            return offset
        offset += size
    raise LookupError(f"no load command {wanted:#x}")


def code_directory(data, base):
    """The file offset of the arm64 slice's code directory."""
    dataoff = struct.unpack_from("<I", data, load_command(data, base, LC_CODE_SIGNATURE) + 8)[0]
    blob = base + dataoff
    count = struct.unpack_from(">I", data, blob + 8)[0]
    slots = dict(struct.unpack_from(">II", data, blob + 12 + 8 * i) for i in range(count))
    return blob + slots[0]


# Each fault: how it is planted in the bytes of a passing binary.
def older_macos(data):
    command = load_command(data, slice_offset(data, ARM64), LC_BUILD_VERSION)
    struct.pack_into("<I", data, command + 12, 12 << 16)  # minos 12.0


def library_off_usr_lib(data):
    base = slice_offset(data, X86_64)
    at = data.index(b"/usr/lib/libz.1.dylib", base)
    data[at:at + 9] = b"/opt/lib/"


def flat_namespace(data):
    base = slice_offset(data, X86_64)
    flags = struct.unpack_from("<I", data, base + 24)[0]
    struct.pack_into("<I", data, base + 24, flags & ~MH_TWOLEVEL)


def changed_after_signing(data):
    base = slice_offset(data, ARM64)
    # The first byte after the load commands: inside the first signed page.
    at = base + 32 + struct.unpack_from("<I", data, base + 20)[0]
    data[at] ^= 0xFF


def not_ad_hoc(data):
    flags_at = code_directory(data, slice_offset(data, ARM64)) + 12
    flags = struct.unpack_from(">I", data, flags_at)[0]
    struct.pack_into(">I", data, flags_at, flags & ~0x2)


def signature_wiped(data):
    base = slice_offset(data, ARM64)
    dataoff = struct.unpack_from("<I", data, load_command(data, base, LC_CODE_SIGNATURE) + 8)[0]
    struct.pack_into(">I", data, base + dataoff, 0)


def stub_without(symbol):
    def remove(stub_text):
        return re.sub(rf"(?<=[\[,] ){symbol}(, )?", "", stub_text)
    return remove


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--llvm-suffix", default="")
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("--stub", action="append", default=[])
    parser.add_argument("binary")
    args = parser.parse_args()
    curl_stub = next(path for path in args.stub if "curl" in os.path.basename(path))

    # (what is wrong, how to plant it in the binary, in the libcurl stub, the miss expected)
    cases = [
        ("nothing", None, None, None),
        ("the arm64 slice is missing", "x86_64 only", None, "architectures x86_64, expected arm64 x86_64"),
        ("arm64 says macOS 12.0", older_macos, None, "arm64: built for macos 12.0 and later, expected macos 13.0"),
        ("x86_64 loads a library outside /usr/lib", library_off_usr_lib, None,
         "x86_64: loads /opt/lib/libz.1.dylib, which is not allowed"),
        ("x86_64 looks its imports up in any library", flat_namespace, None, "x86_64: not linked with a two-level"),
        ("arm64 was changed after signing", changed_after_signing, None, "arm64: page 0 does not match"),
        ("arm64 is signed, but not ad hoc", not_ad_hoc, None, "lack the ad-hoc flag"),
        ("arm64's signature is wiped", signature_wiped, None, "not an embedded signature"),
        ("libcurl lacks a function the binary calls", None, stub_without("_curl_easy_init"),
         "_curl_easy_init is not exported by /usr/lib/libcurl.4.dylib"),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, plant, stub_change, expected in cases:
            binary = os.path.join(scratch, "binary")
            if plant == "x86_64 only":
                subprocess.run([f"llvm-lipo{args.llvm_suffix}", args.binary, "-thin", "x86_64", "-output", binary],
                               check=True)
            else:
                data = bytearray(open(args.binary, "rb").read())
                if plant:
                    plant(data)
                open(binary, "wb").write(data)
            stubs = list(args.stub)
            if stub_change:
                changed = os.path.join(scratch, os.path.basename(curl_stub))
                open(changed, "w").write(stub_change(open(curl_stub).read()))
                stubs = [changed if path == curl_stub else path for path in stubs]
            exports = dict(check_binary.stub_exports(path) for path in stubs)
            report = io.StringIO()
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(report):
                passed = check_binary.check(args, binary, set(args.allow) | set(exports), exports)
            if expected is None and not passed:
                failures.append(f"{name}: refused:\n{report.getvalue()}")
            elif expected is not None and (passed or expected not in report.getvalue()):
                failures.append(f"{name}: expected the miss '{expected}', got:\n{report.getvalue() or 'a pass'}")
    for failure in failures:
        print(f"check-binary-test: {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
