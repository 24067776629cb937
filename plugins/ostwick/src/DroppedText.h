// What a drop's text holds, read without acting on it: the text of the
// dropped memory block, its lines, the contacts of a one-line drop and the
// contact card of a drop of several lines. The drop handlers act on what
// these give.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The text of the block up to its first zero character, never past its end;
// null when the block cannot be locked.
BSTR copyDroppedText(HGLOBAL block);
// Lines as reading them one by one gives them: a final line feed starts no
// further line, an empty text has none.
std::vector<std::string> droppedLines(const std::string& text);
// The contacts of a one-line drop: the pieces between ';', each normalised,
// the empty ones left out.
std::vector<std::string> droppedContacts(const std::string& text);

// A contact card dragged out of Outlook.
struct DroppedCard {
    std::string fullName;
    std::string email;      // the last line with an '@' and a '.'
    std::string numbers[4]; // the first four number lines, in order
    int count = 0;          // every number line, the fifth and later too
    bool moreCards = false; // an empty line ended the card early
};
DroppedCard readDroppedCard(const std::string& text);
