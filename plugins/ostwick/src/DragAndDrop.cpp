// Drops on the client: any Unicode text is accepted; one line of contacts
// separated by ';' is called or put in a conference, several lines are read
// as a contact card.
#include "ContactResolution.h"
#include "DroppedText.h"
#include "OstwickPlugin.h"
#include "PluginLog.h"

#include <LyncBridge/ILyncModelHandler.h>
#include <pellumutils/StringUtils.h>

#include <objidl.h>
#include <windows.h>

namespace {

FennicLogger* const s_dropLogger = FennicLogger_getLogger("OstwickPlugin");
const char kDropSource[] = "src\\OstwickPlugin";

#define DROP_LOG(level, function, text) PLUGIN_LOG(s_dropLogger, level, kDropSource, function, text)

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
    if (droppedLines(text).size() >= 2) {
        DROP_LOG(FennicLogLevel_Info, function,
                 "Dropped content has more than one line, assuming that content came from "
                 "Outlook.");
        processOutlookDrop(text);
        return S_OK;
    }
    refreshCallDefaultNumber();
    const std::vector<std::string> pieces = droppedContacts(text);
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
    const DroppedCard card = readDroppedCard(text);
    if (card.moreCards)
        DROP_LOG(FennicLogLevel_Warning, function,
                 "Drag and Drop from Outlook currently does not support multi contact "
                 "drops! Only one contact will be processed.");
    auto texts = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{card.fullName, card.email});
    if (card.count >= 1) {
        if (callDefaultNumber || card.count == 1)
            placeCall(card.numbers[0]);
        else
            showUI(card.numbers[0], card.numbers[1], card.numbers[2], card.numbers[3], true, texts);
        return;
    }
    if (card.email.empty())
        return;
    if (isNumericJid(card.email)) {
        std::string number = leadingDigits(card.email);
        placeCall(number);
        DROP_LOG(FennicLogLevel_Debug, function,
                 "Phone only contact found. Calling number: " << number);
        return;
    }
    DROP_LOG(FennicLogLevel_Debug, function,
             "No numbers found for dropped content from Outlook, processing Uri from different "
             "sources");
    processSingleUri(card.email);
}
