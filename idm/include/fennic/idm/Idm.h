// fennic/idm/Idm.h - the identity library's facade and its global set-up.
#ifndef FENNIC_IDM_IDM_H
#define FENNIC_IDM_IDM_H

#include <fennic/idm/CertificateManager.h>
#include <fennic/idm/Enums.h>
#include <fennic/idm/Export.h>
#include <fennic/idm/HttpHelper.h>
#include <fennic/idm/Properties.h>
#include <fennic/idm/TokenManager.h>

#include <string>
#include <vector>

namespace fennic {
namespace idm {

class IdmData;

// The process's one instance: a certificate manager, a token manager, a
// single sign-on helper and a property bag, wired together and owned by the
// instance from the first getInstance() to process exit. The host uses the
// components and never deletes them.
class FENNIC_IDM_API Idm {
public:
    enum Result { SUCCESS = 0, USERNAME_NOT_AVAILABLE = 1 };
    // Every value is supported by this build; any other int may be asked about.
    enum Capabilities : int {
        CERTIFICATE_SINGLE_SIGN_ON = 0,
        TOKEN_SINGLE_SIGN_ON = 1,
        SESSION_COOKIE_NAME = 2,
        CONNECT_TIMEOUT = 3
    };

    // Created by the first call, whichever thread makes it.
    static Idm& getInstance();

    CertificateManager* getCertificateManager();
    TokenManager* getTokenManager();
    HttpHelper* getHttpHelper();
    Properties* getProperties();

    // The user name of the mode's credentials; another mode leaves the text
    // as it was and succeeds.
    Result getUsername(SsoMode::Mode mode, std::string& userName);

    static std::vector<Capabilities> getCapabilities();
    static bool IdmSupportsFeature(Capabilities capability);

private:
    Idm();
    ~Idm();
    Idm(const Idm&) = delete;
    Idm& operator=(const Idm&) = delete;
    static void destroyInstance();
    friend void GlobalCleanup();

    IdmData* data;
};

// libcurl's global state: set up before the library's first HTTP request
// (0, or -1 when libcurl failed) and torn down after its last. Cleanup first
// lets go of every libcurl object the facade holds.
FENNIC_IDM_API int GlobalInit();
FENNIC_IDM_API void GlobalCleanup();

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_IDM_H
