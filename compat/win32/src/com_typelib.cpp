// Type libraries: loading them (from their own files or from a module's
// embedded resource), their registration, the type information of the
// interfaces they describe, and IDispatch over that information.
#include "com_internal.h"
#include "com_rpc.h"
#include "internal/files.h"

#include <windows.h>
#include <win32/com_typeinfo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace win32::typelib {
namespace {

// --- The library's contents ---------------------------------------------------------

constexpr char kMagic[] = "OSTWICK-TYPELIB 1";
// A type library larger than this is refused.
constexpr size_t kMaxTypeLibBytes = 16u << 20;
constexpr int kMaxParams = 64;

struct ParamData {
    std::wstring name;
    USHORT flags = 0;
    int ref = -1;             // the referenced type (VT_USERDEFINED)
    std::vector<VARTYPE> vts; // from the outermost pointer in
};

struct FuncData {
    MEMBERID memid = 0;
    INVOKEKIND invkind = INVOKE_FUNC;
    int slot = 0;
    std::wstring name, doc;
    std::vector<ParamData> params;
};

struct TypeData {
    GUID guid{};
    std::wstring name, doc;
    TYPEKIND kind = TKIND_INTERFACE;
    bool dual = false;
    int defaultInterface = -1; // coclass
    std::vector<FuncData> funcs;
};

struct LibData {
    GUID guid{};
    WORD major = 0, minor = 0;
    LCID lcid = 0;
    std::wstring name, doc;
    std::vector<TypeData> types;
};

std::wstring fromUtf8(const std::string& s) {
    if (s.empty())
        return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(std::max(n, 0)), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

int hexDigit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

bool unescape(const std::string& in, std::wstring* out) {
    std::string bytes;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            bytes += in[i];
            continue;
        }
        if (i + 2 >= in.size())
            return false;
        int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    *out = fromUtf8(bytes);
    return true;
}

bool parseGuidText(const std::string& text, GUID* out) {
    std::wstring w(text.begin(), text.end());
    return text.size() == 38 && text[0] == '{' && SUCCEEDED(IIDFromString(w.c_str(), out));
}

// Reads the library text; false on anything out of shape.
bool parseLibrary(const std::string& text, LibData* lib) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kMagic)
        return false;
    bool haveLibrary = false, ended = false;
    TypeData* current = nullptr;
    FuncData* func = nullptr;
    size_t paramsLeft = 0;
    while (std::getline(lines, line)) {
        if (ended)
            return false;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        auto word = [&](std::string* w) { return static_cast<bool>(words >> *w); };
        // A trailing escaped text may be missing (empty).
        auto rest = [&](std::wstring* out) {
            std::string w;
            if (!(words >> w))
                w.clear();
            return unescape(w, out);
        };
        if (kind == "library" && !haveLibrary) {
            std::string guid, name;
            unsigned major = 0, minor = 0;
            unsigned long lcid = 0;
            if (!word(&guid) || !(words >> major >> minor >> lcid) || !word(&name) ||
                !parseGuidText(guid, &lib->guid) || major > 0xffff || minor > 0xffff ||
                !unescape(name, &lib->name) || !rest(&lib->doc))
                return false;
            lib->major = static_cast<WORD>(major);
            lib->minor = static_cast<WORD>(minor);
            lib->lcid = static_cast<LCID>(lcid);
            haveLibrary = true;
        } else if (kind == "interface" && haveLibrary && paramsLeft == 0) {
            std::string guid, name, flavour;
            size_t count = 0;
            TypeData t;
            if (!word(&guid) || !word(&name) || !word(&flavour) || !(words >> count) ||
                !parseGuidText(guid, &t.guid) || !unescape(name, &t.name) || !rest(&t.doc) ||
                (flavour != "dual" && flavour != "custom") || count > 1024)
                return false;
            t.dual = flavour == "dual";
            lib->types.push_back(std::move(t));
            current = &lib->types.back();
            func = nullptr;
        } else if (kind == "func" && current && current->kind == TKIND_INTERFACE &&
                   paramsLeft == 0) {
            FuncData f;
            int invkind = 0;
            size_t params = 0;
            std::string name;
            if (!(words >> f.memid >> invkind >> f.slot) || !word(&name) || !(words >> params) ||
                !unescape(name, &f.name) || !rest(&f.doc) || params > kMaxParams ||
                (invkind != INVOKE_FUNC && invkind != INVOKE_PROPERTYGET &&
                 invkind != INVOKE_PROPERTYPUT) ||
                f.slot < (current->dual ? 7 : 3) || f.slot > 4096)
                return false;
            f.invkind = static_cast<INVOKEKIND>(invkind);
            current->funcs.push_back(std::move(f));
            func = &current->funcs.back();
            paramsLeft = params;
        } else if (kind == "param" && func && paramsLeft > 0) {
            ParamData p;
            std::string name;
            unsigned flags = 0;
            unsigned vt = 0;
            if (!word(&name) || !unescape(name, &p.name) || !(words >> flags >> p.ref) ||
                flags > 0xff)
                return false;
            while (words >> vt) {
                if (vt > 0xffff || p.vts.size() >= 4)
                    return false;
                p.vts.push_back(static_cast<VARTYPE>(vt));
            }
            if (p.vts.empty() || (p.vts.back() == VT_USERDEFINED) != (p.ref >= 0))
                return false;
            p.flags = static_cast<USHORT>(flags);
            func->params.push_back(std::move(p));
            --paramsLeft;
        } else if (kind == "coclass" && haveLibrary && paramsLeft == 0) {
            std::string guid, name;
            TypeData t;
            t.kind = TKIND_COCLASS;
            if (!word(&guid) || !word(&name) || !(words >> t.defaultInterface) ||
                !parseGuidText(guid, &t.guid) || !unescape(name, &t.name) || !rest(&t.doc))
                return false;
            lib->types.push_back(std::move(t));
            current = &lib->types.back();
            func = nullptr;
        } else if (kind == "end" && haveLibrary && paramsLeft == 0) {
            ended = true;
        } else {
            return false;
        }
    }
    if (!ended)
        return false;
    // References point at interfaces of the library.
    const int count = static_cast<int>(lib->types.size());
    for (const TypeData& t : lib->types) {
        if (t.kind == TKIND_COCLASS && (t.defaultInterface < 0 || t.defaultInterface >= count ||
                                        lib->types[t.defaultInterface].kind != TKIND_INTERFACE))
            return false;
        for (const FuncData& f : t.funcs)
            for (const ParamData& p : f.params)
                if (p.ref >= count || (p.ref >= 0 && lib->types[p.ref].kind != TKIND_INTERFACE))
                    return false;
    }
    return true;
}

// --- Files ----------------------------------------------------------------------------

std::string narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr,
                            nullptr);
    return s;
}

bool readAt(int fd, void* out, size_t size, off_t offset) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// The module's resource TYPELIB <id>, read from the module loaded as a data
// file (no code of it runs).
std::optional<std::string> typeLibResource(const std::wstring& path, unsigned id) {
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
        return std::nullopt;
    std::optional<std::string> bytes;
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"TYPELIB");
    HGLOBAL data = found ? LoadResource(module, found) : nullptr;
    DWORD size = found ? SizeofResource(module, found) : 0;
    if (data && size <= kMaxTypeLibBytes)
        bytes.emplace(static_cast<const char*>(LockResource(data)), size);
    FreeLibrary(module);
    return bytes;
}

// The library in a file: a type library file, or a module's resource.
HRESULT readLibrary(const std::wstring& path, unsigned resource, LibData* lib) {
    int fd = open(win32::nativePath(narrow(path)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return TYPE_E_CANTLOADLIBRARY;
    struct stat st {};
    std::optional<std::string> text;
    bool module = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char head[sizeof kMagic - 1] = {};
        if (readAt(fd, head, sizeof head, 0) && std::memcmp(head, kMagic, sizeof head) == 0) {
            if (static_cast<size_t>(st.st_size) <= kMaxTypeLibBytes) {
                std::string bytes(static_cast<size_t>(st.st_size), '\0');
                if (readAt(fd, bytes.data(), bytes.size(), 0))
                    text = std::move(bytes);
            }
        } else {
            module = true;
        }
    }
    close(fd);
    if (module)
        text = typeLibResource(path, resource);
    if (!text)
        return TYPE_E_CANTLOADLIBRARY;
    return parseLibrary(*text, lib) ? S_OK : TYPE_E_INVDATAREAD;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::wstring lower(std::wstring s) {
    for (auto& c : s)
        c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

// Where a bare file name is found: the program itself (".exe" forgiven),
// or a file of the program's folder.
std::optional<std::wstring> locate(const std::wstring& name) {
    WCHAR program[4096];
    DWORD n = GetModuleFileNameW(nullptr, program, 4096);
    if (n == 0 || n >= 4096)
        return std::nullopt;
    std::wstring path(program, n);
    size_t slash = path.find_last_of(L'/');
    std::wstring folder = path.substr(0, slash + 1), base = path.substr(slash + 1);
    std::wstring wanted = lower(name);
    if (wanted == lower(base) || wanted == lower(base) + L".exe")
        return path;
    if (fileExists(narrow(folder + name)))
        return folder + name;
    return std::nullopt;
}

// --- Objects ---------------------------------------------------------------------------

class TypeLib;

// Counts references for the objects of this file, and answers IUnknown
// and the one interface it implements.
template <class Base> class Counted : public Base {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(Base)) {
            AddRef();
            *ppv = static_cast<Base*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0)
            destroy();
        return left;
    }

protected:
    virtual void destroy() = 0;
    std::atomic<ULONG> refs_{1};
};

class TypeInfo final : public Counted<ITypeInfo> {
public:
    TypeInfo(TypeLib* lib, std::shared_ptr<const LibData> data, UINT index);

    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** out) override {
        if (!out)
            return E_INVALIDARG;
        auto* a = new TYPEATTR{};
        a->guid = type().guid;
        a->lcid = data_->lcid;
        a->memidConstructor = a->memidDestructor = MEMBERID_NIL;
        a->typekind = type().kind;
        a->cFuncs = static_cast<WORD>(type().funcs.size());
        a->cImplTypes = 1;
        a->cbAlignment = sizeof(void*);
        a->wMajorVerNum = data_->major;
        a->wMinorVerNum = data_->minor;
        if (type().kind == TKIND_INTERFACE) {
            int slots = type().dual ? 7 : 3;
            for (const FuncData& f : type().funcs)
                slots = std::max(slots, f.slot + 1);
            a->cbSizeVft = static_cast<WORD>(slots * sizeof(void*));
            if (type().dual)
                a->wTypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
        } else {
            a->wTypeFlags = TYPEFLAG_FCANCREATE;
        }
        *out = a;
        return S_OK;
    }
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* a) override { delete a; }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** out) override {
        if (out)
            *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** out) override {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        if (index >= type().funcs.size())
            return TYPE_E_ELEMENTNOTFOUND;
        const FuncData& f = type().funcs[index];
        auto block = std::make_unique<FuncBlock>();
        block->params.resize(f.params.size());
        for (size_t i = 0; i < f.params.size(); ++i) {
            const ParamData& p = f.params[i];
            ELEMDESC& e = block->params[i];
            e.paramdesc.wParamFlags = p.flags;
            // The chain of pointers, each TYPEDESC pointing at the next.
            TYPEDESC* at = &e.tdesc;
            for (size_t k = 0; k < p.vts.size(); ++k) {
                at->vt = p.vts[k];
                if (p.vts[k] == VT_USERDEFINED)
                    at->hreftype = static_cast<HREFTYPE>(p.ref);
                if (k + 1 < p.vts.size()) {
                    block->chain.push_back(std::make_unique<TYPEDESC>());
                    at->lptdesc = block->chain.back().get();
                    at = at->lptdesc;
                }
            }
        }
        FUNCDESC& d = block->desc;
        d.memid = f.memid;
        d.lprgelemdescParam = block->params.empty() ? nullptr : block->params.data();
        d.funckind = FUNC_PUREVIRTUAL;
        d.invkind = f.invkind;
        d.callconv = CC_STDCALL;
        d.cParams = static_cast<SHORT>(f.params.size());
        d.oVft = static_cast<SHORT>(f.slot * sizeof(void*));
        d.elemdescFunc.tdesc.vt = VT_HRESULT;
        *out = &d;
        std::lock_guard lock(mutex_);
        blocks_[&d] = std::move(block);
        return S_OK;
    }
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* d) override {
        std::lock_guard lock(mutex_);
        blocks_.erase(d);
    }
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, VARDESC** out) override {
        if (out)
            *out = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC*) override {}
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* names, UINT max,
                                       UINT* count) override {
        if (!names || !count)
            return E_INVALIDARG;
        *count = 0;
        const FuncData* f = findFunc(memid, 0);
        if (!f)
            return TYPE_E_ELEMENTNOTFOUND;
        if (max > 0)
            names[(*count)++] = SysAllocString(f->name.c_str());
        for (const ParamData& p : f->params)
            if (*count < max)
                names[(*count)++] = SysAllocString(p.name.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* out) override {
        if (!out)
            return E_INVALIDARG;
        if (type().kind != TKIND_COCLASS || index != 0)
            return TYPE_E_ELEMENTNOTFOUND; // the base interfaces are the system's own
        *out = static_cast<HREFTYPE>(type().defaultInterface);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) override {
        if (!flags)
            return E_INVALIDARG;
        if (type().kind != TKIND_COCLASS || index != 0)
            return TYPE_E_ELEMENTNOTFOUND;
        *flags = 1; // IMPLTYPEFLAG_FDEFAULT
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        if (!names || !ids || count == 0)
            return E_INVALIDARG;
        for (UINT i = 0; i < count; ++i)
            ids[i] = MEMBERID_NIL;
        const FuncData* f = nullptr;
        std::wstring wanted = lower(names[0] ? names[0] : L"");
        for (const FuncData& g : type().funcs)
            if (!f && lower(g.name) == wanted)
                f = &g;
        if (!f)
            return DISP_E_UNKNOWNNAME;
        ids[0] = f->memid;
        HRESULT hr = S_OK;
        for (UINT i = 1; i < count; ++i) {
            std::wstring p = lower(names[i] ? names[i] : L"");
            for (size_t k = 0; k < f->params.size(); ++k)
                if (lower(f->params[k].name) == p)
                    ids[i] = static_cast<MEMBERID>(k);
            if (ids[i] == MEMBERID_NIL)
                hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* info, UINT* argError) override;
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc,
                                               DWORD* context, BSTR* helpFile) override {
        const std::wstring* n = &type().name;
        const std::wstring* d = &type().doc;
        if (memid != MEMBERID_NIL) {
            const FuncData* f = findFunc(memid, 0);
            if (!f)
                return TYPE_E_ELEMENTNOTFOUND;
            n = &f->name;
            d = &f->doc;
        }
        if (name)
            *name = SysAllocString(n->c_str());
        if (doc)
            *doc = d->empty() ? nullptr : SysAllocString(d->c_str());
        if (context)
            *context = 0;
        if (helpFile)
            *helpFile = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) override;
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID* out) override {
        if (out)
            *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, PVOID* out) override {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        if (type().kind != TKIND_COCLASS)
            return TYPE_E_WRONGTYPEKIND;
        return CoCreateInstance(type().guid, outer, CLSCTX_ALL, riid, out);
    }
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR* out) override {
        if (out)
            *out = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) override;

    const TypeData& type() const { return data_->types[index_]; }
    const LibData& library() const { return *data_; }
    // The function of `memid` whose kind is among `flags` (0: any).
    const FuncData* findFunc(MEMBERID memid, WORD flags) const {
        for (const FuncData& f : type().funcs)
            if (f.memid == memid && (!flags || (f.invkind & flags)))
                return &f;
        return nullptr;
    }

private:
    struct FuncBlock {
        FUNCDESC desc{};
        std::vector<ELEMDESC> params;
        std::vector<std::unique_ptr<TYPEDESC>> chain;
    };
    void destroy() override;

    TypeLib* lib_;
    std::shared_ptr<const LibData> data_;
    UINT index_;
    std::mutex mutex_;
    std::map<FUNCDESC*, std::unique_ptr<FuncBlock>> blocks_;
};

class TypeLib final : public Counted<ITypeLib> {
public:
    explicit TypeLib(std::shared_ptr<const LibData> data) : data_(std::move(data)) {}

    UINT STDMETHODCALLTYPE GetTypeInfoCount() override {
        return static_cast<UINT>(data_->types.size());
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** out) override {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        if (index >= data_->types.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *out = new TypeInfo(this, data_, index);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (!kind)
            return E_INVALIDARG;
        if (index >= data_->types.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *kind = data_->types[index].kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** out) override {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        for (UINT i = 0; i < data_->types.size(); ++i)
            if (data_->types[i].guid == guid)
                return GetTypeInfo(i, out);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** out) override {
        if (!out)
            return E_INVALIDARG;
        *out = new TLIBATTR{data_->guid, data_->lcid, SYS_WIN32, data_->major, data_->minor, 0};
        return S_OK;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* a) override { delete a; }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** out) override {
        if (out)
            *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context,
                                               BSTR* helpFile) override {
        if (index >= static_cast<INT>(data_->types.size()) || index < -1)
            return TYPE_E_ELEMENTNOTFOUND;
        const std::wstring& n = index < 0 ? data_->name : data_->types[index].name;
        const std::wstring& d = index < 0 ? data_->doc : data_->types[index].doc;
        if (name)
            *name = SysAllocString(n.c_str());
        if (doc)
            *doc = d.empty() ? nullptr : SysAllocString(d.c_str());
        if (context)
            *context = 0;
        if (helpFile)
            *helpFile = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsName(LPOLESTR name, ULONG, BOOL* found) override {
        if (!name || !found)
            return E_INVALIDARG;
        std::wstring wanted = lower(name);
        *found = FALSE;
        for (const TypeData& t : data_->types) {
            *found = *found || lower(t.name) == wanted;
            for (const FuncData& f : t.funcs)
                *found = *found || lower(f.name) == wanted;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*,
                                       USHORT* found) override {
        if (found)
            *found = 0;
        return E_NOTIMPL;
    }

    const std::shared_ptr<const LibData>& data() const { return data_; }

private:
    void destroy() override { delete this; }
    std::shared_ptr<const LibData> data_;
};

TypeInfo::TypeInfo(TypeLib* lib, std::shared_ptr<const LibData> data, UINT index)
    : lib_(lib), data_(std::move(data)), index_(index) {
    lib_->AddRef();
}

void TypeInfo::destroy() {
    lib_->Release();
    delete this;
}

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) {
    return lib_->GetTypeInfo(ref, out);
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
    if (lib) {
        lib_->AddRef();
        *lib = lib_;
    }
    if (index)
        *index = index_;
    return S_OK;
}

// --- IDispatch over type information ----------------------------------------------------

// Pointers that never leave the process travel as themselves.
class LocalContext final : public win32::rpc::Context {
public:
    void marshal(win32::rpc::Writer& w, IUnknown* object, REFIID) override {
        object->AddRef();
        w.scalar<uint8_t>(static_cast<uint8_t>(win32::rpc::RefTag::LocalPointer));
        w.scalar<uint64_t>(reinterpret_cast<uintptr_t>(object));
    }
    bool unmarshal(win32::rpc::Reader& r, REFIID iid, void** out) override {
        uint8_t tag = 0;
        uint64_t value = 0;
        r.scalar(&tag);
        r.scalar(&value);
        if (!r.ok() || tag != static_cast<uint8_t>(win32::rpc::RefTag::LocalPointer))
            return false;
        auto* object = reinterpret_cast<IUnknown*>(static_cast<uintptr_t>(value));
        HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return SUCCEEDED(hr);
    }
};

enum class ParamKind { Scalar, Bstr, Variant, Interface };

struct ParamShape {
    ParamKind kind = ParamKind::Scalar;
    VARTYPE vt = VT_EMPTY; // the value's type (scalars; VT_UNKNOWN or VT_DISPATCH)
    GUID iid{};
    bool out = false;
    bool retval = false;
};

ParamShape shapeOf(const LibData& lib, const ParamData& p) {
    ParamShape s;
    s.out = (p.flags & PARAMFLAG_FOUT) != 0;
    s.retval = (p.flags & PARAMFLAG_FRETVAL) != 0;
    size_t k = s.out ? 1 : 0;
    VARTYPE vt = k < p.vts.size() ? p.vts[k] : VARTYPE(VT_EMPTY);
    if (vt == VT_BSTR) {
        s.kind = ParamKind::Bstr;
    } else if (vt == VT_VARIANT) {
        s.kind = ParamKind::Variant;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        s.kind = ParamKind::Interface;
        s.vt = vt;
        s.iid = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
    } else if (vt == VT_PTR && p.ref >= 0) {
        s.kind = ParamKind::Interface;
        s.iid = lib.types[p.ref].guid;
        s.vt = lib.types[p.ref].dual ? VT_DISPATCH : VT_UNKNOWN;
    } else {
        s.vt = vt;
    }
    return s;
}

// The value of a VARIANT argument, through one level of reference.
const VARIANT* dereferenced(const VARIANT& v, VARIANT* scratch) {
    if (v.vt == (VT_BYREF | VT_VARIANT))
        return v.pvarVal;
    if (!(v.vt & VT_BYREF))
        return &v;
    scratch->vt = v.vt & ~VT_BYREF;
    ULONG size = win32::com_internal::elementSize(scratch->vt);
    if (!size || !v.byref)
        return nullptr;
    std::memcpy(&scratch->llVal, v.byref, size);
    return scratch;
}

// Writes an argument coerced to the parameter's type with VariantChangeType,
// as Windows coerces arguments: its failure (DISP_E_TYPEMISMATCH,
// DISP_E_OVERFLOW) is the call's.
HRESULT encodeArgument(win32::rpc::Writer& w, const ParamShape& s, const VARIANT& given) {
    VARIANT scratch;
    const VARIANT* v = dereferenced(given, &scratch);
    if (!v)
        return DISP_E_TYPEMISMATCH;
    switch (s.kind) {
    case ParamKind::Variant:
        w.variant(*v);
        return w.status() == S_OK ? S_OK : DISP_E_BADVARTYPE;
    case ParamKind::Interface: {
        if (v->vt != VT_UNKNOWN && v->vt != VT_DISPATCH)
            return DISP_E_TYPEMISMATCH;
        IUnknown* p = nullptr;
        if (v->punkVal && FAILED(v->punkVal->QueryInterface(s.iid, reinterpret_cast<void**>(&p))))
            return DISP_E_TYPEMISMATCH;
        w.iface(p, s.iid);
        if (p)
            p->Release();
        return S_OK;
    }
    case ParamKind::Bstr:
    case ParamKind::Scalar:
        break;
    }
    const VARTYPE target = s.kind == ParamKind::Bstr ? VARTYPE(VT_BSTR) : s.vt;
    const ULONG size = win32::com_internal::elementSize(
        target == VT_INT || target == VT_UINT ? VARTYPE(VT_I4) : target);
    if (!size || target == VT_CY || target == VT_ERROR)
        return DISP_E_BADVARTYPE;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = VariantChangeType(&value, v, 0, target);
    if (FAILED(hr))
        return hr;
    if (target == VT_BSTR)
        w.bstr(value.bstrVal);
    else
        w.raw(&value.llVal, size); // the value as the parameter's type holds it
    VariantClear(&value);
    return S_OK;
}

// Reads an [out] value as a VARIANT of the parameter's type.
bool decodeResult(win32::rpc::Reader& r, const ParamShape& s, VARIANT* out) {
    VariantInit(out);
    switch (s.kind) {
    case ParamKind::Bstr:
        out->vt = VT_BSTR;
        r.bstr(&out->bstrVal);
        break;
    case ParamKind::Variant:
        r.variant(out);
        break;
    case ParamKind::Interface: {
        void* p = nullptr;
        r.iface(s.iid, &p);
        out->vt = s.vt;
        out->punkVal = static_cast<IUnknown*>(p);
        break;
    }
    case ParamKind::Scalar: {
        ULONG size = win32::com_internal::elementSize(
            s.vt == VT_INT || s.vt == VT_UINT ? VARTYPE(VT_I4) : s.vt);
        if (!size)
            return false;
        r.take(&out->llVal, size);
        out->vt = s.vt;
        break;
    }
    }
    if (!r.ok()) {
        VariantClear(out);
        return false;
    }
    return true;
}

// Puts an [out] value where a by-reference argument points.
HRESULT storeByReference(const VARIANT& target, VARIANT* value) {
    if (target.vt == (VT_BYREF | VT_VARIANT)) {
        VariantClear(target.pvarVal);
        *target.pvarVal = *value;
        return S_OK;
    }
    if (!(target.vt & VT_BYREF) || (target.vt & ~VT_BYREF) != value->vt || !target.byref) {
        VariantClear(value);
        return DISP_E_TYPEMISMATCH;
    }
    if (value->vt == VT_BSTR) {
        SysFreeString(*target.pbstrVal);
        *target.pbstrVal = value->bstrVal;
    } else if (value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) {
        if (*target.ppunkVal)
            (*target.ppunkVal)->Release();
        *target.ppunkVal = value->punkVal;
    } else {
        std::memcpy(target.byref, &value->llVal, win32::com_internal::elementSize(value->vt));
    }
    return S_OK;
}

HRESULT invokeThrough(const TypeInfo& info, void* instance, MEMBERID memid, WORD flags,
                      DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argError) {
    if (!instance || !params)
        return E_INVALIDARG;
    const TypeData& type = info.type();
    if (type.kind != TKIND_INTERFACE)
        return TYPE_E_WRONGTYPEKIND;
    const FuncData* f = info.findFunc(memid, flags);
    if (!f)
        return DISP_E_MEMBERNOTFOUND;
    const win32::rpc::InterfaceMarshaler* m = win32::rpc::findMarshaler(type.guid);
    if (!m)
        return E_NOTIMPL; // the interface's generated code is not part of the process
    // Named arguments: only the value of a property put.
    if (params->cNamedArgs > 1 ||
        (params->cNamedArgs == 1 && (params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT ||
                                     !(flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)))))
        return DISP_E_PARAMNOTFOUND;
    std::vector<ParamShape> shapes;
    for (const ParamData& p : f->params)
        shapes.push_back(shapeOf(info.library(), p));
    UINT positional = 0;
    for (const ParamShape& s : shapes)
        positional += s.retval ? 0 : 1;
    if (params->cArgs != positional)
        return DISP_E_BADPARAMCOUNT;

    LocalContext context;
    win32::rpc::Writer in(&context);
    UINT position = 0;
    for (const ParamShape& s : shapes) {
        if (s.retval)
            continue;
        const UINT index = params->cArgs - 1 - position;
        ++position;
        if (s.out)
            continue; // given as a reference, written after the call
        HRESULT hr = encodeArgument(in, s, params->rgvarg[index]);
        if (FAILED(hr)) {
            if (argError)
                *argError = index;
            // Interface pointers already written are read back to be released.
            return hr;
        }
    }
    win32::rpc::Reader callIn(in.bytes().data(), in.bytes().size(), &context);
    win32::rpc::Writer callOut(&context);
    HRESULT status =
        m->stub(static_cast<IUnknown*>(instance), static_cast<UINT>(f->slot), callIn, callOut);
    if (FAILED(status))
        return status;
    win32::rpc::Reader answer(callOut.bytes().data(), callOut.bytes().size(), &context);
    HRESULT hr = E_UNEXPECTED;
    answer.scalar(&hr);
    position = 0;
    HRESULT stored = S_OK;
    for (const ParamShape& s : shapes) {
        const UINT index = s.retval ? 0 : params->cArgs - 1 - position;
        if (!s.retval)
            ++position;
        if (!s.out)
            continue;
        VARIANT value;
        if (!decodeResult(answer, s, &value))
            return E_UNEXPECTED;
        if (s.retval) {
            if (result) {
                VariantClear(result);
                *result = value;
            } else {
                VariantClear(&value);
            }
        } else if (HRESULT h = storeByReference(params->rgvarg[index], &value); FAILED(h)) {
            stored = h;
            if (argError)
                *argError = index;
        }
    }
    if (FAILED(hr)) {
        // A failing method surfaces as an exception carrying its HRESULT.
        if (excepInfo) {
            *excepInfo = EXCEPINFO{};
            excepInfo->scode = hr;
        }
        return DISP_E_EXCEPTION;
    }
    return FAILED(stored) ? stored : S_OK;
}

HRESULT TypeInfo::Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* info, UINT* argError) {
    return invokeThrough(*this, instance, memid, flags, params, result, info, argError);
}

// The IDispatch that CreateStdDispatch makes.
class StdDispatch final : public IDispatch {
public:
    StdDispatch(IUnknown* outer, void* instance, ITypeInfo* info)
        : outer_(outer ? outer : &inner_), instance_(instance), info_(info) {
        info_->AddRef();
        inner_.self = this;
    }
    ~StdDispatch() { info_->Release(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return outer_->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_INVALIDARG;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        if (index != 0)
            return DISP_E_BADINDEX;
        info_->AddRef();
        *out = info_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        return DispGetIDsOfNames(info_, names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* info, UINT* argError) override {
        if (riid != IID_NULL)
            return DISP_E_UNKNOWNINTERFACE;
        return DispInvoke(instance_, info_, id, flags, params, result, info, argError);
    }

    IUnknown* inner() { return &inner_; }

private:
    struct Inner final : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv)
                return E_POINTER;
            if (riid == IID_IUnknown) {
                *ppv = static_cast<IUnknown*>(this);
            } else if (riid == IID_IDispatch) {
                *ppv = static_cast<IDispatch*>(self);
            } else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override {
            ULONG left = --refs;
            if (left == 0)
                delete self;
            return left;
        }
        StdDispatch* self = nullptr;
        std::atomic<ULONG> refs{1};
    };

    Inner inner_;
    IUnknown* outer_;
    void* instance_;
    ITypeInfo* info_;
};

// --- Registration -----------------------------------------------------------------------

std::wstring guidText(REFGUID g) {
    OLECHAR text[40];
    StringFromGUID2(g, text, 40);
    return text;
}

std::wstring versionText(WORD major, WORD minor) {
    wchar_t text[32];
    std::swprintf(text, 32, L"%x.%x", major, minor);
    return text;
}

bool setDefault(HKEY root, const std::wstring& path, const std::wstring& value,
                const wchar_t* name = nullptr) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LSTATUS s = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return s == ERROR_SUCCESS;
}

using win32::com_internal::registryText;

std::vector<std::wstring> subkeys(HKEY root, const std::wstring& path) {
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

HRESULT registerUnder(HKEY classes, ITypeLib* lib, const std::wstring& path,
                      const std::wstring& helpDir) {
    auto* ours = static_cast<TypeLib*>(lib);
    const LibData& d = *ours->data();
    const std::wstring libKey = L"TypeLib\\" + guidText(d.guid);
    const std::wstring verKey = libKey + L"\\" + versionText(d.major, d.minor);
    wchar_t lcid[16];
    std::swprintf(lcid, 16, L"%lx", static_cast<unsigned long>(d.lcid));
    bool ok = setDefault(classes, verKey, d.doc) &&
              setDefault(classes, verKey + L"\\" + lcid + L"\\win32", path) &&
              setDefault(classes, verKey + L"\\FLAGS", L"0") &&
              setDefault(classes, verKey + L"\\HELPDIR", helpDir);
    for (const TypeData& t : d.types) {
        if (!ok || t.kind != TKIND_INTERFACE || !t.dual)
            continue;
        const std::wstring key = L"Interface\\" + guidText(t.guid);
        ok = setDefault(classes, key, t.name) &&
             setDefault(classes, key + L"\\ProxyStubClsid32",
                        L"{00020424-0000-0000-C000-000000000046}") &&
             setDefault(classes, key + L"\\ProxyStubClsid",
                        L"{00020424-0000-0000-C000-000000000046}") &&
             setDefault(classes, key + L"\\TypeLib", guidText(d.guid)) &&
             setDefault(classes, key + L"\\TypeLib", versionText(d.major, d.minor), L"Version");
    }
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT registerLibrary(ITypeLib* lib, const OLECHAR* fullPath, const OLECHAR* helpDir,
                        bool forUser) {
    if (!lib || !fullPath)
        return E_INVALIDARG;
    if (!dynamic_cast<TypeLib*>(lib))
        return E_INVALIDARG; // only libraries of this platform's format
    std::wstring path = fullPath;
    std::wstring dir = helpDir ? helpDir : path.substr(0, path.find_last_of(L"/\\") + 1);
    // For the machine through HKEY_CLASSES_ROOT, which puts new keys in the
    // machine's classes when they may be written, else in the user's.
    if (!forUser)
        return registerUnder(HKEY_CLASSES_ROOT, lib, path, dir);
    HKEY classes = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &classes, nullptr) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    HRESULT hr = registerUnder(classes, lib, path, dir);
    RegCloseKey(classes);
    return hr;
}

HRESULT unregisterUnder(HKEY root, REFGUID libID, WORD major, WORD minor) {
    HKEY classes = nullptr;
    if (RegOpenKeyExW(root, L"Software\\Classes", 0, KEY_ALL_ACCESS, &classes) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    const std::wstring libKey = L"TypeLib\\" + guidText(libID);
    const std::wstring verKey = libKey + L"\\" + versionText(major, minor);
    HKEY probe = nullptr;
    if (RegOpenKeyExW(classes, verKey.c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS) {
        RegCloseKey(classes);
        return TYPE_E_REGISTRYACCESS;
    }
    RegCloseKey(probe);
    // The interfaces registered with this version go with it.
    for (const std::wstring& iid : subkeys(classes, L"Interface")) {
        const std::wstring key = L"Interface\\" + iid;
        auto owner = registryText(classes, key + L"\\TypeLib");
        auto version = registryText(classes, key + L"\\TypeLib", L"Version");
        if (owner && lower(*owner) == lower(guidText(libID)) && version &&
            *version == versionText(major, minor))
            RegDeleteTreeW(classes, key.c_str());
    }
    RegDeleteTreeW(classes, verKey.c_str());
    if (subkeys(classes, libKey).empty())
        RegDeleteTreeW(classes, libKey.c_str());
    RegCloseKey(classes);
    return S_OK;
}

} // namespace

// The entry points have C linkage: defined here, they are the global ones.
WIN32_API HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    if (!pptlib)
        return E_INVALIDARG;
    *pptlib = nullptr;
    if (!szFile || !*szFile)
        return E_INVALIDARG;
    std::wstring file = szFile;
    unsigned resource = 1;
    // "<module>\<n>": the module's resource n.
    if (size_t cut = file.find_last_of(L'\\');
        cut != std::wstring::npos && cut + 1 < file.size() &&
        file.find_first_not_of(L"0123456789", cut + 1) == std::wstring::npos &&
        !fileExists(win32::nativePath(narrow(file)))) {
        resource = static_cast<unsigned>(std::wcstoul(file.c_str() + cut + 1, nullptr, 10));
        file.resize(cut);
    }
    const bool bare = file.find_first_of(L"/\\") == std::wstring::npos;
    std::wstring path = file;
    if (bare) {
        auto found = locate(file);
        if (!found)
            return TYPE_E_CANTLOADLIBRARY;
        path = *found;
    }
    auto data = std::make_shared<LibData>();
    HRESULT hr = readLibrary(path, resource, data.get());
    if (FAILED(hr))
        return hr;
    auto* lib = new TypeLib(std::move(data));
    if (regkind == REGKIND_REGISTER || (regkind == REGKIND_DEFAULT && bare)) {
        std::wstring full = path + (resource != 1 ? L"\\" + std::to_wstring(resource) : L"");
        hr = RegisterTypeLib(lib, full.c_str(), nullptr);
        // Without the right to write the machine's classes, for the user.
        if (FAILED(hr))
            hr = RegisterTypeLibForUser(lib, full.data(), nullptr);
        if (FAILED(hr) && regkind == REGKIND_REGISTER) {
            lib->Release();
            return hr;
        }
    }
    *pptlib = lib;
    return S_OK;
}

WIN32_API HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
    return LoadTypeLibEx(szFile, REGKIND_DEFAULT, pptlib);
}

WIN32_API HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                 ITypeLib** pptlib) {
    if (!pptlib)
        return E_INVALIDARG;
    *pptlib = nullptr;
    const std::wstring libKey = L"TypeLib\\" + guidText(rguid);
    // The highest minor version of the major version asked.
    std::optional<std::wstring> best;
    unsigned bestMinor = 0;
    for (const std::wstring& v : subkeys(HKEY_CLASSES_ROOT, libKey)) {
        unsigned major = 0, minor = 0;
        wchar_t dot = 0;
        if (std::swscanf(v.c_str(), L"%x%lc%x", &major, &dot, &minor) != 3 || dot != L'.' ||
            major != wVerMajor || minor < wVerMinor || (best && minor <= bestMinor))
            continue;
        best = v;
        bestMinor = minor;
    }
    if (!best)
        return TYPE_E_LIBNOTREGISTERED;
    const std::wstring verKey = libKey + L"\\" + *best;
    wchar_t exact[16], primary[16];
    std::swprintf(exact, 16, L"%lx", static_cast<unsigned long>(lcid));
    std::swprintf(primary, 16, L"%lx", static_cast<unsigned long>(PRIMARYLANGID(lcid)));
    const wchar_t* locales[] = {exact, primary, L"0"};
    for (const wchar_t* l : locales) {
        if (auto path = registryText(HKEY_CLASSES_ROOT, verKey + L"\\" + l + L"\\win32")) {
            return LoadTypeLibEx(path->c_str(), REGKIND_NONE, pptlib) == S_OK
                       ? S_OK
                       : TYPE_E_LIBNOTREGISTERED;
        }
    }
    return TYPE_E_LIBNOTREGISTERED;
}

WIN32_API HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    return registerLibrary(ptlib, szFullPath, szHelpDir, false);
}

WIN32_API HRESULT RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir) {
    return registerLibrary(ptlib, szFullPath, szHelpDir, true);
}

WIN32_API HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID, SYSKIND) {
    HRESULT user = unregisterUnder(HKEY_CURRENT_USER, libID, wVerMajor, wVerMinor);
    HRESULT machine = unregisterUnder(HKEY_LOCAL_MACHINE, libID, wVerMajor, wVerMinor);
    return SUCCEEDED(user) || SUCCEEDED(machine) ? S_OK : TYPE_E_REGISTRYACCESS;
}

WIN32_API HRESULT UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum,
                                           LCID, SYSKIND) {
    return unregisterUnder(HKEY_CURRENT_USER, libID, wMajorVerNum, wMinorVerNum);
}

WIN32_API HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames,
                                    DISPID* rgdispid) {
    if (!ptinfo)
        return E_INVALIDARG;
    return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

WIN32_API HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                             DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo,
                             UINT* puArgErr) {
    if (!ptinfo)
        return E_INVALIDARG;
    return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}

WIN32_API HRESULT CreateStdDispatch(IUnknown* punkOuter, void* pvThis, ITypeInfo* ptinfo,
                                    IUnknown** ppunkStdDisp) {
    if (!ppunkStdDisp)
        return E_INVALIDARG;
    *ppunkStdDisp = nullptr;
    if (!pvThis || !ptinfo)
        return E_INVALIDARG;
    auto* d = new (std::nothrow) StdDispatch(punkOuter, pvThis, ptinfo);
    if (!d)
        return E_OUTOFMEMORY;
    *ppunkStdDisp = d->inner();
    return S_OK;
}

} // namespace win32::typelib
