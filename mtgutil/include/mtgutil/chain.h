// Intrusive ring lists, hex dumps and the library's allocator.
#pragma once

#include <cstddef>

#include <mtgutil/export.h>

namespace AT {

// A node of a singly linked ring. A node on its own is a ring of one whose
// next pointer refers to itself. Nodes are embedded in the objects they
// chain; the ring owns nothing.
class MTGUTIL_API CChain {
public:
    CChain();
    // Detaches the node, so a ring never keeps a pointer to a dead node.
    ~CChain();
    // Leaves the links alone: a node's place in a ring is not copied.
    CChain& operator=(const CChain& other);
    CChain(const CChain&) = delete;

    // Links this node (which must be alone) into the ring of `at`, right
    // after `at`.
    void Insert(CChain* at);
    // Takes this node out of its ring; a node alone is left unchanged.
    void Detach();
    CChain* GetNext() const;
    CChain* GetPrev() const;
    int IsChain() const;
    int IsEmpty() const;

private:
    CChain* m_next;
};

// A hex dump of a byte range: one line per 16 bytes, address, hex bytes and
// a text column.
class MTGUTIL_API CHexString {
public:
    CHexString(const void* begin, const void* end);
    CHexString(const void* data, unsigned int length);
    ~CHexString();
    CHexString(const CHexString&) = delete;
    CHexString& operator=(const CHexString&) = delete;

    operator char*();

private:
    void Create(const void* begin, const void* end);
    char* m_text;
};

// A base without data that gives derived classes the library's allocator.
class MTGUTIL_API CObject {
public:
    static void* operator new(std::size_t size);
    static void operator delete(void* p);
    CObject& operator=(const CObject& other);
};

} // namespace AT

MTGUTIL_API void* at_mem_alloc(unsigned int size);
MTGUTIL_API void* at_mem_realloc(void* p, unsigned int size);
MTGUTIL_API void at_mem_free(void* p);
