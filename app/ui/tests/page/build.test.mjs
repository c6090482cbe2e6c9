// What the page's build leaves in its dist folder: exactly the five assets, and the index document
// that loads the hashed script and stylesheet.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '..', '..');
const distDir = process.env.HOLLISTERN_PAGE_DIST_DIR;

describe('the built page', () => {
  const assets = readdirSync(join(distDir, 'assets'));
  const script = assets.find((name) => name.endsWith('.js'));
  const style = assets.find((name) => name.endsWith('.css'));
  const index = readFileSync(join(distDir, 'index.html'), 'utf8');

  it('holds exactly the index document, one script, one stylesheet and the two images', () => {
    assert.deepEqual(readdirSync(distDir).sort(), ['assets', 'favicon.svg', 'index.html', 'logo.svg']);
    assert.equal(assets.length, 2);
    assert.match(script, /^index-[A-Z0-9]{8}\.js$/);
    assert.match(style, /^index-[A-Z0-9]{8}\.css$/);
  });

  it('has an index document that loads them and renders into an empty #root', () => {
    assert.match(index, /^<!doctype html>\n<html lang="en">/);
    assert.match(index, /<meta charset="UTF-8" \/>/);
    assert.match(index, /<link rel="icon" type="image\/svg\+xml" href="\/favicon\.svg" \/>/);
    assert.match(index, /<meta name="viewport" content="width=device-width, initial-scale=1\.0" \/>/);
    assert.ok(index.includes(`<script type="module" crossorigin src="/assets/${script}"></script>`));
    assert.ok(index.includes(`<link rel="stylesheet" crossorigin href="/assets/${style}">`));
    assert.match(index, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
    // Only the one external script: the policy admits no inline script.
    assert.equal(index.match(/<script/g).length, 1);
    assert.equal(index.includes('logo.svg'), false);
  });

  it('is minified and puts no diagnostic object on the window', () => {
    const source = readFileSync(join(distDir, 'assets', script), 'utf8');
    // The code, then the bundled licence notices. The minifier writes a "\n" in a text as a raw line
    // break inside a template literal, so the code's lines are few and long rather than one, and none
    // is indented.
    const noticesAt = source.indexOf('/*! Bundled license information:');
    assert.ok(noticesAt > 0.5 * source.length, 'the licence notices follow the code');
    const lines = source.slice(0, noticesAt).split('\n');
    assert.ok(lines.length < noticesAt / 5000, 'minified');
    assert.equal(
      lines.some((line) => /^\s/.test(line)),
      false,
      'minified',
    );
    assert.equal(source.includes('testTotp'), false);
  });

  it('refuses to write into the source tree', () => {
    const out = join(uiDir, 'dist');
    const run = spawnSync(
      process.execPath,
      [join(uiDir, 'build.mjs'), '--out', out, '--modules', process.env.HOLLISTERN_PAGE_NODE_MODULES],
      {
        encoding: 'utf8',
      },
    );
    assert.equal(run.status, 2);
    assert.match(run.stderr, /refusing to write into the source tree/);
    assert.equal(existsSync(out), false);
  });
});
