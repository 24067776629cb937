// Ring lists, hex dumps and the library's allocator.
#include <mtgutil/chain.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace AT {

// A new node links to itself, which IsEmpty reads as a ring of one and IsChain as linked.
CChain::CChain() : m_next(this) {}

CChain::~CChain() {
    Detach();
}

CChain& CChain::operator=(const CChain&) {
    return *this;
}

// The order matters: this node takes over the successor of at before at is pointed here. In the
// ring A->B->A, inserting N after A gives A->N->B->A.
void CChain::Insert(CChain* at) {
    m_next = at->m_next;
    at->m_next = this;
}

// The ring is singly linked, so the predecessor is found by walking the whole ring once; the
// predecessor is then linked past this node, and the node becomes a ring of one again. A null link
// is left as it is.
void CChain::Detach() {
    if (m_next == this || m_next == nullptr)
        return;
    CChain* prev = m_next;
    while (prev->m_next != this)
        prev = prev->m_next;
    prev->m_next = m_next;
    m_next = this;
}

CChain* CChain::GetNext() const {
    return m_next;
}

// The same walk as Detach; for a node alone the loop stops at once and returns the node itself.
CChain* CChain::GetPrev() const {
    if (!m_next)
        return nullptr;
    CChain* prev = m_next;
    while (prev->m_next != this)
        prev = prev->m_next;
    return prev;
}

int CChain::IsChain() const {
    return m_next != nullptr;
}

int CChain::IsEmpty() const {
    return m_next == this;
}

CHexString::CHexString(const void* begin, const void* end) : m_text(nullptr) {
    Create(begin, end);
}

CHexString::CHexString(const void* data, unsigned int length) : m_text(nullptr) {
    Create(data, static_cast<const unsigned char*>(data) + length);
}

CHexString::~CHexString() {
    delete[] m_text;
}

CHexString::operator char*() {
    return m_text;
}

void CHexString::Create(const void* begin, const void* end) {
    auto* b = static_cast<const unsigned char*>(begin);
    auto* e = static_cast<const unsigned char*>(end);
    // The new text is built before the old one is freed, and the addresses printed are those of
    // the data in memory.
    char* text = mtgutil::hex_dump(b, e, reinterpret_cast<uintptr_t>(b));
    delete[] m_text;
    m_text = text;
}

void* CObject::operator new(std::size_t size) {
    return at_mem_alloc(static_cast<unsigned int>(size));
}

// Frees with free, which matches the malloc behind at_mem_alloc.
void CObject::operator delete(void* p) {
    if (p)
        std::free(p);
}

CObject& CObject::operator=(const CObject&) {
    return *this;
}

} // namespace AT

void* at_mem_alloc(unsigned int size) {
    return std::malloc(size);
}

void* at_mem_realloc(void* p, unsigned int size) {
    return std::realloc(p, size);
}

void at_mem_free(void* p) {
    std::free(p);
}

namespace mtgutil {

char* hex_dump(const unsigned char* begin, const unsigned char* end, uintptr_t address) {
    static const char kHex[] = "0123456789abcdef";
    size_t n = end > begin ? static_cast<size_t>(end - begin) : 0;
    // Lines round up: 20 bytes give two lines.
    size_t lines = (n + 15) / 16;
    // The widest address decides the line length: at least eight digits,
    // sixteen on a 64-bit address.
    // (Formatted at the width of uintptr_t: unsigned long has 32 bits on
    // 64-bit Windows.)
    char addr[2 * sizeof(uintptr_t) + 1];
    // The last line's address is the widest; snprintf returns its digit count, which is never
    // below 8 because of the %08 format.
    int addrWidth =
        lines ? std::snprintf(addr, sizeof addr, "%08" PRIxPTR, address + (lines - 1) * 16) : 8;
    // Address, " : ", 16 three-character cells, three blanks, 16 text bytes and a line feed; with
    // an 8-digit address that is 79 characters, and the extra byte in the allocation holds the
    // final NUL.
    size_t lineMax = static_cast<size_t>(addrWidth) + 3 + 16 * 3 + 3 + 16 + 1;
    char* text = new char[lines * lineMax + 1];
    char* p = text;
    for (size_t line = 0; line < lines; ++line) {
        const unsigned char* row = begin + line * 16;
        size_t count = n - line * 16 < 16 ? n - line * 16 : 16;
        p += std::snprintf(p, lineMax + 1, "%0*" PRIxPTR " : ", addrWidth,
                           static_cast<uintptr_t>(address + line * 16));
        for (size_t i = 0; i < 16; ++i) {
            if (i < count) {
                *p++ = kHex[row[i] >> 4];
                *p++ = kHex[row[i] & 15];
                *p++ = ' ';
            } else {
                *p++ = ' ';
                *p++ = ' ';
                *p++ = ' ';
            }
        }
        *p++ = ' ';
        *p++ = ' ';
        *p++ = ' ';
        // Only NUL and line feed are replaced with blanks; every other byte, control bytes
        // included, is copied as it is.
        for (size_t i = 0; i < count; ++i)
            *p++ = (row[i] == 0 || row[i] == '\n') ? ' ' : static_cast<char>(row[i]);
        *p++ = '\n';
    }
    *p = 0;
    return text;
}

} // namespace mtgutil
