/* log4cxx 1.0's build configuration for a 32-bit Windows target built with
 * GCC (MinGW-w64), for the Windows compile check. Debian's (generated, like
 * this one, by log4cxx's build) describes the same library options; its
 * Windows branch is written for Microsoft's compiler only (__pragma around
 * the private members for warning C4251, exported std::shared_ptr
 * instantiations inside log4cxx's namespaces), which GCC rejects. */
#ifndef LOG4CXX_LOG4CXX_H
#define LOG4CXX_LOG4CXX_H

#define LOG4CXX_VERSION_MAJOR 1
#define LOG4CXX_VERSION_MINOR 0
#define LOG4CXX_VERSION_PATCH 0
#define LOG4CXX_VERSION_TWEAK 0
#define LOG4CXX_MAKE_VERSION(major, minor, patch, tweak)                                           \
    (((major) << 24) | ((minor) << 16) | ((patch) << 8) | (tweak))
#define LOG4CXX_VERSION_GET_MAJOR(version) (((version) >> 24) & 0xFF)
#define LOG4CXX_VERSION_GET_MINOR(version) (((version) >> 16) & 0xFF)
#define LOG4CXX_VERSION_GET_PATCH(version) (((version) >> 8) & 0xFF)
#define LOG4CXX_VERSION_GET_TWEAK(version) ((version)&0xFF)
#define LOG4CXX_VERSION                                                                            \
    LOG4CXX_MAKE_VERSION(LOG4CXX_VERSION_MAJOR, LOG4CXX_VERSION_MINOR, LOG4CXX_VERSION_PATCH,      \
                         LOG4CXX_VERSION_TWEAK)

#define LOG4CXX_LOGCHAR_IS_UNICHAR 0
#define LOG4CXX_LOGCHAR_IS_UTF8 1
#define LOG4CXX_LOGCHAR_IS_WCHAR 0
#define LOG4CXX_CHAR_API 1
#define LOG4CXX_WCHAR_T_API 1
#define LOG4CXX_UNICHAR_API 0
#define LOG4CXX_CFSTRING_API 0
#define LOG4CXX_HAS_NETWORKING 1
#define LOG4CXX_HAS_MULTIPROCESS_ROLLING_FILE_APPENDER 0
#define LOG4CXX_USE_GLOBAL_SCOPE_TEMPLATE 0
#define LOG4CXX_LOGSTREAM_ADD_NOP 0

#include <log4cxx/helpers/makeunique.h>
#include <cstdint>

#define LOG4CXX_PTR_DEF(T)                                                                         \
    typedef std::shared_ptr<T> T##Ptr;                                                             \
    typedef std::weak_ptr<T> T##WeakPtr
#define LOG4CXX_UNIQUE_PTR_DEF(T) typedef std::unique_ptr<T> T##UniquePtr;
#define LOG4CXX_LIST_DEF(N, T) typedef std::vector<T> N
#define LOG4CXX_PRIVATE_PTR(T) std::unique_ptr<T>

#define LOG4CXX_DECLARE_PRIVATE_MEMBER_PTR(T, V)                                                   \
    struct T;                                                                                      \
    LOG4CXX_PRIVATE_PTR(T) V;
#define LOG4CXX_DECLARE_PRIVATE_MEMBER(T, V) T V;
#if defined(LOG4CXX_STATIC)
#define LOG4CXX_EXPORT
#elif defined(LOG4CXX)
#define LOG4CXX_EXPORT __declspec(dllexport)
#else
#define LOG4CXX_EXPORT __declspec(dllimport)
#endif
// Microsoft's compiler exports the shared pointers' instantiations; GCC needs
// none (and takes no explicit instantiation inside log4cxx's namespaces).
#define LOG4CXX_INSTANTIATE_EXPORTED_PTR(T)

namespace log4cxx {
typedef int64_t log4cxx_time_t;
typedef int log4cxx_status_t;
LOG4CXX_EXPORT uint32_t libraryVersion();
} // namespace log4cxx

#endif
