// fennic/idm/CertificateEventListener.h - told when a user certificate was selected.
#ifndef FENNIC_IDM_CERTIFICATEEVENTLISTENER_H
#define FENNIC_IDM_CERTIFICATEEVENTLISTENER_H

#include <fennic/idm/Export.h>

namespace fennic {
namespace idm {

class FENNIC_IDM_API CertificateEventListener {
public:
    virtual ~CertificateEventListener();
    virtual void certificateSelected(bool newCertificate) = 0;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_CERTIFICATEEVENTLISTENER_H
