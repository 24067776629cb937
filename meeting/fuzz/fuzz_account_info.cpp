// Fuzzes the account text: the reader must not fail on any text, a record
// it accepts must hold what a request needs, and no trace line may show the
// content of a password or session ticket element.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "account_info.h"
#include "meeting_api.h"
#include "trace_recorder.h"

namespace {

// Every element opened by `name` in the line has "******" as its content.
void checkMasked(const std::wstring& line, const std::wstring& name) {
    const std::wstring opening = L"<" + name + L">";
    const std::wstring closing = L"</" + name;
    for (size_t at = line.find(opening); at != std::wstring::npos;
         at = line.find(opening, at + 1)) {
        size_t content = at + opening.size();
        size_t close = line.find(closing, content);
        if (close == std::wstring::npos)
            return; // never closed: nothing was masked, nothing is a value
        if (line.compare(content, close - content, L"******") != 0)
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
    checkMasked(lines[0], L"sessionTicket");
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
