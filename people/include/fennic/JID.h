// fennic::JID: an instant-messaging address node@domain/resource, and the
// unescaping of JID escapes (also used for SIP addresses).
#pragma once

#include <memory>
#include <string>

namespace fennic {

class JID {
public:
    JID(const std::string& text, const std::string& type);

    const std::string& getText() const { return text_; }
    // The text with escapes resolved, or empty when it holds none.
    const std::string& getUnescaped() const { return unescaped_; }
    const std::string& getType() const { return type_; }
    const std::string& getNode() const { return node_; }
    const std::string& getDomain() const { return domain_; }
    const std::string& getResource() const { return resource_; }

    // node@domain, or the domain alone without a node.
    std::string getBareJid() const;

    // Equal nodes (case matters) and domains equal ignoring ASCII case.
    bool isEquivalentTo(const std::shared_ptr<JID>& other) const;

    static const std::shared_ptr<JID> Empty;

private:
    std::string text_, unescaped_, type_, node_, domain_, resource_;
};

// Resolves the ten JID escapes (\20 \22 \26 \27 \2f \3a \3c \3e \40 \5c, lower
// case hex only). Answers the empty text when nothing was replaced.
std::string unescapeJidNode(const std::string& text);

} // namespace fennic
