/*
 * vesk_native_static.h - calls for programs that link the library's object
 * files into themselves (the Python extension does). libvesk_native.so does
 * NOT export these: a program linking the shared library cannot call them,
 * and the shared library keeps exactly the exports of vesk_native.h.
 */
#ifndef VESK_NATIVE_STATIC_H
#define VESK_NATIVE_STATIC_H

#include "vesk_native.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * vesk_structured_text_decoder_decoded_len - how many text bytes the decoder
 * has written so far: the offset in output of its next write. After a
 * successful update, output[0 .. this) holds the text decoded so far.
 */
size_t vesk_structured_text_decoder_decoded_len(const StructuredTextDecoder* decoder);

#ifdef __cplusplus
}
#endif

#endif /* VESK_NATIVE_STATIC_H */
