package vesk.container;

import java.io.ByteArrayInputStream;

/** An input stream that gives at most {@code piece} bytes a read, as a socket may. */
final class Trickle extends ByteArrayInputStream {
    private final int piece;

    Trickle(byte[] data, int piece) {
        super(data);
        this.piece = piece;
    }

    @Override
    public synchronized int read(byte[] b, int off, int len) {
        return super.read(b, off, Math.min(len, piece));
    }
}
