// A heap copy of a text that is exactly as long as the text, with no zero or
// anything else behind it: a read past the end then lands outside the block,
// where AddressSanitizer reports it.
#ifndef DESKPULSE_EXACT_COPY_H
#define DESKPULSE_EXACT_COPY_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

struct FreeBlock {
    void operator()(void *block) const { free(block); }
};
typedef std::unique_ptr<char, FreeBlock> ExactText;

// size bytes from bytes; the copy of an empty text is a block of size 0.
inline ExactText ExactCopy(const void *bytes, size_t size)
{
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr && size != 0)
        abort();
    if (size != 0)
        memcpy(copy, bytes, size);
    return ExactText(copy);
}

inline ExactText ExactCopy(const std::string &text)
{
    return ExactCopy(text.data(), text.size());
}

#endif
