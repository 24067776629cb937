// fennic/idm/Properties.h - the typed property bag the host hands to the library.
#ifndef FENNIC_IDM_PROPERTIES_H
#define FENNIC_IDM_PROPERTIES_H

#include <fennic/idm/Export.h>

#include <map>
#include <string>

namespace fennic {
namespace idm {

// One text value per key. The host writes the values; the library only reads
// them, always through the static readers, so a component that was never
// given a bag behaves as if every key were absent. No lock: the host sets
// values before it starts the operations that read them.
class FENNIC_IDM_API Properties {
public:
    enum Property {
        REVOCATION_INFO_REQUIRED = 0, // bool, default true
        CONNECT_TIMEOUT_MS = 1,       // long, default 20000
        SESSION_COOKIE_NAME = 2       // text, default "iPlanetDirectoryPro"
    };

    Properties();
    ~Properties();

    // Replaces any value held for the key.
    void setValue(Property key, const std::string& value);
    void clear();

    // The stored text, or the default when the key is absent.
    std::string getValue(Property key, const std::string& defaultValue) const;
    // "TRUE" or "1" (any letter case) is true, "FALSE" or "0" false; anything
    // else, an absent key included, gives the default.
    bool getBoolValue(Property key, bool defaultValue) const;
    // The number that leads the text (anything after it is ignored); the
    // default when the text holds no leading number.
    int getIntValue(Property key, int defaultValue) const;
    long getLongValue(Property key, long defaultValue) const;

    // The same readers over a bag that may be null (null gives the default).
    static std::string getValue(const Properties* properties, Property key,
                                const std::string& defaultValue);
    static bool getBoolValue(const Properties* properties, Property key, bool defaultValue);
    static int getIntValue(const Properties* properties, Property key, int defaultValue);
    static long getLongValue(const Properties* properties, Property key, long defaultValue);

private:
    std::map<Property, std::string> values;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_PROPERTIES_H
