// PellumSelectionContextStruct: the contacts a menu, a default action or a
// call request is about. Each contact record holds five texts and a table of
// further properties (such as "PhoneNumber"); the context owns its records.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct PellumContactRecord {
    PellumContactRecord() = default;
    PellumContactRecord(const PellumContactRecord&) = delete;
    PellumContactRecord& operator=(const PellumContactRecord&) = delete;
    ~PellumContactRecord() {
        for (BSTR* text : {&displayName, &jid, &email, &phoneNumber, &uri})
            SysFreeString(*text);
        for (auto& [name, value] : properties) {
            SysFreeString(name);
            SysFreeString(value);
        }
    }

    // The property's value, or null.
    BSTR property(const wchar_t* name) const {
        for (const auto& [key, value] : properties) {
            if (key && name && std::wstring(key) == name)
                return value;
        }
        return nullptr;
    }
    void setProperty(const wchar_t* name, const wchar_t* value) {
        for (auto& [key, old] : properties) {
            if (key && name && std::wstring(key) == name) {
                SysFreeString(old);
                old = SysAllocString(value);
                return;
            }
        }
        properties.emplace_back(SysAllocString(name), SysAllocString(value));
    }

    BSTR displayName = nullptr;
    BSTR jid = nullptr; // null when the contact has none
    BSTR email = nullptr;
    BSTR phoneNumber = nullptr;
    BSTR uri = nullptr;
    std::vector<std::pair<BSTR, BSTR>> properties;
};

struct PellumSelectionContextStruct {
    std::vector<std::unique_ptr<PellumContactRecord>> contacts;
    std::shared_ptr<void> data; // the client's own, passed along untouched
};
