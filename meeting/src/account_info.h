// The account that every account operation receives as XML: its record and
// the reader that fills it.
#pragma once

#include <string>

#include <mtgsaxlib/XMLHandler.h>

namespace mtgxml {

struct AccountRecord {
    std::wstring serverName;
    std::wstring site;
    std::wstring userID;
    std::wstring password;
    std::wstring sessionTicket;
    int IsSSO = 0; // 1: the ticket is sent in place of the password
};

// Reads <accountInfo> elements; the record holds the values of the last one.
class CXMLAccountInfo : public EXPAT_EX::CXMLHandler {
public:
    CXMLAccountInfo();
    ~CXMLAccountInfo() override;

    void OnEndNodeListEvent(int id) override;

    const AccountRecord& record() const { return record_; }

private:
    AccountRecord record_;
    std::wstring serverName_;
    std::wstring site_;
    std::wstring userID_;
    std::wstring password_;
    std::wstring sessionTicket_;
    std::wstring isSSO_;
};

// The parser's result; the record is filled when it is non-zero.
int ParseAccountXML(const std::wstring& accountInfo, AccountRecord& record);

// The account text with the contents of its password and sessionTicket
// elements masked, as it may be traced.
std::wstring MaskAccountSecrets(const std::wstring& text);

} // namespace mtgxml
