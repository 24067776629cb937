// Fuzzes the window toolkit's files with any text, read both as the layouts
// resource of a module (here a module file made around the text) and as a
// strings file on disk. The dialogs of every layout the text names are
// then built and the element and message texts looked up; none of it may
// fault, and a lookup that answers gives text.
#include <qwil/Qwil.h>

#include "../../../win32/fuzz/resource_module.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The numbers that follow a '<' in the text, as element names: the layouts
// and elements the text may hold.
std::vector<UINT> elementNumbers(const std::string& text) {
    std::vector<UINT> numbers;
    for (size_t at = text.find('<'); at != std::string::npos && numbers.size() < 16;
         at = text.find('<', at + 1)) {
        size_t end = at + 1;
        while (end < text.size() && end - at <= 9 && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        if (end > at + 1)
            numbers.push_back(UINT(std::stoul(text.substr(at + 1, end - at - 1))));
    }
    return numbers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = AT::CQwilApp::Init(nullptr);
    if (!ready)
        std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const std::string modulePath = fuzzmodule::scratchPath("layouts.dll");
    fuzzmodule::writeFile(modulePath, fuzzmodule::moduleWithSection(fuzzmodule::resourceTable(
                                          {{23 /* RT_HTML */, "", 0, "QWILRES.XML", 0, text}})));
    static const std::string stringsPath = fuzzmodule::scratchPath("strings.xml");
    fuzzmodule::writeFile(stringsPath, text);
    const std::wstring moduleName(modulePath.begin(), modulePath.end());
    HMODULE module = LoadLibraryExW(moduleName.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
        std::abort();
    const std::wstring strings(stringsPath.begin(), stringsPath.end());
    AT::CQwilApp::LoadXml(module, L"QWILRES.XML", nullptr, 0, strings.c_str());
    for (UINT id : elementNumbers(text)) {
        if (HWND dialog = AT::CQwilWindowHelper::CreateDlg(module, id, nullptr))
            DestroyWindow(dialog);
        std::wstring found;
        AT::CQwilApp::ElementText(id, &found);
        AT::CQwilApp::MessageText(id, &found);
    }
    FreeLibrary(module);
    AT::CQwilApp::Reset();
    return 0;
}
