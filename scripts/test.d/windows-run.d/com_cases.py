#!/usr/bin/env python3
"""The COM cases of the Windows run, under Wine's COM (ole32, oleaut32,
rpcss, regsvr32, cscript with VBScript and JScript): scripts/test.d/
windows-run runs this once its Wine prefix is ready.

1. Type libraries: every interface description's library as widl made it
   from comgen's IDL, read back by Windows' OLE Automation (typelib_dump),
   equals the one comgen writes itself from the description; the
   click-to-call module's two are read from the module's resources.
2. Registration: regsvr32 registers the click-to-call module; the registry
   gains its class, ProgIDs, application id, type library and merged
   proxy/stub class, and loses or changes nothing.
3. The C++ client's cases (clicktocall/phone_object_test.cpp).
4. Scripts: with the client's stand-in serving (clicktocall/phone_standin),
   cscript runs calls.vbs and calls.js over the numbers of numbers.txt; each
   call's outcome is as the table says and the stand-in's record holds
   exactly the normalised numbers, in order, and the conference.
5. Unregistration: regsvr32 /u leaves the registry as it was before 2.
6. Per-user registration (regsvr32 /n /i:user): the keys go below the
   user's classes, none to the machine's; /u /n /i:user removes them.

The registry is read by exporting HKLM\\Software\\Classes and
HKCU\\Software\\Classes (reg.exe). Every Wine command has a time limit.

    com_cases.py --build <build folder> --results <file>

Environment: WINE (the wine64 loader) and WINEPREFIX, as the stage sets
them. Prints one line per case (and what failed); writes <file>, one line
per case: "passed|failed|skipped<TAB><case><TAB><reason>". Exit status 0
when nothing failed.
"""

import argparse
import difflib
import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
C2C = HERE / "clicktocall"
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
LIMIT = 120  # seconds for one Wine command

CLSID = "{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}"
LIBID = "{60F6DA9A-2364-4585-AFF7-B8D83C1B6091}"
IPHONEIMPL = "{2E725A9F-2E18-4F45-B3F2-B8A8AA9C40B2}"
APPID = "{9E2A9A96-A957-4F1E-BF64-A74EBA7607A5}"
MODULE = "<module>"  # stands for the module's path in REGISTERED

# What the module's registration writes below a classes key: (key, value
# name or None for the key alone, data).
REGISTERED = [
    ("INemraExtensionProvider.Phone.1", "@", "PhoneImpl Class"),
    ("INemraExtensionProvider.Phone.1\\CLSID", "@", CLSID),
    ("INemraExtensionProvider.Phone", "@", "PhoneImpl Class"),
    ("INemraExtensionProvider.Phone\\CLSID", "@", CLSID),
    ("INemraExtensionProvider.Phone\\CurVer", "@", "INemraExtensionProvider.Phone.1"),
    (f"CLSID\\{CLSID}", "@", "PhoneImpl Class"),
    (f"CLSID\\{CLSID}\\ProgID", "@", "INemraExtensionProvider.Phone.1"),
    (f"CLSID\\{CLSID}\\VersionIndependentProgID", "@", "INemraExtensionProvider.Phone"),
    (f"CLSID\\{CLSID}\\Programmable", None, None),
    (f"CLSID\\{CLSID}\\InprocServer32", "@", MODULE),
    (f"CLSID\\{CLSID}\\InprocServer32", "ThreadingModel", "Apartment"),
    (f"CLSID\\{CLSID}\\TypeLib", "@", LIBID),
    (f"AppID\\{APPID}", "@", "KorvaneClickToCallPhoneImpl"),
    ("AppID\\Korvane.ClickToCall.PhoneImpl.DLL", "AppID", APPID),
    (f"TypeLib\\{LIBID}\\1.0", "@", "KorvaneClickToCallPhoneImpl 1.0 Type Library"),
    (f"TypeLib\\{LIBID}\\1.0\\0\\win64", "@", MODULE),
    # The merged proxy/stub class (its class id IPhoneImpl's) serves IPhoneImpl.
    (f"Interface\\{IPHONEIMPL}\\ProxyStubClsid32", "@", IPHONEIMPL),
    (f"CLSID\\{IPHONEIMPL}\\InprocServer32", "@", MODULE),
]
MACHINE = "HKEY_LOCAL_MACHINE\\Software\\Classes"
USER = "HKEY_CURRENT_USER\\Software\\Classes"
# Where Wine departs from Windows: registering a type library for the user,
# its oleaut32 writes the 32-bit view of the interface's key to the
# machine's classes (and removes it with the library).
WINE_PER_USER_INTERFACE = f"{MACHINE}\\Wow6432Node\\Interface\\{IPHONEIMPL}"
WINE_PER_USER_NOTE = ("not counted: Wine's RegisterTypeLibForUser writes IPhoneImpl's interface key "
                      "of the 32-bit view below the machine's classes (Wow6432Node)")

# How each script reports the object's refusal of a number (E_INVALIDARG):
# JScript gives the HRESULT, VBScript its own run-time error 5 ("Invalid
# procedure call or argument"), as it does for that HRESULT.
SCRIPTS = [("calls.vbs", "00000005"), ("calls.js", "80070057")]


def windows(path):
    """A path of this machine as a Windows path in the prefix (drive Z:)."""
    return "Z:" + str(path).replace("/", "\\")


def wine(*args, cwd=None):
    """Runs a Windows program to its end (at most LIMIT seconds). Its output
    goes to files, never to pipes: Wine's own processes that a program
    starts (rpcss for COM) inherit them and outlive the program."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(["timeout", "-k", "5", str(LIMIT), WINE, *map(str, args)],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=cwd)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(r.args, r.returncode,
                                           out.read().decode(errors="replace"),
                                           err.read().decode(errors="replace"))


def output_lines(text):
    return [line.rstrip("\r") for line in text.splitlines()]


class Results:
    def __init__(self, path):
        self.path, self.rows = path, []
        self.since = time.monotonic()

    def add(self, status, name, reason=""):
        self.rows.append((status, name, reason))
        word = {"passed": "ok", "failed": "FAILED", "skipped": "skipped"}[status]
        first, _, rest = reason.partition("\n")
        now = time.monotonic()
        print(f"windows-run: com: {name}: {word} ({now - self.since:.1f} s)"
              + (f": {first}" if first else ""))
        self.since = now
        if rest:
            print("\n".join("    " + line for line in rest.splitlines()))
        sys.stdout.flush()

    def check(self, name, problems, note=""):
        """passed (with the note) when problems is empty, else failed with them."""
        if problems:
            self.add("failed", name, f"{len(problems)} problem(s)\n" + "\n".join(problems))
        else:
            self.add("passed", name, note)
        return not problems

    def write(self):
        first = lambda text: text.splitlines()[0].replace("\t", " ") if text else ""
        self.path.write_text("".join(f"{s}\t{n}\t{first(r)}\n" for s, n, r in self.rows))
        return not any(s == "failed" for s, _, _ in self.rows)


# --- the registry ----------------------------------------------------------------------------

def reg_string(text):
    """The text of a quoted .reg string (the quotes included); the rest."""
    out, i = [], 1
    while i < len(text) and text[i] != '"':
        if text[i] == "\\" and i + 1 < len(text):
            i += 1
        out.append(text[i])
        i += 1
    return "".join(out), text[i + 1:]


def parse_reg(text, into):
    """Adds the keys of an exported .reg text: {key in lower case: (key,
    {value name in lower case: data})}; "@" names a key's default value,
    string data comes unquoted, other data as written (dword:, hex...)."""
    key, pending = None, ""
    for raw in text.splitlines():
        line = pending + raw.strip() if pending else raw.rstrip("\r")
        pending = ""
        if line.startswith("[") and line.endswith("]"):
            key = line[1:-1]
            into[key.lower()] = (key, {})
            continue
        if key is None or not line:
            continue
        if line.endswith("\\") and not line.endswith('"'):  # hex data continues
            pending = line[:-1]
            continue
        if line.startswith("@="):
            name, rest = "@", line[1:]
        else:
            name, rest = reg_string(line)
        data = rest[1:]
        if data.startswith('"'):
            data = reg_string(data)[0]
        into[key.lower()][1][name.lower()] = data


def snapshot(work):
    """The machine's and the user's classes keys. The user's classes key and
    its standard subkeys count as present: Windows has them, a new Wine
    prefix once something registers below them, and a registration leaves
    them (the AppID and CLSID keys are never removed)."""
    keys = {}
    for sub in ("", "\\AppID", "\\CLSID", "\\Interface", "\\TypeLib"):
        keys[(USER + sub).lower()] = (USER + sub, {})
    for root in (MACHINE, USER):
        out = work / "export.reg"
        out.unlink(missing_ok=True)
        r = wine("reg.exe", "export", root, windows(out), "/y")
        if r.returncode != 0:
            if root == USER:  # made by the first registration below it
                continue
            raise RuntimeError(f"reg export {root}: {r.stdout.strip()} {r.stderr.strip()}")
        parse_reg(out.read_bytes().decode("utf-16"), keys)
    return keys


def differences(before, after, under=""):
    """What changed between two snapshots, below the key `under`, as lines."""
    lines = []
    prefix = under.lower()
    for k in sorted(set(before) | set(after)):
        if not k.startswith(prefix):
            continue
        if k not in after:
            lines.append(f"removed key {before[k][0]}")
            continue
        if k not in before:
            lines.append(f"added key {after[k][0]}")
        old = before[k][1] if k in before else {}
        new = after[k][1]
        for v in sorted(set(old) | set(new)):
            if old.get(v) != new.get(v):
                lines.append(f"  {after[k][0]} [{v}]: {old.get(v, '(none)')} -> "
                             f"{new.get(v, '(none)')}")
    return lines


def registered_problems(keys, root, module):
    problems = []
    for key, name, data in REGISTERED:
        path = f"{root}\\{key}"
        entry = keys.get(path.lower())
        if entry is None:
            problems.append(f"missing key {path}")
            continue
        if name is None:
            continue
        want = module if data == MODULE else data
        got = entry[1].get(name.lower())
        same = got is not None and (got.lower() == want.lower() if data == MODULE else got == want)
        if not same:
            problems.append(f"{path} [{name}]: {got!r}, expected {want!r}")
    return problems


# --- the cases -------------------------------------------------------------------------------

def typelib_cases(results, build, module):
    """Each description's type library, read by OLE Automation, against comgen's own."""
    dump = build / "bin" / "typelib_dump.exe"
    for line in (build / "typelibs.txt").read_text().splitlines():
        if not line.strip():
            continue
        name, folder = line.split("\t")
        folder = Path(folder)
        source = {"PhoneImpl": (windows(module), "the module's resource 1"),
                  "NemraExtensionProviderLib": (windows(module) + "\\2", "the module's resource 2")}
        where, what = source.get(name, (windows(folder / f"{name}.tlb"), f"{name}.tlb"))
        r = wine(dump, where)
        case = f"type library {name} ({what}) as comgen describes it"
        if r.returncode != 0:
            results.add("failed", case, f"typelib_dump failed\n{r.stdout}{r.stderr}")
            continue
        expected = (folder / f"{name}.comgen.txt").read_text().splitlines()
        got = output_lines(r.stdout)
        diff = list(difflib.unified_diff(expected, got, "comgen", "widl", lineterm=""))
        results.check(case, diff)


def client_cases(results, build):
    """The C++ client's cases, one result each."""
    folder = build / "bin" / "clicktocall"
    report = folder / "phone_object_test.xml"
    report.unlink(missing_ok=True)
    r = wine("phone_object_test.exe", "--gtest_output=xml:phone_object_test.xml", cwd=folder)
    cases = list(ET.parse(report).getroot().iter("testcase")) if report.exists() else []
    if not cases or r.returncode not in (0, 1):
        results.add("failed", "C++ client", f"exit status {r.returncode}, no report\n"
                    f"{r.stdout}{r.stderr}")
        return
    for c in cases:
        name = f"C++ client {c.get('classname')}.{c.get('name')}"
        failures = [f.get("message", "") for f in c.iter("failure")]
        skipped = c.find("skipped")
        if failures:
            results.add("failed", name, "\n".join(failures))
        elif c.get("result") == "skipped":
            why = (skipped.get("message", "") if skipped is not None else "").strip()
            results.add("skipped", name, why.splitlines()[-1] if why else "")
        else:
            results.add("passed", name)


def read_numbers():
    rows = []
    for line in (C2C / "numbers.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            number, expected = line.split("\t")
            rows.append((number, expected))
    return rows


def script_cases(results, build, work):
    """VBScript and JScript through the object to the stand-in of the client."""
    folder = build / "bin" / "clicktocall"
    standin = folder / "phone_standin.exe"
    record, ready = work / "record.txt", work / "ready"
    log = open(work / "standin.log", "w")
    numbers = read_numbers()
    r = wine(standin, "register")
    if r.returncode != 0:
        for script, _ in SCRIPTS:
            results.add("failed", f"{script} calls", "the stand-in could not register\n" + r.stderr)
        return
    server = subprocess.Popen(["timeout", "-k", "5", "330", WINE, str(standin), "serve",
                               windows(record), windows(ready)],
                              stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 60
        while not ready.exists() and server.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if not ready.exists():
            log.flush()
            for script, _ in SCRIPTS:
                results.add("failed", f"{script} calls", "the stand-in did not start serving\n"
                            + (work / "standin.log").read_text(errors="replace"))
            return
        # Every number's outcome; the numbers the stand-in must have been
        # handed after each script (what the object refuses never reaches it).
        dialled = [f"StartCall\t{expected}" for _, expected in numbers if expected != "-"]
        dialled.append("StartPhoneConference\t7")
        for runs, (script, refused) in enumerate(SCRIPTS, 1):
            r = wine("cscript.exe", "//NoLogo", windows(C2C / script), windows(C2C / "numbers.txt"))
            reports = [f"StartCall\t{number}\t{refused if expected == '-' else '00000000'}"
                       for number, expected in numbers]
            reports.append("StartPhoneConference\t7\t00000000")
            problems = []
            if r.returncode != 0:
                problems.append(f"cscript exit status {r.returncode}: {r.stderr.strip()}")
            problems += difflib.unified_diff(reports, output_lines(r.stdout), "expected outcomes",
                                             "the script's", lineterm="")
            got = record.read_text(encoding="utf-8").splitlines() if record.exists() else []
            problems += difflib.unified_diff(dialled * runs, got, "expected record",
                                             "the stand-in's record", lineterm="")
            results.check(f"{script} calls through the object to the client's local server",
                          problems)
    finally:
        wine(standin, "stop")
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.terminate()  # timeout passes it on to the stand-in
            server.wait()
        log.close()
        wine(standin, "unregister")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--results", type=Path, required=True)
    args = parser.parse_args()
    build = args.build.resolve()
    results = Results(args.results)
    module_file = build / "bin" / "clicktocall" / "Korvane.ClickToCall.PhoneImpl.dll"

    try:
        all_cases(results, build, module_file)
    except Exception as e:  # a step that could not even run: the rest is not run
        results.add("failed", "COM cases", f"stopped: {e!r}")
    return 0 if results.write() else 1


def all_cases(results, build, module_file):
    module = windows(module_file)
    typelib_cases(results, build, module_file)

    with tempfile.TemporaryDirectory(prefix="ostwick-com-") as temp:
        work = Path(temp)
        # The scripting host registers its own type library when it first
        # runs: that happens before the registry is first read.
        (work / "nothing.js").write_text("// nothing\n")
        wine("cscript.exe", "//NoLogo", windows(work / "nothing.js"))
        before = snapshot(work)
        r = wine("regsvr32.exe", "/s", module)
        registered = snapshot(work)
        problems = [] if r.returncode == 0 else [f"regsvr32 exit status {r.returncode}"]
        problems += registered_problems(registered, MACHINE, module)
        problems += [f"not an addition: {d}" for d in differences(before, registered)
                     if not (d.startswith("added key ") or
                             (d.startswith("  ") and ": (none) -> " in d))]
        if not results.check("regsvr32 registers the module", problems):
            print("windows-run: com: what the registration changed:\n    "
                  + "\n    ".join(differences(before, registered)))

        client_cases(results, build)
        script_cases(results, build, work)

        r = wine("regsvr32.exe", "/s", "/u", module)
        problems = [] if r.returncode == 0 else [f"regsvr32 /u exit status {r.returncode}"]
        problems += differences(before, snapshot(work))
        results.check("regsvr32 /u removes every key the registration wrote", problems)

        r = wine("regsvr32.exe", "/s", "/n", "/i:user", module)
        per_user = snapshot(work)
        problems = [] if r.returncode == 0 else [f"regsvr32 /n /i:user exit status {r.returncode}"]
        problems += registered_problems(per_user, USER, module)
        machine = differences(before, per_user, MACHINE)
        departed = [d for d in machine if WINE_PER_USER_INTERFACE.lower() in d.lower()]
        problems += [f"machine: {d}" for d in machine if d not in departed]
        results.check("regsvr32 /n /i:user registers below the user's classes only", problems,
                      WINE_PER_USER_NOTE if departed else "")
        r = wine("regsvr32.exe", "/s", "/u", "/n", "/i:user", module)
        problems = [] if r.returncode == 0 else [f"regsvr32 /u /n /i:user exit status {r.returncode}"]
        problems += differences(before, snapshot(work))
        results.check("regsvr32 /u /n /i:user removes them", problems)


if __name__ == "__main__":
    sys.exit(main())
