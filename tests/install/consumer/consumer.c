/* A program built against an installed vesk_native: encode a text, decode it
 * back, and check that the bytes agree. */
#include <stdio.h>
#include <string.h>

#include <vesk_native.h>

int main(void) {
    static const char text[] =
        "struct list_head *head; list_head_init(head); list_head_add(head, node);\n"
        "struct list_head *tail; list_head_init(tail); list_head_add(tail, node);\n";
    const size_t text_len = sizeof text - 1;
    uint8_t stream[sizeof text + 6];
    uint8_t back[sizeof text];
    size_t stream_len = 0;

    if (vesk_structured_text_encode((const uint8_t*)text, text_len, 254, 0, stream, sizeof stream,
                                    &stream_len) != STATUS_OK ||
        vesk_structured_text_decode(stream, stream_len, back, text_len) != STATUS_OK ||
        memcmp(back, text, text_len) != 0) {
        fputs("round trip failed\n", stderr);
        return 1;
    }
    printf("consumer ok: %zu bytes of text, %zu bytes of stream\n", text_len, stream_len);
    return 0;
}
