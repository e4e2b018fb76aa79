'use strict';
// The library's own transforms, exported beside the container.
const test = require('node:test');
const assert = require('node:assert');
const vesk = require('..');
const { fixture } = require('./helpers');

test('STX1 encode then decode gives the text; a wrong length or a damaged stream is VESK_MALFORMED_INPUT', () => {
  const text = fixture('text.in');
  const stream = vesk.stx.encode(text);
  assert.ok(stream.length < text.length);
  assert.deepStrictEqual(vesk.stx.decode(stream, text.length), text);
  assert.deepStrictEqual(vesk.stx.decode(vesk.stx.encode(text, { maxEntries: 0 }), text.length), text);
  assert.deepStrictEqual(vesk.stx.decode(vesk.stx.encode(''), 0), Buffer.alloc(0));
  assert.throws(() => vesk.stx.decode(stream, text.length - 1), { code: 'VESK_MALFORMED_INPUT' });
  assert.throws(() => vesk.stx.decode(Buffer.from('not an stx stream'), 5), { code: 'VESK_MALFORMED_INPUT' });
});

test('delta-transpose: known planes for two words, and the inverse of any bytes', () => {
  const words = Buffer.from([1, 0, 0, 0, 3, 0, 0, 0, 9]);
  // Differences 1 and 2; plane 0 holds their low bytes; the odd byte stays last.
  assert.deepStrictEqual(vesk.deltaTranspose(words), Buffer.from([1, 2, 0, 0, 0, 0, 0, 0, 9]));
  const any = fixture('wide.in');
  assert.deepStrictEqual(vesk.inverseDeltaTranspose(vesk.deltaTranspose(any)), any);
  assert.strictEqual(vesk.deltaTranspose(Buffer.alloc(0)).length, 0);
});
