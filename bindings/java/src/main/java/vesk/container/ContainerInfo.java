package vesk.container;

/**
 * A container's layout from its header and index.
 *
 * @param version format version
 * @param intWidth 0: text; 2, 4 or 8: integers of that width
 * @param blockSize 0 for version 1 (one frame)
 * @param blocks number of blocks
 * @param transformed blocks stored transformed
 * @param originalBytes the original size
 * @param containerBytes the container's size
 */
public record ContainerInfo(int version, int intWidth, long blockSize, long blocks, long transformed,
        long originalBytes, long containerBytes) {}
