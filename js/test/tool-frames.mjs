// The frames of a stream file as the native tool lists them (`-l -v`,
// from the library's index): [offset, payload length, raw length, order],
// so that the fixture makers never walk frame headers themselves.
import { execFileSync } from 'node:child_process';

// The tool lists each frame's whole length: its 5-byte header (the order
// byte and the payload's 4-byte length), then the payload.
const FRAME_HEADER_SIZE = 5;

export function toolFrames(tool, path) {
  const listing = execFileSync(tool, ['-l', '-v', path], { encoding: 'utf8' });
  const frames = [];
  // One line a frame: number, offset, order, compressed, uncompressed, ratio
  // (the summary line after them has a seventh field, the name).
  for (const line of listing.split('\n')) {
    const m = /^\s*(\d+)\s+(\d+)\s+([01])\s+(\d+)\s+(\d+)\s+\S+\s*$/.exec(line);
    if (!m) continue;
    if (Number(m[1]) !== frames.length + 1) throw new Error(`${tool} -l -v ${path}: frame ${m[1]} out of turn`);
    frames.push([Number(m[2]), Number(m[4]) - FRAME_HEADER_SIZE, Number(m[5]), Number(m[3])]);
  }
  return frames;
}
