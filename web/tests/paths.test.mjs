// Long paths on their own lines: the file of a downloaded package, the file
// the no-file-manager warning names, the location of a path alert. A path
// breaks only after a "/", never after a hyphen or at a blank inside a
// folder's name (the halves would read as two paths); only a name wider than
// the whole line breaks inside. English at 1x and French at 2x, with a
// screenshot of each.

import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {pathAlert, sharedBrowser, withInstaller} from './harness.mjs';
import {progressData} from './screen-cases.mjs';

// Hyphens and blanks in every folder name, each name shorter than a line.
const kLongPath = '/home/ana-maria/Downloads/velna-demo.example-team/packages-2026-spring/' +
                  'Velna-Design-Team Pack(1).zip';
// One name wider than any line: it has to break inside.
const kWideName = '/home/ana/' + 'velna-demo-'.repeat(12) + 'pack.zip';

// The lines `path` is shown on in `selector` (the characters of each, where
// the element's text holds the path), and whether anything overflows it.
async function shownLines(installer, selector, path) {
  const {chars, overflows} = await installer.page.evaluate((selector) => {
    const element = document.querySelector(selector);
    const chars = [];
    let lastTop = null;
    let line = -1;
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; ++i) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getClientRects()[0];
        if (!rect) continue;
        if (lastTop === null || rect.top > lastTop + rect.height / 2) {
          ++line;
          lastTop = rect.top;
        }
        chars.push([node.data[i], line]);
      }
    }
    return {chars, overflows: element.scrollWidth > element.clientWidth};
  }, selector);
  const text = chars.map(([c]) => c).join('');
  const start = text.lastIndexOf(path);
  assert.ok(start >= 0, `the path is not shown whole: ${text}`);
  const lines = [];
  for (let i = start; i < start + path.length; ++i) {
    if (i === start || chars[i][1] !== chars[i - 1][1]) lines.push('');
    lines[lines.length - 1] += chars[i][0];
  }
  return {lines, overflows};
}

const places = [
  ['download-finish', 'download',
   (path) => [['showDownloadFinishScreen', {packageName: 'Design Team Pack', downloadFilePath: path}]],
   '#download-finish-file', (path) => path],
  ['folder-not-shown', 'download',
   (path) => [['showDownloadFinishScreen', {packageName: 'Design Team Pack'}],
              ['showWarningAlert', {errorTitle: 'FolderNotShownTitle', errorType: 'FolderNotShownText',
                                    filePath: path}]],
   '#warning-path', (path) => path],
  ['path-alert', 'install',
   (path) => [['updateProgress', progressData],
              ['showErrorAlertForPath', pathAlert({installLocation: path})]],
   '#path-alert-location', null],
];

for (const [locale, scale] of [['en_US', 1], ['fr_FR', 2]]) {
  describe(`long paths in ${locale} at ${scale}x`, () => {
    const browser = sharedBrowser({scale});

    for (const [name, mode, messages, selector, shownText] of places) {
      test(`${name}: breaks only after a "/"`, async () => {
        await withInstaller(browser(), {mode, locale, highDpi: scale > 1}, async (installer) => {
          for (const [message, data] of messages(kLongPath)) await installer.native(message, data);
          const text = (await installer.text(selector)).trim();
          if (shownText) assert.equal(text, shownText(kLongPath));
          else assert.ok(text.endsWith(kLongPath), text);
          const {lines, overflows} = await shownLines(installer, selector, kLongPath);
          assert.equal(lines.join(''), kLongPath);
          assert.ok(lines.length >= 2, `the path fits on one line: ${lines}`);
          for (const line of lines.slice(0, -1)) assert.ok(line.endsWith('/'), JSON.stringify(lines));
          assert.equal(overflows, false);
          await installer.screenshot(`${locale}-${scale}x-long-path-${name}`);
          assert.deepEqual(installer.problems, []);
        });
      });
    }

    // "Save to" holds the download folder on one line: a path too long for
    // it gives way in its middle, the folders above the last one cut, so
    // that the folder the package lands in stays whole; a short path shows
    // whole; a name wider than the line is cut at its end. The whole path
    // is the text read out, and the line's title.
    test('"Save to" keeps the folder\'s own name and cuts the path in its middle', async () => {
      const deep = '/home/ana-maria/Downloads/velna-demo.example-team/' +
                   'packages-2026-spring/archive/'.repeat(3) + 'shared-design-packs';
      const rows = [
        [deep, true, true],
        ['/home/ana/Downloads', false, true],
        ['/home/ana/' + 'velna-demo-'.repeat(12) + 'packs', true, false],
      ];
      for (const [path, headCut, tailWhole] of rows) {
        await withInstaller(browser(), {mode: 'download', locale, highDpi: scale > 1}, async (installer) => {
          await installer.native('pathSelectedInFileBrowser', {selectedPath: path});
          await installer.native('showDownloadOptionScreen');
          const shown = await installer.page.evaluate(() => {
            const line = document.getElementById('download-location');
            const box = line.getBoundingClientRect();
            const parts = [...line.querySelectorAll('.path-head, .path-tail')].map((part) => {
              const rect = part.getBoundingClientRect();
              return {text: part.textContent, cut: part.scrollWidth > part.clientWidth,
                      inside: rect.left >= box.left - 0.5 && rect.right <= box.right + 0.5};
            });
            return {text: line.textContent, title: line.title, parts,
                    overflows: line.scrollWidth > line.clientWidth};
          });
          assert.equal(shown.text, path);
          assert.equal(shown.title, path);
          assert.equal(shown.parts.length, 2, JSON.stringify(shown));
          const [head, tail] = shown.parts;
          assert.equal(tail.text, path.slice(path.lastIndexOf('/')));
          assert.equal(head.cut, headCut, JSON.stringify(shown));
          assert.equal(!tail.cut, tailWhole, JSON.stringify(shown));
          assert.ok(head.inside && tail.inside, JSON.stringify(shown));
          assert.equal(shown.overflows, false);
          await installer.screenshot(`${locale}-${scale}x-save-to-${path.length}`);
          assert.deepEqual(installer.problems, []);
        });
      }
    });

    test('a name wider than the line breaks inside and nothing overflows', async () => {
      await withInstaller(browser(), {mode: 'download', locale, highDpi: scale > 1}, async (installer) => {
        for (const [message, data] of places[0][2](kWideName)) await installer.native(message, data);
        assert.equal((await installer.text('#download-finish-file')).trim(), kWideName);
        const {lines, overflows} = await shownLines(installer, '#download-finish-file', kWideName);
        assert.equal(lines.join(''), kWideName);
        assert.ok(lines.length >= 2, JSON.stringify(lines));
        assert.equal(overflows, false);
        assert.deepEqual(installer.problems, []);
      });
    });
  });
}
