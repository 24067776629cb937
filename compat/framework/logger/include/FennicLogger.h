/* FennicLogger.h - the framework's logging library (fenniclogger).
 *
 * A logger is obtained once by name, usually into a static while its module
 * loads, and is never released:
 *
 *     static FennicLogger* s_logger = FennicLogger_getLogger("LyncBridge");
 *
 * Each call writes one line with its level, the caller's source path as
 * compiled, the line, the qualified function name and the text. The text is
 * narrow (UTF-8), wide (written as UTF-8) or a printf-style format with its
 * arguments. Costly debug and trace texts are built only when
 * FennicLog_isDebugEnabled / FennicLog_isTraceEnabled say so.
 *
 * A level check costs a comparison; a line that passes has been handed to
 * the operating system when the call returns, so a crash loses no line.
 * Logging never fails towards the caller and may be used from any thread.
 */
#ifndef FENNICLOGGER_H
#define FENNICLOGGER_H

#if defined(FENNICLOGGER_BUILDING)
#define FENNICLOGGER_API __attribute__((visibility("default")))
#else
#define FENNICLOGGER_API
#endif

#ifdef __cplusplus
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#else
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of a named logger. */
typedef struct FennicLogger FennicLogger;

/* Levels, from the gravest. */
typedef enum FennicLogLevel {
    FennicLogLevel_Fatal = 1, /* a failure that leaves a component unusable */
    FennicLogLevel_Error = 2, /* every "Failed to" line */
    FennicLogLevel_Warning = 3,
    FennicLogLevel_Info = 4, /* start-up banners, requests */
    FennicLogLevel_Debug = 5,
    FennicLogLevel_Trace = 6
} FennicLogLevel;

/* The logger of that name; the same name gives the same handle. Safe during
 * static initialisation of any module that links the library. A null or
 * empty name gives the root logger. */
FENNICLOGGER_API FennicLogger* FennicLogger_getLogger(const char* name);

/* printf-style form: `format` is a format, never finished text; pass text
 * that may hold '%' as the argument of "%s". */
FENNICLOGGER_API void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file,
                                int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

FENNICLOGGER_API bool FennicLog_isDebugEnabled(FennicLogger* logger);
FENNICLOGGER_API bool FennicLog_isTraceEnabled(FennicLogger* logger);
/* Whether a line of `level` would be written by `logger`. */
FENNICLOGGER_API bool FennicLog_isLogLevel(FennicLogger* logger, FennicLogLevel level);

#ifdef __cplusplus
} /* extern "C" */

/* Narrow text, UTF-8. */
FENNICLOGGER_API void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file,
                                int line, const char* function, const std::string& message);
/* Wide text; written as UTF-8. */
FENNICLOGGER_API void FennicLog(FennicLogger* logger, FennicLogLevel level, const char* file,
                                int line, const char* function, const std::wstring& message);

namespace fenniclogger {

/* A string stream for one line's text, kept by the calling thread from line
 * to line: making a string stream (its locale and facets) and growing its
 * text cost more than the rest of the line. Each line starts empty, with the
 * default flags, width, precision and fill. A line built while the thread
 * builds another (a text whose operator<< logs), or once the thread's
 * thread-locals are gone, gets a stream of its own.
 *
 *     fenniclogger::LineStream<char> line;
 *     line.stream() << "Setting presence to: " << value;
 *     FennicLog(logger, level, file, __LINE__, function, line.str());
 */
template <class Char>
class LineStream {
public:
    using Stream = std::basic_ostringstream<Char>;
    using Text = std::basic_string<Char>;

    LineStream() {
        Slot& slot = t_slot;
        if (!slot.inUse && !slot.released) {
            if (!slot.stream) {
                [[maybe_unused]] Release& release = t_release; // frees the stream at thread exit
                slot.stream = new Stream;
                slot.text = new Text;
            }
            slot.inUse = true;
            m_stream = slot.stream;
            m_text = slot.text;
        } else {
            m_own.emplace();
            m_stream = &m_own->first;
            m_text = &m_own->second;
        }
    }
    ~LineStream() {
        if (m_own)
            return;
        // The text's storage goes back to the stream for the next line.
        m_text->clear();
        m_stream->str(std::move(*m_text));
        m_stream->clear();
        m_stream->flags(std::ios_base::skipws | std::ios_base::dec);
        m_stream->width(0);
        m_stream->precision(6);
        m_stream->fill(m_stream->widen(' '));
        t_slot.inUse = false;
    }
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    Stream& stream() { return *m_stream; }
    /* The text built, taken from the stream without a copy. */
    const Text& str() {
        *m_text = std::move(*m_stream).str();
        return *m_text;
    }

private:
    // Trivially destructible, so a line logged from a thread-local's
    // destructor can still read it.
    struct Slot {
        Stream* stream = nullptr;
        Text* text = nullptr;
        bool inUse = false;
        bool released = false;
    };
    struct Release {
        ~Release() {
            delete t_slot.stream;
            delete t_slot.text;
            t_slot = Slot{nullptr, nullptr, false, true};
        }
    };
    static inline thread_local Slot t_slot;
    static inline thread_local Release t_release;

    Stream* m_stream;
    Text* m_text;
    std::optional<std::pair<Stream, Text>> m_own;
};

} // namespace fenniclogger
#endif

#endif /* FENNICLOGGER_H */
