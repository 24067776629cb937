// The peer-to-peer chat subset of feature set 1200: Lync owns chat, so only
// desktop-share and meeting invitations act, as Lync conversations and
// plain-text invitations.
#pragma once

#include <FennicUnified/IMPresenceFeatureSet.h>

#include <memory>
#include <string>

namespace FennicUnified {

class ConfigService;

class P2PChatFeatureSubsetOstwick : public P2PChatFeatureSubset {
public:
    explicit P2PChatFeatureSubsetOstwick(std::shared_ptr<ConfigService> config);
    ~P2PChatFeatureSubsetOstwick() override;

    void SendInstantMessage(const std::string& jid, const std::string& message,
                            const std::string& threadId,
                            std::shared_ptr<UnifiedCallback> callback) override;
    void SetKnownInstantMessageCommandCodes(std::shared_ptr<std::vector<int>> codes) override;
    void SetIMCommandCodesToHandleAsMessage(std::shared_ptr<std::vector<int>> codes) override;
    void SendInstantMessageCommand(const std::string& jid, int code, const std::string& content,
                                   const std::string& threadId, bool isP2P,
                                   std::shared_ptr<UnifiedCallback> callback) override;
    void SendChatState(const std::string& jid, int chatState, bool isP2P) override;
    std::string GenerateXMPPId() override;

private:
    bool inviteUsingLyncIM() const;

    std::shared_ptr<ConfigService> config_;
};

namespace ChatText {

// The name of an IM command code; empty for a code without one.
const char* commandName(int code);
// The name of a chat state 0..4; empty otherwise.
const char* chatStateName(int state);

// The invitation texts built from a command's content; each answers false
// when the content cannot be read, leaving `text` empty.
bool linkInvitation(const std::string& content, std::wstring& text);
bool taggedInvitation(const std::string& content, std::wstring& text);
bool parameterInvitation(const std::string& content, std::wstring& text);

// XML's five entities decoded in one left-to-right pass.
std::wstring decodeEntities(const std::wstring& text);

} // namespace ChatText

} // namespace FennicUnified
