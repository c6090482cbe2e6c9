// The verification photo: the bytes that the application returns become a data URL, drawn cropped to
// fill its square, with today's date beside it.

// The leading bytes that name an image type; anything else is taken for a PNG.
function startsWith(bytes, offset, signature) {
  if (bytes.length < offset + signature.length) return false;
  return signature.every((value, i) => bytes[offset + i] === value);
}
const kJpeg = [0xff, 0xd8, 0xff];
const kPng = [0x89, 0x50, 0x4e, 0x47];
const kGif = [0x47, 0x49, 0x46];
const kRiff = [0x52, 0x49, 0x46, 0x46];
const kWebp = [0x57, 0x45, 0x42, 0x50];
// A GIF header is six bytes and a WebP's RIFF header with its form type twelve: shorter inputs are
// not taken for either.
const kGifMinimumLength = 6;
const kWebpMinimumLength = 12;

/** The MIME type of the image in `bytes` (an array of numbers 0 to 255). */
export function photoMimeType(bytes) {
  if (startsWith(bytes, 0, kJpeg)) return 'image/jpeg';
  if (startsWith(bytes, 0, kPng)) return 'image/png';
  if (bytes.length >= kGifMinimumLength && startsWith(bytes, 0, kGif)) return 'image/gif';
  if (bytes.length >= kWebpMinimumLength && startsWith(bytes, 0, kRiff) && startsWith(bytes, 8, kWebp)) {
    return 'image/webp';
  }
  return 'image/png';
}

/**
 * The bytes of a chosen file (an ArrayBuffer) as the array of numbers 0 to 255 that the photo
 * command takes. A plain loop: the engine's Array.from walks a mebibyte through its iterator
 * several times slower.
 */
export function photoBytes(buffer) {
  const view = new Uint8Array(buffer);
  const bytes = new Array(view.length);
  for (let i = 0; i < view.length; i += 1) bytes[i] = view[i];
  return bytes;
}

// String.fromCharCode takes its arguments on the stack: a photo of up to a mebibyte goes in slices.
const kBase64SliceBytes = 0x8000;

/** "data:{type};base64,{bytes}", or null for no bytes (null or an empty array). */
export function photoDataUrl(bytes) {
  if (!Array.isArray(bytes) || bytes.length === 0) return null;
  let binary = '';
  for (let i = 0; i < bytes.length; i += kBase64SliceBytes) {
    binary += String.fromCharCode.apply(null, bytes.slice(i, i + kBase64SliceBytes));
  }
  return `data:${photoMimeType(bytes)};base64,${btoa(binary)}`;
}

/**
 * The part of a naturalWidth × naturalHeight image that fills a width × height box without
 * distortion: the largest centred rectangle of the box's proportions (a "cover" crop).
 */
export function coverCrop(naturalWidth, naturalHeight, width, height) {
  const scale = Math.max(width / naturalWidth, height / naturalHeight);
  const sw = width / scale;
  const sh = height / scale;
  return { sx: (naturalWidth - sw) / 2, sy: (naturalHeight - sh) / 2, sw, sh };
}

/** Today's date as the photo shows it, in the "en-US" form with the short month: "Jan 5". */
export function photoDate(date) {
  return date.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}
