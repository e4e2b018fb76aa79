/* A plain C host: the header compiles as C99 and the shared library links. */
#include <stdio.h>
#include <string.h>

#include "vesk_native.h"

int main(void) {
    static const uint8_t stream[] = {'S', 'T', 'X', '1',  0x00, 0x01, 0x03, 'f',
                                     'o', 'o', 'a', 0xFF, 0x00, 'b',  0xFF, 0xFE};
    static const uint8_t expected[] = {'a', 'f', 'o', 'o', 'b', 0xFF};
    uint8_t text[sizeof expected];
    /* Taken as little-endian 32-bit values these are 1 and 3. The planes and the restored bytes
       get their own buffers, so the final memcmp is against untouched input. */
    uint8_t words[8] = {1, 0, 0, 0, 3, 0, 0, 0};
    uint8_t planes[8];
    uint8_t restored[8];

    /* The memcmp runs only when decoding returned STATUS_OK, because `text` is uninitialised until
       then. */
    if (vesk_structured_text_decode(stream, sizeof stream, text, sizeof text) != STATUS_OK ||
        memcmp(text, expected, sizeof expected) != 0) {
        fputs("decode failed\n", stderr);
        return 1;
    }
    /* A zero length does not excuse the null input: the pointer check comes first. */
    if (vesk_structured_text_decode(NULL, 0, text, 0) != STATUS_INVALID_ARGUMENT) {
        fputs("null input accepted\n", stderr);
        return 1;
    }
    if (vesk_delta_transpose(words, sizeof words, planes) != STATUS_OK ||
        vesk_inverse_delta_transpose(planes, sizeof planes, restored) != STATUS_OK ||
        memcmp(words, restored, sizeof words) != 0) {
        fputs("filter round trip failed\n", stderr);
        return 1;
    }
    puts("c host ok");
    return 0;
}
