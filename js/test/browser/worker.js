// A module worker that loads the package as a page does and compresses
// what it is sent: the package works off the main thread too.
import * as q from '/pkg/quarvel.js';

self.onmessage = ({ data }) => {
  const packed = q.compress(data.raw, { order: data.order });
  self.postMessage({ packed, back: q.decompress(packed) }, [packed.buffer]);
};
// Messages that come while the module is still loading (the package waits
// for its WebAssembly) find no handler, so the page waits for this one.
self.postMessage('ready');
