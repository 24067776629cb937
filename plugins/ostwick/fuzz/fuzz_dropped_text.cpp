// Fuzzes a drop's text as the plugin reads it: any wide characters in the
// dropped memory block (the first byte chooses raw 32-bit units, invalid
// ones included, or the rest of the input taken as UTF-8), copied up to the
// first zero, made UTF-8, then read as one line's contacts or as a contact
// card. The narrow text must be valid UTF-8, no contact may be empty or hold
// a ';', and the card's numbers must be numbers and counted.
#include "DroppedText.h"
#include "OstwickUtils.h"

#include <compat/utf8.h>
#include <pellumutils/StringUtils.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Copies the units into a movable block with no room to spare after them,
// so a read past the block is caught.
HGLOBAL blockOf(const std::wstring& units) {
    const size_t bytes = units.size() * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes ? bytes : 1);
    if (!block)
        std::abort();
    if (bytes) {
        void* memory = GlobalLock(block);
        std::memcpy(memory, units.data(), bytes);
        GlobalUnlock(block);
    }
    return block;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::wstring units;
    if (data[0] & 1) {
        units.resize((size - 1) / sizeof(wchar_t));
        std::memcpy(units.data(), data + 1, units.size() * sizeof(wchar_t));
    } else {
        units =
            compat::utf8ToWide(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    }

    HGLOBAL block = blockOf(units);
    BSTR copied = copyDroppedText(block);
    GlobalFree(block);
    if (!copied)
        std::abort();
    const std::wstring wide(copied, SysStringLen(copied));
    SysFreeString(copied);
    if (wide.size() > units.size() || wide.find(L'\0') != std::wstring::npos ||
        wide != units.substr(0, wide.size()))
        std::abort();

    const std::string text = pellumutils::toString(wide);
    bool valid = false;
    compat::utf8ToWide(text, &valid);
    if (!valid)
        std::abort();

    if (droppedLines(text).size() < 2) {
        for (const std::string& contact : droppedContacts(text))
            if (contact.empty() || contact.find(';') != std::string::npos)
                std::abort();
        return 0;
    }
    const DroppedCard card = readDroppedCard(text);
    for (int i = 0; i < 4; ++i) {
        const std::string& number = card.numbers[i];
        if ((i < card.count) != !number.empty() ||
            (!number.empty() && !OstwickUtils::isPhoneNumber(number)))
            std::abort();
    }
    for (const std::string* line : {&card.fullName, &card.email})
        if (line->find('\n') != std::string::npos)
            std::abort();
    if (!card.email.empty() &&
        (card.email.find('@') == std::string::npos || card.email.find('.') == std::string::npos))
        std::abort();
    return 0;
}
