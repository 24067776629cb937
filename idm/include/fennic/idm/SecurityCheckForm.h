// fennic/idm/SecurityCheckForm.h - the web container's login form ("j_security_check"): found
// in a page, parsed and posted.
#ifndef FENNIC_IDM_SECURITYCHECKFORM_H
#define FENNIC_IDM_SECURITYCHECKFORM_H

#include <fennic/idm/Export.h>
#include <fennic/idm/HttpUtils.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace fennic {
namespace idm {

class FENNIC_IDM_API SecurityCheckForm {
public:
    enum Result {
        SUCCESS = 0,
        FAILED_TO_PARSE_SECURITY_FORM = 1,
        NOT_SECURITY_CHECK_FORM = 2,
        FORM_MISSING_VALUES = 3,
        FAILED_TO_RESOLVED_HOST = 4,
        FAILED_TO_CONNECT = 5,
        FAILED_TO_VALIDATE_SERVER_CERT = 6,
        INTERNAL_ERROR = 7,
        UNKNOWN_ERROR = 8
    };
    typedef std::pair<std::string, std::string> Field;

    // On success `form` is a new form for the page's first form, to be posted
    // beside `url` (its query removed); the caller deletes it. On failure
    // `form` is left as it was.
    static Result parse(SecurityCheckForm*& form, const HttpUtils::Response& page,
                        const std::string& url);
    // Whether the body's first form posts to "j_security_check".
    static bool isSecurityCheckForm(const std::string& body);

    // The fields as an application/x-www-form-urlencoded body: each name and
    // value as the page's text means it (character references decoded),
    // then encoded. A field without a value fails with FORM_MISSING_VALUES.
    Result getPostFields(std::string& out) const;
    // Posts the fields to the post URL on the transport (its cookies go
    // along); SUCCESS whatever the HTTP status.
    Result post(HttpUtils& transport, HttpUtils::Response& out) const;

    const std::string& getPostUrl() const { return postUrl; }
    const std::vector<Field>& getFields() const { return fields; }

private:
    SecurityCheckForm(const std::string& url, const std::vector<Field>& fields);

    std::string postUrl;
    std::vector<Field> fields; // in page order
};

FENNIC_IDM_API std::ostream& operator<<(std::ostream& out, SecurityCheckForm::Result value);

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_SECURITYCHECKFORM_H
