// fennic::ContactName, fennic::EmailAddress and fennic::JID, the contact value
// types that person records hand out.
#include <fennic/ContactName.h>
#include <fennic/EmailAddress.h>
#include <fennic/JID.h>
#include <fennic/StringUtils.h>

namespace fennic {

const std::shared_ptr<ContactName> ContactName::Empty;
const std::shared_ptr<EmailAddress> EmailAddress::Empty;
const std::shared_ptr<JID> JID::Empty;

ContactName::ContactName(const std::string& fullName, const std::string& firstName,
                         const std::string& lastName, const std::string& middleName,
                         const std::string& nickname, const std::string& prefix,
                         const std::string& suffix, bool lastNameFirst,
                         const std::string& separator)
    : fullName_(fullName), firstName_(firstName), lastName_(lastName), middleName_(middleName),
      nickname_(nickname), prefix_(prefix), suffix_(suffix), lastNameFirst_(lastNameFirst ? 1 : 0),
      separator_(separator) {
    if (!fullName_.empty())
        return;
    if (firstName_.empty())
        fullName_ = lastName_;
    else if (lastName_.empty())
        fullName_ = firstName_;
    else if (lastNameFirst_)
        fullName_ = lastName_ + separator_ + firstName_;
    else
        fullName_ = firstName_ + separator_ + lastName_;
}

std::string ContactName::getDisplayName() const {
    return nickname_.empty() ? fullName_ : nickname_;
}

EmailAddress::EmailAddress(const std::string& address, const std::string& type)
    : address_(address), type_(type) {
    const size_t at = address_.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address_.size())
        return;
    user_ = address_.substr(0, at);
    domain_ = address_.substr(at + 1);
}

bool EmailAddress::isEquivalentTo(const std::shared_ptr<EmailAddress>& other) const {
    if (!other || address_.empty())
        return false;
    return address_ == other->address_;
}

JID::JID(const std::string& text, const std::string& type)
    : text_(text), unescaped_(unescapeJidNode(text)), type_(type) {
    const size_t at = text_.rfind('@');
    const size_t slash = text_.find('/', at == std::string::npos ? 0 : at);
    if (at == std::string::npos) {
        domain_ = text_.substr(0, slash);
    } else {
        node_ = text_.substr(0, at);
        domain_ =
            text_.substr(at + 1, slash == std::string::npos ? std::string::npos : slash - at - 1);
    }
    if (slash != std::string::npos)
        resource_ = text_.substr(slash + 1);
}

std::string JID::getBareJid() const {
    return node_.empty() ? domain_ : node_ + "@" + domain_;
}

bool JID::isEquivalentTo(const std::shared_ptr<JID>& other) const {
    if (!other)
        return false;
    return node_ == other->node_ &&
           StringUtils::toLower(domain_) == StringUtils::toLower(other->domain_);
}

namespace {

// The character an escape's two hex digits stand for, or 0 when unknown.
char jidEscape(char high, char low) {
    static constexpr struct {
        char high, low, character;
    } escapes[] = {{'2', '0', ' '}, {'2', '2', '"'}, {'2', '6', '&'}, {'2', '7', '\''},
                   {'2', 'f', '/'}, {'3', 'a', ':'}, {'3', 'c', '<'}, {'3', 'e', '>'},
                   {'4', '0', '@'}, {'5', 'c', '\\'}};
    for (const auto& escape : escapes)
        if (escape.high == high && escape.low == low)
            return escape.character;
    return 0;
}

} // namespace

std::string unescapeJidNode(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    bool replaced = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 2 < text.size()) {
            if (char c = jidEscape(text[i + 1], text[i + 2])) {
                result += c;
                i += 2;
                replaced = true;
                continue;
            }
        }
        result += text[i];
    }
    return replaced ? result : std::string();
}

} // namespace fennic
