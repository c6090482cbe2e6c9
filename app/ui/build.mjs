// Builds the page that the application embeds: one minified ES module script and one stylesheet,
// both named by their content hash, the index document that loads them, and the two SVG images.
//   node build.mjs --out DIR [--modules DIR]
// --modules names the node_modules folder that `npm ci` filled (the build tree's, by default the one
// beside this file). DIR is emptied first, so it holds exactly the five files of one build.
import { createRequire } from 'node:module';
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: { out: { type: 'string' }, modules: { type: 'string' } },
});
if (!options.out) {
  console.error('usage: node build.mjs --out DIR [--modules DIR]');
  process.exit(2);
}
const outDir = resolve(options.out);
const modulesDir = resolve(options.modules ?? join(here, 'node_modules'));
if (!relative(here, outDir).startsWith('..')) {
  // The page is built into the build tree; a dist folder inside the sources would be committed by mistake.
  console.error(`build.mjs: refusing to write into the source tree: ${outDir}`);
  process.exit(2);
}

const require = createRequire(join(modulesDir, 'package.json'));
const esbuild = require(join(modulesDir, 'esbuild'));

// The two images at the root of the asset table: the favicon that the index document links, and the
// shell's logo, which nothing references.
const kImages = ['favicon.svg', 'logo.svg'];
// A placeholder title: the window's title comes from the application's product name.
const kDocumentTitle = 'Hollistern';

const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: { index: 'src/main.jsx' },
  entryNames: 'assets/[name]-[hash]',
  outdir: outDir,
  bundle: true,
  format: 'esm',
  target: 'es2022',
  minify: true,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  nodePaths: [modulesDir],
  metafile: true,
  write: false,
  logLevel: 'warning',
});

const outputs = result.outputFiles.map((file) => ({ path: relative(outDir, file.path), file }));
const scriptAsset = outputs.find((o) => o.path.endsWith('.js'));
const styleAsset = outputs.find((o) => o.path.endsWith('.css'));
if (!scriptAsset || !styleAsset || outputs.length !== 2) {
  console.error(`build.mjs: expected one script and one stylesheet, got ${outputs.map((o) => o.path)}`);
  process.exit(1);
}

const indexDocument = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <link rel="icon" type="image/svg+xml" href="/${kImages[0]}" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>${kDocumentTitle}</title>
    <script type="module" crossorigin src="/${scriptAsset.path}"></script>
    <link rel="stylesheet" crossorigin href="/${styleAsset.path}">
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;

rmSync(outDir, { recursive: true, force: true });
mkdirSync(join(outDir, 'assets'), { recursive: true });
for (const { file } of outputs) writeFileSync(file.path, file.contents);
writeFileSync(join(outDir, 'index.html'), indexDocument);
for (const image of kImages) copyFileSync(join(here, 'public', image), join(outDir, basename(image)));
