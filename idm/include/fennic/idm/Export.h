// fennic/idm/Export.h - marks the identity library's public classes and functions.
#ifndef FENNIC_IDM_EXPORT_H
#define FENNIC_IDM_EXPORT_H

// The library is built with hidden visibility; only what carries this mark is
// reachable from the host.
#define FENNIC_IDM_API __attribute__((visibility("default")))

#endif // FENNIC_IDM_EXPORT_H
