// OstwickUtils: the address and number helpers of the main client plugin.
// Contacts reach the plugin as text (command-line items, dropped text, the
// addresses of Lync contacts); these clean an item and tell whether it is
// already a number to dial. Stateless; every text is narrow (UTF-8).
#pragma once

#include <string>
#include <vector>

class OstwickUtils {
public:
    // The pieces between the delimiters: empty pieces between two
    // delimiters or before a leading one are kept, a trailing delimiter
    // gives no empty last piece, an empty text gives no pieces.
    static std::vector<std::string> split(std::string text, char delimiter);
    // The same for a wide text, converted to UTF-8 first.
    static std::vector<std::string> split(std::wstring text, char delimiter);
    // Drops everything up to and including the first "sip:" (lower case).
    static void stripSipPrefix(std::string& address);
    // Cuts phone-context parameters and everything after a line break, then
    // keeps what stands inside "<...>", or, without any '<', inside "(...)".
    static void normalizeContact(std::string& address);
    // An optional '+' and digits, optionally followed by one block
    // " (digits) digits-digits" whose blanks are optional.
    static bool isPhoneNumber(const std::string& text);
    // Digits, an at sign and at least one more character.
    static bool isNumericJid(const std::string& text);
    // Each text widened from UTF-8, in order.
    static std::vector<std::wstring> toWideList(std::vector<std::string> texts);
};
