// Fuzzes the account text: the reader must not fail on any text, a record
// it accepts must hold what a request needs, and no trace line may show the
// content of a password or session ticket element, however it is spelled.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "account_info.h"
#include "meeting_api.h"
#include "trace_recorder.h"

namespace {

wchar_t lower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c;
}

// The local name (after any prefix) of the tag name starting at `at`, in
// lower case; `end` is set past the name.
std::wstring localName(const std::wstring& line, size_t at, size_t& end) {
    end = line.find_first_of(L" \t\r\n>/<", at);
    if (end == std::wstring::npos)
        end = line.size();
    size_t colon = line.rfind(L':', end == 0 ? 0 : end - 1);
    size_t begin = colon != std::wstring::npos && colon >= at ? colon + 1 : at;
    std::wstring name;
    for (size_t i = begin; i < end; ++i)
        name += lower(line[i]);
    return name;
}

// Every element named `name` in the line (any letter case, any namespace
// prefix, attributes or none) has "******" as its content, up to its end tag
// or, left open, to the end of the line.
void checkMasked(const std::wstring& line, const std::wstring& name) {
    for (size_t at = line.find(L'<'); at != std::wstring::npos; at = line.find(L'<', at + 1)) {
        size_t nameEnd;
        if (localName(line, at + 1, nameEnd) != name || nameEnd >= line.size())
            continue;
        size_t content = nameEnd;
        size_t end = line.find_first_of(L"<>", nameEnd);
        if (end != std::wstring::npos && line[end] == L'>') {
            if (line[end - 1] == L'/')
                continue; // an empty element
            content = end + 1;
        }
        if (line.compare(content, 6, L"******") != 0)
            std::abort();
        size_t after = content + 6;
        if (after == line.size())
            continue; // left open: masked to the end
        size_t closeEnd;
        if (line.compare(after, 2, L"</") != 0 || localName(line, after + 2, closeEnd) != name)
            std::abort();
    }
}

void check(const std::wstring& text) {
    mtgxml::AccountRecord record;
    int result = mtgxml::CMeetingApi::ParseAccountInfo(text, record);
    std::vector<std::wstring> lines = fuzztrace::takeLines();
    if (result == 1) {
        if (!lines.empty() || record.serverName.empty() || record.userID.empty() ||
            record.site.empty())
            std::abort();
        if (record.IsSSO ? record.sessionTicket.empty() : record.password.empty())
            std::abort();
        if (record.IsSSO != 0 && record.IsSSO != 1)
            std::abort();
        return;
    }
    if (lines.size() != 1 || lines[0].rfind(L"CMeetingApi::ParseAccountInfo ", 0) != 0)
        std::abort();
    checkMasked(lines[0], L"password");
    checkMasked(lines[0], L"sessionticket");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Bytes as characters, and pairs of bytes as characters beyond Latin-1.
    check(std::wstring(data, data + size));
    std::wstring wide;
    for (size_t i = 0; i + 1 < size; i += 2)
        wide += wchar_t(data[i] | (data[i + 1] << 8));
    check(wide);
    return 0;
}
