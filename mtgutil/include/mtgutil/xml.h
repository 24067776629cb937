// A light XML scanner: finds elements, attributes and content in raw text
// without building a tree or copying. Results are pointer pairs into the
// caller's text (begin, one past the end); a null end means up to the NUL.
#pragma once

#include <mtgutil/export.h>

// The result tells whether a name was found, and the fuzz driver checks nameBegin and nameEnd only
// when it is nonzero.
MTGUTIL_API int at_xml_name(const char* begin, const char* end, const char** nameBegin,
                            const char** nameEnd);
// Same contract on wide text.
MTGUTIL_API int at_xml_name(const wchar_t* begin, const wchar_t* end, const wchar_t** nameBegin,
                            const wchar_t** nameEnd);

// A cursor over attributes: the first call passes a null position, each later call passes the
// value the previous one returned, and a null return ends the walk; each step gives the
// attribute's name and value as two pointer pairs.
MTGUTIL_API void* at_xml_property(const char* begin, const char* end, void* position,
                                  const char** nameBegin, const char** nameEnd,
                                  const char** valueBegin, const char** valueEnd);
MTGUTIL_API void* at_xml_property(const wchar_t* begin, const wchar_t* end, void* position,
                                  const wchar_t** nameBegin, const wchar_t** nameEnd,
                                  const wchar_t** valueBegin, const wchar_t** valueEnd);

// Gives the element's content as a pointer pair into the caller's text.
MTGUTIL_API void at_xml_value(const char* begin, const char* end, const char** valueBegin,
                              const char** valueEnd);
MTGUTIL_API void at_xml_value(const wchar_t* begin, const wchar_t* end, const wchar_t** valueBegin,
                              const wchar_t** valueEnd);

// Looks for an element with the given NUL-terminated name; at_xml_child below does the same among
// child elements, and its int overload picks a child by index instead.
MTGUTIL_API void at_xml_node(const char* begin, const char* end, const char* name,
                             const char** outBegin, const char** outEnd);
MTGUTIL_API void at_xml_node(const wchar_t* begin, const wchar_t* end, const wchar_t* name,
                             const wchar_t** outBegin, const wchar_t** outEnd);

MTGUTIL_API void at_xml_child(const char* begin, const char* end, const char* name,
                              const char** outBegin, const char** outEnd);
MTGUTIL_API void at_xml_child(const wchar_t* begin, const wchar_t* end, const wchar_t* name,
                              const wchar_t** outBegin, const wchar_t** outEnd);
MTGUTIL_API void at_xml_child(const char* begin, const char* end, int index, const char** outBegin,
                              const char** outEnd);
MTGUTIL_API void at_xml_child(const wchar_t* begin, const wchar_t* end, int index,
                              const wchar_t** outBegin, const wchar_t** outEnd);

// The same cursor protocol as at_xml_property, over child elements: null to start, the returned
// position next, and null at the end.
MTGUTIL_API void* at_xml_child_bytoken(const char* begin, const char* end, void* position,
                                       const char** outBegin, const char** outEnd);
MTGUTIL_API void* at_xml_child_bytoken(const wchar_t* begin, const wchar_t* end, void* position,
                                       const wchar_t** outBegin, const wchar_t** outEnd);
