/* GLib's configuration header for a 32-bit Windows target (i686, MinGW-w64),
 * for the Windows compile check: the GLib headers come from Debian, whose
 * glibconfig.h describes 64-bit Linux (64-bit long, gint64 as long,
 * G_GINT64_CONSTANT with L). The values are those of a 32-bit Windows build
 * of the same GLib version; 64-bit printf formats use "ll", which GLib's format
 * attributes (gnu_printf) check. */

#ifndef __GLIBCONFIG_H__
#define __GLIBCONFIG_H__

#include <glib/gmacros.h>

#include <limits.h>
#include <float.h>

/* Wraps the declarations in extern "C" when the header is compiled as C++, so GLib's C types and
   functions keep C linkage. */
G_BEGIN_DECLS

#define G_MINFLOAT FLT_MIN
#define G_MAXFLOAT FLT_MAX
#define G_MINDOUBLE DBL_MIN
#define G_MAXDOUBLE DBL_MAX
#define G_MINSHORT SHRT_MIN
#define G_MAXSHORT SHRT_MAX
#define G_MAXUSHORT USHRT_MAX
#define G_MININT INT_MIN
#define G_MAXINT INT_MAX
#define G_MAXUINT UINT_MAX
#define G_MINLONG LONG_MIN
#define G_MAXLONG LONG_MAX
#define G_MAXULONG ULONG_MAX

typedef signed char gint8;
typedef unsigned char guint8;

typedef signed short gint16;
typedef unsigned short guint16;

#define G_GINT16_MODIFIER "h"
#define G_GINT16_FORMAT "hi"
#define G_GUINT16_FORMAT "hu"

/* On i686 Windows int is 32 bits, so gint32 is int and its printf formats need no length modifier. */
typedef signed int gint32;
typedef unsigned int guint32;

#define G_GINT32_MODIFIER ""
#define G_GINT32_FORMAT "i"
#define G_GUINT32_FORMAT "u"

#define G_HAVE_GINT64 1

/* Windows keeps long at 32 bits on this target (GLIB_SIZEOF_LONG is 4), so the 64-bit types must
   be long long. */
typedef signed long long gint64;
typedef unsigned long long guint64;

/* Pastes the suffix onto the literal: G_GINT64_CONSTANT(5) becomes (G_GNUC_EXTENSION(5LL)); the
   extension marker keeps pedantic builds from warning about long long. */
#define G_GINT64_CONSTANT(val) (G_GNUC_EXTENSION(val##LL))
#define G_GUINT64_CONSTANT(val) (G_GNUC_EXTENSION(val##ULL))

#define G_GINT64_MODIFIER "ll"
#define G_GINT64_FORMAT "lli"
#define G_GUINT64_FORMAT "llu"

/* Pointer, long, size_t and ssize_t are all 4 bytes on this target. */
#define GLIB_SIZEOF_VOID_P 4
#define GLIB_SIZEOF_LONG 4
#define GLIB_SIZEOF_SIZE_T 4
#define GLIB_SIZEOF_SSIZE_T 4

/* gsize and gssize follow the 32-bit size_t, so G_MAXSIZE is G_MAXUINT and their formats need no
   modifier. */
typedef signed int gssize;
typedef unsigned int gsize;
#define G_GSIZE_MODIFIER ""
#define G_GSSIZE_MODIFIER ""
#define G_GSIZE_FORMAT "u"
#define G_GSSIZE_FORMAT "i"

#define G_MAXSIZE G_MAXUINT
#define G_MINSSIZE G_MININT
#define G_MAXSSIZE G_MAXINT

/* goffset stays 64-bit while sizes are 32-bit, so file offsets beyond 4 GiB remain expressible. */
typedef gint64 goffset;
#define G_MINOFFSET G_MININT64
#define G_MAXOFFSET G_MAXINT64

#define G_GOFFSET_MODIFIER G_GINT64_MODIFIER
#define G_GOFFSET_FORMAT G_GINT64_FORMAT
#define G_GOFFSET_CONSTANT(val) G_GINT64_CONSTANT(val)

#define G_POLLFD_FORMAT "%#x"

/* The casts are between 4-byte pointers and 4-byte ints, so no bits are lost in either direction. */
#define GPOINTER_TO_INT(p) ((gint)(gint)(p))
#define GPOINTER_TO_UINT(p) ((guint)(guint)(p))

#define GINT_TO_POINTER(i) ((gpointer)(gint)(i))
#define GUINT_TO_POINTER(u) ((gpointer)(guint)(u))

typedef signed int gintptr;
typedef unsigned int guintptr;

#define G_GINTPTR_MODIFIER ""
#define G_GINTPTR_FORMAT "i"
#define G_GUINTPTR_FORMAT "u"

#define GLIB_MAJOR_VERSION 2
#define GLIB_MINOR_VERSION 74
#define GLIB_MICRO_VERSION 6

#define G_OS_WIN32
#define G_PLATFORM_WIN32

#ifndef _MSC_VER
#define G_VA_COPY va_copy
#endif

#define G_HAVE_ISO_VARARGS 1

#define G_HAVE_GROWING_STACK 0

#ifndef _MSC_VER
#define G_HAVE_GNUC_VARARGS 1
#endif

#define G_GNUC_INTERNAL

#define G_THREADS_ENABLED
#define G_THREADS_IMPL_WIN32

#define G_ATOMIC_LOCK_FREE

/* The target is little-endian, so each _TO_LE conversion is a plain cast and each _TO_BE
   conversion goes through GLib's byte-swap macros. */
#define GINT16_TO_LE(val) ((gint16)(val))
#define GUINT16_TO_LE(val) ((guint16)(val))
#define GINT16_TO_BE(val) ((gint16)GUINT16_SWAP_LE_BE(val))
#define GUINT16_TO_BE(val) (GUINT16_SWAP_LE_BE(val))

#define GINT32_TO_LE(val) ((gint32)(val))
#define GUINT32_TO_LE(val) ((guint32)(val))
#define GINT32_TO_BE(val) ((gint32)GUINT32_SWAP_LE_BE(val))
#define GUINT32_TO_BE(val) (GUINT32_SWAP_LE_BE(val))

#define GINT64_TO_LE(val) ((gint64)(val))
#define GUINT64_TO_LE(val) ((guint64)(val))
#define GINT64_TO_BE(val) ((gint64)GUINT64_SWAP_LE_BE(val))
#define GUINT64_TO_BE(val) (GUINT64_SWAP_LE_BE(val))

/* long is 32 bits here, so the long conversions reuse the 32-bit ones, as the gsize and gssize
   ones below do. */
#define GLONG_TO_LE(val) ((glong)GINT32_TO_LE(val))
#define GULONG_TO_LE(val) ((gulong)GUINT32_TO_LE(val))
#define GLONG_TO_BE(val) ((glong)GINT32_TO_BE(val))
#define GULONG_TO_BE(val) ((gulong)GUINT32_TO_BE(val))
#define GINT_TO_LE(val) ((gint)GINT32_TO_LE(val))
#define GUINT_TO_LE(val) ((guint)GUINT32_TO_LE(val))
#define GINT_TO_BE(val) ((gint)GINT32_TO_BE(val))
#define GUINT_TO_BE(val) ((guint)GUINT32_TO_BE(val))
#define GSIZE_TO_LE(val) ((gsize)GUINT32_TO_LE(val))
#define GSSIZE_TO_LE(val) ((gssize)GINT32_TO_LE(val))
#define GSIZE_TO_BE(val) ((gsize)GUINT32_TO_BE(val))
#define GSSIZE_TO_BE(val) ((gssize)GINT32_TO_BE(val))
#define G_BYTE_ORDER G_LITTLE_ENDIAN

/* The leading '=' belongs to the value: GLib writes the enumerator name followed by the macro,
   giving for example G_IO_IN =1 inside its enum. */
#define GLIB_SYSDEF_POLLIN = 1
#define GLIB_SYSDEF_POLLOUT = 4
#define GLIB_SYSDEF_POLLPRI = 2
#define GLIB_SYSDEF_POLLHUP = 16
#define GLIB_SYSDEF_POLLERR = 8
#define GLIB_SYSDEF_POLLNVAL = 32

#define G_MODULE_SUFFIX "dll"

/* A process is known by a pointer-sized handle here, so its format is "p". */
typedef void* GPid;
#define G_PID_FORMAT "p"

#define GLIB_SYSDEF_AF_UNIX 1
#define GLIB_SYSDEF_AF_INET 2
/* These are Winsock's values; AF_INET6 is 23 on Windows, not the 10 it is on Linux. */
#define GLIB_SYSDEF_AF_INET6 23

#define GLIB_SYSDEF_MSG_OOB 1
#define GLIB_SYSDEF_MSG_PEEK 2
#define GLIB_SYSDEF_MSG_DONTROUTE 4

#define G_DIR_SEPARATOR '\\'
#define G_DIR_SEPARATOR_S "\\"
#define G_SEARCHPATH_SEPARATOR ';'
#define G_SEARCHPATH_SEPARATOR_S ";"

G_END_DECLS

#endif /* __GLIBCONFIG_H__ */
