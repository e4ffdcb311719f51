// The real window under Xvfb: the program opens the embedded page in
// WebKitGTK, drives it through the page API and reports; run twice on one
// web-data folder to see local storage survive a restart.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = process.env.FERROWS_UI_ARTIFACTS || path.join(here, '..', 'artifacts');
const PROGRAM = process.env.FERROWS_WINDOW_SMOKE;
mkdirSync(ARTIFACTS, { recursive: true });

const work = mkdtempSync(path.join(tmpdir(), 'ferrows-window-'));
after(() => rmSync(work, { recursive: true, force: true }));

function runWindow(screenshot) {
  const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1600x1200x24', PROGRAM,
    '--data-dir', path.join(work, 'data'), '--screenshot', screenshot], { encoding: 'utf8', timeout: 120_000 });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

test('the window shows the page and serves the page API; local storage survives a restart', { skip: !PROGRAM }, () => {
  const shot = path.join(work, 'first.png');
  const first = runWindow(shot);
  copyFileSync(shot, path.join(ARTIFACTS, 'window-webkit.png'));

  assert.deepEqual(first.requested, { width: 1280, height: 1024, minWidth: 1024, minHeight: 700, maximized: true });
  assert.equal(first.probeOk, true, JSON.stringify(first.probe));
  const p = first.probe;
  assert.equal(p.title, 'Ferrows — GUI Client');
  assert.equal(p.version, '0.0.77');      // app_version over the real bridge
  assert.equal(p.appVersion, '0.0.77');
  assert.equal(p.footer, '0.0.77');
  assert.equal(p.unknownCommand, 'Command no_such_command not found'); // rejects with the text itself
  assert.equal(p.fileRefused, 'Not allowed to open url file:///etc/passwd');
  assert.equal(p.fileOpened, undefined);
  // The payload arrives whole, markup and quotes included, as data.
  assert.deepEqual(p.event, { text: '</script><b>"quoted"</b> \'single\' \u2028' });
  assert.equal(p.frameApiType, 'undefined'); // frames get no page API
  // The CSS runtime renders the theme in WebKitGTK too.
  assert.equal(p.navColour, 'rgb(27, 26, 24)');
  assert.equal(p.dotColour, 'rgb(255, 107, 107)');
  assert.equal(p.storedBefore, null);
  assert.equal(first.screenshot.ok, true, first.screenshot.error);
  assert.ok(first.screenshot.colours > 20, `only ${first.screenshot.colours} colours: a blank page`);

  const second = runWindow(path.join(work, 'second.png'));
  assert.equal(second.probe.storedBefore, 'kept');
});
