package vesk.container;

/**
 * One block from the index.
 *
 * @param number 0, 1, ...
 * @param offset of its header in the container
 * @param storedBytes its header and frame
 * @param originalOffset of its first byte in the original
 * @param originalBytes its original bytes
 * @param transformed stored transformed
 */
public record BlockInfo(long number, long offset, long storedBytes, long originalOffset, long originalBytes,
        boolean transformed) {}
