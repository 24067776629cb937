#!/usr/bin/env python3
"""COM interface generator: from one interface description, the C++
interface header, the source that defines its identifiers once per module,
the type library (the platform layer's own format) and the proxy/stub code
that carries calls between processes. The header takes the forms of the
headers Windows' IDL compilers write (DEFINE_GUID, MIDL_INTERFACE,
__CRT_UUID_DECL), so that a Windows program compiles it with Windows' own
headers. A module carries its type library as a resource
(ostwick_com_interfaces). For a Windows build, it
also writes the description as IDL, from which Windows' IDL compiler (MIDL,
or widl) makes the type library, header and proxy/stub code (--idl).

Description format (one declaration per line; a line starting with '#' is a comment):

    library <Name> {<LIBID>} <major>.<minor> "<help text>"
    interface <Name> {<IID>} dual|custom ["<help text>"]
        method  <dispid> <Name>(<param>, ...) ["<help text>"]
        propget <dispid> <Name>(<param>, ...)
        propput <dispid> <Name>(<param>, ...)
    end
    coclass <Name> {<CLSID>} <default interface> ["<help text>"]

A parameter is "[in] <type> <name>", "[out] <type>* <name>" or
"[out,retval] <type>* <name>". Types: BSTR, VARIANT, LONG, ULONG, SHORT,
USHORT, INT, UINT, BYTE, BOOL, VARIANT_BOOL, DOUBLE, LONGLONG, ULONGLONG,
IUnknown*, IDispatch* and pointers to interfaces described in the same file.
Every method returns HRESULT. Vtable slots follow the order of the lines,
after IUnknown's three (custom) or IDispatch's seven (dual).

The proxy/stub code registers its marshalers in every process that links it,
or, with --merged-proxy-stub, is the module's proxy/stub class instead
(CLSID: the first interface's IID; entry points PrxDllGetClassObject,
PrxDllCanUnloadNow, PrxDllRegisterServer and PrxDllUnregisterServer for the
module's own exports to call): other processes find it through the registry.
"""
import argparse
import re
import sys

SCALARS = {
    # name: (C++ type, VARTYPE)
    "LONG": ("LONG", 3), "ULONG": ("ULONG", 19), "SHORT": ("SHORT", 2),
    "USHORT": ("USHORT", 18), "INT": ("INT", 22), "UINT": ("UINT", 23),
    "BYTE": ("BYTE", 17), "BOOL": ("BOOL", 3), "VARIANT_BOOL": ("VARIANT_BOOL", 11),
    "DOUBLE": ("double", 5), "LONGLONG": ("LONGLONG", 20), "ULONGLONG": ("ULONGLONG", 21),
}
VT_BSTR, VT_DISPATCH, VT_VARIANT, VT_UNKNOWN, VT_PTR, VT_USERDEFINED = 8, 9, 12, 13, 26, 29
PARAMFLAG_FIN, PARAMFLAG_FOUT, PARAMFLAG_FRETVAL = 1, 2, 8
INVOKE = {"method": 1, "propget": 2, "propput": 4}
GUID_RE = r"\{([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})\}"


class DescriptionError(Exception):
    pass


class Param:
    def __init__(self, name, base, out, retval, iface):
        self.name, self.base, self.out, self.retval, self.iface = name, base, out, retval, iface

    def kind(self):
        if self.iface:
            return "iface"
        if self.base == "BSTR":
            return "bstr"
        if self.base == "VARIANT":
            return "variant"
        return "scalar"

    def cxx_base(self):
        if self.iface:
            return self.base + "*"
        if self.base in ("BSTR", "VARIANT"):
            return self.base
        return SCALARS[self.base][0]

    def cxx(self):
        return self.cxx_base() + ("*" if self.out else "")


class Method:
    def __init__(self, kind, dispid, name, params, doc):
        self.kind, self.dispid, self.name, self.params, self.doc = kind, dispid, name, params, doc

    def cxx_name(self):
        return {"method": "", "propget": "get_", "propput": "put_"}[self.kind] + self.name


class Interface:
    def __init__(self, name, guid, dual, doc):
        self.name, self.guid, self.dual, self.doc, self.methods = name, guid, dual, doc, []

    def first_slot(self):
        return 7 if self.dual else 3


def parse(text):
    lib, interfaces, coclasses, current = None, [], [], None
    names = set()
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue

        def fail(why):
            raise DescriptionError(f"line {number}: {why}: {raw.strip()}")

        doc = ""
        m = re.search(r'"((?:[^"\\]|\\.)*)"\s*$', line)
        if m:
            doc = m.group(1).replace('\\"', '"')
            line = line[: m.start()].strip()
        words = line.split()
        if current is None:
            if words[0] == "library":
                m = re.fullmatch(r"library\s+(\w+)\s+" + GUID_RE + r"\s+(\d+)\.(\d+)", line)
                if not m or lib:
                    fail("malformed or repeated library")
                lib = dict(name=m.group(1), guid=m.group(2).upper(), major=int(m.group(3)),
                           minor=int(m.group(4)), doc=doc)
            elif words[0] == "interface":
                m = re.fullmatch(r"interface\s+(\w+)\s+" + GUID_RE + r"\s+(dual|custom)", line)
                if not m or m.group(1) in names:
                    fail("malformed or repeated interface")
                current = Interface(m.group(1), m.group(2).upper(), m.group(3) == "dual", doc)
                names.add(current.name)
            elif words[0] == "coclass":
                m = re.fullmatch(r"coclass\s+(\w+)\s+" + GUID_RE + r"\s+(\w+)", line)
                if not m:
                    fail("malformed coclass")
                coclasses.append(dict(name=m.group(1), guid=m.group(2).upper(),
                                      default=m.group(3), doc=doc))
            else:
                fail("unknown declaration")
            continue
        if words[0] == "end":
            interfaces.append(current)
            current = None
            continue
        m = re.fullmatch(r"(method|propget|propput)\s+(-?\d+)\s+(\w+)\s*\((.*)\)", line)
        if not m:
            fail("malformed method")
        params = []
        for p in re.findall(r"\[[^\]]*\][^,]*", m.group(4)):
            pm = re.fullmatch(r"\[(in|out|out,\s*retval)\]\s*(\w+)\s*(\**)\s*(\w+)", p.strip())
            if not pm:
                fail(f"malformed parameter '{p.strip()}'")
            direction, base, stars, pname = pm.groups()
            out = direction.startswith("out")
            retval = "retval" in direction
            level = len(stars) - (1 if out else 0)
            iface = base in ("IUnknown", "IDispatch") or base in names or base == current.name
            if iface:
                if level != 1:
                    fail("an interface parameter is a pointer")
            elif level != 0 or (base not in SCALARS and base not in ("BSTR", "VARIANT")):
                fail(f"unsupported type '{base}{stars}'")
            params.append(Param(pname, base, out, retval, iface))
        if any(p.retval for p in params[:-1]):
            fail("retval is the last parameter")
        current.methods.append(Method(m.group(1), int(m.group(2)), m.group(3), params, doc))
    if current is not None:
        raise DescriptionError(f"interface {current.name} has no end")
    if not lib:
        raise DescriptionError("no library declaration")
    known = {i.name for i in interfaces}
    for c in coclasses:
        if c["default"] not in known:
            raise DescriptionError(f"coclass {c['name']}: unknown interface {c['default']}")
    return lib, interfaces, coclasses


# --- Type library ---------------------------------------------------------------------------

def escape(text):
    return "".join(c if (c.isascii() and c.isalnum()) or c in "._-{}" else "%%%02X" % b
                   for c in text for b in ([ord(c)] if ord(c) < 128 else list(c.encode())))


def typedesc(p, by_name):
    """The type of a parameter as the type library writes it: a list of VARTYPEs
    from the outermost pointer in, and the referenced type's index."""
    if p.iface:
        if p.base == "IUnknown":
            inner, ref = [VT_UNKNOWN], -1
        elif p.base == "IDispatch":
            inner, ref = [VT_DISPATCH], -1
        else:
            inner, ref = [VT_PTR, VT_USERDEFINED], by_name[p.base]
    elif p.base == "BSTR":
        inner, ref = [VT_BSTR], -1
    elif p.base == "VARIANT":
        inner, ref = [VT_VARIANT], -1
    else:
        inner, ref = [SCALARS[p.base][1]], -1
    return ([VT_PTR] if p.out else []) + inner, ref


def typelib_text(lib, interfaces, coclasses):
    by_name = {i.name: n for n, i in enumerate(interfaces)}
    out = ["OSTWICK-TYPELIB 1",
           f"library {{{lib['guid']}}} {lib['major']} {lib['minor']} 0 {escape(lib['name'])} {escape(lib['doc'])}"]
    for i in interfaces:
        out.append(f"interface {{{i.guid}}} {escape(i.name)} {'dual' if i.dual else 'custom'} "
                   f"{len(i.methods)} {escape(i.doc)}")
        for slot, m in enumerate(i.methods, i.first_slot()):
            out.append(f"func {m.dispid} {INVOKE[m.kind]} {slot} {escape(m.name)} {len(m.params)} {escape(m.doc)}")
            for p in m.params:
                flags = (PARAMFLAG_FOUT if p.out else PARAMFLAG_FIN) | (PARAMFLAG_FRETVAL if p.retval else 0)
                vts, ref = typedesc(p, by_name)
                out.append(f"param {escape(p.name)} {flags} {ref} {' '.join(map(str, vts))}")
    for c in coclasses:
        out.append(f"coclass {{{c['guid']}}} {escape(c['name'])} {by_name[c['default']]} {escape(c['doc'])}")
    out.append("end")
    return "\n".join(out) + "\n"


# --- IDL ------------------------------------------------------------------------------------

def idl_string(text):
    """A string literal of IDL. Windows' IDL compilers read their input in
    the ANSI code page, so the text must be ASCII."""
    if not text.isascii():
        raise DescriptionError(f"IDL takes ASCII text only: \"{text}\"")
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def idl_param(p):
    """A parameter with the Windows type names the description uses."""
    direction = "[out, retval]" if p.retval else "[out]" if p.out else "[in]"
    stars = ("*" if p.iface else "") + ("*" if p.out else "")
    return f"{direction} {p.base}{stars} {p.name}"


def idl_attributes(items, indent=""):
    return [indent + "[", ",\n".join(f"{indent}    {i}" for i in items), indent + "]"]


def idl_text(lib, interfaces, coclasses, source_name):
    """The description in the interface definition language: each interface
    outside the library (so that the compiler writes its proxy/stub code),
    the library naming every interface and holding the classes, with the
    standard OLE types (stdole2.tlb) imported rather than copied into it."""
    out = [f"// Generated from {source_name} by comgen: the interfaces as IDL, for Windows' IDL",
           "// compiler. Do not edit.", "", 'import "oaidl.idl";', ""]
    out += [f"interface {i.name};" for i in interfaces]
    out.append("")
    for i in interfaces:
        attributes = ["object", f"uuid({i.guid})"]
        if i.dual:
            attributes += ["dual", "oleautomation"]
        if i.doc:
            attributes.append(f"helpstring({idl_string(i.doc)})")
        attributes.append("pointer_default(unique)")
        out += idl_attributes(attributes)
        out.append(f"interface {i.name} : {'IDispatch' if i.dual else 'IUnknown'}")
        out.append("{")
        for m in i.methods:
            tags = ([] if m.kind == "method" else [m.kind]) + [f"id({m.dispid})"]
            if m.doc:
                tags.append(f"helpstring({idl_string(m.doc)})")
            params = ", ".join(idl_param(p) for p in m.params)
            out.append(f"    [{', '.join(tags)}] HRESULT {m.name}({params});")
        out.append("}")
        out.append("")
    attributes = [f"uuid({lib['guid']})", f"version({lib['major']}.{lib['minor']})"]
    if lib["doc"]:
        attributes.append(f"helpstring({idl_string(lib['doc'])})")
    out += idl_attributes(attributes)
    out.append(f"library {lib['name']}")
    out.append("{")
    out.append('    importlib("stdole2.tlb");')
    out += [f"    interface {i.name};" for i in interfaces]
    for c in coclasses:
        attributes = [f"uuid({c['guid']})"]
        if c["doc"]:
            attributes.append(f"helpstring({idl_string(c['doc'])})")
        out.append("")
        out += idl_attributes(attributes, "    ")
        out.append(f"    coclass {c['name']}")
        out.append("    {")
        out.append(f"        [default] interface {c['default']};")
        out.append("    };")
    out.append("};")
    return "\n".join(out) + "\n"


# --- Header ---------------------------------------------------------------------------------

def guid_fields(guid):
    """A GUID's text as DEFINE_GUID's and __CRT_UUID_DECL's field list."""
    digits = guid.replace("-", "")
    fields = [digits[0:8], digits[8:12], digits[12:16]] + [digits[i:i + 2] for i in range(16, 32, 2)]
    return ", ".join("0x" + f for f in fields)


def define_guid(name, guid):
    return [f"// {{{guid}}}", f"DEFINE_GUID({name}, {guid_fields(guid)});"]


def header_text(lib, interfaces, coclasses, source_name):
    """The interfaces and identifiers in the forms of the headers Windows'
    IDL compilers write, which a Windows program compiles with Windows' own
    headers: each GUID named with DEFINE_GUID (declared; defined by the
    module's one definitions source, or by a source that includes
    <initguid.h> before this header), each interface opened with
    MIDL_INTERFACE and tied to its IID for __uuidof by __CRT_UUID_DECL."""
    stem = source_name.rsplit(".", 1)[0]
    out = [f"// Generated from {source_name} by comgen: interfaces and identifiers. Do not edit.",
           f"// The identifiers are defined once per module, by {stem}_i.cpp (generated",
           "// beside this header) or by the one source that includes <initguid.h> before it.",
           "#pragma once", "", "#include <oaidl.h>", ""]
    out += define_guid(f"LIBID_{lib['name']}", lib["guid"])
    out.append("")
    for i in interfaces:
        out.append(f"struct {i.name};")
    out.append("")
    for i in interfaces:
        if i.doc:
            out.append(f"// {i.doc}")
        out += define_guid(f"IID_{i.name}", i.guid)
        out.append(f'MIDL_INTERFACE("{i.guid}")')
        out.append(f"{i.name} : public {'IDispatch' if i.dual else 'IUnknown'} {{")
        out.append("public:")
        for m in i.methods:
            args = ", ".join(f"{p.cxx()} {p.name}" for p in m.params)
            out.append(f"    virtual HRESULT STDMETHODCALLTYPE {m.cxx_name()}({args}) = 0;")
        out.append("};")
        out.append("#ifdef __CRT_UUID_DECL")
        out.append(f"__CRT_UUID_DECL({i.name}, {guid_fields(i.guid)})")
        out.append("#endif")
        out.append("")
    for c in coclasses:
        if c["doc"]:
            out.append(f"// {c['doc']}")
        out += define_guid(f"CLSID_{c['name']}", c["guid"])
    return "\n".join(out) + "\n"


def definitions_text(source_name, header_name):
    """The one source of a module that defines the identifiers its header
    declares, as IDL compilers' _i.c files do. Compiled on its own, never in
    a batch of sources: <initguid.h> must come before the header's only
    inclusion, and after the Windows headers, whose own GUIDs stay declared."""
    return "\n".join([
        f"// Generated from {source_name} by comgen: the definitions of the identifiers",
        f"// {header_name} declares, once per module. Do not edit.",
        "#include <oaidl.h>", "", "#include <initguid.h>", "", f'#include "{header_name}"', ""])


# --- Proxies and stubs -----------------------------------------------------------------------

def write_call(p, writer, value):
    k = p.kind()
    if k == "iface":
        return f"{writer}.iface({value}, __uuidof({p.base}));"
    if k == "scalar":
        return f"{writer}.scalar({value});"
    return f"{writer}.{k}({value});"


def read_call(p, reader, target):
    k = p.kind()
    if k == "iface":
        return f"{reader}.iface(__uuidof({p.base}), reinterpret_cast<void**>({target}));"
    if k == "scalar":
        return f"{reader}.scalar({target});"
    return f"{reader}.{k}({target});"


def proxy_text(lib, interfaces, header_name, merged=False):
    out = [f"// Generated by comgen: proxies and stubs of {lib['name']}. Do not edit.",
           f'#include "{header_name}"', "", "#include <win32/com_marshal.h>", "",
           "namespace {", ""]
    for i in interfaces:
        out.append(f"class {i.name}_Proxy final : public {i.name} {{")
        out.append("public:")
        out.append(f"    explicit {i.name}_Proxy(::win32::rpc::ProxyLink* link) : link_(link) {{}}")
        out.append("    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {")
        out.append("        return link_->QueryInterface(riid, ppv);")
        out.append("    }")
        out.append("    ULONG STDMETHODCALLTYPE AddRef() override { return link_->AddRef(); }")
        out.append("    ULONG STDMETHODCALLTYPE Release() override { return link_->Release(); }")
        if i.dual:
            out.append("    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {")
            out.append("        return link_->GetTypeInfoCount(count);")
            out.append("    }")
            out.append("    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {")
            out.append("        return link_->GetTypeInfo(index, lcid, info);")
            out.append("    }")
            out.append("    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,")
            out.append("                                            DISPID* ids) override {")
            out.append("        return link_->GetIDsOfNames(riid, names, count, lcid, ids);")
            out.append("    }")
            out.append("    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,")
            out.append("                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,")
            out.append("                                     UINT* argError) override {")
            out.append("        return link_->Invoke(id, riid, lcid, flags, params, result, info, argError);")
            out.append("    }")
        for slot, m in enumerate(i.methods, i.first_slot()):
            args = ", ".join(f"{p.cxx()} {p.name}" for p in m.params)
            out.append(f"    HRESULT STDMETHODCALLTYPE {m.cxx_name()}({args}) override {{")
            outs = [p for p in m.params if p.out]
            for p in outs:
                out.append(f"        if (!{p.name})")
                out.append("            return E_POINTER;")
                out.append(f"        *{p.name} = {{}};")
            out.append(f"        ::win32::rpc::ProxyCall call(link_, {slot});")
            for p in m.params:
                if not p.out:
                    out.append("        " + write_call(p, "call.in()", p.name))
            out.append("        HRESULT hr = call.invoke();")
            out.append("        if (FAILED(hr))")
            out.append("            return hr;")
            out.append("        hr = call.result();")
            for p in outs:
                out.append("        " + read_call(p, "call.out()", p.name))
            out.append("        if (!call.out().end()) {")
            for p in outs:
                out.append(f"            ::win32::rpc::clearOut({p.name});")
            out.append("            return RPC_E_INVALID_DATA;")
            out.append("        }")
            out.append("        return hr;")
            out.append("    }")
        out.append("")
        out.append("private:")
        out.append("    ::win32::rpc::ProxyLink* link_;")
        out.append("};")
        out.append("")
        out.append(f"IUnknown* {i.name}_NewProxy(::win32::rpc::ProxyLink* link) {{")
        out.append(f"    return static_cast<{i.name}*>(new {i.name}_Proxy(link));")
        out.append("}")
        out.append("")
        out.append(f"void {i.name}_DeleteProxy(IUnknown* proxy) {{")
        out.append(f"    delete static_cast<{i.name}_Proxy*>(static_cast<{i.name}*>(proxy));")
        out.append("}")
        out.append("")
        out.append(f"HRESULT {i.name}_Stub(IUnknown* object, UINT slot, ::win32::rpc::Reader& in,")
        out.append("                   ::win32::rpc::Writer& out) {")
        out.append(f"    auto* self = static_cast<{i.name}*>(object);")
        out.append("    switch (slot) {")
        for slot, m in enumerate(i.methods, i.first_slot()):
            out.append(f"    case {slot}: {{")
            for p in m.params:
                out.append(f"        ::win32::rpc::Arg<{p.cxx_base()}> {p.name};")
            for p in m.params:
                if not p.out:
                    out.append("        " + read_call(p, "in", f"&{p.name}.value"))
            out.append("        if (!in.end())")
            out.append("            return RPC_E_INVALID_DATA;")
            call_args = ", ".join((f"&{p.name}.value" if p.out else f"{p.name}.value") for p in m.params)
            out.append(f"        out.result(self->{m.cxx_name()}({call_args}));")
            for p in m.params:
                if p.out:
                    out.append("        " + write_call(p, "out", f"{p.name}.value"))
            out.append("        return S_OK;")
            out.append("    }")
        out.append("    default:")
        if i.dual:
            out.append("        return ::win32::rpc::dispatchStub(self, slot, in, out);")
        else:
            out.append("        return RPC_E_INVALIDMETHOD;")
        out.append("    }")
        out.append("}")
        out.append("")
    # Named after the library: a target may compile several libraries' code
    # in one batch of sources.
    out.append(f"const ::win32::rpc::InterfaceMarshaler k{lib['name']}Marshalers[] = {{")
    for i in interfaces:
        out.append(f"    {{&IID_{i.name}, &{i.name}_NewProxy, &{i.name}_DeleteProxy, &{i.name}_Stub}},")
    out.append("};")
    if not merged:
        out.append(f"const ::win32::rpc::MarshalerRegistration k{lib['name']}Registration("
                   f"k{lib['name']}Marshalers, {len(interfaces)});")
        out.append("")
        out.append("} // namespace")
        out.append("")
        return "\n".join(out)
    # Merged into the module: the marshalers are the module's proxy/stub
    # class (its CLSID the first interface's IID), found through the
    # registry by the processes that need them.
    out.append(f"const ::win32::rpc::ProxyStubInterface k{lib['name']}ProxyStubInterfaces[] = {{")
    for n, i in enumerate(interfaces):
        out.append(f"    {{&k{lib['name']}Marshalers[{n}], L\"{i.name}\", "
                   f"{i.first_slot() + len(i.methods)}}},")
    out.append("};")
    out.append(f"::win32::rpc::ProxyStubClass k{lib['name']}ProxyStubClass(IID_{interfaces[0].name}, "
               f"k{lib['name']}ProxyStubInterfaces, {len(interfaces)});")
    out.append("")
    out.append("} // namespace")
    out.append("")
    entries = [
        ("PrxDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)",
         "GetClassObject(rclsid, riid, ppv)"),
        ("PrxDllCanUnloadNow()", "CanUnloadNow()"),
        ("PrxDllRegisterServer()", "RegisterServer()"),
        ("PrxDllUnregisterServer()", "UnregisterServer()"),
    ]
    for signature, call in entries:
        out.append(f'extern "C" HRESULT STDAPICALLTYPE {signature} {{')
        out.append(f"    return k{lib['name']}ProxyStubClass.{call};")
        out.append("}")
    out.append("")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("description")
    ap.add_argument("--header")
    ap.add_argument("--typelib")
    ap.add_argument("--proxy")
    ap.add_argument("--definitions",
                    help="the source that defines the header's identifiers, once per module "
                         "(as IDL compilers' _i.c)")
    ap.add_argument("--idl", help="also write the description as IDL to this file")
    ap.add_argument("--merged-proxy-stub", action="store_true",
                    help="the proxy/stub code is the module's proxy/stub class (PrxDll* entry "
                         "points) instead of registering itself in the process")
    a = ap.parse_args()
    try:
        with open(a.description, encoding="utf-8") as f:
            lib, interfaces, coclasses = parse(f.read())
    except (DescriptionError, OSError) as e:
        print(f"{a.description}: {e}", file=sys.stderr)
        return 1
    import os
    tlb = typelib_text(lib, interfaces, coclasses).encode()
    outputs = {}
    if a.header:
        outputs[a.header] = header_text(lib, interfaces, coclasses, os.path.basename(a.description))
    if a.definitions:
        outputs[a.definitions] = definitions_text(os.path.basename(a.description),
                                                  os.path.basename(a.header or "interfaces.h"))
    if a.typelib:
        outputs[a.typelib] = tlb.decode()
    if a.idl:
        try:
            outputs[a.idl] = idl_text(lib, interfaces, coclasses, os.path.basename(a.description))
        except DescriptionError as e:
            print(f"{a.description}: {e}", file=sys.stderr)
            return 1
    if a.proxy:
        if a.merged_proxy_stub and not interfaces:
            print(f"{a.description}: a merged proxy/stub needs an interface", file=sys.stderr)
            return 1
        outputs[a.proxy] = proxy_text(lib, interfaces, os.path.basename(a.header or "interfaces.h"),
                                      a.merged_proxy_stub)
    for path, text in outputs.items():
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
