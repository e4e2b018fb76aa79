package vesk.container;

/**
 * A failure of a whole-buffer call ({@link Vesk}) or of options: the library's status and
 * its message. Unchecked, as the data is already in memory and there is no I/O to recover
 * from; the stream and channel classes throw {@link VeskIOException} instead.
 */
public class VeskException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final Status status;
    private final String detail;

    public VeskException(Status status, String detail) {
        super(status.libraryName() + ": " + detail);
        this.status = status;
        this.detail = detail;
    }

    public Status status() {
        return status;
    }

    /** The library's message alone, without the status name. */
    public String detail() {
        return detail;
    }
}
