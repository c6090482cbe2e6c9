// The page's weight: each built asset raw and as the Brotli stream (quality 11, as the application
// embeds it), and the time to decompress it, which the application pays on every request.
// Reported, never asserted. Run after a build:
//   node bench/page_weight_bench.mjs build/san/app/ui/dist
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { performance } from 'node:perf_hooks';
import { brotliCompressSync, brotliDecompressSync, constants } from 'node:zlib';

const distDir = process.argv[2] ?? process.env.HOLLISTERN_PAGE_DIST_DIR;
if (!distDir) {
  console.error('usage: node bench/page_weight_bench.mjs DIST_DIR');
  process.exit(2);
}
// Enough runs for a stable median of a sub-millisecond operation.
const kDecompressRuns = 200;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const rows = files(distDir).map((path) => {
  const raw = readFileSync(path);
  const compressed = brotliCompressSync(raw, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
  const times = [];
  for (let i = 0; i < kDecompressRuns; i++) {
    const start = performance.now();
    brotliDecompressSync(compressed);
    times.push(performance.now() - start);
  }
  return { asset: `/${relative(distDir, path)}`, raw: raw.length, brotli: compressed.length, decompressUs: median(times) * 1000 };
});

console.log('asset'.padEnd(36), 'raw B'.padStart(8), 'brotli B'.padStart(9), 'ratio'.padStart(6), 'decompress µs (median)'.padStart(24));
for (const r of rows) {
  console.log(
    r.asset.padEnd(36),
    String(r.raw).padStart(8),
    String(r.brotli).padStart(9),
    (r.brotli / r.raw).toFixed(2).padStart(6),
    r.decompressUs.toFixed(1).padStart(24),
  );
}
const total = rows.reduce((sum, r) => ({ raw: sum.raw + r.raw, brotli: sum.brotli + r.brotli }), { raw: 0, brotli: 0 });
console.log('total'.padEnd(36), String(total.raw).padStart(8), String(total.brotli).padStart(9));
