// The person library's error domain, its error values and the "no error"
// pointer. Listeners receive these very objects: compare pointers to tell them
// apart.
#pragma once

#include <fennic/Error.h>

#include <memory>
#include <string>

namespace fennic::person {

class PersonError : public Error {
public:
    using Error::Error;

    static const std::string Domain; // "fennic.person"

    static const std::shared_ptr<PersonError> MaximumSearchMatchExceeded; // 0
    static const std::shared_ptr<PersonError> SourceNotAvailable;         // 1
    static const std::shared_ptr<PersonError> OperationCancelled;         // 2
    static const std::shared_ptr<PersonError> PhotoDownloadFailed;        // 4
    static const std::shared_ptr<PersonError> PhotoCacheCorrupted;        // 5
    static const std::shared_ptr<PersonError> NoPhotoTransformation;      // 6
    static const std::shared_ptr<PersonError> ServerTooBusy;              // 7
};

// Success: the empty error pointer.
extern const std::shared_ptr<Error> NoError;

} // namespace fennic::person
