/* A C99 program built against an installed libveskc: packs and unpacks a
 * text through the streaming calls in pieces of random sizes, reads ranges
 * through a read_at callback, and makes a whole-buffer round trip. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <veskc.h>

/* The fixed seed gives the same sizes on every run, so a failure repeats. It must not be zero:
   shifts and exclusive ors of zero stay zero. */
static unsigned long long state = 88172645463325252ULL;

/* A size from 0 to max, small ones often. */
static size_t random_size(size_t max) {
    /* A 64-bit xorshift step; with the shifts 13, 7 and 17 a nonzero state never becomes zero. */
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    /* The result can be max itself: random_size(5) gives 0 to 5, an index into six words. */
    return (size_t)(state % (max + 1));
}

static int fail(const char* what, const char* message) {
    fprintf(stderr, "veskc consumer: %s: %s\n", what, message);
    return 1;
}

/* Owns a heap array, with size never above capacity. {NULL, 0, 0} is a valid empty buffer, since
   realloc of NULL allocates. */
typedef struct {
    unsigned char* data;
    size_t size;
    size_t capacity;
} buffer;

static int append(buffer* b, const void* data, size_t n) {
    /* Growth takes twice the size needed, so that many small pieces cause few reallocations: 70000
       bytes into an empty buffer give a capacity of 140000. */
    if (b->size + n > b->capacity) {
        size_t capacity = (b->size + n) * 2;
        /* A failed realloc leaves the old block allocated, so b->data must keep pointing to it
           until the new pointer is known to be good. */
        unsigned char* grown = realloc(b->data, capacity);
        if (grown == NULL) return 0;
        b->data = grown;
        b->capacity = capacity;
    }
    /* An empty piece may come while b->data is still NULL, and memcpy must not get a null pointer
       even for 0 bytes. */
    if (n != 0) memcpy(b->data + b->size, data, n);
    b->size += n;
    return 1;
}

static int read_buffer(void* user, uint64_t offset, void* dst, size_t len) {
    const buffer* b = user;
    /* Testing the offset first keeps the subtraction from wrapping. With size 100 and offset 90, a
       len of 20 exceeds the 10 bytes left and gives 1, the failure value. */
    if (offset > b->size || len > b->size - offset) return 1;
    memcpy(dst, b->data + offset, len);
    return 0;
}

int main(void) {
    static const char* const words[] = {"static ", "int ", "list_head_add", "(", "node", ");\n"};
    const size_t text_size = 3u << 20;
    unsigned char* text = malloc(text_size);
    unsigned char piece[70000];
    buffer container = {NULL, 0, 0};
    buffer back = {NULL, 0, 0};
    veskc_pack_options options;
    veskc_error err;
    veskc_pack_ctx* pack;
    veskc_unpack_ctx* unpack;
    veskc_range* range;
    size_t at = 0;
    size_t i;
    int calls;

    if (text == NULL) return fail("malloc", "no memory");
    for (i = 0; i < text_size;) {
        const char* w = words[random_size(5)];
        size_t n = strlen(w);
        /* The last word is cut to fit, so that the text has exactly text_size bytes. */
        if (n > text_size - i) n = text_size - i;
        memcpy(text + i, w, n);
        i += n;
    }
    veskc_pack_options_init(&options);
    options.block_size = 1u << 20;

    /* Packing in pieces. */
    pack = veskc_pack_create(&options, &err);
    if (pack == NULL) return fail("veskc_pack_create", err.message);
    for (;;) {
        size_t n = random_size(200000);
        int end;
        veskc_in in;
        size_t pending;
        if (n > text_size - at) n = text_size - at;
        /* The end flag goes with the piece that reaches the end of the text and stays set while
           the inner loop drains that piece. */
        end = at + n == text_size ? VESKC_END : VESKC_CONTINUE;
        in.src = text + at;
        in.size = n;
        in.pos = 0;
        /* The output room may be a single byte, so one piece can take many calls. The loop ends
           once the input is taken and nothing is pending; an empty piece still gets one call. */
        do {
            veskc_out out;
            out.dst = piece;
            out.size = 1 + random_size(sizeof piece - 1);
            out.pos = 0;
            if (veskc_pack_stream(pack, &in, &out, end, &pending) != VESKC_OK) {
                return fail("veskc_pack_stream", veskc_pack_ctx_error(pack));
            }
            if (!append(&container, piece, out.pos)) return fail("realloc", "no memory");
        } while (in.pos < in.size || pending != 0);
        at += n;
        if (end == VESKC_END) break;
    }
    veskc_pack_free(pack);

    /* Unpacking in pieces. */
    unpack = veskc_unpack_create(NULL, &err);
    if (unpack == NULL) return fail("veskc_unpack_create", err.message);
    at = 0;
    for (calls = 0; !veskc_unpack_done(unpack); ++calls) {
        size_t n = random_size(100000);
        veskc_in in;
        size_t pending;
        /* When the container is used up, n stays 0 and the passes go on with empty input; this
           limit ends them if the context never reports done. */
        if (calls > 1000000) return fail("veskc_unpack_stream", "never done");
        if (n > container.size - at) n = container.size - at;
        in.src = container.data + at;
        in.size = n;
        in.pos = 0;
        do {
            veskc_out out;
            out.dst = piece;
            out.size = 1 + random_size(sizeof piece - 1);
            out.pos = 0;
            if (veskc_unpack_stream(unpack, &in, &out,
                                    at + n == container.size ? VESKC_END : VESKC_CONTINUE,
                                    &pending) != VESKC_OK) {
                return fail("veskc_unpack_stream", veskc_unpack_ctx_error(unpack));
            }
            if (!append(&back, piece, out.pos)) return fail("realloc", "no memory");
        } while (in.pos < in.size || pending != 0);
        at += n;
    }
    veskc_unpack_free(unpack);
    if (back.size != text_size || memcmp(back.data, text, text_size) != 0) {
        return fail("streaming", "the bytes differ");
    }

    /* Ranges through the callback. */
    range = veskc_range_open(read_buffer, &container, container.size, NULL, &err);
    if (range == NULL) return fail("veskc_range_open", err.message);
    for (i = 0; i < 50; ++i) {
        size_t offset = random_size(text_size - 1);
        size_t len = random_size(sizeof piece);
        size_t got = 0;
        /* A read past the end of the text is cut short, not refused: 10 bytes before the end, a
           len of 70000 yields 10. */
        size_t expected = len < text_size - offset ? len : text_size - offset;
        if (veskc_range_read(range, offset, piece, len, &got) != VESKC_OK) {
            return fail("veskc_range_read", veskc_range_error(range));
        }
        if (got != expected || memcmp(piece, text + offset, got) != 0) {
            return fail("veskc_range_read", "the bytes differ");
        }
    }
    veskc_range_free(range);

    /* Whole buffers: the same container. */
    free(back.data);
    back.size = (size_t)veskc_compress_bound(text_size, &options, NULL);
    back.data = malloc(back.size);
    if (back.data == NULL) return fail("malloc", "no memory");
    if (veskc_compress(back.data, back.size, &at, text, text_size, &options, &err) != VESKC_OK) {
        return fail("veskc_compress", err.message);
    }
    /* With equal options the container must not depend on how the input was cut, so both ways have
       to agree byte for byte. */
    if (at != container.size || memcmp(back.data, container.data, at) != 0) {
        return fail("veskc_compress", "not the streamed container");
    }
    if (veskc_decompress(back.data, text_size, container.data, container.size, NULL, &err) !=
            VESKC_OK ||
        memcmp(back.data, text, text_size) != 0) {
        return fail("veskc_decompress", err.message);
    }
    printf("libveskc %s: %zu bytes in %zu\n", veskc_version_string(), text_size, container.size);
    free(text);
    free(container.data);
    free(back.data);
    return 0;
}
