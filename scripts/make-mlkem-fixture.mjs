// Makes common/tests/fixtures/mlkem768_kat.json, the known answers that our ML-KEM-768 is checked
// against, with an independent implementation. Deterministic: rerunning it rewrites the same file.
//   (cd scripts/mlkem-fixture && npm ci) && node scripts/make-mlkem-fixture.mjs
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
// The oracle is installed in its own small package folder so the repository root needs no npm setup.
const require = createRequire(join(here, 'mlkem-fixture', 'package.json'));
const { ml_kem768 } = await import(require.resolve('@noble/post-quantum/ml-kem.js'));

// A handful of cases keeps the fixture small; each one runs keygen, encapsulation and decapsulation.
const kCaseCount = 4;
// Our matrix sampler first takes three SHAKE128 blocks and recomputes a longer stream for the
// roughly one entry in a hundred that runs out; one extra case is picked so that this path is checked.
const kFirstSampleBytes = 3 * 168;
const kQ = 3329;
// One case carries its whole ciphertext, so a mismatch can be located byte by byte.
const kFullCiphertextCase = 0;
const kOutput = join(here, '..', 'common', 'tests', 'fixtures', 'mlkem768_kat.json');

const sha256 = (text) => createHash('sha256').update(text).digest();
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const digestHex = (bytes) => createHash('sha256').update(bytes).digest('hex');

// d and z are the two halves of the 64-byte key-generation seed.
const seedOf = (label) => Buffer.concat([sha256(`${label} d`), sha256(`${label} z`)]);

// Whether some entry of the public matrix that `seed` expands to has fewer than 256 coefficients
// below q among the candidates in its first kFirstSampleBytes of SHAKE128(rho ‖ j ‖ i).
function matrixOutrunsFirstSample(seed) {
  const rank = 3;
  const rho = createHash('sha3-512').update(Buffer.concat([seed.subarray(0, 32), Buffer.from([rank])])).digest().subarray(0, 32);
  for (let i = 0; i < rank; i++) {
    for (let j = 0; j < rank; j++) {
      const stream = createHash('shake128', { outputLength: kFirstSampleBytes }).update(Buffer.concat([rho, Buffer.from([j, i])])).digest();
      let accepted = 0;
      for (let pos = 0; pos + 3 <= stream.length; pos += 3) {
        if ((stream[pos] | ((stream[pos + 1] & 0x0f) << 8)) < kQ) accepted++;
        if (((stream[pos + 1] >> 4) | (stream[pos + 2] << 4)) < kQ) accepted++;
      }
      if (accepted < 256) return true;
    }
  }
  return false;
}

const labels = [];
for (let i = 0; i < kCaseCount; i++) labels.push(`hollistern mlkem kat ${i}`);
if (!labels.some((label) => matrixOutrunsFirstSample(seedOf(label)))) {
  let i = kCaseCount;
  while (!matrixOutrunsFirstSample(seedOf(`hollistern mlkem kat ${i}`))) i++;
  labels.push(`hollistern mlkem kat ${i}`);
}

const cases = [];
for (const [i, label] of labels.entries()) {
  const seed = seedOf(label);
  // m is the encapsulation message.
  const message = sha256(`${label} m`);
  const { publicKey, secretKey } = ml_kem768.keygen(new Uint8Array(seed));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, new Uint8Array(message));
  const recovered = ml_kem768.decapsulate(cipherText, secretKey);
  if (hex(recovered) !== hex(sharedSecret)) throw new Error(`case ${i}: decapsulation disagrees`);
  const entry = {
    seed: hex(seed),
    message: hex(message),
    public_key_sha256: digestHex(publicKey),
    secret_key_sha256: digestHex(secretKey),
    ciphertext_sha256: digestHex(cipherText),
    shared_secret: hex(sharedSecret),
  };
  if (i === kFullCiphertextCase) entry.ciphertext = hex(cipherText);
  if (matrixOutrunsFirstSample(seed)) entry.matrix_outruns_first_sample = true;
  cases.push(entry);
}

writeFileSync(kOutput, JSON.stringify({ cases }, null, 2) + '\n');
