// The shell link class (CLSID_ShellLink): shortcut files (".lnk") in the
// Shell Link binary format, made and read through IShellLinkW and
// IPersistFile.
//
// CoCreateInstance(CLSID_ShellLink, ..., CLSCTX_INPROC_SERVER, ...) finds
// the class in every process without a registration, as Windows' shell
// registers it on every machine. A link keeps a target path and a
// description; Save writes them (the target as the link's local base path,
// the description as its name string) and Load reads them back, also from
// links that carry more (their other parts are skipped). The other
// IShellLinkW methods are not simulated: they answer E_NOTIMPL. An object
// is used by one thread at a time, as an apartment-threaded object is.
#pragma once

#include <win32/com.h>
#include <win32/com_persist.h>
#include <win32/files.h>

DEFINE_GUID_CONSTANT(CLSID_ShellLink, "00021401-0000-0000-C000-000000000046");

// Item identifier lists: not simulated (declared for IShellLinkW's methods).
typedef struct _ITEMIDLIST ITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;

// GetPath's flags.
#define SLGP_SHORTPATH 0x0001
#define SLGP_UNCPRIORITY 0x0002
#define SLGP_RAWPATH 0x0004

// The longest description a link keeps (the shell's info-tip size).
#define INFOTIPSIZE 1024

struct IShellLinkW : IUnknown {
    // The target path, cut to `cch` characters with its terminator: S_OK, or
    // S_FALSE with an empty text when the link has none. `pfd`, when given,
    // is cleared. E_INVALIDARG for a null buffer or a `cch` below 1.
    virtual HRESULT STDMETHODCALLTYPE GetPath(LPWSTR pszFile, int cch, WIN32_FIND_DATAW* pfd,
                                              DWORD fFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE* ppidl) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE pidl) = 0;
    // The description, cut to `cch` characters with its terminator.
    virtual HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR pszName, int cch) = 0;
    // E_INVALIDARG for null or a text of INFOTIPSIZE characters or more.
    virtual HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR pszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR pszDir, int cch) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR pszDir) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR pszArgs, int cch) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR pszArgs) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHotkey(WORD* pwHotkey) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHotkey(WORD wHotkey) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetShowCmd(int* piShowCmd) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetShowCmd(int iShowCmd) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR pszIconPath, int cch,
                                                      int* piIcon) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR pszIconPath, int iIcon) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetRelativePath(LPCWSTR pszPathRel, DWORD dwReserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE Resolve(HWND hwnd, DWORD fFlags) = 0;
    // The target path as given (not resolved; an empty text clears it).
    // E_INVALIDARG for null or a path of MAX_PATH characters or more.
    virtual HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR pszFile) = 0;
};
OSTWICK_COM_UUID(IShellLinkW, "000214F9-0000-0000-C000-000000000046");
inline constexpr IID IID_IShellLinkW = __uuidof(IShellLinkW);
