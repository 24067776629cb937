// LocalizedStrings.h - the agent's texts in the language the tray chose.
//
// The program's string tables (one per language) hold the menu's, tip's
// and balloons' texts. The tray remembers a language (SetLocale); every
// text is then looked up in exactly that language's table, and only when
// that table lacks the block of the text through the ordinary string
// loading (the user's language and its fallbacks). Any thread may call.
#pragma once

#include <windows.h>

#include <string>

// The language loadLocalizedString looks in; 0 (none) until one is set.
void setLocalizedStringLanguage(LANGID language);
LANGID localizedStringLanguage();

// String `id` of the program's table of the remembered language (empty if
// the entry is empty there). A language without the string's block: the
// ordinary lookup (LoadStringW); nothing there either: empty.
std::wstring loadLocalizedString(UINT id);
