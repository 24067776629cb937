// The registry configuration store: a depth-first walk of the AdminData tree
// into one flat, case-insensitive table whose first value of a name wins.
#include "RegistryConfigStore.h"

#include "Logging.h"

#include <FennicUnified/UnifiedFactory.h>
#include <torvicoreutils/FileUtils.h>
#include <torvicoreutils/StringUtils.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace FennicUnified {

namespace {

FennicLogger* logger() {
    static FennicLogger* l = FennicLogger_getLogger("RegistryConfigStore");
    return l;
}

// A line of the store's `member`.
#define STORE_LOG(level, member, expr)                                                             \
    IMP_LOG(logger(), level, "src\\RegistryConfigStore",                                           \
            "FennicUnified::RegistryConfigStore::" member, expr)
#define STORE_DEBUG(member, expr) STORE_LOG(FennicLogLevel_Debug, member, expr)

const std::wstring kRootPrefix = L"Software\\";
const std::wstring kMask = L"VALUE_HIDDEN";
// Any value whose name holds "password", in any case, is a secret.
const std::string kPasswordMarker = "password";
const std::wstring kWithheld = L"CertificateValidationEnabled";

constexpr DWORD kSubKeyNameChars = 255;
constexpr std::size_t kChildPathChars = 1024;
constexpr DWORD kValueNameChars = 260;
constexpr DWORD kValueDataBytes = 4096;

std::string narrow(const std::wstring& text) {
    return TorviCoreUtils::toString(text);
}

// The text of a value of a type the store keeps; false for other types.
bool textOf(DWORD type, const std::vector<BYTE>& data, DWORD size, std::wstring& text) {
    size = std::min<DWORD>(size, DWORD(data.size()));
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ: {
        std::size_t units = size / sizeof(WCHAR);
        const WCHAR* chars = reinterpret_cast<const WCHAR*>(data.data());
        // Up to the first terminator: a multi-string's first string.
        std::size_t length = 0;
        while (length < units && chars[length] != 0)
            ++length;
        text.assign(chars, chars + length);
        return true;
    }
    case REG_DWORD: {
        if (size < sizeof(DWORD))
            return false;
        DWORD number;
        std::copy_n(data.data(), sizeof(DWORD), reinterpret_cast<BYTE*>(&number));
        text = TorviCoreUtils::toWideString(std::to_string(number));
        return true;
    }
    default:
        return false;
    }
}

struct KeyCloser {
    HKEY key;
    ~KeyCloser() { RegCloseKey(key); }
};

} // namespace

bool RegistryConfigStore::NameLess::operator()(const std::wstring& a, const std::wstring& b) const {
    return TorviCoreUtils::caseInsensitiveStringCompare(narrow(a), narrow(b)) < 0;
}

bool RegistryConfigStore::isPasswordName(const std::wstring& name) {
    return TorviCoreUtils::toLowercase(narrow(name)).find(kPasswordMarker) != std::string::npos;
}

std::string RegistryConfigStore::dumpFilePath() {
    return TorviCoreUtils::getConfigDirectory() + TorviCoreUtils::FileSeparator() +
           "RegistryConfigStore" + ".txt";
}

RegistryConfigStore::RegistryConfigStore(std::shared_ptr<UnifiedFactory> factory, std::string name,
                                         int priority, const std::string& keyPath)
    : RegistryConfigStore(std::move(factory), std::move(name), priority,
                          std::vector<std::string>{keyPath}) {}

RegistryConfigStore::RegistryConfigStore(std::shared_ptr<UnifiedFactory> factory, std::string name,
                                         int priority, const std::vector<std::string>& keyPaths)
    : priority_(priority), name_(std::move(name)), factory_(std::move(factory)) {
    load(keyPaths);
}

RegistryConfigStore::~RegistryConfigStore() = default;

void RegistryConfigStore::load(const std::vector<std::string>& keyPaths) {
    for (const std::string& keyPath : keyPaths)
        if (!keyPath.empty())
            readRegistryTree(kRootPrefix, keyPath);
    registerPasswordKeys();
    logConfigMap();
    dumpConfigMap();
}

bool RegistryConfigStore::readRegistryTree(const std::wstring& root, const std::string& keyPath) {
    std::wstring path = root + TorviCoreUtils::toWideString(keyPath);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS || !key)
        return false;
    KeyCloser closer{key};
    readKey(key, path);
    return true;
}

void RegistryConfigStore::readKey(void* handle, const std::wstring& path) {
    HKEY key = static_cast<HKEY>(handle);
    DWORD subKeys = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        subKeys = 0;
    enumerateKeyValues(key);
    if (subKeys != 0)
        readSubKeys(key, path, subKeys);
}

void RegistryConfigStore::readSubKeys(void* handle, const std::wstring& path, unsigned long count) {
    HKEY key = static_cast<HKEY>(handle);
    for (DWORD index = 0; index < count; ++index) {
        WCHAR name[kSubKeyNameChars];
        DWORD nameLength = kSubKeyNameChars;
        if (RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            continue;
        std::wstring child = path + L"\\" + std::wstring(name, nameLength);
        if (child.size() + 1 > kChildPathChars)
            continue;
        HKEY childKey = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, child.c_str(), 0, KEY_READ, &childKey) !=
                ERROR_SUCCESS ||
            !childKey)
            continue;
        KeyCloser closer{childKey};
        readKey(childKey, child);
    }
}

void RegistryConfigStore::enumerateKeyValues(void* handle) {
    HKEY key = static_cast<HKEY>(handle);
    DWORD valueCount = 0, maxNameChars = 0, maxDataBytes = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount,
                         &maxNameChars, &maxDataBytes, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    std::vector<WCHAR> name(std::max<DWORD>(kValueNameChars, maxNameChars + 1));
    std::vector<BYTE> data(std::max<DWORD>(kValueDataBytes, maxDataBytes));
    // A value too long for the buffers is retried once with room for it; one
    // that still does not fit is skipped and the later values are read.
    for (DWORD index = 0; index < valueCount; ++index) {
        DWORD nameChars = 0, type = 0, dataBytes = 0;
        LSTATUS status = ERROR_MORE_DATA;
        for (int attempt = 0; attempt < 2 && status == ERROR_MORE_DATA; ++attempt) {
            nameChars = DWORD(name.size());
            dataBytes = DWORD(data.size());
            status = RegEnumValueW(key, index, name.data(), &nameChars, nullptr, &type, data.data(),
                                   &dataBytes);
            if (status == ERROR_MORE_DATA) {
                DWORD nowNameChars = 0, nowDataBytes = 0;
                RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 &nowNameChars, &nowDataBytes, nullptr, nullptr);
                name.resize(std::max<std::size_t>(name.size(), nowNameChars + 1));
                data.resize(std::max<std::size_t>({data.size(), nowDataBytes, dataBytes}));
            }
        }
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            continue;
        std::wstring text;
        if (!textOf(type, data, dataBytes, text))
            continue;
        std::wstring valueName(name.data(), std::min<std::size_t>(nameChars, name.size()));
        if (values_.count(valueName)) {
            STORE_DEBUG("enumerateKeyValues",
                        "Duplicate value ignoring "
                            << narrow(valueName) << ": "
                            << narrow(isPasswordName(valueName) ? kMask : text));
            continue;
        }
        values_.emplace(std::move(valueName), std::move(text));
    }
}

void RegistryConfigStore::registerPasswordKeys() {
    if (!factory_)
        return;
    auto config = factory_->getFeatureSetByType<ConfigFeatureSet>();
    if (!config)
        return;
    for (const auto& [name, value] : values_)
        if (isPasswordName(name))
            config->addPasswordKey(name);
}

void RegistryConfigStore::logConfigMap() {
    std::wstring text;
    for (const auto& [name, value] : values_)
        text += L"\n" + name + L": " + (isPasswordName(name) ? kMask : value);
    STORE_LOG(FennicLogLevel_Info, "logConfigMap", narrow(text));
}

void RegistryConfigStore::dumpConfigMap() {
    std::string file = dumpFilePath();
    if (TorviCoreUtils::fileExists(file))
        TorviCoreUtils::removeFile(file);
    if (values_.empty())
        return;
    std::wstring text;
    for (const auto& [name, value] : values_)
        text += name + L": " + (isPasswordName(name) ? kMask : value) + L"\n";
    std::ofstream out;
    TorviCoreUtils::FstreamUtils::open(out, file, std::ios::out | std::ios::trunc);
    out << narrow(text);
    out.flush();
    out.close();
}

bool RegistryConfigStore::retrieveValue(const std::wstring& name, std::wstring& value) const {
    value.clear();
    if (TorviCoreUtils::caseInsensitiveStringEquals(narrow(name), narrow(kWithheld)))
        return false;
    auto found = values_.find(name);
    if (found == values_.end())
        return false;
    value = found->second;
    return true;
}

bool RegistryConfigStore::storeValue(const std::wstring&, const std::wstring&) {
    STORE_LOG(FennicLogLevel_Warning, "storeValue",
              "RegistryConfigStore::storeValue() should not be called on read only store");
    return false;
}

std::vector<std::wstring> RegistryConfigStore::retrieveKeys() const {
    std::vector<std::wstring> keys;
    for (const auto& [name, value] : values_)
        keys.push_back(name);
    return keys;
}

bool RegistryConfigStore::removeValue(const std::wstring&) {
    STORE_LOG(FennicLogLevel_Warning, "removeValue",
              "RegistryConfigStore::removeValue() should not be called on read only store");
    return false;
}

void RegistryConfigStore::removeAllValues() {
    STORE_LOG(FennicLogLevel_Warning, "removeAllValues",
              "RegistryConfigStore::removeAllValues() should not be called on read only store");
}

std::string RegistryConfigStore::getName() const {
    return name_;
}

int RegistryConfigStore::getPriority() const {
    return priority_;
}

void RegistryConfigStore::persistValues() {
    STORE_LOG(FennicLogLevel_Warning, "persistValues",
              "RegistryConfigStore::persistValues() should not be called on read only store");
}

OstwickRegistryConfigStore::OstwickRegistryConfigStore(std::shared_ptr<UnifiedFactory> factory,
                                                       std::string name, int priority,
                                                       const std::string& keyPath,
                                                       const std::string& fallbackKeyPath)
    : RegistryConfigStore(std::move(factory), std::move(name), priority,
                          std::vector<std::string>{fallbackKeyPath, keyPath}) {}

CurrentRegistryConfigStore::CurrentRegistryConfigStore(std::shared_ptr<RegistryConfigStore> store)
    : store_(std::move(store)) {}

void CurrentRegistryConfigStore::replace(std::shared_ptr<RegistryConfigStore> store) {
    std::shared_ptr<RegistryConfigStore> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(store_, std::move(store));
}

std::shared_ptr<RegistryConfigStore> CurrentRegistryConfigStore::current() const {
    std::lock_guard lock(mutex_);
    return store_;
}

std::string CurrentRegistryConfigStore::getName() const {
    return current()->getName();
}

int CurrentRegistryConfigStore::getPriority() const {
    return current()->getPriority();
}

bool CurrentRegistryConfigStore::retrieveValue(const std::wstring& name,
                                               std::wstring& value) const {
    return current()->retrieveValue(name, value);
}

} // namespace FennicUnified
