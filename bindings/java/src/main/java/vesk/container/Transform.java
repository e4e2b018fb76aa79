package vesk.container;

/** Whether blocks go through the transform before Zstandard. */
public enum Transform {
    /** Per block, kept only when it makes the block smaller. */
    AUTO,
    /** Every block transformed. */
    ALWAYS,
    /** Zstandard alone. */
    NEVER
}
