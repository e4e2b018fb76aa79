package vesk.container;

import java.io.IOException;

/**
 * A failure of {@link VeskInputStream}, {@link VeskOutputStream} or {@link VeskChannel}: an
 * IOException, as their callers already catch one, with the library's status and message.
 */
public class VeskIOException extends IOException {
    private static final long serialVersionUID = 1L;

    private final Status status;
    private final String detail;

    public VeskIOException(Status status, String detail, Throwable cause) {
        super(status.libraryName() + ": " + detail, cause);
        this.status = status;
        this.detail = detail;
    }

    public VeskIOException(Status status, String detail) {
        this(status, detail, null);
    }

    public Status status() {
        return status;
    }

    /** The library's message alone, without the status name. */
    public String detail() {
        return detail;
    }
}
