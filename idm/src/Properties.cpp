// The typed property bag.
#include <fennic/idm/Properties.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace fennic {
namespace idm {

namespace {

template <typename Number> Number readNumber(const std::string& text, Number defaultValue) {
    std::istringstream stream(text);
    Number number;
    if (!(stream >> number))
        return defaultValue;
    return number;
}

} // namespace

Properties::Properties() = default;
Properties::~Properties() = default;

void Properties::setValue(Property key, const std::string& value) {
    values.erase(key);
    values.emplace(key, value);
}

void Properties::clear() {
    values.clear();
}

std::string Properties::getValue(Property key, const std::string& defaultValue) const {
    auto found = values.find(key);
    return found == values.end() ? defaultValue : found->second;
}

bool Properties::getBoolValue(Property key, bool defaultValue) const {
    std::string text = getValue(key, "");
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (text == "TRUE" || text == "1")
        return true;
    if (text == "FALSE" || text == "0")
        return false;
    return defaultValue;
}

int Properties::getIntValue(Property key, int defaultValue) const {
    return readNumber(getValue(key, ""), defaultValue);
}

long Properties::getLongValue(Property key, long defaultValue) const {
    return readNumber(getValue(key, ""), defaultValue);
}

std::string Properties::getValue(const Properties* properties, Property key,
                                 const std::string& defaultValue) {
    return properties ? properties->getValue(key, defaultValue) : defaultValue;
}

bool Properties::getBoolValue(const Properties* properties, Property key, bool defaultValue) {
    return properties ? properties->getBoolValue(key, defaultValue) : defaultValue;
}

int Properties::getIntValue(const Properties* properties, Property key, int defaultValue) {
    return properties ? properties->getIntValue(key, defaultValue) : defaultValue;
}

long Properties::getLongValue(const Properties* properties, Property key, long defaultValue) {
    return properties ? properties->getLongValue(key, defaultValue) : defaultValue;
}

} // namespace idm
} // namespace fennic
