// The window toolkit: layouts and per-language texts read with expat, and
// dialogs made of simulated windows.
#include <qwil/Qwil.h>

#include <expat.h>
#include <torvicoreutils/StringConversion.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace AT {
namespace {

// A parsed XML element.
struct Node {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<std::unique_ptr<Node>> children;

    const std::string* attribute(const char* key) const {
        auto found = attributes.find(key);
        return found == attributes.end() ? nullptr : &found->second;
    }
    const Node* child(const char* wanted) const {
        for (const auto& c : children) {
            if (c->name == wanted)
                return c.get();
        }
        return nullptr;
    }
};

struct Parse {
    std::unique_ptr<Node> root;
    std::vector<Node*> open;
};

// Layout elements are named by their numbers ("<20116 ...>"), which XML
// names may not start with: such tags are read as "_20116". A '<' in text
// or attribute values is always escaped, so every one starts markup.
std::string nameableTags(const char* data, size_t size) {
    std::string out;
    out.reserve(size + size / 16);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        if (data[i] != '<')
            continue;
        size_t next = i + 1;
        if (next < size && data[next] == '/') {
            out.push_back('/');
            ++i;
            ++next;
        }
        if (next < size && data[next] >= '0' && data[next] <= '9')
            out.push_back('_');
    }
    return out;
}

std::unique_ptr<Node> parseXml(const char* raw, size_t rawSize) {
    std::string text = nameableTags(raw, rawSize);
    const char* data = text.data();
    size_t size = text.size();
    Parse parse;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser)
        return nullptr;
    XML_SetUserData(parser, &parse);
    XML_SetElementHandler(
        parser,
        [](void* user, const XML_Char* name, const XML_Char** attributes) {
            auto* p = static_cast<Parse*>(user);
            auto node = std::make_unique<Node>();
            node->name = name;
            for (size_t i = 0; attributes[i]; i += 2)
                node->attributes[attributes[i]] = attributes[i + 1];
            Node* raw = node.get();
            if (p->open.empty())
                p->root = std::move(node);
            else
                p->open.back()->children.push_back(std::move(node));
            p->open.push_back(raw);
        },
        [](void* user, const XML_Char*) { static_cast<Parse*>(user)->open.pop_back(); });
    bool ok = XML_Parse(parser, data, int(size), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok ? std::move(parse.root) : nullptr;
}

std::wstring wide(const std::string& text) {
    return TorviCoreUtils::StringConversion::fromUtf8(text);
}

std::string narrow(const std::wstring& text) {
    return TorviCoreUtils::StringConversion::toUtf8(text);
}

bool numeric(std::string text, UINT* value) {
    if (!text.empty() && text[0] == '_')
        text.erase(0, 1);
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = UINT(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

// "#CA0000": a hexadecimal word.
DWORD hexWord(const std::string* text) {
    if (!text || text->size() < 2 || (*text)[0] != '#')
        return 0;
    return DWORD(std::strtoul(text->c_str() + 1, nullptr, 16));
}

RECT rectOf(const std::string* text) {
    RECT rect{0, 0, 0, 0};
    if (text) {
        int values[4] = {};
        int count = std::sscanf(text->c_str(), "%d,%d,%d,%d", &values[0], &values[1], &values[2],
                                &values[3]);
        if (count == 4)
            rect = RECT{values[0], values[1], values[2], values[3]};
    }
    return rect;
}

struct State {
    std::mutex lock;
    BOOL useSystemFrame = FALSE;
    // Each layout's element tree, by the top element's id.
    std::map<UINT, std::shared_ptr<const Node>> layouts;
    std::map<UINT, std::wstring> overrides;
    std::map<UINT, std::wstring> messages;
};

State& state() {
    static State* instance = new State;
    return *instance;
}

const wchar_t* const kClasses[] = {L"qwil.manage", L"qwil.window", L"qwil.static",
                                   L"qwil.pushbutton", L"qwil.dummy"};

// Dialog objects by their windows.
struct Dialogs {
    std::mutex lock;
    std::map<HWND, CMessageChainT<HWND>*> handlers;
};

Dialogs& dialogs() {
    static Dialogs* instance = new Dialogs;
    return *instance;
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CMessageChainT<HWND>* handler = nullptr;
    {
        std::lock_guard guard(dialogs().lock);
        auto found = dialogs().handlers.find(window);
        if (found != dialogs().handlers.end())
            handler = found->second;
    }
    LRESULT result = 0;
    if (handler && handler->ProcessWindowMessage(window, message, wParam, lParam, result, 0))
        return result;
    return DefWindowProcW(window, message, wParam, lParam);
}

void registerClasses() {
    for (const wchar_t* name : kClasses) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.lpszClassName = name;
        RegisterClassExW(&wc); // already there from an earlier Init: fine
    }
}

// Layouts: the elements under "wnd", each named by its id.
bool takeLayouts(const std::string& xml) {
    std::shared_ptr<Node> root = parseXml(xml.data(), xml.size());
    const Node* windows = root ? root->child("wnd") : nullptr;
    if (!windows)
        return false;
    std::lock_guard guard(state().lock);
    for (const auto& layout : windows->children) {
        UINT id;
        if (numeric(layout->name, &id))
            state().layouts[id] = std::shared_ptr<const Node>(root, layout.get());
    }
    return true;
}

// Texts: "qwilres" overrides of element texts, taken as they stand, and
// "winres"/"message" message texts.
bool takeTexts(const std::string& xml) {
    std::unique_ptr<Node> root = parseXml(xml.data(), xml.size());
    if (!root)
        return false;
    std::lock_guard guard(state().lock);
    if (const Node* texts = root->child("qwilres")) {
        for (const auto& element : texts->children) {
            UINT id;
            const std::string* text = element->attribute("Text");
            if (numeric(element->name, &id) && text)
                state().overrides[id] = wide(*text);
        }
    }
    const Node* resources = root->child("winres");
    if (const Node* messages = resources ? resources->child("message") : nullptr) {
        for (const auto& element : messages->children) {
            UINT id;
            const std::string* text = element->attribute("text");
            if (!numeric(element->name, &id) || !text)
                continue;
            std::wstring value = wide(*text);
            for (size_t at = 0; (at = value.find(L"%25s", at)) != std::wstring::npos; ++at)
                value.replace(at, 4, L"%s");
            state().messages[id] = value;
        }
    }
    return true;
}

bool readResource(HMODULE module, LPCWSTR name, std::string* out) {
    HRSRC resource = FindResourceW(module, name, RT_HTML);
    HGLOBAL data = resource ? LoadResource(module, resource) : nullptr;
    if (!data)
        return false;
    out->assign(static_cast<const char*>(LockResource(data)), SizeofResource(module, resource));
    return true;
}

bool readFile(LPCWSTR path, std::string* out) {
    std::string name = narrow(path);
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    FILE* file = std::fopen(name.c_str(), "rb");
    if (!file)
        return false;
    char buffer[4096];
    size_t got;
    out->clear();
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out->append(buffer, got);
    std::fclose(file);
    return true;
}

HWND build(const Node& element, HWND parent, bool top) {
    UINT tag = 0;
    numeric(element.name, &tag);
    std::wstring text;
    CQwilApp::ElementText(tag, &text);
    const std::string* cls = element.attribute("class");
    std::wstring className = cls ? wide(*cls) : (top ? L"qwil.manage" : L"qwil.window");
    RECT rect = rectOf(element.attribute("Rect"));
    DWORD style = hexWord(element.attribute("Style")) & ~DWORD(WS_VISIBLE | WS_CHILD | WS_POPUP);
    UINT id = 0;
    if (const std::string* idText = element.attribute("ID"))
        numeric(*idText, &id);
    HWND window =
        CreateWindowExW(0, className.c_str(), text.c_str(), style | (top ? WS_POPUP : WS_CHILD),
                        rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, parent,
                        top ? nullptr : reinterpret_cast<HMENU>(INT_PTR(id)), nullptr, nullptr);
    if (!window)
        return nullptr;
    for (const auto& child : element.children) {
        if (!build(*child, window, false)) {
            DestroyWindow(window);
            return nullptr;
        }
    }
    return window;
}

} // namespace

BOOL CQwilApp::Init(HINSTANCE) {
    registerClasses();
    return TRUE;
}

void CQwilApp::SetUseSystemFrame(BOOL use) {
    std::lock_guard guard(state().lock);
    state().useSystemFrame = use;
}

BOOL CQwilApp::UseSystemFrame() {
    std::lock_guard guard(state().lock);
    return state().useSystemFrame;
}

BOOL CQwilApp::LoadXml(HMODULE module, LPCWSTR resourceName, LPCWSTR languageResourceName, DWORD,
                       LPCWSTR stringsPath) {
    bool ok = true;
    std::string xml;
    if (resourceName)
        ok = readResource(module, resourceName, &xml) && takeLayouts(xml) && ok;
    if (languageResourceName)
        ok = readResource(module, languageResourceName, &xml) && takeTexts(xml) && ok;
    if (stringsPath)
        ok = readFile(stringsPath, &xml) && takeTexts(xml) && ok;
    return ok ? TRUE : FALSE;
}

BOOL CQwilApp::PreTranslateMessage(MSG*) {
    return FALSE;
}

HWND CQwilApp::CreateMainWindow(LPCWSTR title) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.lpszClassName = kMainWindowClass;
    RegisterClassExW(&wc); // already there from an earlier main window: fine
    return CreateWindowExW(0, kMainWindowClass, title ? title : L"", WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                           nullptr, nullptr, nullptr);
}

bool CQwilApp::ElementText(UINT elementId, std::wstring* text) {
    std::lock_guard guard(state().lock);
    auto found = state().overrides.find(elementId);
    if (found != state().overrides.end()) {
        *text = found->second;
        return true;
    }
    // The layout's own text: look the element up in every layout.
    std::vector<const Node*> pending;
    for (const auto& [id, layout] : state().layouts)
        pending.push_back(layout.get());
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        UINT tag;
        if (numeric(node->name, &tag) && tag == elementId) {
            const std::string* own = node->attribute("Text");
            if (!own)
                return false;
            *text = wide(*own);
            return true;
        }
        for (const auto& child : node->children)
            pending.push_back(child.get());
    }
    return false;
}

bool CQwilApp::MessageText(UINT id, std::wstring* text) {
    std::lock_guard guard(state().lock);
    auto found = state().messages.find(id);
    if (found == state().messages.end())
        return false;
    *text = found->second;
    return true;
}

void CQwilApp::Reset() {
    std::lock_guard guard(state().lock);
    state().layouts.clear();
    state().overrides.clear();
    state().messages.clear();
}

HWND CQwilWindowHelper::CreateDlg(HMODULE, UINT layoutId, HWND parent) {
    std::shared_ptr<const Node> layout;
    {
        std::lock_guard guard(state().lock);
        auto found = state().layouts.find(layoutId);
        if (found == state().layouts.end()) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        layout = found->second;
    }
    return build(*layout, parent, true);
}

HWND CQwilWindowHelper::CreateDlg(HMODULE module, UINT layoutId, HWND parent,
                                  CMessageChainT<HWND>* handler, CQwilWindow* window,
                                  HWND* handle) {
    HWND created = CreateDlg(module, layoutId, parent);
    if (!created)
        return nullptr;
    if (window) {
        window->m_hWnd = created;
        if (handler)
            window->Insert(handler);
    }
    if (handle)
        *handle = created;
    if (handler) {
        {
            std::lock_guard guard(dialogs().lock);
            dialogs().handlers[created] = handler;
        }
        SendMessageW(created, WM_INITDIALOG, 0, 0);
    }
    return created;
}

void CQwilWindowHelper::RemoveSelfFromModalDialogMap(HWND window) {
    std::lock_guard guard(dialogs().lock);
    dialogs().handlers.erase(window);
}

BOOL CQwilWindow::ProcessWindowMessage(HWND window, UINT message, WPARAM, LPARAM, LRESULT& result,
                                       DWORD) {
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        result = 0;
        return TRUE;
    }
    if (message == WM_NCDESTROY) {
        m_controls.clear();
        m_hWnd = nullptr;
    }
    return FALSE;
}

CQwilWin* CQwilWindow::GetWin(int id) {
    auto found = m_controls.find(id);
    if (found != m_controls.end())
        return found->second.get();
    HWND control = m_hWnd ? CQwilWindowHelper::FindControl(m_hWnd, id) : nullptr;
    if (!control)
        return nullptr;
    return m_controls.emplace(id, std::make_unique<CQwilWin>(control)).first->second.get();
}

int CQwilWin::GetID() const {
    return GetDlgCtrlID(m_hWnd);
}

BOOL CQwilWin::SetText(LPCWSTR text) {
    return SetWindowTextW(m_hWnd, text);
}

std::wstring CQwilWin::GetText() const {
    int length = GetWindowTextLengthW(m_hWnd);
    std::wstring text(size_t(length > 0 ? length : 0) + 1, L'\0');
    int got = GetWindowTextW(m_hWnd, text.data(), int(text.size()));
    text.resize(size_t(got > 0 ? got : 0));
    return text;
}

BOOL CQwilWin::GetRect(RECT* rect) const {
    return GetWindowRect(m_hWnd, rect);
}

BOOL CQwilWin::Show(BOOL show) {
    return ShowWindow(m_hWnd, show ? SW_SHOW : SW_HIDE);
}

HWND CQwilWindowHelper::FindControl(HWND dialog, int id) {
    for (HWND child = FindWindowExW(dialog, nullptr, nullptr, nullptr); child;
         child = FindWindowExW(dialog, child, nullptr, nullptr)) {
        if (GetDlgCtrlID(child) == id)
            return child;
        if (HWND inner = FindControl(child, id))
            return inner;
    }
    return nullptr;
}

} // namespace AT
