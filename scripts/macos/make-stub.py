#!/usr/bin/env python3
"""Writes a text-based stub (.tbd) that stands in for a macOS system library
at link time: its install name and the functions it exports, for arm64 and
x86_64 macOS.

The exports are read from the Linux build of the same library (its dynamic
symbol table). A Mac's copy can be older than that build; with --newest and
--docs, every function whose manual page says it was added after that
version is left out, so that a call into it fails the link here instead of
failing to load on a player's Mac.

  make-stub.py --nm NM --library LIB.so --install-name /usr/lib/NAME.dylib
               [--newest X.Y.Z --docs PAGE...] --output STUB.tbd
"""
import argparse
import functools
import gzip
import re
import subprocess
import sys

TARGETS = "[ x86_64-macos, arm64-macos ]"
SECTION = re.compile(r"^\.SH\s+\"?([A-Z ]+?)\"?\s*$")
# "Added in 7.86.0.", "This function was added in libcurl 7.73.0", ...
ADDED = re.compile(r"\badded in (?:lib\w+ )?(\d+)\.(\d+)(?:\.(\d+))?", re.IGNORECASE)


def exported_functions(nm, library):
    """The global functions in LIB's dynamic symbol table, without their
    symbol versions (a Mach-O library has none)."""
    listing = subprocess.run([nm, "-D", "--defined-only", "--extern-only", library],
                             check=True, capture_output=True, text=True).stdout
    names = set()
    for line in listing.splitlines():
        fields = line.split()
        # Version nodes are absolute symbols ("A"); only code and data count.
        if len(fields) == 3 and fields[1] in "TWDBRV":
            names.add(fields[2].split("@")[0])
    return sorted(names)


@functools.cache
def sections(page):
    """The page's sections as {NAME: text}."""
    opener = gzip.open if page.endswith(".gz") else open
    with opener(page, "rt", errors="replace") as f:
        found, current = {}, None
        for line in f:
            match = SECTION.match(line)
            if match:
                current = match.group(1)
                found.setdefault(current, "")
            elif current:
                found[current] += line
        return found


def page_name(page):
    return re.sub(r"\.\d\w*(\.gz)?$", "", page.rsplit("/", 1)[-1])


def added_version(function, pages):
    """The version that added FUNCTION, from its own page or else from the
    pages whose synopsis declares it (some functions are documented with the
    option that hands them out). None when the page gives no version: such
    functions have been there always. Raises LookupError when no page
    documents FUNCTION at all."""
    own = [p for name, p in pages.items() if name == function]
    documenting = own or [p for p in pages.values()
                          if re.search(rf"\b{re.escape(function)}\b", sections(p).get("SYNOPSIS", ""))]
    if not documenting:
        raise LookupError(function)
    for page in documenting:
        text = sections(page)
        availability = text.get("AVAILABILITY", "") + text.get("ADDED", "")
        match = ADDED.search(availability)
        if match:
            return tuple(int(part or 0) for part in match.groups())
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--install-name", required=True)
    parser.add_argument("--newest")
    parser.add_argument("--docs", nargs="*", default=[])
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    functions = exported_functions(args.nm, args.library)
    if not functions:
        sys.exit(f"make-stub: {args.library} exports nothing")
    left_out = []
    if args.newest:
        newest = tuple(int(part) for part in args.newest.split("."))
        pages = {page_name(p): p for p in args.docs if re.search(r"\.3\w*(\.gz)?$", p)}
        dated = 0
        for function in functions:
            try:
                added = added_version(function, pages)
            except LookupError:
                sys.exit(f"make-stub: no manual page documents {function}, "
                         f"so whether {args.newest} has it is unknown")
            if added is not None:
                dated += 1
                if added > newest:
                    left_out.append(function)
        # Every page dating nothing means the pages' layout changed, and the
        # stub would quietly let newer functions through.
        if dated == 0:
            sys.exit("make-stub: no manual page gives a version; has their layout changed?")
        functions = [f for f in functions if f not in left_out]

    symbols = ", ".join(f"_{f}" for f in functions)
    with open(args.output, "w") as out:
        # A binary records the compatibility version of each library it links,
        # and the loader refuses a copy older than that: claim the lowest.
        out.write(f"""--- !tapi-tbd
tbd-version:     4
targets:         {TARGETS}
install-name:    '{args.install_name}'
current-version: 1
compatibility-version: 1
exports:
  - targets:         {TARGETS}
    symbols:         [ {symbols} ]
...
""")
    summary = f"{args.install_name}: {len(functions)} functions"
    if left_out:
        summary += f", leaving out {len(left_out)} added after {args.newest}: {' '.join(left_out)}"
    print(summary)


if __name__ == "__main__":
    main()
