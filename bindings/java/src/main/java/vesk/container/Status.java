package vesk.container;

/** What a failed call of libveskc returned; the order is the library's numbering. */
public enum Status {
    OK,
    /** A null, an option out of range, a call out of order. */
    INVALID_ARGUMENT,
    /** The data does not start like a .vesk container. */
    NOT_CONTAINER,
    /** A container version (or integer width) this library does not read. */
    UNSUPPORTED,
    /** The data ends early. */
    TRUNCATED,
    /** Anything else wrong with the data, checksums included. */
    CORRUPT,
    /** Valid data needing more memory or output than allowed. */
    LIMIT,
    DST_TOO_SMALL,
    WRONG_SIZE,
    /** Reading the container failed (the channel's exception is the cause). */
    IO,
    NO_MEMORY,
    /** A broken internal check of the library. */
    INTERNAL,
    /** A status newer than this binding. */
    UNKNOWN;

    private static final Status[] VALUES = values();

    static Status of(int code) {
        return code >= 0 && code < UNKNOWN.ordinal() ? VALUES[code] : UNKNOWN;
    }

    /** The library's name for it, such as {@code VESKC_CORRUPT}. */
    public String libraryName() {
        return this == UNKNOWN ? "unknown status" : Native.statusName(ordinal());
    }
}
