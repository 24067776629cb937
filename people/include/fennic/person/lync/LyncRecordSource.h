// The Lync record source's entry point: a new source named "Lync" whose
// records are the user's Lync contacts, loaded at the first Lync sign-in.
// The caller owns it; call start() to register with the Lync bridge.
#pragma once

#include <fennic/person/PersonRecordSource.h>

#include <memory>

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default")))
std::shared_ptr<fennic::person::PersonRecordSource>
GetLyncRecordSource();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
