// Drops on the client: any Unicode text is accepted; one line of contacts
// separated by ';' is called or put in a conference, several lines are read
// as a contact card.
#include "ContactResolution.h"
#include "OstwickPlugin.h"
#include "PluginLog.h"

#include <LyncBridge/ILyncModelHandler.h>
#include <pellumutils/StringUtils.h>

#include <objidl.h>
#include <windows.h>

#include <algorithm>
#include <sstream>

namespace {

FennicLogger* const s_dropLogger = FennicLogger_getLogger("OstwickPlugin");
const char kDropSource[] = "src\\OstwickPlugin";

#define DROP_LOG(level, function, text) PLUGIN_LOG(s_dropLogger, level, kDropSource, function, text)

// The text of the block up to its first zero character, never past its end.
BSTR copyDroppedText(HGLOBAL block) {
    const auto* text = static_cast<const wchar_t*>(GlobalLock(block));
    if (!text)
        return nullptr;
    size_t limit = GlobalSize(block) / sizeof(wchar_t);
    size_t length = std::find(text, text + limit, L'\0') - text;
    BSTR copy = SysAllocStringLen(text, UINT(length));
    GlobalUnlock(block);
    return copy;
}

// Lines as reading them one by one gives them: a final line feed starts no
// further line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        result.push_back(line);
    return result;
}

} // namespace

using namespace ostwick_resolution;

STDMETHODIMP OstwickPlugin::isDroppable(void* data, bool* droppable) {
    DROP_LOG(FennicLogLevel_Info, "OstwickPlugin::isDroppable", "OstwickPlugin::isDroppable");
    auto** holder = static_cast<IDataObject***>(data);
    IDataObject* object = holder && *holder ? **holder : nullptr;
    if (!object)
        return S_OK;
    FORMATETC format{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    if (FAILED(object->QueryGetData(&format)))
        return S_OK;
    SysFreeString(droppedText);
    droppedText = nullptr;
    STGMEDIUM medium{};
    if (object->GetData(&format, &medium) != S_OK)
        return S_OK;
    droppedText = copyDroppedText(medium.hGlobal);
    if (medium.pUnkForRelease)
        ReleaseStgMedium(&medium);
    else
        GlobalFree(medium.hGlobal);
    if (droppable)
        *droppable = true;
    return S_OK;
}

STDMETHODIMP OstwickPlugin::onDropped(LONG) {
    const char function[] = "OstwickPlugin::onDropped";
    DROP_LOG(FennicLogLevel_Info, function, "OstwickPlugin::onDropped...");
    LyncBridge::ILyncModelHandler* bridge = lyncBridge();
    if (!bridge || !bridge->IsSignedIn()) {
        DROP_LOG(FennicLogLevel_Error, function, "Lync is not signed in.");
        return S_OK;
    }
    // The text is used once: a later drop without readable text of its own
    // never calls this one's contacts again.
    std::string text = droppedText ? pellumutils::toString(droppedText) : std::string();
    SysFreeString(droppedText);
    droppedText = nullptr;
    if (lines(text).size() >= 2) {
        DROP_LOG(FennicLogLevel_Info, function,
                 "Dropped content has more than one line, assuming that content came from "
                 "Outlook.");
        processOutlookDrop(text);
        return S_OK;
    }
    refreshCallDefaultNumber();
    std::vector<std::string> pieces;
    for (std::string piece : split(text, ';')) {
        normalizeContact(piece);
        if (!piece.empty())
            pieces.push_back(piece);
    }
    DROP_LOG(FennicLogLevel_Info, function, "Dropped contacts:");
    for (const auto& piece : pieces)
        DROP_LOG(FennicLogLevel_Info, function, "contact: " << piece);
    if (pieces.size() == 1)
        processSingleUri(pieces.front());
    else if (pieces.size() >= 2)
        processMultiUri(pieces);
    return S_OK;
}

void OstwickPlugin::processOutlookDrop(std::string text) {
    const char function[] = "OstwickPlugin::processOutlookDrop";
    DROP_LOG(FennicLogLevel_Debug, function, "Parsing dropped content from Outlook");
    refreshCallDefaultNumber();
    std::string fullName, email, found[4];
    int count = 0;
    for (std::string line : lines(text)) {
        // An empty line ends the first card (with or without its carriage
        // return).
        if (line.empty() || line.front() == '\r') {
            DROP_LOG(FennicLogLevel_Warning, function,
                     "Drag and Drop from Outlook currently does not support multi contact "
                     "drops! Only one contact will be processed.");
            break;
        }
        if (line.back() == '\r')
            line.pop_back();
        if (line.find("Full Name: ") != std::string::npos) {
            size_t separator = line.find_first_of(":\t");
            fullName = separator + 2 <= line.size() ? line.substr(separator + 2) : std::string();
        } else if (line.find('@') != std::string::npos && line.find('.') != std::string::npos) {
            email = line;
        } else if (isPhoneNumber(line)) {
            if (count < 4)
                found[count] = line;
            ++count;
        }
    }
    auto texts =
        std::make_shared<std::vector<std::string>>(std::vector<std::string>{fullName, email});
    if (count >= 1) {
        if (callDefaultNumber || count == 1)
            placeCall(found[0]);
        else
            showUI(found[0], found[1], found[2], found[3], true, texts);
        return;
    }
    if (email.empty())
        return;
    if (isNumericJid(email)) {
        std::string number = leadingDigits(email);
        placeCall(number);
        DROP_LOG(FennicLogLevel_Debug, function,
                 "Phone only contact found. Calling number: " << number);
        return;
    }
    DROP_LOG(FennicLogLevel_Debug, function,
             "No numbers found for dropped content from Outlook, processing Uri from different "
             "sources");
    processSingleUri(email);
}
