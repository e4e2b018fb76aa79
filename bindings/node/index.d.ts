/// <reference types="node" />
import { Transform, TransformOptions } from 'node:stream';

/** Bytes in: any view of memory, or a string (as UTF-8). */
export type Input = NodeJS.ArrayBufferView | ArrayBuffer | string;

export interface PackOptions {
  /** Zstandard level (default 3). */
  level?: number;
  /** Per block, kept when smaller ('auto', default); every block; never. */
  transform?: 'auto' | 'always' | 'never' | 0 | 1 | 2;
  /** 0: text (default); 2, 4 or 8: little-endian integers of that width. */
  intWidth?: 0 | 2 | 4 | 8;
  /** Workers; 0 (default): one per available core. */
  threads?: number;
  /** Bytes per block, 1 MiB to 128 MiB (default 32 MiB). */
  blockSize?: number;
  /** Text only: the dictionary limit (default 254). */
  maxEntries?: number;
  /** Text only: bytes of each block in which tokens are counted (default 4 MiB; 0: all). */
  sampleBytes?: number;
}

export interface UnpackOptions {
  /** Workers; 0 (default): one per available core. */
  threads?: number;
  /** Most memory a reader may take (default 768 MiB). */
  memoryLimit?: number;
  /** 0 (default): none; otherwise a larger original is VESKC_LIMIT. */
  maxOutput?: number;
}

/** The library's status names, the `code` of its errors. */
export type StatusCode =
  | 'VESKC_INVALID_ARGUMENT' | 'VESKC_NOT_CONTAINER' | 'VESKC_UNSUPPORTED' | 'VESKC_TRUNCATED'
  | 'VESKC_CORRUPT' | 'VESKC_LIMIT' | 'VESKC_DST_TOO_SMALL' | 'VESKC_WRONG_SIZE' | 'VESKC_IO'
  | 'VESKC_NO_MEMORY' | 'VESKC_INTERNAL';

/** A failure of the library: its message, and the status name as `code`. */
export interface VeskError extends Error {
  code: StatusCode | 'VESK_INVALID_ARGUMENT' | 'VESK_MALFORMED_INPUT' | 'VESK_OUTPUT_TOO_SMALL';
}

export function compressSync(data: Input, options?: PackOptions): Buffer;
export function decompressSync(data: Input, options?: UnpackOptions): Buffer;
export function compress(data: Input, options?: PackOptions): Promise<Buffer>;
export function decompress(data: Input, options?: UnpackOptions): Promise<Buffer>;
export function compressBound(size: number, options?: PackOptions): number;

export function createCompress(options?: PackOptions & TransformOptions): Transform;
export function createDecompress(options?: UnpackOptions & TransformOptions): Transform;

export interface ContainerInfo {
  version: number;
  intWidth: number;
  blockSize: number;
  blocks: number;
  transformed: number;
  originalBytes: number;
  containerBytes: number;
}

export interface BlockInfo {
  number: number;
  offset: number;
  storedBytes: number;
  originalOffset: number;
  originalBytes: number;
  transformed: boolean;
}

export class RangeReader {
  static open(path: string, options?: UnpackOptions): RangeReader;
  static fromBuffer(data: NodeJS.ArrayBufferView | ArrayBuffer, options?: UnpackOptions): RangeReader;
  /** The original size. */
  readonly size: number;
  readonly info: Readonly<ContainerInfo>;
  /** Up to `length` original bytes from `offset`; fewer only where the original ends. */
  read(offset: number | bigint, length: number | bigint): Buffer;
  block(number: number | bigint): BlockInfo;
  close(): void;
}

export function open(path: string, options?: UnpackOptions): RangeReader;

export const stx: {
  encode(data: Input, options?: { maxEntries?: number; sampleBytes?: number }): Buffer;
  decode(data: Input, length: number): Buffer;
};
export function deltaTranspose(data: Input): Buffer;
export function inverseDeltaTranspose(data: Input): Buffer;

export const packDefaults: Readonly<Required<PackOptions>>;
export const unpackDefaults: Readonly<Required<UnpackOptions>>;
/** libveskc's version, "MAJOR.MINOR.PATCH". */
export const version: string;
/** The newest container format version the library writes and reads. */
export const formatVersion: number;
