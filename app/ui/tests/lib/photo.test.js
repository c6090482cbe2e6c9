// The verification photo's data URL, its type from the leading bytes, the cover crop and the date.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { coverCrop, photoBytes, photoDataUrl, photoDate, photoMimeType } from '../../src/lib/photo.js';

const bytesOf = (text) => Array.from(text, (c) => c.charCodeAt(0));

describe('photoMimeType', () => {
  const cases = [
    ['JPEG', [0xff, 0xd8, 0xff, 0xe0], 'image/jpeg'],
    ['PNG', [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a], 'image/png'],
    ['GIF of six bytes', bytesOf('GIF89a'), 'image/gif'],
    ['a GIF signature shorter than six bytes', bytesOf('GIF8'), 'image/png'],
    ['WebP', bytesOf('RIFF\0\0\0\0WEBPVP8 '), 'image/webp'],
    ['WebP shorter than twelve bytes', bytesOf('RIFF\0\0\0\0WEB'), 'image/png'],
    ['a RIFF file of another form', bytesOf('RIFF\0\0\0\0WAVE'), 'image/png'],
    ['a two-byte JPEG prefix', [0xff, 0xd8], 'image/png'],
    ['anything else', [1, 2, 3], 'image/png'],
  ];
  for (const [name, bytes, type] of cases) {
    it(`${name} -> ${type}`, () => assert.equal(photoMimeType(bytes), type));
  }
});

describe('photoDataUrl', () => {
  it('is the type and the Base64 of the bytes', () => {
    const bytes = [0xff, 0xd8, 0xff, 0x00, 0x10, 0xfe];
    assert.equal(photoDataUrl(bytes), `data:image/jpeg;base64,${Buffer.from(bytes).toString('base64')}`);
  });
  it('carries a photo of a mebibyte byte for byte', () => {
    const bytes = Array.from({ length: 1 << 20 }, (_, i) => (i * 7919) & 0xff);
    const url = photoDataUrl(bytes);
    assert.deepEqual([...Buffer.from(url.slice(url.indexOf(',') + 1), 'base64')], bytes);
  });
  for (const none of [null, undefined, [], 'not bytes']) {
    it(`${JSON.stringify(none) ?? 'undefined'} is no photo`, () => assert.equal(photoDataUrl(none), null));
  }
});

describe('coverCrop', () => {
  const cases = [
    ['a 400 x 200 photo at 80 x 80 takes the centre square', [400, 200, 80, 80], { sx: 100, sy: 0, sw: 200, sh: 200 }],
    ['a 200 x 400 photo at 80 x 80 takes the middle square', [200, 400, 80, 80], { sx: 0, sy: 100, sw: 200, sh: 200 }],
    ['a square photo takes all of it', [300, 300, 80, 80], { sx: 0, sy: 0, sw: 300, sh: 300 }],
    ['a small photo is enlarged, not tiled', [40, 20, 80, 80], { sx: 10, sy: 0, sw: 20, sh: 20 }],
  ];
  for (const [name, args, crop] of cases) {
    it(name, () => assert.deepEqual(coverCrop(...args), crop));
  }
});

describe('photoDate', () => {
  it('reads "Jan 5" for the fifth of January', () => assert.equal(photoDate(new Date(2027, 0, 5)), 'Jan 5'));
  it('reads "Dec 31" for the last day of the year', () => assert.equal(photoDate(new Date(2026, 11, 31)), 'Dec 31'));
});

describe('photoBytes', () => {
  it('gives every byte of the buffer as a plain array of numbers', () => {
    const buffer = new Uint8Array([0, 1, 127, 128, 255]).buffer;
    const bytes = photoBytes(buffer);
    assert.ok(Array.isArray(bytes));
    assert.deepEqual(bytes, [0, 1, 127, 128, 255]);
    assert.deepEqual(photoBytes(new ArrayBuffer(0)), []);
    assert.equal(JSON.stringify(photoBytes(new Uint8Array([7, 8]).buffer)), '[7,8]');
  });
});
