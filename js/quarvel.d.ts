// Types of quarvel.js, written by hand beside it.

/** Any byte input: a Uint8Array (or another view of an ArrayBuffer), or an ArrayBuffer. */
export type Bytes = ArrayBufferView | ArrayBuffer;

/** Order 0, order 1, or each block at both orders with the smaller frame kept. */
export type StreamOrder = 0 | 1 | 'best';
export type BlockOrder = 0 | 1;

/** The library's statuses (quarvel_status), by name. */
export declare const Status: Readonly<{
  OK: 0; OUTPUT_TOO_SMALL: 1; CORRUPT: 2; INPUT_TOO_LARGE: 3; OUT_OF_MEMORY: 4;
  BLOCK_TOO_LARGE: 5; READ_ERROR: 6; WRITE_ERROR: 7; THREAD_ERROR: 8;
  INVALID_ARGUMENT: 9; CANCELLED: 10;
}>;

/** What stopped a stream: the C library's quarvel_fault_kind_name, the same string in every binding. */
export type FaultKind =
  | 'none' | 'truncated-header' | 'payload-too-long' | 'truncated-payload'
  | 'block-too-large' | 'damaged' | 'read-error' | 'write-error'
  | 'out-of-memory' | 'frame-too-long' | 'cancelled' | 'output-too-small';

/** Bytes of input per frame: 262144. */
export declare const FRAME_BLOCK_SIZE: number;
/** The block limit of decoders unless told otherwise: 262144. */
export declare const DEFAULT_MAX_BLOCK: number;
/** The largest limit a decoder may be given: 2^31 - 1. */
export declare const MAX_BLOCK_LIMIT: number;
/** The C library's version, "major.minor.patch". */
export declare const version: string;

/** A failure of the library, with the C library's wording as its message. */
export declare class QuarvelError extends Error {
  readonly name: 'QuarvelError';
  /** A value of Status. */
  readonly status: number;
  /** The C library's name of the status, e.g. "corrupt or truncated block". */
  readonly statusName: string;
  /** What stopped a stream; 'none' for a failure outside a stream. */
  readonly kind: FaultKind;
  /** The frame (and block) of the fault, counted from 1; 0 outside a stream. */
  readonly frame: number;
  /** Decoding: where that frame starts in the stream; compressing: where its block starts in the input. */
  readonly offset: number;
  /** The fault's figure: the payload length read, the block's recorded length, ...; else 0. */
  readonly size: number;
  /** What size exceeds or falls short of; else 0. */
  readonly expected: number;
  /** Decoding: the order of the frame (0 or 1); else -1. */
  readonly order: number;
}

/** The most byte planes compress and decompress take: 255. */
export declare const MAX_PLANES: number;

/**
 * Bytes compressed into a frame stream, byte for byte the tool's (`-o 0`, `-o 1`, `-a`); with
 * planes (the element size, 1 to 255), in byte planes, each starting a frame of its own.
 */
export declare function compress(data: Bytes, options?: { order?: StreamOrder; planes?: number }): Uint8Array;

/**
 * A frame stream decoded; frames whose blocks record more than maxBlock (default 262144) are
 * refused (0 is the default too); planes as the stream was compressed with puts its elements back in order.
 */
export declare function decompress(stream: Bytes, options?: { maxBlock?: number; planes?: number }): Uint8Array;

/** One block compressed, without a frame (quarvel_compress). */
export declare function compressBlock(data: Bytes, options?: { order?: BlockOrder }): Uint8Array;

/** One block decoded; a block recording more than maxLength (default 262144; 0: only an empty block) bytes is refused with status BLOCK_TOO_LARGE. */
export declare function decompressBlock(block: Bytes, options?: { order?: BlockOrder; maxLength?: number }): Uint8Array;

/** The number of bytes a block records it decodes to. */
export declare function blockRawLength(block: Bytes): number;

/** Bytes of memory the WebAssembly module holds now. */
export declare function wasmMemoryBytes(): number;

/** The library's objects in the module's memory not yet freed, by kind (dropped streams count until collected). */
export declare function liveObjects(): { writers: number; readers: number; decoders: number; indexes: number };

/** A TransformStream from bytes to the tool's frame stream, frame by frame. */
export declare class CompressStream extends TransformStream<Bytes, Uint8Array> {
  constructor(options?: { order?: StreamOrder });
}

/** A TransformStream from a frame stream to its decoded blocks, one per frame, in bounded memory. */
export declare class DecompressStream extends TransformStream<Bytes, Uint8Array> {
  constructor(options?: { maxBlock?: number });
}

/** One frame of a stream, as the index holds it. */
export interface FrameInfo {
  /** Where the frame starts in the stream. */
  readonly offset: number;
  /** Where its decoded block starts in the decoded bytes. */
  readonly rawOffset: number;
  /** The frame is 5 + payloadLength bytes long. */
  readonly payloadLength: number;
  /** The bytes its block decodes to. */
  readonly rawLength: number;
  readonly order: 0 | 1;
}

/** The frames of a stream, and decoding any range of its decoded bytes from the frames that hold it. */
export declare class FrameIndex {
  private constructor(ptr: number);
  readonly frames: readonly FrameInfo[];
  readonly rawSize: number;
  readonly streamSize: number;
  /** The frame (from 0) whose block holds decoded byte rawOffset; frames.length past the end. */
  find(rawOffset: number): number;
  /** The stream bytes [start, end) that decodeRange(…, rawStart, length) needs. */
  streamSpan(rawStart: number, length: number): { start: number; end: number };
  /** Decoded bytes [rawStart, rawStart + length) from bytes holding the stream from streamOffset (default 0) on. */
  decodeRange(bytes: Bytes, rawStart: number, length: number, options?: { streamOffset?: number }): Uint8Array;
  /** Releases the index now. */
  free(): void;
}

/** The index of a frame stream, from its headers alone. */
export declare function frameIndex(stream: Bytes, options?: { maxBlock?: number }): FrameIndex;

/** Decoded bytes [rawStart, rawStart + length) of a whole stream, from the frames that hold them. */
export declare function decodeRange(stream: Bytes, rawStart: number, length: number, options?: { maxBlock?: number }): Uint8Array;
