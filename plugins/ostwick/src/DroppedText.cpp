// Reading a drop's text: the block, its lines, one line's contacts, a card.
#include "DroppedText.h"

#include "OstwickUtils.h"

#include <algorithm>
#include <sstream>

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

std::vector<std::string> droppedLines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        result.push_back(line);
    return result;
}

std::vector<std::string> droppedContacts(const std::string& text) {
    std::vector<std::string> pieces;
    for (std::string piece : OstwickUtils::split(text, ';')) {
        OstwickUtils::normalizeContact(piece);
        if (!piece.empty())
            pieces.push_back(piece);
    }
    return pieces;
}

DroppedCard readDroppedCard(const std::string& text) {
    DroppedCard card;
    for (std::string line : droppedLines(text)) {
        // An empty line ends the first card (with or without its carriage
        // return).
        if (line.empty() || line.front() == '\r') {
            card.moreCards = true;
            break;
        }
        if (line.back() == '\r')
            line.pop_back();
        if (line.find("Full Name: ") != std::string::npos) {
            size_t separator = line.find_first_of(":\t");
            card.fullName =
                separator + 2 <= line.size() ? line.substr(separator + 2) : std::string();
        } else if (line.find('@') != std::string::npos && line.find('.') != std::string::npos) {
            card.email = line;
        } else if (OstwickUtils::isPhoneNumber(line)) {
            if (card.count < 4)
                card.numbers[card.count] = line;
            ++card.count;
        }
    }
    return card;
}
