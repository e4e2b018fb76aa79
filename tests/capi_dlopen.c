/* libveskc loaded at run time by path and its functions found by name, as
 * a binding's loader does (JNA, Node's dlopen, Python's ctypes). */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "veskc.h"

/* dlsym knows nothing of types, so these must be kept equal to the prototypes in veskc.h by hand;
   a mismatch would compile and then fail only when called. */
typedef const char* (*version_string_fn)(void);
typedef uint64_t (*bound_fn)(uint64_t, const veskc_pack_options*, veskc_error*);
typedef veskc_status (*compress_fn)(void*, size_t, size_t*, const void*, size_t,
                                    const veskc_pack_options*, veskc_error*);
typedef veskc_status (*decompress_fn)(void*, size_t, const void*, size_t,
                                      const veskc_unpack_options*, veskc_error*);

/* ISO C has no cast from an object pointer to a function pointer. */
static void* find(void* library, const char* name) {
    /* Ends the process on a missing name, so callers can use the result without a check. */
    void* symbol = dlsym(library, name);
    if (symbol == NULL) {
        fprintf(stderr, "%s not found: %s\n", name, dlerror());
        exit(1);
    }
    return symbol;
}

int main(int argc, char** argv) {
    static const char text[] = "int main(void) { return 0; } int main(void) { return 0; }";
    version_string_fn version_string;
    bound_fn bound;
    compress_fn compress;
    decompress_fn decompress;
    void* symbol;
    void* library;
    unsigned char* container;
    char back[sizeof text];
    size_t written = 0;
    uint64_t capacity;
    veskc_error err;

    if (argc != 2) return 2;
    /* RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
       not at the first call. RTLD_LOCAL keeps its names out of the global scope, which leaves
       dlsym as the way to reach them. */
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    symbol = find(library, "veskc_version_string");
    /* Copies the pointer's bits, which relies on object and function pointers having the same
       size, as they do where dlsym exists. */
    memcpy(&version_string, &symbol, sizeof symbol);
    symbol = find(library, "veskc_compress_bound");
    memcpy(&bound, &symbol, sizeof symbol);
    symbol = find(library, "veskc_compress");
    memcpy(&compress, &symbol, sizeof symbol);
    symbol = find(library, "veskc_decompress");
    memcpy(&decompress, &symbol, sizeof symbol);
    capacity = bound(sizeof text, NULL, &err);
    container = malloc(capacity);
    /* The order matters: each step needs the result of the one before, and `written` holds the
       container's length only after compress succeeds. */
    if (container == NULL ||
        compress(container, capacity, &written, text, sizeof text, NULL, &err) != VESKC_OK ||
        decompress(back, sizeof back, container, written, NULL, &err) != VESKC_OK ||
        memcmp(back, text, sizeof text) != 0) {
        fprintf(stderr, "round trip failed: %s\n", err.message);
        return 1;
    }
    /* Both the call and the string it returns need the library loaded, so this comes before
       dlclose. */
    printf("libveskc %s: %zu bytes in %zu\n", version_string(), sizeof text, written);
    free(container);
    dlclose(library);
    return 0;
}
