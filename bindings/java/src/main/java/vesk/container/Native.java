package vesk.container;

import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemoryLayout;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.StructLayout;
import java.lang.foreign.SymbolLookup;
import java.lang.invoke.MethodHandle;
import java.lang.ref.Cleaner;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicLong;

/** The downcalls into libveskc and the layouts of its structs (LP64: size_t is 64 bits). */
final class Native {
    private Native() {}

    static final int MAJOR = 0;
    static final int MIN_VERSION = 100; // 0.1.0, the header this binding was written against
    static final int MAX_ARRAY = Integer.MAX_VALUE - 8;
    static final int VESKC_CONTINUE = 0;
    static final int VESKC_END = 1;

    static final StructLayout PACK_OPTIONS = MemoryLayout.structLayout(
            JAVA_LONG.withName("struct_size"),
            JAVA_INT.withName("level"),
            JAVA_INT.withName("transform"),
            JAVA_INT.withName("int_width"),
            JAVA_INT.withName("threads"),
            JAVA_LONG.withName("block_size"),
            JAVA_LONG.withName("max_entries"),
            JAVA_LONG.withName("sample_bytes"));
    static final StructLayout UNPACK_OPTIONS = MemoryLayout.structLayout(
            JAVA_LONG.withName("struct_size"),
            JAVA_INT.withName("threads"),
            JAVA_INT.withName("reserved"),
            JAVA_LONG.withName("memory_limit"),
            JAVA_LONG.withName("max_output"));
    static final int MESSAGE_SIZE = 256;
    static final StructLayout ERROR = MemoryLayout.structLayout(
            JAVA_INT.withName("status"),
            MemoryLayout.sequenceLayout(MESSAGE_SIZE, JAVA_BYTE).withName("message"));
    /** veskc_in and veskc_out: a pointer, a size and a position. */
    static final StructLayout IO_DESC = MemoryLayout.structLayout(
            ADDRESS.withName("buf"), JAVA_LONG.withName("size"), JAVA_LONG.withName("pos"));
    static final long DESC_BUF = 0, DESC_SIZE = 8, DESC_POS = 16;
    static final StructLayout CONTAINER_INFO = MemoryLayout.structLayout(
            JAVA_LONG.withName("struct_size"),
            JAVA_INT.withName("version"),
            JAVA_INT.withName("int_width"),
            JAVA_LONG.withName("block_size"),
            JAVA_LONG.withName("blocks"),
            JAVA_LONG.withName("transformed"),
            JAVA_LONG.withName("original_bytes"),
            JAVA_LONG.withName("container_bytes"));
    static final StructLayout BLOCK_INFO = MemoryLayout.structLayout(
            JAVA_LONG.withName("struct_size"),
            JAVA_LONG.withName("number"),
            JAVA_LONG.withName("offset"),
            JAVA_LONG.withName("stored_bytes"),
            JAVA_LONG.withName("original_offset"),
            JAVA_LONG.withName("original_bytes"),
            JAVA_INT.withName("transformed"),
            JAVA_INT.withName("reserved"));

    static long offset(StructLayout layout, String field) {
        return layout.byteOffset(MemoryLayout.PathElement.groupElement(field));
    }

    private static final Linker LINKER = Linker.nativeLinker();
    private static final SymbolLookup LIB = load();

    /** Native memory and contexts held now: tests check both come back to zero. */
    static final AtomicLong LIVE_BYTES = new AtomicLong();
    static final AtomicLong LIVE_HANDLES = new AtomicLong();
    static final Cleaner CLEANER = Cleaner.create();

    /**
     * The library: {@code -Dvesk.library.path=DIR} (pkg-config's libdir) if set, else the
     * system's search (LD_LIBRARY_PATH, the linker's cache) by its SONAME.
     */
    private static SymbolLookup load() {
        String soname = "libveskc.so." + MAJOR;
        String dir = System.getProperty("vesk.library.path", "");
        try {
            if (!dir.isEmpty()) {
                Path path = Path.of(dir, soname);
                if (!Files.exists(path)) path = Path.of(dir, System.mapLibraryName("veskc"));
                return SymbolLookup.libraryLookup(path, Arena.global());
            }
            return SymbolLookup.libraryLookup(soname, Arena.global());
        } catch (IllegalArgumentException e) {
            UnsatisfiedLinkError error = new UnsatisfiedLinkError(
                    "libveskc not found ("
                            + (dir.isEmpty() ? soname + " on the library path" : "in " + dir)
                            + "): pass -Dvesk.library.path=$(pkg-config --variable=libdir veskc)"
                            + " or set LD_LIBRARY_PATH");
            error.initCause(e);
            throw error;
        }
    }

    private static MethodHandle find(String name, FunctionDescriptor descriptor) {
        MemorySegment symbol = LIB.find(name).orElseThrow(
                () -> new UnsatisfiedLinkError("libveskc lacks " + name + ": too old a library"));
        return LINKER.downcallHandle(symbol, descriptor);
    }

    private static final MethodHandle MALLOC = LINKER.downcallHandle(
            LINKER.defaultLookup().find("malloc").orElseThrow(), FunctionDescriptor.of(ADDRESS, JAVA_LONG));
    private static final MethodHandle FREE = LINKER.downcallHandle(
            LINKER.defaultLookup().find("free").orElseThrow(), FunctionDescriptor.ofVoid(ADDRESS));

    /**
     * From this size on, buffers are mapped for huge pages (Linux): a fresh buffer's pages
     * fault in on first touch, and 64 MiB faulted in 4 KiB at a time costs several times the
     * copy into it, 2 MiB at a time a fraction.
     */
    static final long HUGE_MIN = 2 << 20;
    private static final boolean LINUX = System.getProperty("os.name", "").equals("Linux");
    private static final MethodHandle MMAP = LINUX ? LINKER.downcallHandle(
            LINKER.defaultLookup().find("mmap").orElseThrow(),
            FunctionDescriptor.of(ADDRESS, ADDRESS, JAVA_LONG, JAVA_INT, JAVA_INT, JAVA_INT, JAVA_LONG)) : null;
    private static final MethodHandle MUNMAP = LINUX ? LINKER.downcallHandle(
            LINKER.defaultLookup().find("munmap").orElseThrow(), FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG)) : null;
    private static final MethodHandle MADVISE = LINUX ? LINKER.downcallHandle(
            LINKER.defaultLookup().find("madvise").orElseThrow(),
            FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, JAVA_INT)) : null;
    private static final int PROT_READ_WRITE = 3, MAP_PRIVATE_ANONYMOUS = 0x02 | 0x20, MADV_HUGEPAGE = 14;

    private static final MethodHandle STATUS_NAME = find("veskc_status_name", FunctionDescriptor.of(ADDRESS, JAVA_INT));
    private static final MethodHandle VERSION_NUMBER = find("veskc_version_number", FunctionDescriptor.of(JAVA_INT));
    private static final MethodHandle VERSION_STRING = find("veskc_version_string", FunctionDescriptor.of(ADDRESS));
    private static final MethodHandle FORMAT_VERSION = find("veskc_format_version", FunctionDescriptor.of(JAVA_INT));
    private static final MethodHandle PACK_OPTIONS_INIT = find("veskc_pack_options_init", FunctionDescriptor.ofVoid(ADDRESS));
    private static final MethodHandle UNPACK_OPTIONS_INIT = find("veskc_unpack_options_init", FunctionDescriptor.ofVoid(ADDRESS));
    private static final MethodHandle COMPRESS_BOUND = find("veskc_compress_bound",
            FunctionDescriptor.of(JAVA_LONG, JAVA_LONG, ADDRESS, ADDRESS));
    private static final MethodHandle COMPRESS = find("veskc_compress",
            FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS));
    private static final MethodHandle DECOMPRESSED_SIZE = find("veskc_decompressed_size",
            FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS));
    private static final MethodHandle DECOMPRESS = find("veskc_decompress",
            FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS));
    private static final MethodHandle VERIFY = find("veskc_verify",
            FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS));
    private static final MethodHandle PACK_CREATE = find("veskc_pack_create", FunctionDescriptor.of(ADDRESS, ADDRESS, ADDRESS));
    private static final MethodHandle PACK_FREE = find("veskc_pack_free", FunctionDescriptor.ofVoid(ADDRESS));
    private static final MethodHandle PACK_STREAM = find("veskc_pack_stream",
            FunctionDescriptor.of(JAVA_INT, ADDRESS, ADDRESS, ADDRESS, JAVA_INT, ADDRESS));
    private static final MethodHandle PACK_CTX_ERROR = find("veskc_pack_ctx_error", FunctionDescriptor.of(ADDRESS, ADDRESS));
    private static final MethodHandle UNPACK_CREATE = find("veskc_unpack_create", FunctionDescriptor.of(ADDRESS, ADDRESS, ADDRESS));
    private static final MethodHandle UNPACK_FREE = find("veskc_unpack_free", FunctionDescriptor.ofVoid(ADDRESS));
    private static final MethodHandle UNPACK_STREAM = find("veskc_unpack_stream",
            FunctionDescriptor.of(JAVA_INT, ADDRESS, ADDRESS, ADDRESS, JAVA_INT, ADDRESS));
    private static final MethodHandle UNPACK_DONE = find("veskc_unpack_done", FunctionDescriptor.of(JAVA_INT, ADDRESS));
    private static final MethodHandle UNPACK_CTX_ERROR = find("veskc_unpack_ctx_error", FunctionDescriptor.of(ADDRESS, ADDRESS));
    private static final MethodHandle RANGE_OPEN = find("veskc_range_open",
            FunctionDescriptor.of(ADDRESS, ADDRESS, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS));
    private static final MethodHandle RANGE_OPEN_MEMORY = find("veskc_range_open_memory",
            FunctionDescriptor.of(ADDRESS, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS));
    private static final MethodHandle RANGE_FREE = find("veskc_range_free", FunctionDescriptor.ofVoid(ADDRESS));
    private static final MethodHandle RANGE_INFO = find("veskc_range_info", FunctionDescriptor.of(JAVA_INT, ADDRESS, ADDRESS));
    private static final MethodHandle RANGE_BLOCK = find("veskc_range_block",
            FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, ADDRESS));
    private static final MethodHandle RANGE_READ = find("veskc_range_read",
            FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, ADDRESS, JAVA_LONG, ADDRESS));
    private static final MethodHandle RANGE_ERROR = find("veskc_range_error", FunctionDescriptor.of(ADDRESS, ADDRESS));

    /** The type of the range reader's read_at callback. */
    static final FunctionDescriptor READ_AT = FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, ADDRESS, JAVA_LONG);

    static MemorySegment upcall(MethodHandle target, Arena arena) {
        return LINKER.upcallStub(target, READ_AT, arena);
    }

    static {
        int number = versionNumber();
        if (number / 10000 != MAJOR || number < MIN_VERSION) {
            throw new UnsatisfiedLinkError("libveskc " + versionString() + " is not a 0.x library from 0.1.0 on");
        }
    }

    private static RuntimeException rethrow(Throwable t) {
        if (t instanceof RuntimeException r) throw r;
        if (t instanceof Error e) throw e;
        throw new IllegalStateException(t);
    }

    static String string(MemorySegment text) {
        return text.equals(MemorySegment.NULL) ? "" : text.reinterpret(Long.MAX_VALUE).getString(0);
    }

    /**
     * {@code size} bytes of native memory freed with {@code arena}; unlike Arena.allocate
     * it is not zeroed, which for a buffer about to be overwritten is time saved.
     */
    static MemorySegment malloc(Arena arena, long size) {
        if (size == 0) return MemorySegment.NULL;
        if (LINUX && size >= HUGE_MIN) return mapHuge(arena, size);
        MemorySegment raw;
        try {
            raw = (MemorySegment) MALLOC.invokeExact(size);
        } catch (Throwable t) {
            throw rethrow(t);
        }
        if (raw.equals(MemorySegment.NULL)) throw new OutOfMemoryError("malloc of " + size + " bytes failed");
        LIVE_BYTES.addAndGet(size);
        return raw.reinterpret(size, arena, Native::free);
    }

    private static void free(MemorySegment segment) {
        try {
            FREE.invokeExact(segment);
        } catch (Throwable t) {
            throw rethrow(t);
        }
        LIVE_BYTES.addAndGet(-segment.byteSize());
    }

    /** Anonymous memory, asked for huge pages; a system without them just maps small ones. */
    private static MemorySegment mapHuge(Arena arena, long size) {
        MemorySegment raw;
        try {
            raw = (MemorySegment) MMAP.invokeExact(MemorySegment.NULL, size, PROT_READ_WRITE, MAP_PRIVATE_ANONYMOUS, -1, 0L);
            if (raw.address() == -1L) throw new OutOfMemoryError("mmap of " + size + " bytes failed");
            int ignored = (int) MADVISE.invokeExact(raw, size, MADV_HUGEPAGE);
        } catch (Throwable t) {
            throw rethrow(t);
        }
        LIVE_BYTES.addAndGet(size);
        return raw.reinterpret(size, arena, Native::unmap);
    }

    private static void unmap(MemorySegment segment) {
        try {
            int ignored = (int) MUNMAP.invokeExact(segment, segment.byteSize());
        } catch (Throwable t) {
            throw rethrow(t);
        }
        LIVE_BYTES.addAndGet(-segment.byteSize());
    }

    static String statusName(int status) {
        try {
            return string((MemorySegment) STATUS_NAME.invokeExact(status));
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int versionNumber() {
        try {
            return (int) VERSION_NUMBER.invokeExact();
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static String versionString() {
        try {
            return string((MemorySegment) VERSION_STRING.invokeExact());
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int formatVersion() {
        try {
            return (int) FORMAT_VERSION.invokeExact();
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static void packOptionsInit(MemorySegment options) {
        try {
            PACK_OPTIONS_INIT.invokeExact(options);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static void unpackOptionsInit(MemorySegment options) {
        try {
            UNPACK_OPTIONS_INIT.invokeExact(options);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static long compressBound(long srcSize, MemorySegment options, MemorySegment err) {
        try {
            return (long) COMPRESS_BOUND.invokeExact(srcSize, options, err);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int compress(MemorySegment dst, long capacity, MemorySegment written, MemorySegment src, long srcSize,
            MemorySegment options, MemorySegment err) {
        try {
            return (int) COMPRESS.invokeExact(dst, capacity, written, src, srcSize, options, err);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int decompressedSize(MemorySegment src, long srcSize, MemorySegment size, MemorySegment err) {
        try {
            return (int) DECOMPRESSED_SIZE.invokeExact(src, srcSize, size, err);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int decompress(MemorySegment dst, long dstSize, MemorySegment src, long srcSize, MemorySegment options,
            MemorySegment err) {
        try {
            return (int) DECOMPRESS.invokeExact(dst, dstSize, src, srcSize, options, err);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int verify(MemorySegment src, long srcSize, MemorySegment options, MemorySegment err) {
        try {
            return (int) VERIFY.invokeExact(src, srcSize, options, err);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static MemorySegment packCreate(MemorySegment options, MemorySegment err) {
        try {
            return (MemorySegment) PACK_CREATE.invokeExact(options, err);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static void packFree(MemorySegment ctx) {
        try {
            PACK_FREE.invokeExact(ctx);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int packStream(MemorySegment ctx, MemorySegment in, MemorySegment out, int end, MemorySegment pending) {
        try {
            return (int) PACK_STREAM.invokeExact(ctx, in, out, end, pending);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static String packError(MemorySegment ctx) {
        try {
            return string((MemorySegment) PACK_CTX_ERROR.invokeExact(ctx));
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static MemorySegment unpackCreate(MemorySegment options, MemorySegment err) {
        try {
            return (MemorySegment) UNPACK_CREATE.invokeExact(options, err);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static void unpackFree(MemorySegment ctx) {
        try {
            UNPACK_FREE.invokeExact(ctx);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int unpackStream(MemorySegment ctx, MemorySegment in, MemorySegment out, int end, MemorySegment pending) {
        try {
            return (int) UNPACK_STREAM.invokeExact(ctx, in, out, end, pending);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static boolean unpackDone(MemorySegment ctx) {
        try {
            return (int) UNPACK_DONE.invokeExact(ctx) != 0;
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static String unpackError(MemorySegment ctx) {
        try {
            return string((MemorySegment) UNPACK_CTX_ERROR.invokeExact(ctx));
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static MemorySegment rangeOpen(MemorySegment readAt, long size, MemorySegment options, MemorySegment err) {
        try {
            return (MemorySegment) RANGE_OPEN.invokeExact(readAt, MemorySegment.NULL, size, options, err);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static MemorySegment rangeOpenMemory(MemorySegment src, long size, MemorySegment options, MemorySegment err) {
        try {
            return (MemorySegment) RANGE_OPEN_MEMORY.invokeExact(src, size, options, err);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static void rangeFree(MemorySegment range) {
        try {
            RANGE_FREE.invokeExact(range);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int rangeInfo(MemorySegment range, MemorySegment info) {
        try {
            return (int) RANGE_INFO.invokeExact(range, info);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int rangeBlock(MemorySegment range, long number, MemorySegment info) {
        try {
            return (int) RANGE_BLOCK.invokeExact(range, number, info);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static int rangeRead(MemorySegment range, long offset, MemorySegment dst, long len, MemorySegment got) {
        try {
            return (int) RANGE_READ.invokeExact(range, offset, dst, len, got);
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    static String rangeError(MemorySegment range) {
        try {
            return string((MemorySegment) RANGE_ERROR.invokeExact(range));
        } catch (Throwable t) {
            throw rethrow(t);
        }
    }

    /** The status and message a failed simple call left in a veskc_error. */
    static Status errorStatus(MemorySegment err) {
        return Status.of(err.get(JAVA_INT, 0));
    }

    static String errorMessage(MemorySegment err) {
        return err.getString(4);
    }
}
