// Prints a type library, as Windows' OLE Automation reads it, in the text
// form of comgen's own type libraries ("OSTWICK-TYPELIB 1", see
// compat/win32/tools/comgen/comgen.py: typelib_text), so that the stage can
// compare the library Windows' IDL compiler made from comgen's IDL with the
// one comgen writes from the same description.
//
//   typelib_dump <type library file or module>[\<resource>]
//
// Interfaces come with their own functions in vtable order (a dual
// interface's through its vtable part), their slots, dispids, kinds and
// parameters; classes with the index of their default interface. Exit
// status 0, or 1 (the reason on stderr) when the library cannot be read or
// holds what the text form has no words for.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text, UINT length) {
    if (!text || length == 0)
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                            nullptr);
    return out;
}

// comgen's escape: letters, digits and "._-{}" as they are, every other
// byte of the UTF-8 text as %XX.
std::string escape(BSTR text) {
    std::string out;
    for (unsigned char c : utf8(text, text ? SysStringLen(text) : 0)) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     c == '.' || c == '_' || c == '-' || c == '{' || c == '}';
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += plain ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

std::string guidText(const GUID& guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return utf8(text, static_cast<UINT>(wcslen(text)));
}

[[noreturn]] void fail(const char* what, HRESULT hr = S_OK) {
    std::fprintf(stderr, "typelib_dump: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
    std::exit(1);
}

// Name and help text of a member (MEMBERID_NIL: of the type itself).
void nameAndDoc(ITypeInfo* info, MEMBERID id, std::string* name, std::string* doc) {
    BSTR n = nullptr, d = nullptr;
    if (FAILED(info->GetDocumentation(id, &n, &d, nullptr, nullptr)))
        fail("no documentation");
    *name = escape(n);
    *doc = escape(d);
    SysFreeString(n);
    SysFreeString(d);
}

// The index in its own library of the type a reference names.
UINT referencedIndex(ITypeInfo* info, HREFTYPE ref) {
    ITypeInfo* target = nullptr;
    if (FAILED(info->GetRefTypeInfo(ref, &target)))
        fail("a reference that does not resolve");
    ITypeLib* lib = nullptr;
    UINT index = 0;
    HRESULT hr = target->GetContainingTypeLib(&lib, &index);
    target->Release();
    if (FAILED(hr))
        fail("a referenced type outside any library", hr);
    lib->Release();
    return index;
}

// A parameter's type: its VARTYPEs from the outermost pointer in, and the
// index of the referenced type (-1 when none).
void typeWords(ITypeInfo* info, const TYPEDESC& type, std::string* vts, long* ref) {
    const TYPEDESC* t = &type;
    *ref = -1;
    for (;;) {
        if (!vts->empty())
            *vts += ' ';
        *vts += std::to_string(t->vt);
        if (t->vt == VT_PTR) {
            t = t->lptdesc;
            continue;
        }
        if (t->vt == VT_USERDEFINED)
            *ref = static_cast<long>(referencedIndex(info, t->hreftype));
        return;
    }
}

// The vtable part of an interface: the dual interface's own, else itself.
ITypeInfo* vtablePart(ITypeInfo* info, const TYPEATTR& attr) {
    if (attr.typekind == TKIND_INTERFACE) {
        info->AddRef();
        return info;
    }
    HREFTYPE ref = 0;
    ITypeInfo* part = nullptr;
    if (FAILED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) ||
        FAILED(info->GetRefTypeInfo(ref, &part)))
        fail("a dispatch interface without its vtable part");
    return part;
}

void dumpInterface(ITypeInfo* info, const TYPEATTR& attr) {
    const bool dual = attr.typekind == TKIND_DISPATCH;
    if (dual && !(attr.wTypeFlags & TYPEFLAG_FDUAL))
        fail("a pure dispatch interface");
    std::string name, doc;
    nameAndDoc(info, MEMBERID_NIL, &name, &doc);
    ITypeInfo* part = vtablePart(info, attr);
    TYPEATTR* partAttr = nullptr;
    if (FAILED(part->GetTypeAttr(&partAttr)))
        fail("no attributes");
    std::printf("interface %s %s %s %u %s\n", guidText(attr.guid).c_str(), name.c_str(),
                dual ? "dual" : "custom", partAttr->cFuncs, doc.c_str());
    for (UINT f = 0; f < partAttr->cFuncs; ++f) {
        FUNCDESC* func = nullptr;
        if (FAILED(part->GetFuncDesc(f, &func)))
            fail("no function description");
        std::string fname, fdoc;
        nameAndDoc(part, func->memid, &fname, &fdoc);
        std::printf("func %ld %d %d %s %d %s\n", static_cast<long>(func->memid), func->invkind,
                    static_cast<int>(func->oVft / static_cast<SHORT>(sizeof(void*))),
                    fname.c_str(), func->cParams, fdoc.c_str());
        std::vector<BSTR> names(static_cast<size_t>(func->cParams) + 1, nullptr);
        UINT got = 0;
        part->GetNames(func->memid, names.data(), static_cast<UINT>(names.size()), &got);
        for (SHORT p = 0; p < func->cParams; ++p) {
            const ELEMDESC& e = func->lprgelemdescParam[p];
            std::string vts;
            long ref = -1;
            typeWords(part, e.tdesc, &vts, &ref);
            BSTR pname = static_cast<UINT>(p) + 1 < got ? names[static_cast<size_t>(p) + 1] : nullptr;
            std::printf("param %s %u %ld %s\n", escape(pname).c_str(),
                        e.paramdesc.wParamFlags, ref, vts.c_str());
        }
        for (BSTR n : names)
            SysFreeString(n);
        part->ReleaseFuncDesc(func);
    }
    part->ReleaseTypeAttr(partAttr);
    part->Release();
}

void dumpClass(ITypeInfo* info, const TYPEATTR& attr) {
    std::string name, doc;
    nameAndDoc(info, MEMBERID_NIL, &name, &doc);
    long index = -1;
    for (UINT i = 0; i < attr.cImplTypes; ++i) {
        INT flags = 0;
        HREFTYPE ref = 0;
        if (SUCCEEDED(info->GetImplTypeFlags(i, &flags)) && (flags & IMPLTYPEFLAG_FDEFAULT) &&
            SUCCEEDED(info->GetRefTypeOfImplType(i, &ref)))
            index = static_cast<long>(referencedIndex(info, ref));
    }
    if (index < 0)
        fail("a class without a default interface");
    std::printf("coclass %s %s %ld %s\n", guidText(attr.guid).c_str(), name.c_str(), index,
                doc.c_str());
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: typelib_dump <type library>\n");
        return 2;
    }
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(argv[1], REGKIND_NONE, &lib);
    if (FAILED(hr))
        fail("cannot load the type library", hr);
    TLIBATTR* libAttr = nullptr;
    if (FAILED(lib->GetLibAttr(&libAttr)))
        fail("no library attributes");
    BSTR name = nullptr, doc = nullptr;
    lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
    std::printf("OSTWICK-TYPELIB 1\nlibrary %s %u %u %lu %s %s\n", guidText(libAttr->guid).c_str(),
                libAttr->wMajorVerNum, libAttr->wMinorVerNum,
                static_cast<unsigned long>(libAttr->lcid), escape(name).c_str(),
                escape(doc).c_str());
    SysFreeString(name);
    SysFreeString(doc);
    lib->ReleaseTLibAttr(libAttr);
    // Interfaces first, then classes, as comgen lists them.
    for (TYPEKIND pass : {TKIND_INTERFACE, TKIND_COCLASS}) {
        for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
            ITypeInfo* info = nullptr;
            TYPEATTR* attr = nullptr;
            if (FAILED(lib->GetTypeInfo(i, &info)) || FAILED(info->GetTypeAttr(&attr)))
                fail("an unreadable type");
            const bool isInterface =
                attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH;
            if (attr->typekind != TKIND_COCLASS && !isInterface)
                fail("a type that is neither an interface nor a class");
            if (pass == TKIND_INTERFACE && isInterface)
                dumpInterface(info, *attr);
            else if (pass == TKIND_COCLASS && attr->typekind == TKIND_COCLASS)
                dumpClass(info, *attr);
            info->ReleaseTypeAttr(attr);
            info->Release();
        }
    }
    std::printf("end\n");
    lib->Release();
    return 0;
}
