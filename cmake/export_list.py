#!/usr/bin/env python3
"""Writes a shared library's export table for the linker from its export list.

The export list (a library's exports.txt) names every exported function and
object once, as the C++ demangler writes it (c++filt), e.g.
"AT::CChain::Insert(AT::CChain*)", "vtable for AT::CSearchDir" or a C name;
"size_t" stands for the platform's size type. Lines starting with '#' and
empty lines are comments.

The script reads the defined global symbols of the library's object files
(nm), demangles them (c++filt) and writes the mangled names of those the list
names, as a linker version script (Linux: the listed names global, the rest
local) or as a module-definition file (Windows: the EXPORTS section, objects
marked DATA). A listed name that no object defines stops the build.

    export_list.py --list exports.txt --format version-script|def
                   --library NAME --nm NM --cxxfilt CXXFILT
                   --size-t "unsigned long" [--leading-underscore]
                   --output FILE OBJECT...
"""

import argparse
import re
import subprocess
import sys

# nm's letters for symbols in data sections.
DATA_TYPES = set("DdRrBbVvGgSs")


def listed_names(path, size_t):
    names = []
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line and not line.startswith("#"):
            names.append(re.sub(r"\bsize_t\b", size_t, line))
    return names


def defined_symbols(nm, objects):
    """(mangled name, is data) of each defined global symbol."""
    out = subprocess.run([nm, "-P", "-g", "--defined-only"] + objects, check=True,
                         capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        # "<name> <type> [<value> [<size>]]"; "<file>:" heads each object.
        if len(fields) < 2 or fields[0].endswith(":") or fields[1] in ("U", "w", "v"):
            continue
        symbols[fields[0]] = fields[1] in DATA_TYPES
    return symbols


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", required=True)
    parser.add_argument("--format", required=True, choices=("version-script", "def"))
    parser.add_argument("--library", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--cxxfilt", required=True)
    parser.add_argument("--size-t", required=True)
    parser.add_argument("--leading-underscore", action="store_true",
                        help="symbols carry the C compiler's leading underscore (32-bit Windows)")
    parser.add_argument("--output", required=True)
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()

    wanted = listed_names(args.list, args.size_t)
    symbols = defined_symbols(args.nm, args.objects)
    mangled = sorted(symbols)
    filt = [args.cxxfilt] + (["--strip-underscore"] if args.leading_underscore else [])
    demangled = subprocess.run(filt, input="\n".join(mangled) + "\n", check=True,
                               capture_output=True, text=True).stdout.splitlines()
    if len(demangled) != len(mangled):
        sys.exit(f"export_list.py: {args.cxxfilt} gave {len(demangled)} names for {len(mangled)}")
    by_name = {}
    for m, d in zip(mangled, demangled):
        by_name.setdefault(d, []).append(m)

    missing = [name for name in wanted if name not in by_name]
    if missing:
        sys.exit(f"export_list.py: {args.list} lists names that no object of {args.library} "
                 "defines:\n  " + "\n  ".join(missing))
    exported = sorted({m for name in wanted for m in by_name[name]})

    with open(args.output, "w") as f:
        if args.format == "version-script":
            f.write(f"/* {args.library}'s export table, made from {args.list}. */\n"
                    "{\n  global:\n")
            f.writelines(f"    {m};\n" for m in exported)
            # The sanitizers' own names in an instrumented build stay
            # visible for their run times.
            f.write("    __asan*; ___asan*; __odr_asan*; __sanitizer*; __tsan*; __ubsan*;\n")
            f.write("  local:\n    *;\n};\n")
        else:
            f.write(f"; {args.library}'s export table, made from {args.list}.\n"
                    f'LIBRARY "{args.library}"\nEXPORTS\n')
            for m in exported:
                name = m[1:] if args.leading_underscore and m.startswith("_") else m
                f.write(f"    {name}{' DATA' if symbols[m] else ''}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
