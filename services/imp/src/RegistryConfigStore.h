// A read-only configuration store filled once from a registry tree under
// HKEY_CURRENT_USER\Software, with password values masked in its log line
// and its dump file.
#pragma once

#include <FennicUnified/Services.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace FennicUnified {

class UnifiedFactory;

class RegistryConfigStore : public ConfigStore {
public:
    // Orders names without regard to case.
    struct NameLess {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };
    using Table = std::map<std::wstring, std::wstring, NameLess>;

    RegistryConfigStore(std::shared_ptr<UnifiedFactory> factory, std::string name, int priority,
                        const std::string& keyPath);
    ~RegistryConfigStore() override;

    bool retrieveValue(const std::wstring& name, std::wstring& value) const override;
    virtual bool storeValue(const std::wstring& name, const std::wstring& value);
    virtual std::vector<std::wstring> retrieveKeys() const;
    virtual bool removeValue(const std::wstring& name);
    virtual void removeAllValues();
    virtual bool isReadOnly() const { return true; }
    std::string getName() const override;
    int getPriority() const override;
    virtual void persistValues();
    virtual void reload() {}
    virtual bool isAdministrative() const { return false; }
    virtual bool isAvailable() const { return true; }
    virtual bool isEncrypted() const { return false; }
    virtual int getEffectivePriority() const { return getPriority() + 200; }
    virtual void refresh() {}

    static bool isPasswordName(const std::wstring& name);
    static std::string dumpFilePath();

protected:
    // Reads the trees in the order given (the first value of a name wins),
    // then registers the password names, logs and dumps the table.
    RegistryConfigStore(std::shared_ptr<UnifiedFactory> factory, std::string name, int priority,
                        const std::vector<std::string>& keyPaths);

    // True when the key could be opened.
    bool readRegistryTree(const std::wstring& root, const std::string& keyPath);

private:
    void load(const std::vector<std::string>& keyPaths);
    void readKey(void* key, const std::wstring& path);
    void readSubKeys(void* key, const std::wstring& path, unsigned long count);
    void enumerateKeyValues(void* key);
    void registerPasswordKeys();
    void logConfigMap();
    void dumpConfigMap();

    Table values_;
    int priority_;
    std::string name_;
    std::shared_ptr<UnifiedFactory> factory_;
};

// The store of the adapter's AdminData keys. Administrator policy under the
// fallback key is always read and wins over the user's own key.
class OstwickRegistryConfigStore : public RegistryConfigStore {
public:
    OstwickRegistryConfigStore(std::shared_ptr<UnifiedFactory> factory, std::string name,
                               int priority, const std::string& keyPath,
                               const std::string& fallbackKeyPath);
    bool isAdministrative() const override { return true; }
};

// The one store the adapter hands to the configuration: each start of the
// feature set reads the registry into a new store and puts it here, so the
// configuration never holds more than one registry store.
class CurrentRegistryConfigStore : public ConfigStore {
public:
    explicit CurrentRegistryConfigStore(std::shared_ptr<RegistryConfigStore> store);
    void replace(std::shared_ptr<RegistryConfigStore> store);
    std::shared_ptr<RegistryConfigStore> current() const;

    std::string getName() const override;
    int getPriority() const override;
    bool retrieveValue(const std::wstring& name, std::wstring& value) const override;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<RegistryConfigStore> store_;
};

} // namespace FennicUnified
