// PeopleHub: hands the injected record sources to the framework's contact service.
#include <FennicUnified/PeopleHub.h>
#include <FennicUnified/ServiceFactory.h>

void InjectRecordSources(FennicUnified::RecordSources sources) {
    auto contacts = FennicUnified::ServiceFactory::getInstance()
                        ->getServiceByType<FennicUnified::ContactService>();
    if (contacts)
        contacts->injectRecordSources(std::move(sources));
}
