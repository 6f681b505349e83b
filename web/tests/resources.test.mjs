// The files beside the pages: the dictionaries (every key the native side
// looks up, the same keys and parameters in every language) and the images
// of the resource table at 1x and 2x, made by our own generator.

import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {resourcePathMap, webDir} from './harness.mjs';

const dictionaryDir = path.join(webDir, 'Dictionary');
const locales = fs.readdirSync(dictionaryDir).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
const load = (locale) => {
  const bytes = fs.readFileSync(path.join(dictionaryDir, `${locale}.json`));
  assert.notEqual(bytes[0], 0xef, `${locale}.json starts with a byte-order mark`);
  return JSON.parse(new TextDecoder('utf-8', {fatal: true}).decode(bytes));
};
const placeholders = (text) => [...new Set(text.match(/\{\d+\}/g) || [])].sort();

describe('dictionaries', () => {
  const english = load('en_US');

  test('English holds every key the native side looks up', () => {
    const {keys} = JSON.parse(fs.readFileSync(path.join(webDir, 'tests', 'native-keys.json'), 'utf8'));
    assert.deepEqual(keys.filter((key) => !english[key]), []);
  });

  test('there is at least one other language', () => {
    assert.ok(locales.length >= 2, locales.join(', '));
    for (const locale of locales) assert.match(locale, /^[a-z]{2}_[A-Z]{2}$/);
  });

  for (const locale of locales) {
    test(`${locale}: key -> {"message": text}, the keys and parameters of English`, () => {
      const dictionary = load(locale);
      assert.deepEqual(Object.keys(dictionary).sort(), Object.keys(english).sort());
      for (const [key, entry] of Object.entries(dictionary)) {
        assert.deepEqual(Object.keys(entry), ['message'], key);
        assert.equal(typeof entry.message, 'string', key);
        assert.notEqual(entry.message.trim(), '', key);
        assert.doesNotMatch(entry.message, /[<>]/, `${key}: texts are plain text`);
        assert.doesNotMatch(entry.message, /'/, `${key}: the apostrophe is the typographic one (’)`);
        assert.deepEqual(placeholders(entry.message), placeholders(english[key].message), key);
      }
    });

    test(`${locale}: the titles of different outcomes read differently`, () => {
      const dictionary = load(locale);
      const keys = ['InstallFinishTitle', 'UpdateFinishTitle', 'NoUpdateTitle', 'UninstallFinishTitle',
                    'DownloadFinishTitle'];
      const texts = keys.map((key) => dictionary[key].message);
      assert.equal(new Set(texts).size, keys.length, texts.join(' | '));
    });
  }
});

// Width and height of a PNG (IHDR) or GIF (logical screen) file.
function imageSize(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.subarray(1, 4).toString('latin1') === 'PNG') {
    return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  }
  if (bytes.subarray(0, 6).toString('latin1') === 'GIF89a') {
    return [bytes.readUInt16LE(6), bytes.readUInt16LE(8)];
  }
  throw new Error(`${file}: neither PNG nor GIF`);
}

describe('images', () => {
  const oneX = resourcePathMap(false);
  const twoX = resourcePathMap(true);

  test('every file of the resource table is there', () => {
    for (const map of [oneX, twoX]) {
      for (const [key, file] of Object.entries(map)) assert.ok(fs.existsSync(file), `${key}: ${file}`);
    }
  });

  test('the 2x raster images are twice the size of the 1x ones', () => {
    let pairs = 0;
    for (const key of Object.keys(oneX)) {
      if (oneX[key] === twoX[key] || !/\.(png|gif)$/.test(oneX[key])) continue;
      const [w, h] = imageSize(oneX[key]);
      assert.deepEqual(imageSize(twoX[key]), [2 * w, 2 * h], key);
      pairs++;
    }
    assert.equal(pairs, 9);
  });

  test('the SVG images are plain drawings', () => {
    for (const key of ['dropdownsvg', 'folderopen', 'velnalogo', 'alert']) {
      const text = fs.readFileSync(oneX[key], 'utf8');
      assert.match(text, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"/, key);
      assert.doesNotMatch(text, /<script|\son\w+=|href=|<foreignObject|<image/i, key);
    }
  });

  test('the generator makes exactly the images that ship', () => {
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'velna-images-'));
    try {
      const generator = path.join(webDir, '..', 'tools', 'web-images', 'make-images.mjs');
      execFileSync(process.execPath, [generator, out], {stdio: 'pipe'});
      const made = fs.readdirSync(out).sort();
      assert.ok(made.length >= 19);
      for (const name of made) {
        assert.ok(fs.readFileSync(path.join(out, name)).equals(fs.readFileSync(path.join(webDir, 'images', name))),
                  `${name} differs from the generator's output`);
      }
    } finally {
      fs.rmSync(out, {recursive: true, force: true});
    }
  });
});
